// Edit latency between participants through the loopback multiplayer
// stand-in: participant A is the whole program state, driven through the
// dispatcher ("set_node_active" on a node of the studio); participant B is
// the light participant of the tests (its own multiplayer link, studio
// listeners and studio), and an edit counts as arrived once B's studio shows
// it. The floor, in the same iteration: a bare Beast websocket client of the
// same stand-in sends the same kind of change as an envelope of its own and
// reads the stand-in's relay of it back (its own echo), the round trip the
// service makes of every change without any of our code on either end.
// The bare client also hears the stand-in relay A's change, which splits an
// edit's time into A's side (until the relay) and B's. Counters "edits" and
// "floor_round_trips" count what the figures are taken over; a socket that
// fails or a read that waits 20 s fails the benchmark.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/store/store.hpp"
#include "bench_support/paired_samples.hpp"
#include "bench_support/run.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"
#include "support/app_fixture.hpp"
#include "support/multiplayer_stand_in.hpp"
#include "support/participant.hpp"
#include "support/temp_dir.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using shared_lib::studio::state::StudioState;
using namespace std::chrono_literals;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The program state as participant A, its commands through the dispatcher.
class Program {
public:
    Program(const shared_lib::async::RuntimeHandle& runtime, const shared_lib::ws::config::ServiceAddress& service,
            const std::filesystem::path& dir)
        : app_(options(runtime, service, dir)) {}

    bool start() {
        auto made = asio::co_spawn(app_.runtime()->executor(), app::AppState::create(app_), asio::use_future).get();
        return made && app_.manage(*made);
    }
    void stop() {
        if (auto state = app_.close_registry()) state->destroy(app_);
    }

    // The reply message ({"ok":…,"value"|"error":…}), or null when none came.
    json invoke(const std::string& command, const json& args) {
        std::promise<std::string> replied;
        auto reply = replied.get_future();
        webview::Responder responder(command, nullptr,
                                     [&replied](std::string text) { replied.set_value(std::move(text)); });
        webview::Invocation call{
            .command = command, .args = args.dump(), .window_label = "main", .webview_label = "main"};
        if (!app::commands::dispatch(app_, std::move(call), responder)) return nullptr;
        if (reply.wait_for(20s) != std::future_status::ready) return nullptr;
        return json::parse(reply.get());
    }

    StudioState studio() {
        auto state = app_.state();
        auto read = [state]() -> asio::awaitable<StudioState> { co_return *(co_await state->studio_state->read()); };
        return asio::co_spawn(app_.runtime()->executor(), read(), asio::use_future).get();
    }

    std::string client_id() {
        const auto& worker = app_.state()->multiplayer->worker();
        std::shared_lock lock(worker->mutex);
        return worker->worker.client_id.value_or("");
    }

private:
    static app::AppOptions options(const shared_lib::async::RuntimeHandle& runtime,
                                   const shared_lib::ws::config::ServiceAddress& service,
                                   const std::filesystem::path& dir) {
        auto made = app_test::test_app_options(runtime, dir, [](std::string_view, std::string_view) {});
        made.service = service;
        return made;
    }

    app::AppHandle app_;
};

// A bare websocket client of the stand-in's multiplayer socket. Like any
// client of the service it asks the token endpoint for a session token
// before it opens the socket: the service refuses (401) an upgrade whose
// token it never issued.
class BareClient {
public:
    explicit BareClient(const shared_lib::ws::config::ServiceAddress& address)
        : tls_(asio::ssl::context::tls_client), socket_(io_, tls_) {
        tls_.load_verify_file(address.ca_file->string());
        tls_.set_verify_mode(asio::ssl::verify_peer);
        const std::string token = request_token(address);
        connect(socket_.next_layer(), address);
        socket_.handshake(address.host + ":" + std::to_string(*address.port),
                          "/ws/multiplayer/studio-1?token=" + token);
        socket_.text(true);
        (void)read();  // the whole studio
    }
    ~BareClient() {
        beast::error_code ignored;
        socket_.close(beast::websocket::close_code::normal, ignored);
    }

    // Sends `body` in a fresh envelope and reads until the stand-in relays
    // it; false (with `failure`) when the socket failed or a read timed out.
    bool round_trip(const std::string& body) {
        const std::string envelope =
            R"({"kind":"msg","id":")" + shared_lib::utils::rand::random_id() + R"(","body":)" + body + "}";
        try {
            socket_.write(asio::buffer(envelope));
        } catch (const std::exception& e) {
            failure_ = e.what();
            return false;
        }
        return next_relay();
    }

    // Reads until the stand-in relays a change (every participant's reach
    // this client too); false as `round_trip`.
    bool next_relay() {
        try {
            while (read().find(R"("type":"stateChanged")") == std::string::npos) {}
            return true;
        } catch (const std::exception& e) {
            failure_ = e.what();
            return false;
        }
    }
    const std::string& failure() const { return failure_; }

private:
    void connect(asio::ssl::stream<asio::ip::tcp::socket>& stream,
                 const shared_lib::ws::config::ServiceAddress& address) {
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(stream.next_layer(), resolver.resolve(address.host, std::to_string(*address.port)));
        // A read that waits longer fails (and the benchmark with it) rather
        // than hanging on a relay that never comes.
        const timeval limit{.tv_sec = 20, .tv_usec = 0};
        setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        stream.handshake(asio::ssl::stream_base::client);
    }

    std::string request_token(const shared_lib::ws::config::ServiceAddress& address) {
        namespace http = beast::http;
        asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
        connect(stream, address);
        http::request<http::string_body> request{http::verb::post, "/api/ws_token", 11};
        request.set(http::field::host, address.host + ":" + std::to_string(*address.port));
        request.set(http::field::authorization, "Bearer user-token");
        request.set(http::field::content_type, "application/json");
        request.body() = json{{"clientIdPrivateKey", "bare-client-key"}}.dump();
        request.prepare_payload();
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        beast::error_code ignored;
        stream.shutdown(ignored);
        if (response.result() != http::status::ok)
            throw std::runtime_error("the token endpoint answered " + std::to_string(response.result_int()));
        return json::parse(response.body()).at("token").get<std::string>();
    }

    std::string read() {
        socket_.read(buffer_);
        auto text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return text;
    }

    asio::io_context io_;
    asio::ssl::context tls_;
    beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> socket_;
    beast::flat_buffer buffer_;
    std::string failure_;
};

bool node_active(const StudioState& studio, const std::string& id, bool active) {
    const auto* node = studio.graph.node_opt(id);
    return node && node->active == active;
}

void BM_EditReachesTheOtherParticipant(benchmark::State& state) {
    shared_lib::logging::set_filter("warn");
    (void)app_test::shared_pulse_failure();  // the monitor mix plays into a private daemon, if one starts
    test_support::TempDir dir;
    auto runtime = shared_lib::async::Runtime::create(2);
    auto participant_runtime = shared_lib::async::Runtime::create(2);
    std::optional<app_test::MultiplayerStandIn> service(std::in_place, StudioState::with_default_scene());
    std::optional<Program> a(std::in_place, runtime, service->service(), dir.path() / "a");
    auto b = std::make_shared<app_test::Participant>(StudioState::with_default_scene(), participant_runtime);
    const auto finish = [&] {
        a->stop();
        a.reset();
        app_test::release(b);
        service.reset();
        runtime->shutdown_background();
        participant_runtime->shutdown_background();
        app::store::forget_open_stores();
    };
    const auto fail = [&](const char* why) {
        state.SkipWithError(why);
        finish();
    };
    if (!a->start()) return fail("the program state did not build");
    if (a->invoke("set_auth_token", {{"token", "user-token"}})["ok"] != true) return fail("no token");
    if (a->invoke("get_studio_state", {{"id", "studio-1"}})["ok"] != true) return fail("A did not join");
    if (!b->join(service->service())) return fail("B did not join");

    // Two shapes: A toggles the first, the floor the second.
    const auto before = a->studio().graph.nodes;
    const json shape = {
        {"args",
         {{"shapeType", "rectangle"}, {"color", {1, 1, 1, 1}}, {"width", 64}, {"height", 64}, {"cornerRadius", 0}}}};
    for (int i = 0; i < 2; ++i)
        if (a->invoke("add_shape_source", shape)["ok"] != true) return fail("no shape");
    // A's studio may be in the middle of syncing its own echoes: asked until it settles.
    std::vector<std::string> nodes;
    for (const auto settle = Clock::now() + 10s; nodes.size() != 2 && Clock::now() < settle;) {
        nodes.clear();
        for (const auto& [id, node] : a->studio().graph.nodes)
            if (!before.contains(id)) nodes.push_back(id);
        if (nodes.size() != 2) std::this_thread::sleep_for(10ms);
    }
    if (nodes.size() != 2) return fail("the shapes' nodes are missing");
    if (!b->wait_studio([&](const StudioState& s) { return s.graph.node_opt(nodes[0]) && s.graph.node_opt(nodes[1]); }))
        return fail("B never saw the shapes");

    // The floor's bodies: the changes A sends for the second node, taken as they went.
    const auto a_id = a->client_id();
    std::vector<std::string> floor_bodies;
    for (bool active : {false, true}) {
        if (a->invoke("set_node_active", {{"id", nodes[1]}, {"active", active}})["ok"] != true)
            return fail("set_node_active refused");
        if (!b->wait_studio([&](const StudioState& s) { return node_active(s, nodes[1], active); }))
            return fail("B never saw the edit");
        floor_bodies.push_back(service->bodies_from(a_id).back());
    }
    std::optional<BareClient> bare;
    try {
        bare.emplace(service->service());
    } catch (const std::exception& e) {
        return fail((std::string("the bare client did not connect: ") + e.what()).c_str());
    }

    bench_support::PairedSamples samples("edit_us", "bare_ws_us");
    std::vector<double> edits;
    std::vector<double> floors;
    // Where an edit's time goes: until A's command has answered, and until
    // the stand-in has relayed A's change.
    std::vector<double> replies;
    std::vector<double> relays;
    bool active = true;
    std::size_t i = 0;
    for (auto _ : state) {
        active = !active;
        const auto start = Clock::now();
        if (a->invoke("set_node_active", {{"id", nodes[0]}, {"active", active}})["ok"] != true) {
            state.SkipWithError("set_node_active refused");
            break;
        }
        replies.push_back(micros(Clock::now() - start));
        if (!bare->next_relay()) {
            state.SkipWithError(("the bare client: " + bare->failure()).c_str());
            break;
        }
        relays.push_back(micros(Clock::now() - start));
        if (!b->wait_studio([&](const StudioState& s) { return node_active(s, nodes[0], active); })) {
            state.SkipWithError("B never saw the edit");
            break;
        }
        const double edit = micros(Clock::now() - start);

        const bool floor_active = i++ % 2 == 1;
        const auto floor_start = Clock::now();
        if (!bare->round_trip(floor_bodies[floor_active ? 1 : 0])) {
            state.SkipWithError(("the bare client: " + bare->failure()).c_str());
            break;
        }
        const double floor = micros(Clock::now() - floor_start);
        // Untimed: the participants have taken the floor's change too.
        state.PauseTiming();
        const bool taken = b->wait_studio([&](const StudioState& s) { return node_active(s, nodes[1], floor_active); });
        state.ResumeTiming();
        if (!taken) {
            state.SkipWithError("B never saw the bare client's edit");
            break;
        }

        samples.add(edit, floor);
        edits.push_back(edit);
        floors.push_back(floor);
    }
    samples.report(state);
    state.counters["edits"] = static_cast<double>(edits.size());
    state.counters["floor_round_trips"] = static_cast<double>(floors.size());
    if (!edits.empty()) {
        state.counters["edit_us_p99"] = percentile(edits, 0.99);
        state.counters["bare_ws_us_p99"] = percentile(floors, 0.99);
        state.counters["ratio_p99"] = percentile(edits, 0.99) / percentile(floors, 0.99);
        state.counters["command_reply_us_median"] = percentile(replies, 0.5);
        state.counters["relayed_us_median"] = percentile(relays, 0.5);
    }
    finish();
}
BENCHMARK(BM_EditReachesTheOtherParticipant)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

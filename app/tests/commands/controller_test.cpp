/*
 * Drives the controller server through real WebSocket connections on 127.0.0.1. Host plays the
 * application: it holds a studio behind a read-write lock, and a successful edit emits an event on
 * the bus that Host itself provides. The server listens on that bus and relays events as pushes,
 * in the same stream as the responses, so Client has to tell the two apart. The fixture makes
 * runtime, host and server afresh for each test, and client numbers begin at client_1. The tests
 * cover exact replies, pushes, refused connections and starts, slow clients and the log under many
 * connections.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/commands/controller/server.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/utils/rand.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/temp_dir.hpp"

namespace app::commands::controller {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using shared_lib::studio::state::StudioState;

// The application side: a real studio whose edits emit "studio_event" to
// the relay's listeners, as the program's own bus does, a recorder whose
// state the test sets, and a bus the test can make refuse every emit.
class Host final : public ControllerHost, public ControllerEvents, public shared_lib::studio::state::EventBus {
public:
    Host() : studio_(std::make_shared<shared_lib::async::RwLock<StudioState>>(StudioState::with_default_scene())) {}

    // The event goes out while the write guard is still held, so events leave in the order of the
    // edits and carry the state just made. A refused selection returns before that and emits
    // nothing.
    asio::awaitable<shared_lib::AppResult<void>> select_scene(std::string scene_id) override {
        auto guard = co_await studio_->write();
        auto selected = guard->select_scene(std::move(scene_id));
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        shared_lib::studio::state::emit_studio_state(*this, *guard);
        co_return shared_lib::AppResult<void>{};
    }
    asio::awaitable<shared_lib::AppResult<void>> set_node_active(std::string node_id, bool active) override {
        auto guard = co_await studio_->write();
        auto set = guard->set_node_active(node_id, shared_lib::utils::rand::random_id(), active);
        if (!set) co_return std::unexpected(std::move(set.error()));
        shared_lib::studio::state::emit_studio_state(*this, *guard);
        co_return shared_lib::AppResult<void>{};
    }
    // The lock is held across no suspension point, and co_return copies the text before the guard
    // is released.
    asio::awaitable<shared_lib::AppResult<std::string>> get_recorder_state() override {
        std::lock_guard lock(mutex_);
        co_return recorder_state;
    }
    std::shared_ptr<shared_lib::async::RwLock<StudioState>> studio_state() override { return studio_; }
    shared_lib::studio::state::EventBus& events() override { return *this; }

    // EventBus: the web interface (recorded) and then the native listeners.
    shared_lib::AppResult<void> emit(std::string_view event, std::string payload) override {
        // Handlers are copied under the lock and called after it is released, since the mutex is
        // not recursive and a handler that called back into emit, listen or unlisten would
        // otherwise lock up. It follows that a handler may still run after it has been unlistened,
        // when an emit had already copied it.
        std::vector<std::function<void(std::string)>> targets;
        {
            std::lock_guard lock(mutex_);
            if (refuse_emits)
                return std::unexpected(shared_lib::errors::application::create_generic_error(
                    shared_lib::errors::ErrorCode::Error, "the bus is closed"));
            emitted.emplace_back(std::string(event), payload);
            for (auto& [id, entry] : listeners_)
                if (entry.first == event) targets.push_back(entry.second);
        }
        for (auto& target : targets) target(payload);
        return {};
    }
    std::uint64_t listen(std::string event, std::function<void(std::string)> handler) override {
        std::lock_guard lock(mutex_);
        // Ids start at 1, so 0 never stands for a listener.
        listeners_.emplace(++next_, std::pair{std::move(event), std::move(handler)});
        return next_;
    }
    void unlisten(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

    std::string scene_id() { return StudioState::with_default_scene().settings.active_scene_id; }
    // Gives a copy of the studio. It does not wait: while an edit holds the lock the result is an
    // empty StudioState, so call it when no action is under way.
    StudioState studio() {
        auto guard = studio_->try_read();
        return guard ? **guard : StudioState{};
    }

    std::mutex mutex_;
    // Here `currentState` comes before `completedOutputs`, while the reply is expected with the
    // two swapped: the server parses this text and writes its keys in sorted order.
    shared_lib::AppResult<std::string> recorder_state =
        std::string(R"({"currentState":{"status":"stopped","outputs":[]},"completedOutputs":[]})");
    bool refuse_emits = false;
    std::vector<std::pair<std::string, std::string>> emitted;

private:
    std::shared_ptr<shared_lib::async::RwLock<StudioState>> studio_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string)>>> listeners_;
    std::uint64_t next_ = 0;
};

// A controller client of the test: blocking Beast websocket on 127.0.0.1.
class Client {
public:
    explicit Client(std::uint16_t port, std::optional<std::string> origin = std::nullopt) : ws_(io_) {
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        beast::get_lowest_layer(ws_).connect(endpoint);
        // The option keeps its own copy of the origin and is applied when the handshake request is
        // built, so it must be set before the handshake. Browsers send this header by themselves;
        // other programs usually do not.
        if (origin)
            ws_.set_option(websocket::stream_base::decorator(
                [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
        ws_.handshake("127.0.0.1", "/anything");
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    std::string read() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // The response to `text`; pushes that come first are skipped.
    std::string request(const std::string& text) {
        send(text);
        for (;;) {
            auto frame = read();
            // Pushes are written with `type_` as their first key, so the beginning of the text is
            // enough to tell them from responses, and the response comes back byte for byte for
            // the exact comparisons.
            if (!frame.starts_with(R"({"type_":)")) return frame;
        }
    }
    // The next push of this kind (responses and other pushes skipped).
    nlohmann::json push(const std::string& type) {
        // Reads block with no time limit, so wait for a push only when one is certain to come.
        // What is skipped on the way is lost.
        for (;;) {
            auto frame = nlohmann::json::parse(read());
            if (frame.contains("type_") && frame["type_"] == type) return frame;
        }
    }

private:
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
};

// The response with every timestamp's digits replaced by "T".
std::string without_time(const std::string& text) {
    // For example `{"sceneId":"s","timestamp":1234}` becomes `{"sceneId":"s","timestamp":T}`. The
    // bare T is not JSON, so a text that had a timestamp can be compared afterwards but not
    // parsed.
    return std::regex_replace(text, std::regex(R"("timestamp":\d+)"), R"("timestamp":T)");
}

class Controller : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = shared_lib::async::Runtime::create(2);
        host = std::make_shared<Host>();
        // Port 0 lets the system pick a free port, read back through `server->port()`. The queue
        // of 8 is small, so a client that stops reading fills it quickly.
        auto started =
            ControllerServer::start(host, host, ControllerOptions{.port = 0, .max_queued = 8}, runtime->executor());
        ASSERT_TRUE(started) << started.error();
        server = *started;
    }
    void TearDown() override {
        server.reset();
        test_support::end_runtime(runtime);
    }

    std::shared_ptr<shared_lib::async::Runtime> runtime;
    std::shared_ptr<Host> host;
    std::shared_ptr<ControllerServer> server;
};

TEST_F(Controller, EveryActionAnswersExactly) {
    Client client(server->port());
    const auto node = host->studio().graph.nodes.begin()->second.id;
    const auto scene = host->studio().settings.active_scene_id;
    struct Case {
        std::string request;
        std::string response;  // exact, timestamps as T; "~" + text: an error whose message holds the text
    };
    // The cases run in this order on one connection, so a malformed message must not close it.
    // Null `params` count as missing, while an array is there but holds no string. Status names
    // are case-sensitive, and a repeated `action` key makes the message invalid although the two
    // values agree. One toggle and one status update succeed, which is what the checks after the
    // loop look for.
    const std::vector<Case> cases = {
        {R"({"action":"toggle_node"})", "~Missing required parameter: node_id"},
        {R"({"action":"toggle_node","params":null})", "~Missing required parameter: node_id"},
        {R"({"action":"toggle_node","params":{"node_id":3,"active":true}})", "~Parameter 'node_id' must be a string"},
        {R"({"action":"toggle_node","params":[]})", "~Parameter 'node_id' must be a string"},
        {R"({"action":"toggle_node","params":{"node_id":")" + node + R"(","active":"false"}})", "~must be a boolean"},
        {R"({"action":"toggle_node","params":{"node_id":"nope","active":false}})", "~No node found"},
        {R"({"params":{"active":false,"node_id":")" + node + R"(","extra":1},"action":"toggle_node","x":2})",
         R"({"status":"success","message":"Node ')" + node +
             R"(' toggled to false","data":{"active":false,"nodeId":")" + node + R"(","timestamp":T}})"},
        {R"({"action":"select_scene","params":{"scene_id":"nowhere"}})", "~Scene not found"},
        {R"({"action":"select_scene","params":{"scene_id":")" + scene + R"("}})",
         R"({"status":"success","message":"Scene ')" + scene + R"(' selected","data":{"sceneId":")" + scene +
             R"(","timestamp":T}})"},
        {R"({"action":"get_recorder_state"})",
         R"({"status":"success","message":"Recorder state retrieved","data":{"completedOutputs":[],"currentState":{"outputs":[],"status":"stopped"}}})"},
        {R"({"action":"update_recorder_status","params":{"status":"stopped"}})",
         R"({"status":"error","message":"Invalid status 'stopped'. Must be one of: live, ended","data":null})"},
        {R"({"action":"update_recorder_status","params":{"status":"Live"}})",
         R"({"status":"error","message":"Invalid status 'Live'. Must be one of: live, ended","data":null})"},
        {R"({"action":"update_recorder_status","params":{"status":"live"}})",
         R"({"status":"success","message":"Recorder status updated","data":{"status":"live","timestamp":T}})"},
        {R"({"action":"Select_scene","params":{"scene_id":"x"}})",
         R"({"status":"error","message":"Unknown action: Select_scene","data":null})"},
        {R"(not json)", R"({"status":"error","message":"Invalid message format","data":null})"},
        {"   ", R"({"status":"error","message":"Invalid message format","data":null})"},
        {R"({"params":{}})", R"({"status":"error","message":"Invalid message format","data":null})"},
        {R"({"action":"get_app_state","action":"get_app_state"})",
         R"({"status":"error","message":"Invalid message format","data":null})"},
    };
    for (const auto& c : cases) {
        const auto response = without_time(client.request(c.request));
        if (c.response.starts_with("~")) {
            // Parsing works here although timestamps were replaced, since these error replies
            // carry null data and so have no timestamp.
            auto parsed = nlohmann::json::parse(response);
            EXPECT_EQ(parsed["status"], "error") << c.request;
            EXPECT_NE(parsed["message"].get<std::string>().find(c.response.substr(1)), std::string::npos)
                << c.request << " -> " << response;
            EXPECT_TRUE(parsed["data"].is_null());
        } else {
            EXPECT_EQ(response, c.response) << c.request;
        }
    }
    EXPECT_FALSE(host->studio().graph.nodes.at(node).active);
    std::lock_guard lock(host->mutex_);
    ASSERT_FALSE(host->emitted.empty());
    EXPECT_EQ(host->emitted.back().first, "controller_recorder_status_update");
    EXPECT_EQ(without_time(host->emitted.back().second), R"({"status":"live","timestamp":T})");
}

TEST_F(Controller, AStatusTheBusRefusesIsAnsweredAndLogged) {
    Client client(server->port());
    shared_lib::logging::LogCapture logs;
    {
        // The scope ends the lock before the request. `emit` takes the same mutex on the server's
        // side, so holding it while waiting for the answer would block both.
        std::lock_guard lock(host->mutex_);
        host->refuse_emits = true;
    }
    EXPECT_EQ(client.request(R"({"action":"update_recorder_status","params":{"status":"ended"}})"),
              R"({"status":"error","message":"Failed to emit status update event","data":null})");
    const auto lines = logs.records(kLogTarget, shared_lib::logging::Level::err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].message.starts_with("Failed to emit recorder status update event: ")) << lines[0].message;
    EXPECT_NE(lines[0].message.find("the bus is closed"), std::string::npos) << lines[0].message;
}

TEST_F(Controller, AppStateIsTheSortedStudioEventBesideTheRecorder) {
    Client client(server->port());
    auto response = nlohmann::json::parse(client.request(R"({"action":"get_app_state","params":"anything"})"));
    EXPECT_EQ(response["message"], "App state retrieved");
    // The raw text shows the key order that a parsed value would hide: recorder_state,
    // studio_state, timestamp, and inside the studio `type` last.
    const auto text = client.request(R"({"action":"get_app_state"})");
    EXPECT_NE(text.find(R"("data":{"recorder_state":{"completedOutputs":[])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("studio_state":{"activeSourceNodes":[)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("type":"studioState"},"timestamp":)"), std::string::npos) << text;
    // With no recorder state to be had, get_app_state still succeeds and gives null in its place,
    // while get_recorder_state, which has nothing else to give, answers with an error.
    host->recorder_state = std::unexpected(
        shared_lib::errors::application::create_generic_error(shared_lib::errors::ErrorCode::Error, "no recorder"));
    auto without = nlohmann::json::parse(client.request(R"({"action":"get_app_state"})"));
    EXPECT_EQ(without["status"], "success");
    EXPECT_TRUE(without["data"]["recorder_state"].is_null());
    auto failed = nlohmann::json::parse(client.request(R"({"action":"get_recorder_state"})"));
    EXPECT_EQ(failed["status"], "error");
    EXPECT_NE(failed["message"].get<std::string>().find("no recorder"), std::string::npos);
}

TEST_F(Controller, StudioEventsAndStateUpdatesArePushedToEveryClient) {
    Client first(server->port());
    Client second(server->port());
    // Both are registered once each has been answered.
    first.request(R"({"action":"unknown"})");
    second.request(R"({"action":"unknown"})");
    const auto scene = host->studio().settings.active_scene_id;
    // Sent without waiting for its response: `request` throws away the pushes that come first, and
    // the studio event could be among them.
    first.send(R"({"action":"select_scene","params":{"scene_id":")" + scene + R"("}})");
    for (Client* client : {&first, &second}) {
        auto push = client->push("studio_event");
        EXPECT_EQ(push["data"]["type"], "studioState");
        EXPECT_TRUE(push["data"].contains("activeSourceNodes"));
    }
    (void)host->emit("controller_state_update", R"({"data":{"b":1,"a":[2,{"z":0,"y":1}]},"type_":"custom","x":0})");
    (void)host->emit("controller_state_update", R"({"type":"custom","data":{}})");
    (void)host->emit("frontend_state_update", R"("bare text")");
    // Each event is relayed by a task of its own: the two may come in either order.
    for (Client* client : {&first, &second}) {
        // Frames are collected by type until both are in, and others, such as a late response, are
        // passed over.
        std::map<std::string, std::string> pushes;
        while (pushes.size() < 2) {
            auto frame = client->read();
            auto type = nlohmann::json::parse(frame).value("type_", "");
            if (type == "custom" || type == "frontend_state_update") pushes[type] = frame;
        }
        // `type_` comes first, the keys of `data` are sorted at both depths, and the extra `x` is
        // dropped. A frontend update is wrapped under its event name, and its JSON string stays a
        // string.
        EXPECT_EQ(pushes["custom"], R"({"type_":"custom","data":{"a":[2,{"y":1,"z":0}],"b":1}})");
        EXPECT_EQ(pushes["frontend_state_update"], R"({"type_":"frontend_state_update","data":"bare text"})");
    }
}

TEST_F(Controller, UnparsableStateUpdatesAreLoggedAndNotPushed) {
    shared_lib::logging::LogCapture log;
    // The controller payloads break one rule at a time: `type_` must be there, it must be a
    // string, `data` must be beside it, and nothing may follow the closing brace. The last payload
    // is not JSON at all.
    const std::pair<const char*, const char*> cases[] = {
        {"controller_state_update", R"({"type":"x","data":1})"},
        {"controller_state_update", R"({"type_":3,"data":1})"},
        {"controller_state_update", R"({"type_":"x"})"},
        {"controller_state_update", R"({"type_":"x","data":1} trailing)"},
        {"frontend_state_update", "not json"},
    };
    for (const auto& [event, payload] : cases) (void)host->emit(event, payload);
    auto parse_errors = [&] {
        return log.records("Quillmoor::commands::controller", shared_lib::logging::Level::err).size();
    };
    // The payloads are parsed by relay tasks after emit has returned, so the records are awaited
    // for up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && parse_errors() < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.count("Failed to parse frontend state update: "), 0u);
    EXPECT_EQ(parse_errors(), 5u);
    EXPECT_TRUE(log.contains("Failed to parse controller state update: "));
    EXPECT_TRUE(log.contains("Failed to parse frontend state update: "));
}

TEST_F(Controller, AHandshakeCarryingABrowserOriginIsRefused) {
    shared_lib::logging::LogCapture log;
    // The constructor does the handshake, and the refused upgrade makes it throw. The connection
    // had already been given client_1, so the next client is client_2.
    EXPECT_THROW(Client(server->port(), "https://example.com"), boost::system::system_error);
    EXPECT_TRUE(log.contains("Failed to accept WebSocket connection for client_1: "));
    Client plain(server->port());
    EXPECT_EQ(nlohmann::json::parse(plain.request(R"({"action":"x"})"))["message"], "Unknown action: x");
    EXPECT_TRUE(log.contains("New controller connection established: client_2"));
}

// Gives the first IPv4 address that is not a loopback one, or nothing when there is none or the
// list cannot be had.
std::optional<asio::ip::address> non_loopback_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<asio::ip::address> found;
    for (auto* a = list; a && !found; a = a->ifa_next) {
        // An interface may have no address, and then `ifa_addr` is null.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        // `sin_addr` is in network byte order, while address_v4 takes its integer in host order.
        auto v4 = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
        if (!v4.is_loopback()) found = v4;
    }
    // The list belongs to the caller and is freed as a whole from its head, which is why the loop
    // moves a pointer of its own and leaves `list` alone.
    freeifaddrs(list);
    return found;
}

TEST_F(Controller, ListensOnTheLoopbackAddressOnly) {
    // Another address of this machine, or another loopback address when the
    // machine has no other: neither reaches a server bound to 127.0.0.1.
    auto other = non_loopback_address().value_or(asio::ip::make_address("127.0.0.2"));
    asio::io_context io;
    tcp::socket socket(io);
    // This form of connect reports the failure in `ec` instead of throwing, since failure is what
    // the test expects.
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(other, server->port()), ec);
    EXPECT_TRUE(ec) << "connected through " << other.to_string();
}

TEST_F(Controller, ASecondStartIsRefusedAndTheRunningServerCarriesOn) {
    shared_lib::logging::LogCapture log;
    // On a free port, so that only the running server can refuse it.
    auto second = start_controller(host, host, ControllerOptions{.port = 0}, runtime->executor());
    EXPECT_FALSE(second);
    ASSERT_EQ(log.records(std::string(kStartLogTarget), shared_lib::logging::Level::err).size(), 1u);
    EXPECT_TRUE(log.contains("Failed to start controller server: Controller server already running"));
    Client client(server->port());
    EXPECT_EQ(nlohmann::json::parse(client.request(R"({"action":"x"})"))["message"], "Unknown action: x");
    // Once the running one is gone, the host can be served again.
    server.reset();
    // `again` is local, so this server is gone before TearDown ends the runtime.
    auto again = start_controller(host, host, ControllerOptions{.port = 0}, runtime->executor());
    EXPECT_TRUE(again);
}

TEST_F(Controller, APortInUseLeavesTheProgramWithoutAServer) {
    shared_lib::logging::LogCapture log;
    // A host of its own rules out the "already running" refusal, so the busy port is the one
    // reason left.
    auto other = std::make_shared<Host>();
    auto second = start_controller(other, other, ControllerOptions{.port = server->port()}, runtime->executor());
    EXPECT_FALSE(second);
    EXPECT_TRUE(log.contains("Failed to start controller server: Failed to bind to address: "));
}

TEST_F(Controller, AClientThatDoesNotReadIsDropped) {
    shared_lib::logging::LogCapture log;
    Client slow(server->port());
    slow.send(R"({"action":"x"})");
    // Pushes far beyond what the socket buffers take: the queue fills and the client goes.
    const std::string big(256 * 1024, 'x');
    const std::string payload = R"({"type_":"big","data":")" + big + R"("})";
    // The payload is a little over 256 KiB, so 200 rounds offer about 50 MiB to a client that
    // reads nothing; the loop stops early once the drop is logged.
    for (int i = 0; i < 200 && !log.contains("is not reading; dropping it"); ++i) {
        (void)host->emit("controller_state_update", payload);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(log.contains("Controller client client_1 is not reading; dropping it"));
    // The connection ends some time after the drop is logged, so its closing is awaited for up to
    // 5 s before the client list is checked.
    for (int i = 0; i < 500 && !log.contains("Controller connection closed: client_1"); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(log.contains("Controller connection closed: client_1"));
    EXPECT_TRUE(server->client_ids().empty());
}

// A file that does not exist gives an empty text, so rotated files that were never written add
// nothing below.
std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts without overlap: "aa" occurs once in "aaa". `part` must not be empty, as the search would
// then never move on.
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Controllers that come and go by the thousand leave the log's history on
// disk: the run's first records in the file that rotation never takes, and
// what came just before them in the rotating files.
TEST_F(Controller, ConnectionChurnLeavesTheLogHistoryOnDisk) {
    namespace fs = std::filesystem;
    const test_support::TempDir folder;
    shared_lib::logging::init({.folder = folder.path(), .to_stdout = false});
    shared_lib::logging::info("Quillmoor::app", "Quillmoor 1.2.3 starting");
    shared_lib::logging::info("Quillmoor::app", "just before the connections");
    for (int i = 0; i < 4000; ++i) Client passing(server->port());
    {
        Client last(server->port());
        EXPECT_EQ(nlohmann::json::parse(last.request(R"({"action":"x"})"))["message"], "Unknown action: x");
        // A count of one means that the 4000 earlier clients have been let go and this one is
        // registered.
        EXPECT_TRUE(test_support::eventually([&] { return server->client_ids().size() == 1; }));
    }
    EXPECT_TRUE(test_support::eventually([&] { return server->client_ids().empty(); }));
    shared_lib::logging::init({});

    std::string rotating;
    for (const char* name : {"quillmoor.log", "quillmoor.1.log", "quillmoor.2.log", "quillmoor.3.log"})
        rotating += file_text(folder / name);
    const auto start = file_text(folder / "quillmoor.start.log");
    EXPECT_NE(start.find("Quillmoor 1.2.3 starting"), std::string::npos) << start.substr(0, 2000);
    EXPECT_NE(rotating.find("just before the connections"), std::string::npos) << rotating.substr(0, 2000);
    // What was held back is counted, not lost without a word.
    EXPECT_LT(occurrences(rotating, "New controller connection established"), 400u);
    EXPECT_NE(rotating.find("similar records held back"), std::string::npos);
}

}  // namespace
}  // namespace app::commands::controller

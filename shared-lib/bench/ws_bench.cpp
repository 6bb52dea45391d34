// Acknowledged round trips through the websocket client and the loopback
// stand-in of the service, beside a bare Beast client that writes the same
// frames and reads the same acknowledgements (the floor). One message in
// flight at a time: messages per second is the inverse of the mean round trip.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/ws/websocket.hpp"
#include "ws/stand_in.hpp"
#include "ws/test_body.hpp"

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = shared_lib::ws;
using Body = ws::testing::Body;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both benchmarks send this one payload, so a change to its size moves the client's figure and the
// floor's together.
const Body kBody{"a studio change of a typical size, with some text in it", 1.5f};

// Carries events from the handler's coroutines to the benchmark thread, which blocks in pop. Held
// by shared_ptr because the handler and the benchmark function each keep a reference.
struct Acks {
    ws::testing::BlockingQueue<bool> connected;
    ws::testing::BlockingQueue<std::string> acked;
};

class AckHandler : public ws::types::Handler<Body> {
public:
    explicit AckHandler(std::shared_ptr<Acks> acks) : acks_(std::move(acks)) {}
    asio::awaitable<void> on_connect() override {
        acks_->connected.push(true);
        co_return;
    }
    asio::awaitable<void> on_message(ws::types::Message<Body>) override { co_return; }
    // The flag is ignored, so an acknowledgement ends the round trip whatever its value.
    asio::awaitable<void> on_ack(std::string id, bool) override {
        acks_->acked.push(std::move(id));
        co_return;
    }

private:
    std::shared_ptr<Acks> acks_;
};

// Reorders the caller's samples in place. An empty vector returns before the median is indexed, as
// happens when the first acknowledgement times out.
void report(benchmark::State& state, std::vector<double>& round_trips_us) {
    state.SetItemsProcessed(state.iterations());
    if (round_trips_us.empty()) return;
    // A partial sort is enough for one rank. With 5 samples index 2 is the middle one; with 4 it
    // is the third smallest, the upper of the two middle values, with no averaging.
    std::nth_element(round_trips_us.begin(), round_trips_us.begin() + round_trips_us.size() / 2, round_trips_us.end());
    state.counters["median_rtt_us"] = round_trips_us[round_trips_us.size() / 2];
}

void BM_ClientAckedRoundTrip(benchmark::State& state) {
    shared_lib::logging::set_filter("warn");
    ws::testing::StandIn service;
    service.set_auto_ack(true);
    auto runtime = shared_lib::async::Runtime::create(2);
    auto config = ws::config::WebSocketConfig::for_service("Bench", service.service(), "/ws/bench");
    config.backoff_base_ms = 1;
    auto acks = std::make_shared<Acks>();
    auto client = ws::WebSocket<Body, Body>::create(
        config, "key", "studio", [] { return shared_lib::AppResult<std::string>("auth"); },
        std::make_unique<AckHandler>(acks), runtime->executor());
    // Waiting here keeps connection setup out of the first measured round trip.
    if (!acks->connected.pop(10s)) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<double> round_trips_us;
    for (auto _ : state) {
        auto start = Clock::now();
        client->send(kBody);
        // The popped id is not compared with the message sent; the pairing holds only because the
        // next send waits for this pop. After a timeout the loop must stop, and the samples
        // gathered so far are still reported.
        if (!acks->acked.pop(10s)) {
            state.SkipWithError("no ack");
            break;
        }
        round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, round_trips_us);
    // The client is released while the runtime whose executor it was given still exists.
    client.reset();
    runtime->shutdown_background();
}
// The benchmark thread mostly sleeps in pop while other threads work, so its CPU time would
// understate the cost; wall time sets the rate and the iteration count.
BENCHMARK(BM_ClientAckedRoundTrip)->UseRealTime();

void BM_BareBeastFloor(benchmark::State& state) {
    shared_lib::logging::set_filter("warn");
    ws::testing::StandIn service;
    service.set_auto_ack(true);
    auto address = service.service();

    // Every socket call below is synchronous, so the context never needs to be run.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(address.ca_file->string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> socket(io, tls);
    asio::ip::tcp::resolver resolver(io);
    // The layers are opened from the inside out: TCP connect, then the TLS handshake, then the
    // websocket upgrade. Each handshake travels over the layer opened before it.
    asio::connect(socket.next_layer().next_layer(), resolver.resolve(address.host, std::to_string(*address.port)));
    socket.next_layer().handshake(asio::ssl::stream_base::client);
    socket.handshake(address.host + ":" + std::to_string(*address.port), "/ws/bench/studio?token=t1");
    socket.text(true);

    std::vector<double> round_trips_us;
    beast::flat_buffer buffer;
    for (auto _ : state) {
        auto start = Clock::now();
        // Building the envelope, with a fresh id, and serialising it both fall inside the timed
        // span.
        ws::types::Outgoing<Body> envelope = ws::types::Message<Body>{shared_lib::utils::rand::random_id(), kBody};
        auto text = shared_lib::json::to_text(envelope);
        socket.write(asio::buffer(*text));
        // Blocks until one whole message has arrived and counts it as the acknowledgement without
        // parsing it.
        socket.read(buffer);
        benchmark::DoNotOptimize(beast::buffers_to_string(buffer.data()));
        // Reads append to the buffer, so without this it would keep growing and hold every earlier
        // reply.
        buffer.consume(buffer.size());
        round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, round_trips_us);
    // Taking an error code keeps a failed close from throwing after the results are in.
    beast::error_code ignored;
    socket.close(beast::websocket::close_code::normal, ignored);
}
BENCHMARK(BM_BareBeastFloor)->UseRealTime();

}  // namespace bench

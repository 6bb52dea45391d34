// Start-up and shutdown of the program beside its floor, a bare WebKitGTK
// window opening the same page: time from spawn to the loaded main page, to
// `is_app_state_ready` succeeding over the loopback transport, and from
// SIGTERM to exit. Each iteration runs the floor and the program once, under
// one private X server, with one home whose GStreamer registry is warm.

#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "bench_support/run.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool ready_over_loopback(const nlohmann::json& endpoint) {
    namespace beast = boost::beast;
    try {
        boost::asio::io_context io;
        beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), endpoint["port"].get<std::uint16_t>()});
        ws.handshake("127.0.0.1", "/?token=" + endpoint["token"].get<std::string>() + "&label=main");
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"([1,"is_app_state_ready","{}"])")));
        beast::flat_buffer buffer;
        ws.read(buffer);
        return nlohmann::json::parse(beast::buffers_to_string(buffer.data()))["ok"] == true;
    } catch (const std::exception&) {
        return false;
    }
}

void BM_StartupAndShutdown(benchmark::State& state) {
    test_support::XvfbServer xvfb("1024x768x24");
    test_support::TempDir home;
    const auto endpoint_file = (home / "endpoint.json").string();
    std::map<std::string, std::string> env{
        {"DISPLAY", xvfb.display()},
        {"HOME", home.path().string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"QUILLMOOR_LOG", "info,Quillmoor::utils=debug,Quillmoor::app=debug"},
        {"QUILLMOOR_NETWORK_CHECK_HOST", "127.0.0.1:9"},
        {"QUILLMOOR_LOOPBACK_TRANSPORT", "1"},
        {"QUILLMOOR_LOOPBACK_PORT", "0"},
        {"QUILLMOOR_LOOPBACK_ENDPOINT_FILE", endpoint_file},
    };
    {
        // Warm: GStreamer's registry and the caches of the first start.
        app_test::Program warm(QUILLMOOR_EXECUTABLE, env);
        warm.wait_for("App state initialized in ", 120s);
        ::kill(warm.pid(), SIGTERM);
        warm.wait_exit(20s);
    }
    double floor_paint = 0, floor_exit = 0, paint = 0, ready = 0, exit = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The page the program serves under its app scheme, from the same
        // files, as a file: address (the floor has no scheme of its own).
        app_test::Program floor(BARE_WINDOW_EXECUTABLE, {{"DISPLAY", xvfb.display()}, {"HOME", home.path().string()}},
                                {"file://" QUILLMOOR_WEB_DIR "/index.html"});
        if (!floor.wait_for("loaded", 60s)) state.SkipWithError("the floor window did not load");
        floor_paint += ms_since(start);
        start = Clock::now();
        ::kill(floor.pid(), SIGTERM);
        floor.wait_exit(20s);
        floor_exit += ms_since(start);

        std::remove(endpoint_file.c_str());
        start = Clock::now();
        app_test::Program program(QUILLMOOR_EXECUTABLE, env);
        if (!program.wait_for("Window main loaded", 60s)) state.SkipWithError("the main page did not load");
        paint += ms_since(start);
        nlohmann::json endpoint;
        while (endpoint.is_null()) {
            std::ifstream in(endpoint_file);
            std::stringstream text;
            text << in.rdbuf();
            endpoint = nlohmann::json::parse(text.str(), nullptr, false);
            if (endpoint.is_discarded()) endpoint = nullptr;
        }
        while (!ready_over_loopback(endpoint)) std::this_thread::sleep_for(5ms);
        ready += ms_since(start);
        start = Clock::now();
        ::kill(program.pid(), SIGTERM);
        if (program.wait_exit(20s) != 0) state.SkipWithError("the program did not exit with 0");
        exit += ms_since(start);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_paint_ms"] = floor_paint / n;
    state.counters["floor_exit_ms"] = floor_exit / n;
    state.counters["paint_ms"] = paint / n;
    state.counters["ready_ms"] = ready / n;
    state.counters["exit_ms"] = exit / n;
    state.counters["ready_vs_floor"] = ready / floor_paint;
    state.counters["paint_vs_floor"] = paint / floor_paint;
}
BENCHMARK(BM_StartupAndShutdown)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

// The media stream manager beside its floor: the same pipelines launched bare
// with GStreamer alone. Subject and floor run in the same iteration, one after
// the other, so both see the same machine load.
// - BM_OpenClose/pattern: 50 test-pattern cameras (videotestsrc behind a
//   device provider) each synchronised in and released again: the camera's
//   GL texture source is built, started, stopped and freed. Floor: the same
//   chain (videotestsrc ! queue ! glupload ! glcolorconvert ! capsfilter !
//   appsink) launched, set to PLAYING and to NULL.
// - BM_OpenClose/file: 50 file sources on a 2 s media file: probe, playbin3
//   into inter channels (waiting for its stream start), audio bridge and
//   texture source. Floor: the discoverer, the playbin3 and the two reader
//   pipelines launched bare the same way.
//   Counters: open_close_ms (per stream), floor_ms, ratio.
// - BM_Running/pattern and /file: 10 streams at once for 10 s; cpu_ms_per_s
//   is the process CPU time each stream costs per second of media; floor and
//   ratio as above.
// - BM_Memory/pattern: 500 open/close cycles after 50 to warm up; rss_growth_kb
//   is the resident size gained over the 500, beside the floor's.

#include <benchmark/benchmark.h>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

#include "../tests/support/block_on.hpp"
#include "test_devices.hpp"

namespace {

using namespace shared_lib;
using Clock = std::chrono::steady_clock;
using studio::source::Source;

constexpr int kOpenClose = 50;
constexpr int kRunning = 10;
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr int kMemoryCycles = 500;

template <typename T>
T await(boost::asio::awaitable<T> task) {
    return test_support::block_on_result(std::move(task));
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Setup {
    std::optional<gpu::Instance> instance;
    gpu::Device device;
    std::unique_ptr<media_stream::manager::MediaStreamManager> manager;
    std::filesystem::path media;
    std::vector<GstDevice*> cameras;
    std::string error;
};

GstElement* launch(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) g_error_free(error);
    if (pipeline) gst_object_ref_sink(pipeline);
    return pipeline;
}

void stop(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

bool wait_stream_start(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 5 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_STREAM_START | GST_MESSAGE_ERROR));
    const bool started = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_STREAM_START;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    return started;
}

std::filesystem::path make_media() {
    auto path = std::filesystem::temp_directory_path() / "quillmoor-bench-av.mkv";
    if (std::filesystem::exists(path)) return path;
    GstElement* p = launch(
        "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "x264enc speed-preset=ultrafast ! h264parse ! matroskamux name=mux ! filesink location=\"" +
        path.string() +
        ".part\" audiotestsrc num-buffers=94 samplesperbuffer=1024 ! "
        "audio/x-raw,rate=48000,channels=2 ! audioconvert ! vorbisenc ! mux.");
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    if (GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
        gst_message_unref(m);
    gst_object_unref(bus);
    stop(p);
    std::filesystem::rename(path.string() + ".part", path);
    return path;
}

std::string camera_name(int i) { return "Bench Camera " + std::to_string(i); }

Setup& setup() {
    static Setup s = [] {
        Setup out;
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        if (!gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst")) {
            out.error = "GStreamer did not start";
            return out;
        }
        test_devices::register_provider();
        GstDeviceProvider* provider = test_devices::provider();
        for (int i = 0; i < kRunning; ++i) {
            GstDevice* camera = test_devices::make_camera(camera_name(i), 320, 240, "smpte");
            gst_device_provider_device_add(provider, GST_DEVICE(gst_object_ref(camera)));
            out.cameras.push_back(camera);
        }
        gst_object_unref(provider);
        auto instance = gpu::Instance::create();
        if (!instance) {
            out.error = "no GPU: " + instance.error().message();
            return out;
        }
        out.instance.emplace(std::move(*instance));
        out.device = out.instance->request_adapter().value().request_device({.label = "bench renderer"}).value();
        auto manager = await(
            media_stream::manager::MediaStreamManager::create({.client_id = "bench", .share_device = out.device}));
        if (!manager) {
            out.error = manager.error().message();
            return out;
        }
        out.manager = std::move(*manager);
        out.media = make_media();
        return out;
    }();
    return s;
}

Source camera_source(int i) {
    studio::source::DevicesSource s;
    s.id = "camera-" + std::to_string(i);
    s.client_id = "bench";
    s.stream_id = s.id;
    s.video = studio::source::VideoSourceData{camera_name(i), 320, 240, 30.0, false, std::nullopt};
    return s;
}

Source file_source(int i) {
    studio::source::FileSource s;
    s.id = "file-" + std::to_string(i);
    s.client_id = "bench";
    s.stream_id = s.id;
    s.playback_state = studio::source::PlaybackState::Playing;
    s.looping = true;
    s.audio = studio::source::AudioSourceData{};
    s.audio->device_name = setup().media.string();
    s.audio->volume = 1.0;
    s.video = studio::source::VideoSourceData{setup().media.string(), 320, 240, 30.0, false, std::nullopt};
    return s;
}

bool sync(std::vector<Source> sources, std::vector<Source> removed, std::vector<studio::node::Node> nodes = {}) {
    auto done =
        await(setup().manager->sync_resources(std::make_shared<const std::vector<Source>>(std::move(sources)),
                                              std::make_shared<const std::vector<studio::state::Client>>(),
                                              std::make_shared<const std::vector<studio::node::Node>>(std::move(nodes)),
                                              std::make_shared<const std::set<std::string>>(),
                                              std::make_shared<const std::vector<Source>>(std::move(removed)), {}));
    return done.has_value();
}

std::vector<studio::node::Node> shown(const std::vector<Source>& sources) {
    std::vector<studio::node::Node> nodes;
    for (const auto& s : sources) {
        studio::node::Node n;
        n.id = "node-" + s.id();
        n.source_id = s.id();
        n.active = true;
        nodes.push_back(n);
    }
    return nodes;
}

// The texture source's chain as it is built for this renderer: software
// renderers convert to RGBA on the CPU before the upload.
std::string gl_tail() {
    const bool software = setup().device.adapter_info().name.find("llvmpipe") != std::string::npos;
    return std::string("queue ! videorate drop-only=true ! ") +
           (software ? "videoconvert ! video/x-raw,format=RGBA ! " : "") +
           "glupload ! glcolorconvert ! video/x-raw(memory:GLMemory),format=RGBA ! "
           "appsink max-buffers=1 enable-last-sample=true";
}

// The bare file road: probe, playbin3 into inter channels, the two readers.
std::vector<GstElement*> open_bare_file(int i) {
    const std::string uri = "file://" + setup().media.string();
    GstDiscoverer* discoverer = gst_discoverer_new(2 * GST_SECOND, nullptr);
    if (GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.c_str(), nullptr)) g_object_unref(info);
    g_object_unref(discoverer);
    const std::string channel = "bare-" + std::to_string(i);
    std::vector<GstElement*> pipelines;
    GstElement* play = launch("playbin3 uri=\"" + uri + "\" audio-sink=\"interaudiosink channel=" + channel +
                              "-a\" video-sink=\"intervideosink channel=" + channel + "-v\"");
    gst_element_set_state(play, GST_STATE_PLAYING);
    wait_stream_start(play);
    pipelines.push_back(play);
    pipelines.push_back(
        launch("interaudiosrc channel=" + channel +
               "-a ! volume ! queue leaky=downstream ! audioconvert ! level ! tee allow-not-linked=true"));
    pipelines.push_back(launch("intervideosrc channel=" + channel + "-v ! " + gl_tail()));
    for (std::size_t k = 1; k < pipelines.size(); ++k) gst_element_set_state(pipelines[k], GST_STATE_PLAYING);
    return pipelines;
}

std::vector<GstElement*> open_bare_pattern(int) {
    GstElement* p = launch(
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! " + gl_tail());
    gst_element_set_state(p, GST_STATE_PLAYING);
    return {p};
}

void close_bare(std::vector<GstElement*>& pipelines) {
    for (auto* p : pipelines) stop(p);
    pipelines.clear();
}

struct Kind {
    std::function<Source(int)> source;
    std::function<std::vector<GstElement*>(int)> bare;
    int distinct;  // sources that do not share a stream
};

Kind kind_of(int index) {
    if (index == 0) return {camera_source, open_bare_pattern, kRunning};
    return {file_source, open_bare_file, 1000};
}

void BM_OpenClose(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const Kind kind = kind_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kOpenClose; ++i) {
            Source source = kind.source(i % kind.distinct);
            if (!sync({source}, {}, shown({source})) || !sync({}, {source})) return state.SkipWithError("sync failed");
        }
        const double subject = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kOpenClose;
        t0 = Clock::now();
        for (int i = 0; i < kOpenClose; ++i) {
            auto pipelines = kind.bare(i);
            close_bare(pipelines);
        }
        const double floor = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kOpenClose;
        state.counters["open_close_ms"] = subject;
        state.counters["floor_ms"] = floor;
        state.counters["ratio"] = subject / floor;
    }
}
BENCHMARK(BM_OpenClose)->Arg(0)->Arg(1)->ArgNames({"file"})->Iterations(1)->Unit(benchmark::kSecond);

void BM_Running(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const Kind kind = kind_of(static_cast<int>(state.range(0)));
    const double seconds = std::chrono::duration<double>(kRunFor).count();
    for (auto _ : state) {
        std::vector<Source> sources;
        for (int i = 0; i < kRunning; ++i) sources.push_back(kind.source(i));
        if (!sync(sources, {}, shown(sources))) return state.SkipWithError("sync failed");
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(kRunFor);  // the streams run; nothing to await
        const double subject = (cpu_seconds() - c0) * 1000.0 / kRunning / seconds;
        if (!sync({}, sources)) return state.SkipWithError("release failed");

        std::vector<std::vector<GstElement*>> bare;
        for (int i = 0; i < kRunning; ++i) bare.push_back(kind.bare(i));
        c0 = cpu_seconds();
        std::this_thread::sleep_for(kRunFor);
        const double floor = (cpu_seconds() - c0) * 1000.0 / kRunning / seconds;
        for (auto& p : bare) close_bare(p);
        state.counters["cpu_ms_per_s"] = subject;
        state.counters["floor_cpu_ms_per_s"] = floor;
        state.counters["ratio"] = subject / floor;
    }
}
BENCHMARK(BM_Running)->Arg(0)->Arg(1)->ArgNames({"file"})->Iterations(1)->Unit(benchmark::kSecond);

void BM_Memory(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        auto cycle = [](int i) {
            Source source = camera_source(i % kRunning);
            return sync({source}, {}) && sync({}, {source});
        };
        for (int i = 0; i < 50; ++i) cycle(i);
        const long before = rss_kb();
        for (int i = 0; i < kMemoryCycles; ++i)
            if (!cycle(i)) return state.SkipWithError("sync failed");
        const long subject = rss_kb() - before;

        for (int i = 0; i < 50; ++i) {
            auto p = open_bare_pattern(i);
            close_bare(p);
        }
        const long floor_before = rss_kb();
        for (int i = 0; i < kMemoryCycles; ++i) {
            auto p = open_bare_pattern(i);
            close_bare(p);
        }
        state.counters["rss_growth_kb"] = static_cast<double>(subject);
        state.counters["floor_rss_growth_kb"] = static_cast<double>(rss_kb() - floor_before);
    }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

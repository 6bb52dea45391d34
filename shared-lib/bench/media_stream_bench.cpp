// The media stream manager beside its floor: the same pipelines launched bare
// with GStreamer alone. Subject and floor run in the same iteration, one after
// the other, so both see the same machine load. Both sides end in a GL chain
// whose application sink is pulled frame by frame: the floor's sinks are
// given GStreamer's context of the renderer's share group (as the texture
// sources give theirs), and a tracer counts the frames at every texture
// source's sink. A side that counts no frame fails the benchmark.
// - BM_OpenClose/pattern: 50 test-pattern cameras (videotestsrc behind a
//   device provider) each synchronised in, held until its first frame has
//   reached the texture source's sink, and released again: the camera's GL
//   texture source is built, started, stopped and freed. Floor: the same
//   chain (videotestsrc ! queue ! videorate ! [videoconvert] ! glupload !
//   glcolorconvert ! capsfilter ! appsink) launched, set to PLAYING until its
//   first frame was pulled, and to NULL.
// - BM_OpenClose/file: 50 file sources on a 2 s media file: probe, playbin3
//   into inter channels (waiting for its stream start), audio bridge and
//   texture source, each until its first frame. Floor: the discoverer, the
//   playbin3 and the two reader pipelines launched bare the same way.
//   Counters: open_close_ms (per stream), floor_ms, ratio, frames and
//   floor_frames (frames at the sinks over the 50).
// - BM_Running/pattern and /file: 10 streams at once for 10 s; cpu_ms_per_s
//   is the process CPU time each stream costs per second of media; floor and
//   ratio as above; fps and floor_fps the frames each stream's sink took per
//   second.
// - BM_Memory/pattern: 500 open/close cycles after 50 to warm up; rss_growth_kb
//   is the resident size gained over the 500, beside the floor's.

#include <benchmark/benchmark.h>

#include <gst/app/app.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "gl_sink_floor.hpp"
#include "test_devices.hpp"

namespace {

using namespace shared_lib;
using Clock = std::chrono::steady_clock;
using studio::source::Source;

constexpr int kOpenClose = 50;
constexpr int kRunning = 10;
constexpr auto kRunFor = std::chrono::seconds(10);
constexpr int kMemoryCycles = 500;
// How long a stream may take to its first frame.
constexpr auto kFirstFrame = std::chrono::seconds(10);

// Frames at the sinks of the texture sources: a tracer hears of every
// element made and probes each application sink; a frame counts when its
// sink's pipeline is a texture source's ("<name>::gl-pipeline" or
// "<name>::capture-pipeline"), so that the floors' own sinks and the audio
// pipelines' are left out.
bench_floor::FrameCounter& texture_source_frames() {
    static bench_floor::FrameCounter counter;
    return counter;
}

bool in_texture_source(GstPad* pad) {
    GstObject* top = gst_object_get_parent(GST_OBJECT(pad));
    while (top != nullptr) {
        GstObject* up = gst_object_get_parent(top);
        if (up == nullptr) break;
        gst_object_unref(top);
        top = up;
    }
    if (top == nullptr) return false;
    const std::string name = GST_OBJECT_NAME(top);
    gst_object_unref(top);
    return name.ends_with("::gl-pipeline") || name.ends_with("::capture-pipeline");
}

GstPadProbeReturn count_texture_source_frame(GstPad* pad, GstPadProbeInfo*, gpointer) {
    if (in_texture_source(pad)) texture_source_frames().add();
    return GST_PAD_PROBE_OK;
}

void probe_app_sink(GstTracer*, GstClockTime, GstElement* element) {
    if (!GST_IS_APP_SINK(element)) return;
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    if (pad == nullptr) return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_texture_source_frame, nullptr, nullptr);
    gst_object_unref(pad);
}

struct SinkTracer {
    GstTracer parent;
};
struct SinkTracerClass {
    GstTracerClass parent_class;
};
G_DEFINE_TYPE(SinkTracer, sink_tracer, GST_TYPE_TRACER)
void sink_tracer_class_init(SinkTracerClass*) {}
void sink_tracer_init(SinkTracer* self) {
    gst_tracing_register_hook(GST_TRACER(self), "element-new", G_CALLBACK(probe_app_sink));
}

// Registers the tracer once; GStreamer's hooks keep it for the process.
void count_texture_source_frames() {
    static const bool registered = [] {
        gst_object_unref(gst_object_ref_sink(g_object_new(sink_tracer_get_type(), nullptr)));
        return true;
    }();
    (void)registered;
}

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
        count_texture_source_frames();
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
           "appsink name=frames max-buffers=1 enable-last-sample=true";
}

// A bare stream: its pipelines, and the floor's end of the GL chain in the
// one that reads its video.
struct Bare {
    std::vector<GstElement*> pipelines;
    std::unique_ptr<bench_floor::GlSinkFloor> sink;
};

// Launches the video reader with its sink answered and pulled (null sink
// when the pipeline or the context could not be made).
void add_video_reader(Bare& bare, const std::string& description) {
    GstElement* reader = launch(description);
    if (reader == nullptr) return;
    bare.pipelines.push_back(reader);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(reader), "frames");
    bare.sink = bench_floor::GlSinkFloor::attach(sink, setup().device, "bench floor");
    gst_object_unref(sink);
}

// The bare file road: probe, playbin3 into inter channels, the two readers.
Bare open_bare_file(int i) {
    const std::string uri = "file://" + setup().media.string();
    GstDiscoverer* discoverer = gst_discoverer_new(2 * GST_SECOND, nullptr);
    if (GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.c_str(), nullptr)) g_object_unref(info);
    g_object_unref(discoverer);
    const std::string channel = "bare-" + std::to_string(i);
    Bare bare;
    GstElement* play = launch("playbin3 uri=\"" + uri + "\" audio-sink=\"interaudiosink channel=" + channel +
                              "-a\" video-sink=\"intervideosink channel=" + channel + "-v\"");
    gst_element_set_state(play, GST_STATE_PLAYING);
    wait_stream_start(play);
    bare.pipelines.push_back(play);
    bare.pipelines.push_back(
        launch("interaudiosrc channel=" + channel +
               "-a ! volume ! queue leaky=downstream ! audioconvert ! level ! tee allow-not-linked=true"));
    add_video_reader(bare, "intervideosrc channel=" + channel + "-v ! " + gl_tail());
    for (std::size_t k = 1; k < bare.pipelines.size(); ++k) gst_element_set_state(bare.pipelines[k], GST_STATE_PLAYING);
    return bare;
}

Bare open_bare_pattern(int) {
    Bare bare;
    add_video_reader(
        bare, "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! " + gl_tail());
    if (!bare.pipelines.empty()) gst_element_set_state(bare.pipelines.front(), GST_STATE_PLAYING);
    return bare;
}

void close_bare(Bare& bare) {
    for (auto* p : bare.pipelines) stop(p);
    bare.pipelines.clear();
    bare.sink.reset();
}

struct Kind {
    std::function<Source(int)> source;
    std::function<Bare(int)> bare;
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
        const std::uint64_t frames_before = texture_source_frames().frames();
        auto t0 = Clock::now();
        for (int i = 0; i < kOpenClose; ++i) {
            Source source = kind.source(i % kind.distinct);
            const std::uint64_t mark = texture_source_frames().frames();
            if (!sync({source}, {}, shown({source}))) return state.SkipWithError("sync failed");
            if (!texture_source_frames().wait_beyond(mark, kFirstFrame))
                return state.SkipWithError("a stream's texture source took no frame");
            if (!sync({}, {source})) return state.SkipWithError("release failed");
        }
        const double subject = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kOpenClose;
        const std::uint64_t frames = texture_source_frames().frames() - frames_before;
        std::uint64_t floor_frames = 0;
        t0 = Clock::now();
        for (int i = 0; i < kOpenClose; ++i) {
            auto bare = kind.bare(i);
            if (!bare.sink) return state.SkipWithError("the floor's pipelines could not be built");
            const bool framed = bare.sink->frames().wait_beyond(0, kFirstFrame);
            floor_frames += bare.sink->frames().frames();
            close_bare(bare);
            if (!framed) return state.SkipWithError("a floor stream's sink took no frame");
        }
        const double floor = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kOpenClose;
        state.counters["open_close_ms"] = subject;
        state.counters["floor_ms"] = floor;
        state.counters["ratio"] = subject / floor;
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["floor_frames"] = static_cast<double>(floor_frames);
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
        const std::uint64_t frames_before = texture_source_frames().frames();
        std::this_thread::sleep_for(kRunFor);  // the streams run; nothing to await
        const std::uint64_t frames = texture_source_frames().frames() - frames_before;
        const double subject = (cpu_seconds() - c0) * 1000.0 / kRunning / seconds;
        if (!sync({}, sources)) return state.SkipWithError("release failed");

        std::vector<Bare> bare;
        for (int i = 0; i < kRunning; ++i) bare.push_back(kind.bare(i));
        const auto floor_count = [&] {
            std::uint64_t n = 0;
            for (const auto& b : bare) n += b.sink ? b.sink->frames().frames() : 0;
            return n;
        };
        c0 = cpu_seconds();
        const std::uint64_t floor_before = floor_count();
        std::this_thread::sleep_for(kRunFor);
        const std::uint64_t floor_frames = floor_count() - floor_before;
        const double floor = (cpu_seconds() - c0) * 1000.0 / kRunning / seconds;
        const bool built = std::ranges::all_of(bare, [](const Bare& b) { return b.sink != nullptr; });
        for (auto& p : bare) close_bare(p);
        if (!built) return state.SkipWithError("the floor's pipelines could not be built");
        if (frames == 0) return state.SkipWithError("the texture sources took no frame");
        if (floor_frames == 0) return state.SkipWithError("the floor's sinks took no frame");
        state.counters["cpu_ms_per_s"] = subject;
        state.counters["floor_cpu_ms_per_s"] = floor;
        state.counters["ratio"] = subject / floor;
        state.counters["fps"] = static_cast<double>(frames) / kRunning / seconds;
        state.counters["floor_fps"] = static_cast<double>(floor_frames) / kRunning / seconds;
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
            if (!p.sink) return state.SkipWithError("the floor's pipeline could not be built");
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

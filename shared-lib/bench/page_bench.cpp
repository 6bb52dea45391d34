// A 1920x1080 page with a CSS animation, wanted at 30 frames per second,
// through the page helper into the GPU texture source, beside the floor: the
// same page through a bare `wpesrc ! appsink` (WPE's own GStreamer source,
// no helper process, no texture). Each iteration runs both for kSeconds of
// frames after their first one.
// Counters: fps (frames the controller took from the helper per second),
// floor_fps, fps_ratio (fps over floor_fps); frame_us_median and
// frame_us_max: per frame, from the copy out of the helper's shared memory
// into a buffer (stamped at the application source) to the frame reaching
// the texture source's sink, after the GL upload.

#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support/paired_samples.hpp"
#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"

namespace {

using namespace shared_lib;
using Clock = std::chrono::steady_clock;
constexpr auto kSeconds = std::chrono::seconds(4);

constexpr std::string_view kAnimatedPage = R"(<html><head><style>
body{margin:0;width:1920px;height:1080px;overflow:hidden;background:#123}
#box{position:absolute;width:400px;height:400px;background:#e33;animation:move 2s linear infinite alternate}
@keyframes move{from{left:0;top:0;transform:rotate(0deg)}to{left:1500px;top:600px;transform:rotate(360deg)}}
</style></head><body><div id="box"></div></body></html>)";

class NoResizeNotices : public gst::video::bridge::TextureEventEmitter {
public:
    void send_source_resized(const gst::video::bridge::SourceTextureUpdate&) override {}
};

// Buffers entering at one pad and leaving at another, matched by timestamp.
class FrameLatency {
public:
    void watch(GstElement* source, GstElement* sink) {
        probe(source, "src", &FrameLatency::on_enter);
        probe(sink, "sink", &FrameLatency::on_leave);
    }
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        entered_.clear();
        return std::exchange(latencies_, {});
    }

private:
    using Handler = void (FrameLatency::*)(GstClockTime);
    void probe(GstElement* element, const char* pad_name, Handler handler) {
        GstPad* pad = gst_element_get_static_pad(element, pad_name);
        struct Hook {
            FrameLatency* self;
            Handler handler;
        };
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto* hook = static_cast<Hook*>(data);
                (hook->self->*hook->handler)(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
                return GST_PAD_PROBE_OK;
            },
            new Hook{this, handler}, [](gpointer data) { delete static_cast<Hook*>(data); });
        gst_object_unref(pad);
    }
    void on_enter(GstClockTime pts) {
        std::lock_guard lock(mutex_);
        entered_[pts] = Clock::now();
    }
    void on_leave(GstClockTime pts) {
        std::lock_guard lock(mutex_);
        auto found = entered_.find(pts);
        if (found == entered_.end()) return;  // a repeat made by the rate element
        latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - found->second).count());
        entered_.erase(entered_.begin(), std::next(found));
    }
    std::mutex mutex_;
    std::map<GstClockTime, Clock::time_point> entered_;
    std::vector<double> latencies_;
};

// Frames per second of `wpesrc ! appsink` over kSeconds after its first frame.
std::optional<double> floor_fps(const std::string& url) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("wpesrc location=" + url + " ! video/x-raw,width=1920,height=1080,framerate=30/1 ! appsink name=sink").c_str(),
        &error);
    if (!pipeline) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::atomic<std::uint64_t> frames = 0;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "drop", TRUE, "max-buffers", 1U, nullptr);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            ++*static_cast<std::atomic<std::uint64_t>*>(data);
            return GST_PAD_PROBE_OK;
        },
        &frames, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (frames == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto first = frames.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kSeconds);
    const auto counted = frames.load() - first;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (first == 0) return std::nullopt;
    return static_cast<double>(counted) / seconds;
}

using bench_support::median_of;

void BM_AnimatedPage1080p(benchmark::State& state) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    if (!gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst")) {
        return state.SkipWithError("GStreamer did not start");
    }
    auto instance = gpu::Instance::create();
    if (!instance) return state.SkipWithError("no EGL device");
    auto adapter = instance->request_adapter();
    if (!adapter) return state.SkipWithError("no GPU adapter");
    auto device = adapter->request_device({.label = "bench renderer"});
    if (!device) return state.SkipWithError("no GPU device");
    const auto pages = std::filesystem::temp_directory_path() / "quillmoor-page-bench";
    std::filesystem::create_directories(pages);
    std::ofstream(pages / "animated.html") << kAnimatedPage;
    const std::string url = "file://" + (pages / "animated.html").string();
    browser::BrowserProcessManager manager;
    if (!manager.initialize({QUILLMOOR_BENCH_HELPER, pages})) return state.SkipWithError("no page helper");
    auto runtime = async::Runtime::create(2);
    auto emitter = std::make_shared<NoResizeNotices>();

    std::vector<double> subject_fps, floors, latencies;
    for (auto _ : state) {
        auto page = manager.create_browser(runtime, "bench", {url, 1920, 1080, 30, false}, *device, emitter);
        if (!page) return state.SkipWithError(page.error().message().c_str());
        auto& texture = (*page)->texture_source();
        GstElement* source = gst_bin_get_by_name(GST_BIN((*texture.pipeline())->element()), "browser::bench::frames");
        FrameLatency latency;
        latency.watch(source, texture.app_sink());
        gst_object_unref(source);
        if (!(*page)->wait_for_frames(1, std::chrono::seconds(30))) return state.SkipWithError("no frame");
        latency.take();
        const auto first = (*page)->frames_received();
        const auto start = Clock::now();
        // Measures for kSeconds: the count it waits for is never reached.
        (*page)->wait_for_frames(~std::uint64_t{0}, kSeconds);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        subject_fps.push_back(static_cast<double>((*page)->frames_received() - first) / seconds);
        auto measured = latency.take();
        latencies.insert(latencies.end(), measured.begin(), measured.end());
        page->reset();
        auto floor = floor_fps(url);
        if (!floor) return state.SkipWithError("the wpesrc floor delivered no frame (gstreamer1.0-wpe)");
        floors.push_back(*floor);
    }
    state.counters["fps"] = median_of(subject_fps);
    state.counters["floor_fps"] = median_of(floors);
    state.counters["fps_ratio"] = median_of(subject_fps) / median_of(floors);
    state.counters["frame_us_median"] = median_of(latencies);
    state.counters["frame_us_max"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    runtime->shutdown_background();
}

BENCHMARK(BM_AnimatedPage1080p)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// A 1920x1080 page with a CSS animation, wanted at 30 frames per second,
// through the page helper into the GPU texture source, beside the floor: the
// same page through a bare `wpesrc ! appsink` (WPE's own GStreamer source,
// no helper process, no texture). Each iteration runs both for kSeconds of
// frames after their first one.
// Counters: frames and floor_frames (counted over the measured seconds of
// all iterations), fps (frames the controller took from the helper per second),
// floor_fps, fps_ratio (fps over floor_fps); frame_us_median and
// frame_us_max: per frame, from the copy out of the helper's shared memory
// into a buffer (stamped at the application source) to the frame reaching
// the texture source's sink, after the GL upload.
// Every wait of the floor ends at an event (its first frame, an error on its
// bus, a state change returning) or at a deadline that fails the benchmark
// with an error, never in a hang. The floor runs in a process of its own
// (this programme started again with --page-floor): WPE's source keeps one
// view thread per process, and a view left behind by a source that did not
// stop would stand beside every later run. The floor ends its stream before
// it stops, so the source's streaming thread is out of its loop when the
// view is torn down. The child reports its count and leaves;
// floor_stop_hung counts the runs whose source did not stop all the same.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/paired_samples.hpp"
#include "gl_sink_floor.hpp"
#include "page_floor.hpp"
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

// How long the floor may take to its first frame and to each change of state.
constexpr auto kDeadline = std::chrono::seconds(30);

// Sets the state on a thread of its own and waits for the change to return,
// up to the deadline: a WPE view that never lets go cannot hold the
// benchmark. The thread keeps its own reference, so a change that returns
// after the deadline still finds its pipeline.
bool set_state_within(GstElement* pipeline, GstState wanted) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    gst_object_ref(pipeline);
    std::thread([pipeline, wanted, done] {
        done->set_value(gst_element_set_state(pipeline, wanted) != GST_STATE_CHANGE_FAILURE);
        gst_object_unref(pipeline);
    }).detach();
    return result.wait_for(kDeadline) == std::future_status::ready && result.get();
}

struct Counted {
    std::uint64_t frames = 0;
    double seconds = 0;
    bool stopped = true;
};

// Set once, from the sink's streaming thread, when the end of stream arrives.
class StreamEnd {
public:
    void reached() {
        {
            std::lock_guard lock(mutex_);
            reached_ = true;
        }
        changed_.notify_all();
    }
    bool wait(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reached_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
};

// The frames of `wpesrc ! appsink` over kSeconds after its first frame; the
// failure's text otherwise (an error on its bus, no first frame or a state
// change that did not return in time).
std::expected<Counted, std::string> floor_frames(const std::string& url) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("wpesrc location=" + url + " ! video/x-raw,width=1920,height=1080,framerate=30/1 ! appsink name=sink").c_str(),
        &error);
    if (!pipeline) {
        if (error) g_error_free(error);
        return std::unexpected("the wpesrc floor could not be built (gstreamer1.0-wpe)");
    }
    gst_object_ref_sink(pipeline);
    auto frames = std::make_shared<bench_floor::FrameCounter>();
    auto ended = std::make_shared<StreamEnd>();
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "drop", TRUE, "max-buffers", 1U, nullptr);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    struct Watched {
        std::shared_ptr<bench_floor::FrameCounter> frames;
        std::shared_ptr<StreamEnd> ended;
    };
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* watched = static_cast<Watched*>(data);
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
                watched->frames->add();
            else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS)
                watched->ended->reached();
            return GST_PAD_PROBE_OK;
        },
        new Watched{frames, ended}, [](gpointer data) { delete static_cast<Watched*>(data); });
    gst_object_unref(pad);
    gst_object_unref(sink);
    // An error on the bus ends the wait for frames at once.
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer data) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                (*static_cast<std::shared_ptr<bench_floor::FrameCounter>*>(data))
                    ->fail(std::string("wpesrc: ") + (error ? error->message : "error"));
                g_clear_error(&error);
            }
            return GST_BUS_DROP;  // nobody reads this bus
        },
        new std::shared_ptr<bench_floor::FrameCounter>(frames),
        [](gpointer data) { delete static_cast<std::shared_ptr<bench_floor::FrameCounter>*>(data); });
    gst_object_unref(bus);

    std::expected<Counted, std::string> counted_frames = std::unexpected("the wpesrc floor did not start in time");
    if (set_state_within(pipeline, GST_STATE_PLAYING)) {
        if (!frames->wait_beyond(0, kDeadline)) {
            counted_frames = std::unexpected(frames->failure().value_or("the wpesrc floor delivered no frame in time"));
        } else {
            const auto first = frames->frames();
            const auto start = Clock::now();
            std::this_thread::sleep_for(kSeconds);  // the floor runs; nothing to await
            const auto counted = frames->frames() - first;
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (auto failed = frames->failure()) {
                counted_frames = std::unexpected(*failed);
            } else {
                counted_frames = Counted{counted, seconds};
            }
        }
    }
    // The stream is ended before the change to NULL: the source's streaming
    // thread then leaves its loop on its own, between two frames, instead of
    // being stopped while it waits for the view's next one.
    if (counted_frames) {
        gst_element_send_event(pipeline, gst_event_new_eos());
        ended->wait(kDeadline);
    }
    if (!set_state_within(pipeline, GST_STATE_NULL)) {
        // Left to the thread still changing its state: freeing it under that
        // thread would be worse than keeping it. The process ends soon after.
        if (counted_frames) counted_frames->stopped = false;
        return counted_frames;
    }
    gst_object_unref(pipeline);
    return counted_frames;
}

constexpr std::string_view kFloorReport = "page-floor:";

// Runs the floor in this programme started again; every wait of the child
// has its deadline, so its end is bounded.
std::expected<Counted, std::string> floor_in_child(const std::string& url) {
    std::error_code failed;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) return std::unexpected("the benchmark programme's own path is unknown: " + failed.message());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("no pipe for the wpesrc floor: ") + strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = self.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--page-floor"),
                    const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        char chunk[4096];
        for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
            if (n > 0)
                text.append(chunk, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    close(out[0]);
    if (spawned != 0) return std::unexpected(std::string("the wpesrc floor's process failed: ") + strerror(spawned));
    const auto at = text.find(kFloorReport);
    if (at == std::string::npos) return std::unexpected("the wpesrc floor's process ended without a report");
    const std::string report = text.substr(at + kFloorReport.size(), text.find('\n', at) - at - kFloorReport.size());
    unsigned long long frames = 0;
    double seconds = 0;
    int stopped = 0;
    if (std::sscanf(report.c_str(), " frames=%llu seconds=%lf stopped=%d", &frames, &seconds, &stopped) == 3) {
        return Counted{frames, seconds, stopped != 0};
    }
    return std::unexpected(report.empty() ? std::string("the wpesrc floor failed") : report.substr(1));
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
    std::uint64_t frames = 0, floor_frames_counted = 0, floor_stop_hung = 0;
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
        const auto counted = (*page)->frames_received() - first;
        if (counted == 0) return state.SkipWithError("the page delivered no frame after its first");
        frames += counted;
        subject_fps.push_back(static_cast<double>(counted) / seconds);
        auto measured = latency.take();
        latencies.insert(latencies.end(), measured.begin(), measured.end());
        page->reset();
        auto floor = floor_in_child(url);
        if (!floor) return state.SkipWithError(floor.error().c_str());
        if (floor->frames == 0) return state.SkipWithError("the wpesrc floor delivered no frame after its first");
        floor_frames_counted += floor->frames;
        if (!floor->stopped) ++floor_stop_hung;
        floors.push_back(static_cast<double>(floor->frames) / floor->seconds);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["floor_frames"] = static_cast<double>(floor_frames_counted);
    state.counters["floor_stop_hung"] = static_cast<double>(floor_stop_hung);
    state.counters["fps"] = median_of(subject_fps);
    state.counters["floor_fps"] = median_of(floors);
    state.counters["fps_ratio"] = median_of(subject_fps) / median_of(floors);
    state.counters["frame_us_median"] = median_of(latencies);
    state.counters["frame_us_max"] = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    runtime->shutdown_background();
}

BENCHMARK(BM_AnimatedPage1080p)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

namespace page_floor {

void run_child(const char* url) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    std::string report = " GStreamer did not start";
    if (gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst")) {
        auto counted = floor_frames(url);
        report = counted
                     ? " frames=" + std::to_string(counted->frames) + " seconds=" + std::to_string(counted->seconds) +
                           " stopped=" + (counted->stopped ? "1" : "0")
                     : " " + counted.error();
    }
    std::printf("%s%s\n", kFloorReport.data(), report.c_str());
    std::fflush(stdout);
    // A source that did not stop still holds its threads: nothing of this
    // process is needed any more, so it ends without tearing them down.
    std::_Exit(0);
}

}  // namespace page_floor

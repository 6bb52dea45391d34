// The recorder encoding a 1080p30 programme, beside its floor: GStreamer
// alone encoding the same frames with the same encoder settings. Each
// iteration runs the floor, then the subject, so both see the same load.
// - Floor: videotestsrc num-buffers=90 (BGRA 1080p, 30/1) ! videoconvert !
//   I420 ! x264enc pass=cbr bitrate=8000 key-int-max=60 ! h264parse !
//   fakesink, not live: its speed is a multiple of real time.
// - Subject: the recorder with a file output, fed live 1080p30 through its
//   video channel for three seconds; its speed is the frames its encoding
//   chain took in per second over the 30 the feed offered (1.0: it keeps up;
//   frames it cannot take in time are dropped by the channel).
// Counters: floor_x_realtime, recorder_x_realtime, and ratio = the recorder
// over min(1, floor): how close the recorder comes to what the encoder can
// do at a live rate; changed_fps: the new pictures a second in the written
// file (the feed scrolls, so every frame it sends differs from the one
// before; 30 when none is lost on the way).

#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "decoded_media.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace recorder;

constexpr int kFloorFrames = 90;
constexpr std::chrono::seconds kLive{3};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor's speed as a multiple of real time; negative when it failed.
double run_floor() {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("videotestsrc num-buffers=" + std::to_string(kFloorFrames) +
         " ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! videoconvert ! video/x-raw,format=I420"
         " ! x264enc pass=cbr bitrate=8000 key-int-max=60 ! video/x-h264,profile=main ! h264parse ! fakesink")
            .c_str(),
        &error);
    if (!pipeline) {
        g_clear_error(&error);
        return -1;
    }
    const auto start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                  static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double elapsed = seconds_since(start);
    const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? (kFloorFrames / 30.0) / elapsed : -1;
}

class NoEvents final : public PipelineEventHandler {
public:
    void handle_pipeline_event(const shared_lib::gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>&,
                               GstMessage*) override {}
};

// The recorder's speed as a multiple of real time, and the new pictures a
// second in its file; a negative speed when it failed.
struct RecorderRun {
    double speed = -1;
    double changed_fps = 0;
};

RecorderRun run_recorder(const fs::path& folder) {
    asio::thread_pool pool(2);
    auto run = [&](auto task) { return asio::co_spawn(pool, std::move(task), asio::use_future).get(); };
    VideoSettings video = default_video_settings();
    auto source = shared_lib::gst::gst_element(shared_lib::gst::ElementSpec("videotestsrc")
                                                   .property("is-live", true)
                                                   .property("horizontal-speed", std::int32_t{8}));
    if (!source) return {};
    auto feed = ::recorder::recorder::inputs::video::ProgrammeFeed::create(std::move(*source), video);
    if (!feed) return {};
    auto made = run(Recorder::create(std::nullopt, default_audio_settings(), video, std::make_shared<NoEvents>()));
    if (!made) return {};
    Recorder& rec = **made;
    if (!run(rec.add_file_output("bench.mp4", folder.string()))) return {};

    std::atomic<int> encoded{0};
    auto shared = run(rec.get_shared_data());
    GstPad* tee_sink = nullptr;
    // Frames the encoding chain takes in: those it cannot take in time are
    // dropped by the channel before they reach it.
    if (auto state = shared->try_read()) {
        GstElement* input = gst_bin_get_by_name(GST_BIN((*state)->video_input().bin()), "video_encoder_input");
        if (input) {
            tee_sink = gst_element_get_static_pad(input, "src");
            gst_object_unref(input);
        }
    }
    if (!tee_sink) return {};
    const gulong probe = gst_pad_add_probe(
        tee_sink, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            static_cast<std::atomic<int>*>(count)->fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &encoded, nullptr);
    if (!run((*feed)->activate()) || !run(rec.start_recording())) return {};
    // Counted from the first encoded frame, so the encoder's start-up and
    // look-ahead are not charged to the steady state.
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (encoded.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
    const int first = encoded.load();
    if (first == 0) return {};
    const auto start = Clock::now();
    std::this_thread::sleep_for(kLive);
    const double frames = encoded.load() - first;
    const double elapsed = seconds_since(start);
    gst_pad_remove_probe(tee_sink, probe);
    gst_object_unref(tee_sink);
    (void)run(rec.stop_recording(true));
    const auto pictures = recorder_media::count_pictures(folder / "bench.mp4");
    const double file_seconds = static_cast<double>(pictures.frames) / 30.0;
    return {(frames / 30.0) / elapsed, file_seconds > 0 ? static_cast<double>(pictures.changed) / file_seconds : 0};
}

void BM_RecorderEncode1080p30(benchmark::State& state) {
    if (!shared_lib::gst::init_gstreamer(fs::temp_directory_path() / "quillmoor-bench-gst"))
        return state.SkipWithError("GStreamer did not start");
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-recorder-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::vector<double> floors, subjects, changed;
    for (auto _ : state) {
        const double floor = run_floor();
        fs::remove(folder / "bench.mp4");
        const RecorderRun subject = run_recorder(folder);
        if (floor <= 0 || subject.speed <= 0) return state.SkipWithError("a pipeline failed");
        floors.push_back(floor);
        subjects.push_back(subject.speed);
        changed.push_back(subject.changed_fps);
        state.SetIterationTime(kLive.count());
    }
    fs::remove_all(folder);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["floor_x_realtime"] = median(floors);
    state.counters["recorder_x_realtime"] = median(subjects);
    state.counters["ratio"] = median(subjects) / std::min(1.0, median(floors));
    state.counters["changed_fps"] = median(changed);
}

BENCHMARK(BM_RecorderEncode1080p30)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

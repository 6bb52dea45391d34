// The recorder encoding a 1080p30 programme, beside its floor: GStreamer
// alone encoding the same frames with the same encoder settings into the
// same kind of file. Each iteration runs the floor, then the subject, so
// both see the same load. Both are fed BGRA 1080p at 30/1, and both count
// the frames in the file they wrote (demuxed again afterwards), never frames
// on their way in.
// - Floor: videotestsrc num-buffers=90 (BGRA 1080p, 30/1) ! videoconvert !
//   I420 ! x264enc pass=cbr bitrate=8000 key-int-max=60 ! h264parse !
//   mp4mux ! filesink, not live: its speed is a multiple of real time (the
//   file's frames over 30, over the time until its end of stream). All 90
//   frames must be in its file.
// - Subject: the recorder with a file output, fed live through its video
//   channel for three seconds after the first frame reached its encoder;
//   its speed is the file's frames over 30, over the time from that first
//   frame until the recording had stopped and its file was complete (1.0:
//   it keeps up; a recorder behind its feed takes longer to finish).
// Counters: floor_x_realtime, recorder_x_realtime, floor_frames and
// recorder_frames (frames in the files, medians), and ratio = the recorder
// over min(1, floor): how close the recorder comes to what the encoder can
// do at a live rate.

#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_support/paired_samples.hpp"
#include "bench_support/run.hpp"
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
// What the floor encodes and the recorder's feed offers.
constexpr const char* kProgrammeCaps = "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sets the pipeline playing and waits for its end of stream (or an error,
// or the deadline); false unless the end came.
bool play_to_eos(GstElement* pipeline, GstClockTime deadline) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* done =
        gst_bus_timed_pop_filtered(bus, deadline, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = done && GST_MESSAGE_TYPE(done) == GST_MESSAGE_EOS;
    if (done) gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ok;
}

GstElement* launch(const std::string& description) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    g_clear_error(&error);
    return pipeline;
}

// The video frames in an MP4 file: its video track demuxed to the end,
// one buffer per frame. Empty when the file does not demux to its end.
std::optional<int> frames_in_file(const fs::path& file) {
    GstElement* pipeline = launch("filesrc location=\"" + file.string() +
                                  "\" ! qtdemux name=demux demux.video_0 ! fakesink name=frames sync=false");
    if (!pipeline) return std::nullopt;
    std::atomic<int> frames{0};
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "frames");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            static_cast<std::atomic<int>*>(count)->fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &frames, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    const bool ended = play_to_eos(pipeline, 60 * GST_SECOND);
    gst_object_unref(pipeline);
    if (!ended) return std::nullopt;
    return frames.load();
}

struct Speed {
    double x_realtime = 0;
    int frames = 0;  // in the file
};

std::optional<Speed> run_floor(const fs::path& file, std::string& error) {
    GstElement* pipeline = launch("videotestsrc num-buffers=" + std::to_string(kFloorFrames) + " ! " + kProgrammeCaps +
                                  " ! videoconvert ! video/x-raw,format=I420"
                                  " ! x264enc pass=cbr bitrate=8000 key-int-max=60 ! video/x-h264,profile=main"
                                  " ! h264parse ! mp4mux ! filesink location=\"" +
                                  file.string() + "\"");
    if (!pipeline) {
        error = "floor: the pipeline could not be built";
        return std::nullopt;
    }
    const auto start = Clock::now();
    const bool ended = play_to_eos(pipeline, 120 * GST_SECOND);
    const double elapsed = seconds_since(start);
    gst_object_unref(pipeline);
    if (!ended) {
        error = "floor: no end of stream";
        return std::nullopt;
    }
    auto frames = frames_in_file(file);
    if (!frames || *frames != kFloorFrames) {
        error = "floor: " + (frames ? std::to_string(*frames) : std::string("no")) + " of " +
                std::to_string(kFloorFrames) + " frames in its file";
        return std::nullopt;
    }
    return Speed{(*frames / 30.0) / elapsed, *frames};
}

class NoEvents final : public PipelineEventHandler {
public:
    void handle_pipeline_event(const shared_lib::gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>&,
                               GstMessage*) override {}
};

// The recorder's feed: a live test picture in the floor's format and size.
std::optional<shared_lib::gst::GstRef<GstElement>> programme_source() {
    GstElement* bin = gst_parse_bin_from_description(
        (std::string("videotestsrc is-live=true ! ") + kProgrammeCaps).c_str(), TRUE, nullptr);
    if (!bin) return std::nullopt;
    return shared_lib::gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(bin)));
}

std::optional<Speed> run_recorder(const fs::path& folder, std::string& error) {
    const auto failed = [&](std::string why) -> std::optional<Speed> {
        error = "recorder: " + std::move(why);
        return std::nullopt;
    };
    asio::thread_pool pool(2);
    auto run = [&](auto task) { return asio::co_spawn(pool, std::move(task), asio::use_future).get(); };
    VideoSettings video = default_video_settings();
    auto source = programme_source();
    if (!source) return failed("no programme source");
    auto feed = ::recorder::recorder::inputs::video::ProgrammeFeed::create(std::move(*source), video);
    if (!feed) return failed(feed.error().message());
    auto made = run(Recorder::create(std::nullopt, default_audio_settings(), video, std::make_shared<NoEvents>()));
    if (!made) return failed(made.error().message());
    Recorder& rec = **made;
    if (auto added = run(rec.add_file_output("bench.mp4", folder.string())); !added)
        return failed(added.error().message());

    // Only when the first frame reaches the encoder does the clock start, so
    // the encoder's start-up is not charged to the recording.
    struct FirstFrame {
        std::mutex mutex;
        std::condition_variable arrived;
        bool seen = false;
    };
    auto first = std::make_shared<FirstFrame>();
    auto shared = run(rec.get_shared_data());
    GstPad* input_pad = nullptr;
    if (auto state = shared->try_read()) {
        GstElement* input = gst_bin_get_by_name(GST_BIN((*state)->video_input().bin()), "video_encoder_input");
        if (input) {
            input_pad = gst_element_get_static_pad(input, "src");
            gst_object_unref(input);
        }
    }
    if (!input_pad) return failed("no encoder input");
    gst_pad_add_probe(
        input_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto& watch = **static_cast<std::shared_ptr<FirstFrame>*>(data);
            {
                std::lock_guard lock(watch.mutex);
                watch.seen = true;
            }
            watch.arrived.notify_all();
            return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<FirstFrame>(first),
        [](gpointer data) { delete static_cast<std::shared_ptr<FirstFrame>*>(data); });
    gst_object_unref(input_pad);
    if (auto activated = run((*feed)->activate()); !activated) return failed(activated.error().message());
    if (auto started = run(rec.start_recording()); !started) return failed(started.error().message());
    {
        std::unique_lock lock(first->mutex);
        if (!first->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return first->seen; }))
            return failed("no frame reached the encoder");
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(kLive);  // the recording runs; nothing to await
    auto stopped = run(rec.stop_recording(true));
    const double elapsed = seconds_since(start);
    (void)run((*feed)->deactivate());
    if (!stopped) return failed(stopped.error().message());
    auto frames = frames_in_file(folder / "bench.mp4");
    if (!frames || *frames == 0) return failed("no frame in its file");
    return Speed{(*frames / 30.0) / elapsed, *frames};
}

void BM_RecorderEncode1080p30(benchmark::State& state) {
    if (!shared_lib::gst::init_gstreamer(fs::temp_directory_path() / "quillmoor-bench-gst"))
        return state.SkipWithError("GStreamer did not start");
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-recorder-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::vector<double> floors, subjects, floor_frames, subject_frames;
    std::string error;
    for (auto _ : state) {
        fs::remove(folder / "floor.mp4");
        fs::remove(folder / "bench.mp4");
        auto floor = run_floor(folder / "floor.mp4", error);
        auto subject = floor ? run_recorder(folder, error) : std::nullopt;
        if (!floor || !subject) {
            fs::remove_all(folder);
            return state.SkipWithError(error.c_str());
        }
        floors.push_back(floor->x_realtime);
        subjects.push_back(subject->x_realtime);
        floor_frames.push_back(floor->frames);
        subject_frames.push_back(subject->frames);
        state.SetIterationTime(kLive.count());
    }
    fs::remove_all(folder);
    using bench_support::median_of;
    state.counters["floor_x_realtime"] = median_of(floors);
    state.counters["recorder_x_realtime"] = median_of(subjects);
    state.counters["floor_frames"] = median_of(floor_frames);
    state.counters["recorder_frames"] = median_of(subject_frames);
    state.counters["ratio"] = median_of(subjects) / std::min(1.0, median_of(floors));
}

BENCHMARK(BM_RecorderEncode1080p30)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

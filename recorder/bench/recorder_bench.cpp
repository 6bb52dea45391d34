// The recorder encoding a 1080p30 programme, beside its floor: GStreamer
// alone encoding the same frames with the same encoder settings into the
// same kind of file. Each iteration runs the floor, then the subject, so
// both see the same load. Both are fed BGRA 1080p at 30/1 of a scrolling
// pattern (every frame differs from the one before), and both count the
// frames in the file they wrote (decoded again afterwards), never frames on
// their way in.
// - Floor: videotestsrc num-buffers=90 (BGRA 1080p, 30/1, scrolling) !
//   videoconvert ! I420 ! x264enc pass=cbr bitrate=8000 key-int-max=60
//   speed-preset=superfast !
//   h264parse ! mp4mux ! filesink, not live: its speed is a multiple of
//   real time (the file's frames over 30, over the time until its end of
//   stream). All 90 frames must be in its file.
// - Subject: the recorder with a file output, fed live through its video
//   channel for three seconds after the first frame reached its encoder;
//   its speed is the file's frames over 30, over the time from that first
//   frame until the recording had stopped and its file was complete (1.0:
//   it keeps up; a recorder behind its feed takes longer to finish).
// Counters: floor_x_realtime, recorder_x_realtime, floor_frames and
// recorder_frames (frames in the files, medians), ratio = the recorder
// over min(1, floor): how close the recorder comes to what the encoder can
// do at a live rate; floor_changed_fps and recorder_changed_fps: the new
// pictures a second of file (a picture that differs from the one before;
// 30 when no frame of the feed was lost on the way, a copy filling its
// slot instead).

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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_support/paired_samples.hpp"
#include "bench_support/run.hpp"
#include "decoded_media.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/bridge/gst_video_texture_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace recorder;

constexpr int kFloorFrames = 90;
constexpr std::chrono::seconds kLive{3};
// What the floor encodes and the recorder's feed offers.
constexpr const char* kProgrammeCaps = "video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1";
// A scrolling pattern: each frame moves every column.
constexpr const char* kPattern = "videotestsrc horizontal-speed=8";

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
    double changed_fps = 0;
};

// The new pictures a second of the file's own time (30 frames a second).
double changed_fps_of(const fs::path& file) {
    const auto pictures = recorder_media::count_pictures(file);
    if (pictures.frames == 0) return 0;
    return static_cast<double>(pictures.changed) / (static_cast<double>(pictures.frames) / 30.0);
}

std::optional<Speed> run_floor(const fs::path& file, std::string& error) {
    GstElement* pipeline =
        launch(std::string(kPattern) + " num-buffers=" + std::to_string(kFloorFrames) + " ! " + kProgrammeCaps +
               " ! videoconvert ! video/x-raw,format=I420"
               " ! x264enc pass=cbr bitrate=8000 key-int-max=60 speed-preset=superfast ! video/x-h264,profile=main"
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
    return Speed{(*frames / 30.0) / elapsed, *frames, changed_fps_of(file)};
}

class NoEvents final : public PipelineEventHandler {
public:
    void handle_pipeline_event(const shared_lib::gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>&,
                               GstMessage*) override {}
};

// The recorder's feed: a live test picture in the floor's format and size.
std::optional<shared_lib::gst::GstRef<GstElement>> programme_source() {
    GstElement* bin = gst_parse_bin_from_description(
        (std::string(kPattern) + " is-live=true ! " + kProgrammeCaps).c_str(), TRUE, nullptr);
    if (!bin) return std::nullopt;
    return shared_lib::gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(bin)));
}

// How the recorder is fed: `start` and `stop` the programme (false: it
// could not start).
struct Feed {
    std::function<bool()> start;
    std::function<void()> stop;
};

// The live test picture through the recorder's feed pipeline.
std::optional<Feed> pattern_feed(asio::thread_pool& pool, std::string& error) {
    auto source = programme_source();
    if (!source) {
        error = "no programme source";
        return std::nullopt;
    }
    auto made =
        ::recorder::recorder::inputs::video::ProgrammeFeed::create(std::move(*source), default_video_settings());
    if (!made) {
        error = made.error().message();
        return std::nullopt;
    }
    std::shared_ptr<::recorder::recorder::inputs::video::ProgrammeFeed> feed = std::move(*made);
    return Feed{[&pool, feed] { return asio::co_spawn(pool, feed->activate(), asio::use_future).get().has_value(); },
                [&pool, feed] { (void)asio::co_spawn(pool, feed->deactivate(), asio::use_future).get(); }};
}

// The programme as the graphics engine hands it over on a loaded machine:
// frames drawn at 30 a second (eight scrolled pictures in turn) but handed
// to the programme stream four at a time, each with the time it was drawn.
std::optional<Feed> bunched_feed(asio::thread_pool& pool, std::string& error) {
    auto made = shared_lib::gst::video::bridge::GstVideoTextureStream::create_fed(
        shared_lib::media_stream::MediaTrackKey::for_recorder_video(), 1920, 1080);
    if (!made) {
        error = made.error().message();
        return std::nullopt;
    }
    struct Feeder {
        std::unique_ptr<shared_lib::gst::video::bridge::GstVideoTextureStream> stream;
        std::vector<std::vector<std::byte>> pictures;
        std::atomic<bool> stopping{false};
        std::thread thread;
    };
    auto feeder = std::make_shared<Feeder>();
    feeder->stream = std::move(*made);
    for (int p = 0; p < 8; ++p) {
        std::vector<std::byte> picture(std::size_t{1920} * 1080 * 4);
        for (std::size_t i = 0; i < picture.size(); ++i)
            picture[i] = std::byte(static_cast<std::uint8_t>((i / 4 % 1920 + 240 * p) / 8));
        feeder->pictures.push_back(std::move(picture));
    }
    const auto start = [&pool, feeder] {
        if (!asio::co_spawn(pool, feeder->stream->activate(), asio::use_future).get()) return false;
        // Its source plays at once; its sink waits for the first frame.
        gst_element_get_state(feeder->stream->app_src(), nullptr, nullptr, 10 * GST_SECOND);
        feeder->thread = std::thread([feeder] {
            constexpr auto kFrame = std::chrono::nanoseconds(1'000'000'000 / 30);
            auto drawn = Clock::now();
            for (std::size_t n = 0; !feeder->stopping.load();) {
                // Four frames' time passes while they are drawn; then all four come at once.
                std::this_thread::sleep_until(drawn + 4 * kFrame);
                for (int i = 0; i < 4; ++i, ++n, drawn += kFrame)
                    feeder->stream->push_frame(feeder->pictures[n % feeder->pictures.size()], 1920, 1080, drawn);
            }
        });
        return true;
    };
    const auto stop = [&pool, feeder] {
        feeder->stopping.store(true);
        if (feeder->thread.joinable()) feeder->thread.join();
        (void)asio::co_spawn(pool, feeder->stream->deactivate(), asio::use_future).get();
    };
    return Feed{start, stop};
}

using MakeFeed = std::optional<Feed> (*)(asio::thread_pool&, std::string&);

std::optional<Speed> run_recorder(const fs::path& folder, std::string& error, MakeFeed make_feed) {
    const auto failed = [&](std::string why) -> std::optional<Speed> {
        error = "recorder: " + std::move(why);
        return std::nullopt;
    };
    asio::thread_pool pool(2);
    auto run = [&](auto task) { return asio::co_spawn(pool, std::move(task), asio::use_future).get(); };
    VideoSettings video = default_video_settings();
    std::string why;
    auto feed = make_feed(pool, why);
    if (!feed) return failed(why);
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
    if (!feed->start()) return failed("the feed did not start");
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
    feed->stop();
    if (!stopped) return failed(stopped.error().message());
    auto frames = frames_in_file(folder / "bench.mp4");
    if (!frames || *frames == 0) return failed("no frame in its file");
    return Speed{(*frames / 30.0) / elapsed, *frames, changed_fps_of(folder / "bench.mp4")};
}

void run_benchmark(benchmark::State& state, MakeFeed make_feed) {
    if (!shared_lib::gst::init_gstreamer(fs::temp_directory_path() / "quillmoor-bench-gst"))
        return state.SkipWithError("GStreamer did not start");
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-recorder-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::vector<double> floors, subjects, floor_frames, subject_frames, floor_changed, subject_changed;
    std::string error;
    for (auto _ : state) {
        fs::remove(folder / "floor.mp4");
        fs::remove(folder / "bench.mp4");
        auto floor = run_floor(folder / "floor.mp4", error);
        auto subject = floor ? run_recorder(folder, error, make_feed) : std::nullopt;
        if (!floor || !subject) {
            fs::remove_all(folder);
            return state.SkipWithError(error.c_str());
        }
        floors.push_back(floor->x_realtime);
        subjects.push_back(subject->x_realtime);
        floor_frames.push_back(floor->frames);
        subject_frames.push_back(subject->frames);
        floor_changed.push_back(floor->changed_fps);
        subject_changed.push_back(subject->changed_fps);
        state.SetIterationTime(kLive.count());
    }
    fs::remove_all(folder);
    using bench_support::median_of;
    state.counters["floor_x_realtime"] = median_of(floors);
    state.counters["recorder_x_realtime"] = median_of(subjects);
    state.counters["floor_frames"] = median_of(floor_frames);
    state.counters["recorder_frames"] = median_of(subject_frames);
    state.counters["ratio"] = median_of(subjects) / std::min(1.0, median_of(floors));
    state.counters["floor_changed_fps"] = median_of(floor_changed);
    state.counters["recorder_changed_fps"] = median_of(subject_changed);
}

void BM_RecorderEncode1080p30(benchmark::State& state) { run_benchmark(state, pattern_feed); }
// The same with the programme handed over in bunches, as from the engine.
void BM_RecorderEncodeBunchedProgramme1080p30(benchmark::State& state) { run_benchmark(state, bunched_feed); }

BENCHMARK(BM_RecorderEncode1080p30)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_RecorderEncodeBunchedProgramme1080p30)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

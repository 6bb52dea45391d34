// The process's resident memory across the program's record and stream
// cycles, beside its floor: GStreamer alone doing the same cycles. Both run
// with the program's allocator settings (frame memory kept in the process).
// - Subject: the recorder through its commands, as the interface drives it:
//   20 cycles of add_file_output, update_recorder_status live, 20 encoded
//   1080p frames, update_recorder_status ended; then 20 cycles of the same
//   with add_rtmp_output to a local nginx-rtmp.
// - Floor: a pipeline built and torn down per cycle: live videotestsrc
//   (BGRA 1080p30) ! videoconvert ! I420 ! x264enc (the recorder's settings)
//   ! h264parse ! mp4mux ! filesink (for the stream cycles flvmux ! rtmpsink),
//   20 frames, end of stream, NULL.
// Counters, in MB: *_first_cycle_mb (resident memory after the first cycle
// less before it), *_per_cycle_mb (the growth from the end of the first cycle
// to the end of the last, over the cycles between), *_last_over_first_mb
// (the end of the last cycle of a kind over the end of its first). Each
// reading is taken once the free memory of every heap is handed back, as the
// program does after each output: what the allocator keeps for reuse is not
// memory a cycle left behind (read with it, the floor's freed frames counted
// before the recorder's first cycle, which handed them back and read -304 MB).

#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "recorder/commands.hpp"
#include "recorder/recorder.hpp"
#include "rtmp_server.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/utils/frame_memory.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace recorder;
using shared_lib::media_stream::MediaTrackKey;

constexpr int kCycles = 20;
constexpr int kFrames = 20;

// Resident memory in use: after the free heap memory went back.
double resident_mb() {
    shared_lib::utils::give_back_frame_memory();
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class NoEvents final : public PipelineEventHandler {
public:
    void handle_pipeline_event(const shared_lib::gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>&,
                               GstMessage*) override {}
};

// Waits until `n` buffers have passed a pad.
class Frames {
public:
    explicit Frames(GstPad* pad) : pad_(GST_PAD(gst_object_ref(pad))) {
        probe_ = gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer self) {
                auto& frames = *static_cast<Frames*>(self);
                {
                    std::lock_guard lock(frames.mutex_);
                    ++frames.seen_;
                }
                frames.changed_.notify_all();
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
    }
    ~Frames() {
        gst_pad_remove_probe(pad_, probe_);
        gst_object_unref(pad_);
    }
    bool wait(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_ >= n; });
    }

private:
    GstPad* pad_;
    gulong probe_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int seen_ = 0;
};

struct Growth {
    bool ok = false;
    double first = 0;      // the first cycle
    double per_cycle = 0;  // each cycle after it
    double last = 0;       // the end of the last over the end of the first
};

// Runs `cycle` kCycles times and measures resident memory around them.
template <typename Cycle>
Growth measure(Cycle cycle) {
    const double before = resident_mb();
    double after_first = 0;
    for (int i = 0; i < kCycles; ++i) {
        if (!cycle(i)) return {};
        if (i == 0) after_first = resident_mb();
    }
    const double after_last = resident_mb();
    return {true, after_first - before, (after_last - after_first) / (kCycles - 1), after_last - after_first};
}

bool run_floor_cycle(const std::string& tail) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        ("videotestsrc is-live=true horizontal-speed=8 ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1"
         " ! videoconvert ! video/x-raw,format=I420 ! x264enc name=encoder tune=zerolatency pass=cbr bitrate=8000"
         " key-int-max=60 speed-preset=superfast ! video/x-h264,profile=main ! h264parse ! " +
         tail)
            .c_str(),
        &error);
    if (!pipeline) {
        g_clear_error(&error);
        return false;
    }
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    GstPad* out = gst_element_get_static_pad(encoder, "src");
    bool ok = false;
    {
        Frames frames(out);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        ok = frames.wait(kFrames);
    }
    gst_element_send_event(pipeline, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* done = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
        gst_message_unref(done);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    gst_object_unref(encoder);
    gst_object_unref(pipeline);
    return ok;
}

void BM_RecordAndStreamCycles(benchmark::State& state) {
    if (!shared_lib::gst::init_gstreamer(fs::temp_directory_path() / "quillmoor-bench-gst"))
        return state.SkipWithError("GStreamer did not start");
    const fs::path folder = fs::temp_directory_path() / ("quillmoor-recorder-memory-" + std::to_string(getpid()));
    fs::create_directories(folder);
    recorder_test::RtmpServer server(folder / "rtmp");
    if (auto why = server.start()) return state.SkipWithError(why->c_str());

    asio::thread_pool pool(2);
    auto run = [&](auto task) { return asio::co_spawn(pool, std::move(task), asio::use_future).get(); };
    GError* error = nullptr;
    GstElement* tone = gst_parse_launch(("audiotestsrc is-live=true ! audio/x-raw,format=F32LE,rate=48000,channels=2 "
                                         "! interaudiosink channel=\"" +
                                         MediaTrackKey::for_recorder_audio("vod").to_string() + "\"")
                                            .c_str(),
                                        &error);
    if (!tone) return state.SkipWithError("no tone");
    gst_element_set_state(tone, GST_STATE_PLAYING);
    const VideoSettings video = default_video_settings();
    auto source = shared_lib::gst::gst_element(shared_lib::gst::ElementSpec("videotestsrc")
                                                   .property("is-live", true)
                                                   .property("horizontal-speed", std::int32_t{8}));
    auto feed = ::recorder::recorder::inputs::video::ProgrammeFeed::create(std::move(*source), video);
    if (!feed) return state.SkipWithError("no programme feed");
    auto made = run(Recorder::create(std::nullopt, default_audio_settings(), video, std::make_shared<NoEvents>()));
    if (!made) return state.SkipWithError("no recorder");
    commands::RecorderSlot slot(std::move(*made));

    const auto recorder_cycle = [&](bool stream, int i) {
        const std::string name = (stream ? "stream" : "record") + std::to_string(i);
        const bool added =
            stream ? run(commands::add_rtmp_output(slot, {name, server.url(name)})).has_value()
                   : run(commands::add_file_output(slot, any_recording_folder(), {name + ".mp4", folder.string()}))
                         .has_value();
        if (!added) return false;
        GstPad* tee_sink = nullptr;
        {
            auto recorder = slot.try_read();
            auto shared = run((**recorder)->get_shared_data());
            auto recorder_state = shared->try_read();
            tee_sink = gst_element_get_static_pad((*recorder_state)->video_input().tee(), "sink");
        }
        bool ok = false;
        {
            Frames frames(tee_sink);
            ok = run(commands::update_recorder_status(slot, **feed, RecorderStatus::Live)).has_value() &&
                 frames.wait(kFrames);
        }
        gst_object_unref(tee_sink);
        ok = run(commands::update_recorder_status(slot, **feed, RecorderStatus::Ended)).has_value() && ok;
        fs::remove(folder / (name + ".mp4"));
        fs::remove(server.recording(name));
        return ok;
    };

    for (auto _ : state) {
        const Growth floor_record = measure([&](int) {
            const bool ok = run_floor_cycle("mp4mux ! filesink location=\"" + (folder / "floor.mp4").string() + "\"");
            fs::remove(folder / "floor.mp4");
            return ok;
        });
        const Growth floor_stream = measure([&](int i) {
            return run_floor_cycle("flvmux streamable=true ! rtmpsink location=" +
                                   server.url("floor" + std::to_string(i)));
        });
        const Growth record = measure([&](int i) { return recorder_cycle(false, i); });
        const Growth stream = measure([&](int i) { return recorder_cycle(true, i); });
        if (!floor_record.ok || !floor_stream.ok || !record.ok || !stream.ok)
            return state.SkipWithError("a cycle failed");
        state.counters["floor_record_first_cycle_mb"] = floor_record.first;
        state.counters["floor_record_per_cycle_mb"] = floor_record.per_cycle;
        state.counters["floor_stream_per_cycle_mb"] = floor_stream.per_cycle;
        state.counters["record_first_cycle_mb"] = record.first;
        state.counters["record_per_cycle_mb"] = record.per_cycle;
        state.counters["record_last_over_first_mb"] = record.last;
        state.counters["stream_per_cycle_mb"] = stream.per_cycle;
        state.counters["stream_first_cycle_mb"] = stream.first;
        state.counters["stream_last_over_first_mb"] = stream.last;
        state.counters["resident_mb_at_end"] = resident_mb();
    }
    gst_element_set_state(tone, GST_STATE_NULL);
    gst_object_unref(tone);
    fs::remove_all(folder);
}

BENCHMARK(BM_RecordAndStreamCycles)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

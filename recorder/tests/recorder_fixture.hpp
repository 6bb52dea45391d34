#pragma once

// A recorder on real pipelines: the programme from a live test pattern
// through the recorder's video channel, the "vod" mix stood in by a live tone
// on the recorder's audio channel, a temporary folder for files, and waits
// on events (frames encoded, bus messages) instead of sleeps.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoded_media.hpp"
#include "gst/gst_test_support.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/block_on.hpp"

namespace recorder_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace recorder;
using ::recorder::recorder::inputs::video::ProgrammeFeed;
using shared_lib::gst::ElementSpec;
using shared_lib::gst::GstRef;
using shared_lib::gst::pipeline::PipelineState;
using shared_lib::media_stream::MediaTrackKey;

inline VideoSettings small_video() {
    VideoSettings v = default_video_settings();
    v.width = 640;
    v.height = 360;
    v.bitrate = 1500;
    return v;
}

// Every bus message the recorder's monitor hands over, as text.
class BusLog final : public PipelineEventHandler {
public:
    void handle_pipeline_event(const shared_lib::gst::pipeline::WeakGstreamerPipeline&, const std::set<std::string>&,
                               GstMessage* message) override {
        std::string line = GST_MESSAGE_TYPE_NAME(message);
        line += std::string(" ") + (GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "");
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
            GError* error = nullptr;
            gchar* debug = nullptr;
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                gst_message_parse_error(message, &error, &debug);
            else
                gst_message_parse_warning(message, &error, &debug);
            line += std::string(": ") + (error ? error->message : "") + " | " + (debug ? debug : "");
            if (error) g_error_free(error);
            g_free(debug);
        }
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // Waits for a line that contains `part` (the limit stretches under a
    // sanitizer).
    bool wait_for(const std::string& part, std::chrono::seconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, shared_lib::utils::stretched(limit), [&] {
            for (const auto& l : lines_)
                if (l.find(part) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

using gst_test::BufferCount;

// What entered an output (counted at its queue's input), by kind, to hold
// its recording to.
struct Entered {
    std::unique_ptr<BufferCount> video;
    std::unique_ptr<BufferCount> audio;
};

// Holds what would pass a pad until released: its whole stream (buffers
// and events), or its buffers alone (the caps go on, so a muxer behind it
// knows both kinds and has only the held kind's data to wait for).
class PadHold {
public:
    static constexpr GstPadProbeType kStream = GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM;
    static constexpr GstPadProbeType kBuffers =
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER);
    explicit PadHold(GstPad* pad, GstPadProbeType what = kStream) : pad_(GstRef<GstPad>::borrow(pad)) {
        EXPECT_TRUE(pad);
        if (!pad) return;
        probe_ = gst_pad_add_probe(
            pad, what, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    }
    ~PadHold() { release(); }
    PadHold(const PadHold&) = delete;
    PadHold& operator=(const PadHold&) = delete;
    void release() {
        if (probe_ != 0) gst_pad_remove_probe(pad_.get(), probe_);
        probe_ = 0;
    }

private:
    GstRef<GstPad> pad_;
    gulong probe_ = 0;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::size_t count_boxes(const std::string& bytes, std::string_view box) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find(box); at != std::string::npos; at = bytes.find(box, at + 1)) ++n;
    return n;
}

// What gst-discoverer-1.0 reports of a file (its verbose text).
inline std::string discover(const fs::path& path) {
    std::string command = "gst-discoverer-1.0 -v \"" + path.string() + "\" 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> chunk{};
        while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
        pclose(pipe);
    }
    return out;
}

// The duration gst-discoverer-1.0 prints ("Duration: 0:00:03.033333333"), in ms; -1 without one.
inline long discovered_ms(const std::string& report) {
    const auto at = report.find("Duration: ");
    if (at == std::string::npos) return -1;
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(report.c_str() + at + 10, "%d:%d:%lf", &h, &m, &s) != 3) return -1;
    return static_cast<long>((h * 3600 + m * 60 + s) * 1000.0);
}

// Decodes every video frame of an MP4 and answers the span of time they
// cover, in ms (-1 when nothing decodes): what a player can show of it.
inline long decoded_video_ms(const fs::path& path) {
    auto pipeline = gst_test::launch("filesrc location=\"" + path.string() +
                                     "\" ! qtdemux ! h264parse ! avdec_h264 ! appsink name=out sync=false");
    auto sink = gst_test::child(pipeline.get(), "out");
    gst_test::play(pipeline.get());
    GstClockTime first = GST_CLOCK_TIME_NONE, last = GST_CLOCK_TIME_NONE;
    while (GstSample* sample = gst_test::pull(sink.get(), std::chrono::seconds(5))) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            const GstClockTime end =
                GST_BUFFER_PTS(buffer) + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
            if (first == GST_CLOCK_TIME_NONE || GST_BUFFER_PTS(buffer) < first) first = GST_BUFFER_PTS(buffer);
            if (last == GST_CLOCK_TIME_NONE || end > last) last = end;
        }
        gst_sample_unref(sample);
    }
    gst_test::stop(pipeline.get());
    if (first == GST_CLOCK_TIME_NONE) return -1;
    return static_cast<long>((last - first) / GST_MSECOND);
}

// Decodes the sound of an MP4 and answers how much of it is heard, in ms:
// the 10 ms stretches whose loudest sample stands clear of silence.
inline long audible_ms(const fs::path& path) {
    constexpr std::size_t kStretch = 480;
    std::size_t in_stretch = 0, heard = 0;
    float loudest = 0;
    recorder_media::decode_each(
        path, "qtdemux ! aacparse ! avdec_aac ! audioconvert ! audio/x-raw,format=F32LE,channels=1,rate=48000",
        [&](const GstMapInfo& map) {
            const auto* samples = reinterpret_cast<const float*>(map.data);
            for (std::size_t i = 0; i < map.size / sizeof(float); ++i) {
                loudest = std::max(loudest, std::abs(samples[i]));
                if (++in_stretch == kStretch) {
                    if (loudest > 0.05f) ++heard;
                    in_stretch = 0;
                    loudest = 0;
                }
            }
        });
    return static_cast<long>(heard * 10);
}

// The time each stream of an MP4 covers, as the demuxer hands its samples
// on, in ms (-1 for a stream with no timed sample), and where on the file's
// time line each ends. To the nanosecond: where each begins (its first
// sample's decoding time) and ends (the latest a sample is shown to), and
// the first sound that carries more than silence (a coded frame of silence
// is a few bytes, one of the tests' tone hundreds); GST_CLOCK_TIME_NONE for
// none.
struct StreamSpans {
    long video_ms = -1;
    long audio_ms = -1;
    long video_end_ms = -1;
    long audio_end_ms = -1;
    std::size_t video_frames = 0;
    std::size_t audio_frames = 0;
    GstClockTime video_first = GST_CLOCK_TIME_NONE;
    GstClockTime audio_first = GST_CLOCK_TIME_NONE;
    GstClockTime sound_first = GST_CLOCK_TIME_NONE;
    GstClockTime video_end = GST_CLOCK_TIME_NONE;
    GstClockTime audio_end = GST_CLOCK_TIME_NONE;
};

inline StreamSpans stream_spans(const fs::path& path) {
    auto pipeline = gst_test::launch("filesrc location=\"" + path.string() +
                                     "\" ! qtdemux name=demux "
                                     "demux.video_0 ! queue ! appsink name=video sync=false "
                                     "demux.audio_0 ! queue ! appsink name=audio sync=false");
    gst_test::play(pipeline.get());
    constexpr std::size_t kMostSilence = 32;
    const auto span_of = [&](const char* name, long& end_ms, std::size_t& frames, GstClockTime& begins,
                             GstClockTime& ends, GstClockTime* heard) {
        auto sink = gst_test::child(pipeline.get(), name);
        GstClockTime first = GST_CLOCK_TIME_NONE, last = GST_CLOCK_TIME_NONE;
        // The sinks keep every sample until pulled, so one is drained after the other.
        while (GstSample* sample = gst_test::pull(sink.get(), std::chrono::seconds(5))) {
            ++frames;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (begins == GST_CLOCK_TIME_NONE) begins = GST_BUFFER_DTS_OR_PTS(buffer);
            if (heard && *heard == GST_CLOCK_TIME_NONE && gst_buffer_get_size(buffer) > kMostSilence)
                *heard = GST_BUFFER_PTS(buffer);
            if (GST_BUFFER_PTS_IS_VALID(buffer)) {
                const GstClockTime pts = GST_BUFFER_PTS(buffer);
                const GstClockTime end = pts + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
                if (first == GST_CLOCK_TIME_NONE || pts < first) first = pts;
                if (last == GST_CLOCK_TIME_NONE || end > last) last = end;
            }
            gst_sample_unref(sample);
        }
        if (first == GST_CLOCK_TIME_NONE) return -1L;
        ends = last;
        end_ms = static_cast<long>(last / GST_MSECOND);
        return static_cast<long>((last - first) / GST_MSECOND);
    };
    StreamSpans spans;
    spans.video_ms =
        span_of("video", spans.video_end_ms, spans.video_frames, spans.video_first, spans.video_end, nullptr);
    spans.audio_ms = span_of("audio", spans.audio_end_ms, spans.audio_frames, spans.audio_first, spans.audio_end,
                             &spans.sound_first);
    gst_test::stop(pipeline.get());
    return spans;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        dir_ = fs::temp_directory_path() / ("quillmoor-recorder-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The "vod" mix as the audio engine offers it.
        tone_ = gst_test::launch(
            "audiotestsrc is-live=true freq=440 ! audio/x-raw,format=F32LE,rate=48000,channels=2 "
            "! interaudiosink channel=\"" +
            MediaTrackKey::for_recorder_audio("vod").to_string() + "\"");
        gst_test::play(tone_.get());
        auto pattern = shared_lib::gst::gst_element(ElementSpec("videotestsrc").property("is-live", true));
        ASSERT_TRUE(pattern);
        auto feed = ProgrammeFeed::create(std::move(*pattern), small_video());
        ASSERT_TRUE(feed) << feed.error().display();
        feed_ = std::move(*feed);
    }
    void TearDown() override {
        recorder_.reset();
        feed_.reset();
        if (tone_) gst_test::stop(tone_.get());
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    }

    Recorder& make_recorder(std::uint16_t debug_port = outputs::kDefaultDebugPort) {
        auto made = run(Recorder::create(std::nullopt, default_audio_settings(), small_video(), bus_, debug_port));
        EXPECT_TRUE(made) << made.error().display();
        recorder_ = std::move(*made);
        return *recorder_;
    }
    void feed_on() { ASSERT_TRUE(run(feed_->activate())); }

    // The recorder the pads below are looked up in.
    virtual Recorder& recording() { return *recorder_; }

    // Runs `f` on the recorder's state under its write lock.
    template <typename F>
    auto with_state(F f) {
        auto shared = run(recording().get_shared_data());
        using Result = typename decltype(f(std::declval<RecorderState&>()))::value_type;
        return run([&]() -> asio::awaitable<Result> {
            auto guard = co_await shared->write();
            co_return co_await f(*guard);
        }());
    }
    // Counts encoded video frames at the video encoder's tee.
    std::unique_ptr<BufferCount> count_frames() { return count_at_tee(true); }
    // Counts encoded AAC frames at the audio encoder's tee.
    std::unique_ptr<BufferCount> count_audio_frames() { return count_at_tee(false); }
    std::unique_ptr<BufferCount> count_at_tee(bool video) {
        auto pad = tee_input(video);
        return std::make_unique<BufferCount>(pad.get());
    }
    // Where the encoded pictures (or sound) enter their tee.
    GstRef<GstPad> tee_input(bool video) {
        auto shared = run(recording().get_shared_data());
        auto state = shared->try_read();
        GstElement* tee = video ? (*state)->video_input().tee() : (*state)->audio_input().tee();
        return GstRef<GstPad>::adopt(gst_element_get_static_pad(tee, "sink"));
    }
    // Where the programme's pictures (or the mix's sound) leave the source
    // in front of their encoder.
    GstRef<GstPad> encoder_source_output(bool video) {
        auto shared = run(recording().get_shared_data());
        auto state = shared->try_read();
        GstElement* tee = video ? (*state)->video_input().tee() : (*state)->audio_input().tee();
        auto bin = GstRef<GstElement>::adopt(GST_ELEMENT(gst_element_get_parent(tee)));
        auto source = GstRef<GstElement>::adopt(
            gst_bin_get_by_name(GST_BIN(bin.get()), video ? "video_encoder_input" : "audio_encoder_input"));
        EXPECT_TRUE(source);
        if (!source) return {};
        return GstRef<GstPad>::adopt(gst_element_get_static_pad(source.get(), "src"));
    }

    // A pad of output `id`'s queue: "sink_0" where its pictures enter (past
    // the tee), "src_0" where they leave for its muxer; "_1" for the sound.
    GstRef<GstPad> output_queue_pad(const std::string& id, const char* pad_name) {
        auto shared = run(recording().get_shared_data());
        auto state = shared->try_read();
        const std::string name = id + "::multi_queue";
        auto queue = gst_test::child((*state)->pipeline().pipeline->element(), name.c_str());
        EXPECT_TRUE(queue) << name;
        if (!queue) return {};
        return GstRef<GstPad>::adopt(gst_element_get_static_pad(queue.get(), pad_name));
    }
    // Counts the frames of one kind that enter output `id`.
    std::unique_ptr<BufferCount> count_entering(const std::string& id, bool video) {
        auto pad = output_queue_pad(id, video ? "sink_0" : "sink_1");
        if (!pad) return nullptr;
        return std::make_unique<BufferCount>(pad.get());
    }

    asio::thread_pool pool_{2};
    fs::path dir_;
    GstRef<GstElement> tone_;
    std::unique_ptr<ProgrammeFeed> feed_;
    std::shared_ptr<BusLog> bus_ = std::make_shared<BusLog>();
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace recorder_test

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "recorder_fixture.hpp"
#include "rtmp_server.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace recorder_test;
using outputs::OutputState;
using shared_lib::logging::LogCapture;

constexpr const char* kKey = "s3cr3t-stream-key";

// No log line and no bus message the program saw names the stream key.
void expect_key_nowhere(const LogCapture& logs, const BusLog& bus) {
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(kKey), std::string::npos) << record.message;
    for (const auto& line : bus.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// Whether the server has written a recording for every key (it closes one
// when its publisher goes); the first that is missing is named with what the
// server logged.
::testing::AssertionResult recorded(const RtmpServer& server, std::initializer_list<std::string> keys) {
    for (const std::string& key : keys)
        if (!test_support::eventually([&] { return fs::exists(server.recording(key)); }))
            return ::testing::AssertionFailure() << "no recording of " << key << "; the server logged:\n"
                                                 << server.log();
    return ::testing::AssertionSuccess();
}

TEST_F(RecorderTest, StreamsToAnRtmpServerWhichRecordsWhatItReceived) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    LogCapture logs;
    Recorder& recorder = make_recorder();
    auto added = run(recorder.add_rtmp_output("youtube", server.url(kKey)));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->state, OutputState::Active);
    feed_on();
    auto frames = count_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(90));

    auto removed = run(recorder.remove_output("youtube"));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(std::get<outputs::RtmpOutput>(removed->output).url, server.url(kKey));
    // The server closes its recording when the publisher goes.
    ASSERT_TRUE(recorded(server, {kKey}));
    server.stop();

    const std::string report = discover(server.recording(kKey));
    EXPECT_NE(report.find("video/x-h264"), std::string::npos) << report;
    EXPECT_NE(report.find("Width: 640"), std::string::npos) << report;
    EXPECT_NE(report.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << report;
    EXPECT_GT(discovered_ms(report), 1500) << report;
    expect_key_nowhere(logs, *bus_);
}

// Every time of one kind lies on the grid of its stream's clock: the i-th is
// the first plus i steps of `step_ms` (cut to whole ms, as the muxer writes
// them), so none repeats, goes back or leaves a hole.
void expect_on_grid(const std::vector<std::uint32_t>& times, double step_ms, const char* kind) {
    SCOPED_TRACE(kind);
    ASSERT_GT(times.size(), 60u);
    std::size_t repeated = 0, backwards = 0, off_grid = 0;
    std::string first_off;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] == times[i - 1]) ++repeated;
        if (times[i] < times[i - 1]) ++backwards;
        const double expected = static_cast<double>(times[0]) + static_cast<double>(i) * step_ms;
        if (std::abs(static_cast<double>(times[i]) - expected) > 1.0 && off_grid++ == 0) {
            first_off = "#" + std::to_string(i) + " at " + std::to_string(times[i]) + " ms after " +
                        std::to_string(times[i - 1]) + " ms, expected " + std::to_string(expected);
        }
    }
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(off_grid, 0u) << "of " << times.size() << "; first " << first_off;
}

// Each kind's times on its grid; when `entered` is given, the recording
// holds every frame that entered the output (counted from some time after
// it joined, so at least as many); and both kinds end together: the last
// times lie within a frame of each kind (and the ms they are cut to).
void expect_regular_stream(const fs::path& recording, const VideoSettings& video, const AudioSettings& audio,
                           const Entered* entered = nullptr) {
    SCOPED_TRACE(recording.filename().string());
    auto times = read_flv_times(recording);
    ASSERT_TRUE(times) << "no FLV at " << recording;
    const auto fps = video.fps_fraction();
    const double frame_ms = 1000.0 * fps.denominator / fps.numerator;
    // An AAC frame carries 1024 samples.
    const double sound_ms = 1000.0 * 1024 / audio.sample_rate;
    expect_on_grid(times->video, frame_ms, "video");
    expect_on_grid(times->audio, sound_ms, "audio");
    if (entered) {
        EXPECT_GE(times->video.size(), entered->video->seen()) << "pictures that entered the output";
        EXPECT_GE(times->audio.size(), entered->audio->seen()) << "sound frames that entered the output";
    }
    ASSERT_FALSE(times->video.empty() || times->audio.empty());
    const double apart = std::abs(static_cast<double>(times->video.back()) - static_cast<double>(times->audio.back()));
    EXPECT_LE(apart, frame_ms + sound_ms + 2.0)
        << "the picture ends at " << times->video.back() << " ms, the sound at " << times->audio.back() << " ms";
}

// A player needs each kind's times to run on at its own rate from the first
// frame, whatever the pace of the programme: through a pause (the programme
// stops while the stream stays connected and the mix goes on, for longer than
// the picture is late by its encoder and repeats) and in a stream joined
// while the recording runs (a reconnect).
TEST_F(RecorderTest, RtmpTimesRunAtTheirRatesThroughAPauseAndAReconnect) {
    struct Case {
        const char* name;
        const char* programme;  // the source the programme's feed converts to the recording's rate
    };
    for (const Case& c : {Case{"steady", "videotestsrc is-live=true"},
                          // A programme held up: it draws five frames a second and sends
                          // the copies that fill each gap in a bunch.
                          Case{"held-up", "videotestsrc is-live=true ! video/x-raw,framerate=5/1"}}) {
        SCOPED_TRACE(c.name);
        GstElement* source = gst_parse_bin_from_description(c.programme, TRUE, nullptr);
        ASSERT_TRUE(source);
        auto feed =
            ProgrammeFeed::create(GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(source))), small_video());
        ASSERT_TRUE(feed) << feed.error().display();
        recorder_.reset();
        feed_ = std::move(*feed);

        RtmpServer server(dir_ / c.name);
        if (auto why = server.start()) FAIL() << *why;
        Recorder& recorder = make_recorder();
        // Added before the start, as going live does.
        ASSERT_TRUE(run(recorder.add_rtmp_output("first", server.url("first"))));
        Entered first{count_entering("first", true), count_entering("first", false)};
        feed_on();
        auto frames = count_frames();
        auto sound = count_audio_frames();
        ASSERT_TRUE(run(recorder.start_recording()));
        ASSERT_TRUE(frames->wait_more(45));

        // 200 AAC frames: four seconds of the mix, more than the picture is
        // late (the encoder's look-ahead and the source's repeats).
        ASSERT_TRUE(run(feed_->deactivate()));
        ASSERT_TRUE(run(recorder.stop_recording(false)));
        ASSERT_TRUE(sound->wait_more(200));
        feed_on();
        ASSERT_TRUE(run(recorder.start_recording()));
        ASSERT_TRUE(frames->wait_more(45));

        ASSERT_TRUE(run(recorder.add_rtmp_output("second", server.url("second"))));
        // Counted where they enter the stream, of both kinds (its muxer
        // writes once it has both): the encoders run apart on a busy machine,
        // and the picture reaches the stream from its first key frame on.
        Entered second{count_entering("second", true), count_entering("second", false)};
        ASSERT_TRUE(second.video->wait_total(90));
        // Three seconds of sound.
        ASSERT_TRUE(second.audio->wait_total(141));
        ASSERT_TRUE(run(recorder.remove_output("first")));
        ASSERT_TRUE(run(recorder.remove_output("second")));
        ASSERT_TRUE(recorded(server, {"first", "second"}));
        server.stop();

        expect_regular_stream(server.recording("first"), small_video(), default_audio_settings(), &first);
        expect_regular_stream(server.recording("second"), small_video(), default_audio_settings(), &second);
    }
}

// The tee asks each output again for its allocation when an output joins,
// and waits for every answer; a stream whose muxer holds seconds of sound
// (its picture behind) must not hold that question, or the stream that
// joins gets no sound and does not start, and every other output stalls
// with it. The first stream's pictures are held in front of its muxer
// while the second joins.
TEST_F(RecorderTest, AStreamJoinsAtOnceWhileAnotherStreamsMuxerHoldsItsSound) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_rtmp_output("held", server.url("held"))));
    PadHold hold(output_queue_pad("held", "src_0").get(), PadHold::kBuffers);
    feed_on();
    auto sound = count_audio_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    // A second of sound waits in front of the first stream's muxer.
    ASSERT_TRUE(sound->wait_more(50));

    ASSERT_TRUE(run(recorder.add_rtmp_output("joined", server.url("joined"))));
    Entered joined{count_entering("joined", true), count_entering("joined", false)};
    EXPECT_TRUE(joined.audio->wait_more(50, std::chrono::seconds(5))) << "the sound reaches the stream that joined";
    EXPECT_TRUE(joined.video->wait_more(30, std::chrono::seconds(5))) << "the picture reaches the stream that joined";
    hold.release();
    ASSERT_TRUE(joined.video->wait_more(60));
    ASSERT_TRUE(run(recorder.remove_output("held")));
    ASSERT_TRUE(run(recorder.remove_output("joined")));
    ASSERT_TRUE(recorded(server, {"held", "joined"}));
    server.stop();
    expect_regular_stream(server.recording("held"), small_video(), default_audio_settings());
    expect_regular_stream(server.recording("joined"), small_video(), default_audio_settings(), &joined);
}

// On a busy machine the picture can reach a stream's muxer seconds after the
// sound (the encoder behind): the muxer waits for it instead of writing the
// sound ahead, which would leave the late pictures stamped with the sound's
// time. The stream's first pictures are held here in front of its muxer for
// longer than a muxer that stops waiting would wait.
TEST_F(RecorderTest, RtmpTimesRunAtTheirRatesWhenThePictureReachesTheMuxerLate) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_rtmp_output("late", server.url("late"))));
    PadHold hold(output_queue_pad("late", "src_0").get(), PadHold::kBuffers);
    feed_on();
    auto frames = count_frames();
    auto sound = count_audio_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    // 280 AAC frames: six seconds of sound, more than a muxer that stops
    // waiting would wait (the encoder's look-ahead, the source's repeats and
    // a second).
    ASSERT_TRUE(sound->wait_more(280));
    hold.release();
    ASSERT_TRUE(frames->wait_more(90));
    ASSERT_TRUE(run(recorder.remove_output("late")));
    ASSERT_TRUE(recorded(server, {"late"}));
    server.stop();
    expect_regular_stream(server.recording("late"), small_video(), default_audio_settings());
}

// A stream removed while its picture is far behind (here: its encoder's
// input held for longer than the removal waits for the picture to reach
// the sound) still ends with both kinds together: the sound that went
// further is cut back to where the picture ends.
TEST_F(RecorderTest, AStreamRemovedWhileItsPictureIsFarBehindEndsWithBothTogether) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_rtmp_output("behind", server.url("behind"))));
    const auto picture_source = encoder_source_output(true);
    ASSERT_TRUE(picture_source);
    auto frames = count_frames();
    auto sound = count_audio_frames();
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(60));
    PadHold hold(picture_source.get(), PadHold::kBuffers);
    // A second of sound while the picture waits.
    ASSERT_TRUE(sound->wait_more(47));
    ASSERT_TRUE(run(recorder.remove_output("behind")));
    hold.release();
    ASSERT_TRUE(recorded(server, {"behind"}));
    server.stop();
    auto times = read_flv_times(server.recording("behind"));
    ASSERT_TRUE(times);
    ASSERT_FALSE(times->video_shown.empty() || times->audio.empty());
    // Where each ends as it is shown and heard: the last picture shown (of
    // reordered pictures, not the last decoded) and the last sound frame,
    // each to its end.
    const double frame_ms = 1000.0 / 30;
    const double picture_end =
        static_cast<double>(*std::max_element(times->video_shown.begin(), times->video_shown.end())) + frame_ms;
    const double sound_end = static_cast<double>(times->audio.back()) + 1000.0 * 1024 / 48000;
    EXPECT_NEAR(picture_end, sound_end, frame_ms + 2.0)
        << "the picture ends at " << picture_end << " ms, the sound at " << sound_end << " ms";
}

TEST_F(RecorderTest, AnUnreachableRtmpServerIsReportedWhileTheFileGoesOn) {
    LogCapture logs;
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("kept.mp4", dir_.string())));
    // Nothing listens on this port.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live/" + kKey;
    ASSERT_TRUE(run(recorder.add_rtmp_output("twitch", url)));
    feed_on();
    auto frames = count_frames();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(recorder.start_recording()));

    EXPECT_TRUE(bus_->wait_for("error twitch::rtmp_sink")) << "the failed stream is reported on the bus";
    ASSERT_TRUE(frames->wait_more(60)) << "the encoders keep going";
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto completed = run(recorder.stop_recording(true));
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_EQ(completed->size(), 2u);
    for (const auto& details : *completed) {
        // At least the 60 frames seen (2 s at 30 fps, less a fragment's
        // worth), at most the time passed since the start was asked for (the
        // pipeline's own start comes out of it on a busy machine).
        if (const auto* file = std::get_if<outputs::FileOutput>(&details.output)) {
            EXPECT_GE(static_cast<double>(file->duration_ms.value_or(0)), 2000.0 - 600.0);
            EXPECT_LE(static_cast<double>(file->duration_ms.value_or(0)), elapsed_ms + 600.0);
        }
    }
    expect_key_nowhere(logs, *bus_);
}

TEST_F(RecorderTest, DebugOutputServesFlvOnItsLoopbackPortOnly) {
    const std::uint16_t port = free_port();
    Recorder& recorder = make_recorder(port);
    auto added = with_state([](RecorderState& state) { return state.add_output("debug", outputs::DebugOutput{}); });
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->output, outputs::Output{outputs::DebugOutput{}});
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(test_support::eventually([&] { return accepts_connections(port); }));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char header[3] = {};
    EXPECT_EQ(::recv(fd, header, sizeof(header), MSG_WAITALL), 3);
    ::close(fd);
    EXPECT_EQ(std::string(header, 3), "FLV");

    // The sink listens on the loopback address alone.
    auto shared = run(recorder.get_shared_data());
    auto state = shared->try_read();
    ASSERT_TRUE(state);
    auto sink = gst_test::child((*state)->pipeline().pipeline->element(), "debug::debug_output");
    ASSERT_TRUE(sink);
    gchar* host = nullptr;
    g_object_get(sink.get(), "host", &host, nullptr);
    EXPECT_STREQ(host, "127.0.0.1");
    g_free(host);
}

}  // namespace

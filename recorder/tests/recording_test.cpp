#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

#include <gst/audio/audio.h>

#include "recorder_fixture.hpp"
#include "rtmp_server.hpp"
#include "support/block_on.hpp"

extern char** environ;

namespace {

using namespace recorder_test;
using outputs::FileOutput;
using outputs::OutputState;

std::uint64_t duration_of(const OutputDetails& details) {
    return std::get<FileOutput>(details.output).duration_ms.value_or(0);
}

TEST_F(RecorderTest, RecordsPatternAndToneIntoAFragmentedMp4) {
    Recorder& recorder = make_recorder();
    auto added = run(recorder.add_file_output("show.mp4", dir_.string()));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(added->id, "file::" + (dir_ / "show.mp4").string());
    EXPECT_EQ(added->state, OutputState::Active);
    EXPECT_FALSE(std::get<FileOutput>(added->output).duration_ms);

    feed_on();
    auto frames = count_frames();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(recorder.start_recording()));
    EXPECT_EQ(run(recorder.current_state()).status, RecorderStatus::Live);

    // Mid-recording, a copy of the file is already a playable fragmented MP4.
    ASSERT_TRUE(frames->wait_more(75));
    ASSERT_TRUE(test_support::eventually([&] { return count_boxes(read_file(dir_ / "show.mp4"), "moof") >= 1; },
                                         std::chrono::seconds(20)));
    fs::copy_file(dir_ / "show.mp4", dir_ / "copy.mp4");
    const std::string copy = discover(dir_ / "copy.mp4");
    EXPECT_NE(copy.find("video/x-h264"), std::string::npos) << copy;
    EXPECT_GT(decoded_video_ms(dir_ / "copy.mp4"), 0);

    // Three seconds of wall time, or a little more where encoding lags.
    ASSERT_TRUE(test_support::eventually(
        [&] { return std::chrono::steady_clock::now() - started >= std::chrono::seconds(3); }));
    ASSERT_TRUE(frames->wait_more(1));
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto completed = run(recorder.stop_recording(true));
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_EQ(completed->size(), 1u);
    EXPECT_EQ((*completed)[0].state, OutputState::Ended);
    EXPECT_NEAR(static_cast<double>(duration_of((*completed)[0])), elapsed_ms, 500.0);
    EXPECT_TRUE(run(recorder.current_state()).outputs.empty());
    EXPECT_EQ(run(recorder.current_state()).status, RecorderStatus::Ended);

    const std::string report = discover(dir_ / "show.mp4");
    EXPECT_NE(report.find("video/x-h264"), std::string::npos) << report;
    EXPECT_NE(report.find("profile=(string)main"), std::string::npos) << report;
    EXPECT_NE(report.find("Width: 640"), std::string::npos) << report;
    EXPECT_NE(report.find("Height: 360"), std::string::npos) << report;
    EXPECT_NE(report.find("Frame rate: 30/1"), std::string::npos) << report;
    EXPECT_NE(report.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << report;
    EXPECT_NE(report.find("Sample rate: 48000"), std::string::npos) << report;
    EXPECT_NE(report.find("Channels: 2"), std::string::npos) << report;
    EXPECT_NEAR(static_cast<double>(discovered_ms(report)), static_cast<double>(duration_of((*completed)[0])), 500.0);
    EXPECT_GE(count_boxes(read_file(dir_ / "show.mp4"), "moof"), 1u);

    // An ended recorder records no more.
    auto again = run(recorder.start_recording());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Recorder already ended");
    EXPECT_EQ(again.error().id(), recorder.id());
}

TEST_F(RecorderTest, AStillPictureInSilenceReachesTheFileFragmentByFragment) {
    // Fragments of a still picture and silence are a few kilobytes each.
    gst_test::stop(tone_.get());
    tone_ = gst_test::launch(
        "audiotestsrc is-live=true wave=silence ! audio/x-raw,format=F32LE,rate=48000,channels=2 "
        "! interaudiosink channel=\"" +
        MediaTrackKey::for_recorder_audio("vod").to_string() + "\"");
    gst_test::play(tone_.get());
    auto still = shared_lib::gst::gst_element(
        ElementSpec("videotestsrc").property("is-live", true).property_from_str("pattern", "black"));
    ASSERT_TRUE(still);
    feed_.reset();
    auto feed = ProgrammeFeed::create(std::move(*still), small_video());
    ASSERT_TRUE(feed) << feed.error().display();
    feed_ = std::move(*feed);

    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("still.mp4", dir_.string())));
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    EXPECT_TRUE(test_support::eventually([&] { return count_boxes(read_file(dir_ / "still.mp4"), "moof") >= 2; },
                                         std::chrono::seconds(20)))
        << fs::file_size(dir_ / "still.mp4") << " bytes on disk while recording";
    ASSERT_TRUE(run(recorder.stop_recording(true)));
}

// A programme that arrives slowly (a busy machine draws and reads back few
// frames) is filled up to the recording's rate with copies; the copies must
// not be converted one by one, or every late frame would cost a run of
// conversions and the recorder would fall further behind with each.
TEST_F(RecorderTest, CopiesThatFillASlowProgrammeAreNotConvertedAgain) {
    feed_.reset();
    auto slow = gst_test::launch(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=RGBA,width=640,height=360,"
        "framerate=2/1 ! quillmoorintersink producer-name=\"" +
        MediaTrackKey::for_recorder_video().to_string() + "\"");
    gst_test::play(slow.get());

    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("slow.mp4", dir_.string())));
    auto encoded = count_frames();
    GstRef<GstPad> converter_input;
    {
        auto shared = run(recorder.get_shared_data());
        auto state = shared->try_read();
        auto bin = GstRef<GstElement>::adopt(GST_ELEMENT(gst_element_get_parent((*state)->video_input().tee())));
        auto converter = GstRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin.get()), "video_encoder_convert"));
        ASSERT_TRUE(converter);
        converter_input = GstRef<GstPad>::adopt(gst_element_get_static_pad(converter.get(), "sink"));
    }
    BufferCount converted(converter_input.get());
    ASSERT_TRUE(run(recorder.start_recording()));
    // Two seconds at the recording's 30 fps: four frames came in.
    ASSERT_TRUE(encoded->wait_more(60));
    EXPECT_LT(converted.seen(), 15u) << "the converter saw a copy of each filled-in frame";
    ASSERT_TRUE(run(recorder.stop_recording(true)));
    gst_test::stop(slow.get());
}

// Counts the objects it watches that were finalized.
struct Finalized {
    std::atomic<int> count{0};
    void watch(gpointer object) {
        g_object_weak_ref(
            G_OBJECT(object), [](gpointer data, GObject*) { static_cast<Finalized*>(data)->count.fetch_add(1); }, this);
    }
};

// What the program does for each recording and each stream: an output, a
// start, frames, the end, and a recorder in the old one's place. Nothing of
// an ended cycle stays alive: not its pipeline, not the bins of its outputs,
// not the encoders holding frames.
TEST_F(RecorderTest, EveryRecordOrStreamCycleLeavesNothingOfItsPipelineAlive) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    feed_on();
    make_recorder();
    Finalized gone;
    int watched = 0;
    constexpr int kCycles = 6;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        const bool stream = cycle % 2 == 1;
        auto added = stream ? run(recorder_->add_rtmp_output("live", server.url("cycle" + std::to_string(cycle))))
                            : run(recorder_->add_file_output("cycle" + std::to_string(cycle) + ".mp4", dir_.string()));
        ASSERT_TRUE(added) << added.error().display();
        {
            auto shared = run(recorder_->get_shared_data());
            auto state = shared->try_read();
            GstElement* pipeline = (*state)->pipeline().pipeline->element();
            gone.watch(pipeline);
            gone.watch((*state)->video_input().encoder());
            gone.watch((*state)->audio_input().encoder());
            auto output = GstRef<GstElement>::adopt(
                gst_bin_get_by_name(GST_BIN(pipeline), ("output_muxer::" + added->id).c_str()));
            ASSERT_TRUE(output);
            gone.watch(output.get());
            watched += 4;
        }
        auto frames = count_frames();
        ASSERT_TRUE(run(recorder_->start_recording()));
        ASSERT_TRUE(frames->wait_more(30));
        frames.reset();
        auto ended = run(recorder_->stop_recording(true));
        ASSERT_TRUE(ended) << ended.error().display();
        auto restarted = run(recorder_->restart(std::nullopt, std::nullopt, false));
        ASSERT_TRUE(restarted) << restarted.error().display();
        recorder_ = std::move(restarted->recorder);
        // Everything of the cycle before this one is gone by now.
        EXPECT_TRUE(test_support::eventually([&] { return gone.count.load() == watched; }))
            << watched - gone.count.load() << " of " << watched << " objects of the ended cycles are still alive";
    }
}

TEST_F(RecorderTest, RemovingAFileOutputMidRecordingFinishesItWhileTheOtherGoesOn) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("a.mp4", dir_.string())));
    ASSERT_TRUE(run(recorder.add_file_output("b.mp4", dir_.string())));
    feed_on();
    auto frames = count_frames();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(45));

    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto removed = run(recorder.remove_output("file::" + (dir_ / "a.mp4").string()));
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(removed->state, OutputState::Active);
    // It holds at least the 45 frames seen (1.5 s at 30 fps, less a fragment
    // still in the muxer) and no more than the time that passed; on a busy
    // machine the start of the pipeline can take a good part of that time.
    EXPECT_GE(static_cast<double>(duration_of(*removed)), 1500.0 - 500.0);
    EXPECT_LE(static_cast<double>(duration_of(*removed)), elapsed_ms + 500.0);
    // Finished, not cut off: the trailer is there and the file plays to its end.
    EXPECT_NEAR(static_cast<double>(discovered_ms(discover(dir_ / "a.mp4"))),
                static_cast<double>(duration_of(*removed)), 500.0);

    auto again = run(recorder.remove_output("file::" + (dir_ / "a.mp4").string()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Cannot find output");
    EXPECT_EQ(again.error().code(), shared_lib::ErrorCode::NotFound);

    ASSERT_TRUE(frames->wait_more(30));
    auto completed = run(recorder.stop_recording(true));
    ASSERT_TRUE(completed);
    ASSERT_EQ(completed->size(), 1u);
    EXPECT_GT(duration_of((*completed)[0]), duration_of(*removed) + 500);
}

// A finished file that cannot be measured (here: taken away while it was
// written) still ends the recording; its length is unknown, never 0.
TEST_F(RecorderTest, AFinishedFileThatCannotBeProbedEndsWithItsLengthUnknown) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("gone.mp4", dir_.string())));
    feed_on();
    auto frames = count_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(15));
    ASSERT_TRUE(fs::remove(dir_ / "gone.mp4"));
    auto completed = run(recorder.stop_recording(true));
    ASSERT_TRUE(completed) << completed.error().display();
    ASSERT_EQ(completed->size(), 1u);
    EXPECT_EQ((*completed)[0].state, OutputState::Ended);
    EXPECT_EQ(std::get<FileOutput>((*completed)[0].output).duration_ms, std::nullopt);
}

TEST_F(RecorderTest, PausingKeepsOutputsAndEndingAPausedRecordingFinishesThem) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("paused.mp4", dir_.string())));
    // Ending before anything was recorded changes nothing.
    auto idle = run(recorder.stop_recording(true));
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->size(), 1u);
    EXPECT_EQ(run(recorder.current_state()).status, RecorderStatus::Stopped);

    feed_on();
    auto frames = count_frames();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(45));
    auto paused = run(recorder.stop_recording(false));
    ASSERT_TRUE(paused);
    ASSERT_EQ(paused->size(), 1u);
    EXPECT_EQ((*paused)[0].state, OutputState::Active);
    EXPECT_EQ(run(recorder.current_state()).status, RecorderStatus::Stopped);

    auto ended = run(recorder.stop_recording(true));
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].state, OutputState::Ended);
    EXPECT_GT(duration_of((*ended)[0]), 1000u);
    EXPECT_GT(discovered_ms(discover(dir_ / "paused.mp4")), 1000);

    // Stopping an ended recorder answers nothing more.
    auto after = run(recorder.stop_recording(true));
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

// Ready once an end of stream has passed the pad.
std::future<void> end_passing(GstPad* pad) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
            (*static_cast<std::shared_ptr<std::promise<void>>*>(data))->set_value();
            return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<std::promise<void>>(ended),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<void>>*>(p); });
    return future;
}

TEST_F(RecorderTest, ARecordingStoppedAndStartedAgainKeepsSoundAndPictureTogether) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("resumed.mp4", dir_.string())));
    auto shared = run(recorder_->get_shared_data());
    auto audio_pad =
        GstRef<GstPad>::adopt(gst_element_get_static_pad((*shared->try_read())->audio_input().tee(), "sink"));
    BufferCount sound(audio_pad.get());
    auto frames = count_frames();

    // Stopped as the application stops it: the programme is switched off
    // while the mix goes on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(run(recorder.stop_recording(false)));
            ASSERT_TRUE(run(feed_->deactivate()));
            // About a second of the mix while stopped (AAC frames of 1024 samples).
            ASSERT_TRUE(sound.wait_more(47));
        }
        feed_on();
        ASSERT_TRUE(run(recorder.start_recording()));
        ASSERT_TRUE(frames->wait_more(45));
    }
    auto ended = run(recorder.stop_recording(true));
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_EQ(ended->size(), 1u);

    const auto report = discover(dir_ / "resumed.mp4");
    EXPECT_EQ(report.find("corrupt"), std::string::npos) << report;
    const auto spans = stream_spans(dir_ / "resumed.mp4");
    EXPECT_GT(spans.video_ms, 2000);
    // On a busy machine the first picture can trail the first sound by most
    // of a second; a resumed stream that lost its timing is off by seconds.
    EXPECT_NEAR(static_cast<double>(spans.audio_ms), static_cast<double>(spans.video_ms), 1000.0);
    // Both end where the recording ended, however far the picture's encoder
    // had fallen behind by then.
    EXPECT_NEAR(static_cast<double>(spans.audio_end_ms), static_cast<double>(spans.video_end_ms), 500.0);
}

// A busy machine keeps the picture's encoder behind the programme, seconds
// at the start of a recording and whenever the machine is loaded (here: its
// input held for the last second when the recording ends). The recording
// ends with the picture drawn up to the end, as the sound does: what was
// still waiting for the encoder is encoded, not cut off.
TEST_F(RecorderTest, PictureHeldUpBeforeItsEncoderIsRecordedToTheEnd) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("late.mp4", dir_.string())));
    const auto source_output = encoder_source_output(true);
    const auto sound_output = tee_input(false);
    ASSERT_TRUE(source_output);
    // The end of the recording as the encoded sound passes on: the
    // picture's end has been sent by then.
    auto sound_end = end_passing(sound_output.get());
    BufferCount sound(sound_output.get());

    auto frames = count_frames();
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(60));
    PadHold hold(source_output.get(), PadHold::kBuffers);
    // About a second of sound (AAC frames of 1024 samples) while the picture waits.
    ASSERT_TRUE(sound.wait_more(47));
    auto ending = asio::co_spawn(pool_, recorder.stop_recording(true), asio::use_future);
    const bool seen =
        sound_end.wait_for(shared_lib::utils::stretched(std::chrono::seconds(10))) == std::future_status::ready;
    hold.release();
    EXPECT_TRUE(seen) << "the recording's sound never ended";
    auto ended = ending.get();
    ASSERT_TRUE(ended) << ended.error().display();

    const auto spans = stream_spans(dir_ / "late.mp4");
    EXPECT_GT(spans.video_ms, 2000);
    EXPECT_NEAR(static_cast<double>(spans.audio_end_ms), static_cast<double>(spans.video_end_ms), 500.0);
}

// A picture so far behind that it does not reach the end in time (here: its
// encoder's input held until the recording has ended) is cut off at the
// encoder, and the file still gets its end: whole, measured, playable.
TEST_F(RecorderTest, AnEndThePictureCannotReachInTimeStillFinishesTheFile) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("stuck.mp4", dir_.string())));
    const auto source_output = encoder_source_output(true);
    const auto sound_output = tee_input(false);
    ASSERT_TRUE(source_output);
    BufferCount sound(sound_output.get());
    auto frames = count_frames();
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(45));
    PadHold hold(source_output.get(), PadHold::kBuffers);
    // Half a second of sound: the next picture is held by then.
    ASSERT_TRUE(sound.wait_more(24));
    auto ended = run(recorder.stop_recording(true));
    hold.release();
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_GT(duration_of((*ended)[0]), 1000u);
    const auto report = discover(dir_ / "stuck.mp4");
    EXPECT_EQ(report.find("corrupt"), std::string::npos) << report;
    EXPECT_GT(discovered_ms(report), 1000) << report;
    EXPECT_GT(decoded_video_ms(dir_ / "stuck.mp4"), 1000);
}

// The sound that leaves a pad, in 10 ms stretches as `audible_ms` reads a
// file: how many of them carry the tone. A source whose channel runs dry (a
// starved machine) sends silence in their place, which is then all a
// recording can hold.
class AudibleAtPad {
public:
    explicit AudibleAtPad(GstPad* pad) : state_(std::make_shared<State>()) {
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad* pad, GstPadProbeInfo* info, gpointer data) {
                auto& s = **static_cast<std::shared_ptr<State>*>(data);
                s.add(pad, GST_PAD_PROBE_INFO_BUFFER(info));
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<State>(state_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    long audible_ms() const { return state_->heard.load() * 10; }
    bool readable() const { return !state_->unreadable.load(); }

private:
    struct State {
        std::size_t in_stretch = 0;
        float loudest = 0;
        std::atomic<long> heard{0};
        std::atomic<bool> unreadable{false};
        void add(GstPad* pad, GstBuffer* buffer) {
            GstCaps* caps = gst_pad_get_current_caps(pad);
            GstAudioInfo audio;
            const bool known = caps && gst_audio_info_from_caps(&audio, caps);
            if (caps) gst_caps_unref(caps);
            if (!known || GST_AUDIO_INFO_FORMAT(&audio) != GST_AUDIO_FORMAT_F32LE) {
                unreadable = true;
                return;
            }
            const std::size_t stretch = static_cast<std::size_t>(GST_AUDIO_INFO_RATE(&audio)) / 100;
            const auto channels = static_cast<std::size_t>(GST_AUDIO_INFO_CHANNELS(&audio));
            GstMapInfo map;
            if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
            const auto* samples = reinterpret_cast<const float*>(map.data);
            const std::size_t frames = map.size / sizeof(float) / channels;
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t c = 0; c < channels; ++c)
                    loudest = std::max(loudest, std::abs(samples[f * channels + c]));
                if (++in_stretch == stretch) {
                    if (loudest > 0.05f) ++heard;
                    in_stretch = 0;
                    loudest = 0;
                }
            }
            gst_buffer_unmap(buffer, &map);
        }
    };
    std::shared_ptr<State> state_;
};

// A busy machine keeps the sound's encoder waiting now and then (here: for
// three seconds of picture, and for the last two when the recording ends).
// The mix is still taken from its channel on time, which holds only a few
// milliseconds of it: what the encoder could not take then is encoded
// later, not lost, and the recording ends with the sound it had taken.
TEST_F(RecorderTest, SoundHeldUpBeforeItsEncoderIsRecordedLaterNotLost) {
    Recorder& recorder = make_recorder();
    ASSERT_TRUE(run(recorder.add_file_output("held.mp4", dir_.string())));
    GstRef<GstPad> encoder_input;
    {
        auto shared = run(recorder.get_shared_data());
        auto state = shared->try_read();
        encoder_input = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->audio_input().encoder(), "sink"));
    }
    const auto source_output = encoder_source_output(false);
    ASSERT_TRUE(source_output);
    // The end of the recording as it leaves the source.
    auto source_ended = end_passing(source_output.get());

    AudibleAtPad sent(source_output.get());

    auto frames = count_frames();
    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(frames->wait_more(15));
    {
        PadHold hold(encoder_input.get());
        ASSERT_TRUE(frames->wait_more(90));
    }
    ASSERT_TRUE(frames->wait_more(30));
    PadHold hold(encoder_input.get());
    ASSERT_TRUE(frames->wait_more(60));
    auto ending = asio::co_spawn(pool_, recorder.stop_recording(true), asio::use_future);
    const bool seen =
        source_ended.wait_for(shared_lib::utils::stretched(std::chrono::seconds(10))) == std::future_status::ready;
    hold.release();
    EXPECT_TRUE(seen) << "the end of the recording never left the sound's source";
    auto ended = ending.get();
    ASSERT_TRUE(ended) << ended.error().display();

    const auto spans = stream_spans(dir_ / "held.mp4");
    EXPECT_GT(spans.video_ms, 5000);
    EXPECT_NEAR(static_cast<double>(spans.audio_ms), static_cast<double>(spans.video_ms), 1000.0);
    // Every stretch of the tone that left the source is in the file: none of
    // it was replaced by silence while the encoder was held. (The source's
    // own silences, where a starved machine left its channel dry, are the
    // mix's and stay silences.)
    ASSERT_TRUE(sent.readable());
    EXPECT_GT(sent.audible_ms(), 5000);
    EXPECT_NEAR(static_cast<double>(audible_ms(dir_ / "held.mp4")), static_cast<double>(sent.audible_ms()), 200.0);
}

// Each picture of a file as the test ball's: how much of it is its black
// ground, and how many pixels are the white ball, in the order a player
// shows them. A frame decoded without its key frame is the decoder's grey
// with only what moved smeared in.
struct BallPicture {
    double black = 0;
    std::size_t white = 0;
    bool is_ball() const { return black > 0.8 && white >= 10; }
};

std::vector<BallPicture> ball_pictures(const fs::path& file) {
    std::vector<BallPicture> pictures;
    recorder_media::decode_each(file,
                                "qtdemux ! h264parse ! avdec_h264 ! videoconvert ! videoscale ! "
                                "video/x-raw,format=GRAY8,width=160,height=90",
                                [&](const GstMapInfo& map) {
                                    BallPicture picture;
                                    const auto black = std::count_if(map.data, map.data + map.size,
                                                                     [](std::uint8_t level) { return level < 48; });
                                    picture.black = static_cast<double>(black) / static_cast<double>(map.size);
                                    picture.white = static_cast<std::size_t>(std::count_if(
                                        map.data, map.data + map.size, [](std::uint8_t level) { return level > 200; }));
                                    pictures.push_back(picture);
                                });
    return pictures;
}

// The sound reaches a file seconds before the picture (the picture's encoder
// holds frames in flight), and its first frame can be stamped after the
// picture's first one, the key frame everything up to the next one is
// decoded from (on a busy machine the sound's source starts a little late;
// here its first moments are kept from its tee until the picture has
// begun). The file starts with that key frame: every picture in it is the
// programme's.
TEST_F(RecorderTest, AFileStartsWithItsFirstPictureWhenTheSoundBeginsAfterIt) {
    feed_.reset();
    auto ball = shared_lib::gst::gst_element(
        ElementSpec("videotestsrc").property("is-live", true).property_from_str("pattern", "ball"));
    ASSERT_TRUE(ball);
    auto feed = ProgrammeFeed::create(std::move(*ball), small_video());
    ASSERT_TRUE(feed) << feed.error().display();
    feed_ = std::move(*feed);

    Recorder& recorder = make_recorder();
    auto added = run(recorder.add_file_output("ball.mp4", dir_.string()));
    ASSERT_TRUE(added) << added.error().display();
    GstRef<GstPad> picture_in, picture_out, sound_out;
    {
        auto shared = run(recorder.get_shared_data());
        auto state = shared->try_read();
        picture_in = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().encoder(), "sink"));
        picture_out = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().tee(), "sink"));
        sound_out = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->audio_input().tee(), "sink"));
    }
    // No sound reaches its tee until three pictures have entered their encoder.
    constexpr int kPicturesBeforeSound = 3;
    auto pictures_in = std::make_shared<std::atomic<int>>(0);
    gst_pad_add_probe(
        picture_in.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            auto& count = **static_cast<std::shared_ptr<std::atomic<int>>*>(data);
            return ++count >= kPicturesBeforeSound ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<int>>(pictures_in),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(p); });
    gst_pad_add_probe(
        sound_out.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            const auto& count = **static_cast<std::shared_ptr<std::atomic<int>>*>(data);
            return count.load() >= kPicturesBeforeSound ? GST_PAD_PROBE_REMOVE : GST_PAD_PROBE_DROP;
        },
        new std::shared_ptr<std::atomic<int>>(pictures_in),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(p); });
    // And the picture reaches the output only after the sound has.
    PadHold behind(picture_out.get(), PadHold::kBuffers);
    auto sound_entering = count_entering(added->id, false);
    ASSERT_TRUE(sound_entering);
    auto frames = count_frames();

    feed_on();
    ASSERT_TRUE(run(recorder.start_recording()));
    ASSERT_TRUE(sound_entering->wait_total(1));
    behind.release();
    // Past the encoder's key-frame distance (60 frames).
    ASSERT_TRUE(frames->wait_total(90));
    ASSERT_TRUE(run(recorder.stop_recording(true)));

    const auto pictures = ball_pictures(dir_ / "ball.mp4");
    ASSERT_GE(pictures.size(), 60u);
    const auto other = std::ranges::find_if(pictures, [](const BallPicture& p) { return !p.is_ball(); });
    EXPECT_EQ(other, pictures.end()) << "picture " << other - pictures.begin() << " of " << pictures.size() << " is "
                                     << (other == pictures.end() ? 0.0 : other->black) * 100 << " % black ground, "
                                     << std::ranges::count_if(pictures,
                                                              [](const BallPicture& p) { return !p.is_ball(); })
                                     << " pictures are not the ball's";
}

// Where each kind's frames run through a pad, as running times of the
// segment `timed_by` carries (a file output's queue moves its zero only where
// the frames leave it): the first frame's start (its decoding time) and the
// latest end a frame is shown to.
class TimesAtPad {
public:
    TimesAtPad(GstPad* pad, GstPad* timed_by) : state_(std::make_shared<State>()) {
        state_->timed_by = GstRef<GstPad>::borrow(timed_by);
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                auto& s = **static_cast<std::shared_ptr<State>*>(data);
                GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                const GstClockTime start = ::recorder::recorder::inputs::running_time_of(s.timed_by.get(), buffer);
                const GstClockTime shown =
                    ::recorder::recorder::inputs::shown_running_time_of(s.timed_by.get(), buffer);
                std::lock_guard lock(s.mutex);
                if (s.first == GST_CLOCK_TIME_NONE) s.first = start;
                if (shown != GST_CLOCK_TIME_NONE) {
                    const GstClockTime end =
                        shown + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);
                    if (s.end == GST_CLOCK_TIME_NONE || end > s.end) s.end = end;
                }
                return GST_PAD_PROBE_OK;
            },
            new std::shared_ptr<State>(state_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    }
    GstClockTime first() const {
        std::lock_guard lock(state_->mutex);
        return state_->first;
    }
    GstClockTime end() const {
        std::lock_guard lock(state_->mutex);
        return state_->end;
    }

private:
    struct State {
        std::mutex mutex;
        GstRef<GstPad> timed_by;
        GstClockTime first = GST_CLOCK_TIME_NONE;
        GstClockTime end = GST_CLOCK_TIME_NONE;
    };
    std::shared_ptr<State> state_;
};

// Drops what passes `pad` until `until` returns true, then lets everything by.
void drop_until(GstPad* pad, std::function<bool()> until) {
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            return (**static_cast<std::shared_ptr<std::function<bool()>>*>(data))() ? GST_PAD_PROBE_REMOVE
                                                                                    : GST_PAD_PROBE_DROP;
        },
        new std::shared_ptr<std::function<bool()>>(std::make_shared<std::function<bool()>>(std::move(until))),
        [](gpointer p) { delete static_cast<std::shared_ptr<std::function<bool()>>*>(p); });
}

double ms_between(GstClockTime later, GstClockTime earlier) {
    return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e6;
}

// On a busy machine one kind of a recording begins after the other: the
// mix's source starts late, or the programme's first pictures come after
// the sound. Here the first moments of one kind are kept from its encoder.
// The file's muxer lays each track out from its own first frame, so
// whatever one kind begins later by would be lost from its place and the
// two would be apart for the whole recording. In the file the sound begins
// where it began after the first picture (none of it before that picture,
// which the file starts with), and the two kinds end apart by what they
// ended apart by as they reached the muxer: both lie on one time line.
TEST_F(RecorderTest, AFileKeepsSoundAndPictureOnOneTimeLineWhicheverBeginsLater) {
    struct Case {
        const char* name;
        bool sound_later;
    };
    for (const Case& c : {Case{"sound-later", true}, Case{"picture-later", false}}) {
        SCOPED_TRACE(c.name);
        recorder_.reset();
        const std::string file = std::string(c.name) + ".mp4";
        Recorder& recorder = make_recorder();
        auto added = run(recorder.add_file_output(file, dir_.string()));
        ASSERT_TRUE(added) << added.error().display();
        GstRef<GstPad> picture_encoder;
        {
            auto shared = run(recorder.get_shared_data());
            auto state = shared->try_read();
            picture_encoder =
                GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().encoder(), "sink"));
        }
        const auto sound_source = encoder_source_output(false);
        ASSERT_TRUE(sound_source);
        const auto sound_tee = tee_input(false);
        // A quarter of a second and more of the kind that begins later is
        // kept from its encoder: eight pictures, or twelve AAC frames.
        BufferCount pictures(picture_encoder.get());
        BufferCount sound(sound_tee.get());
        if (c.sound_later) {
            drop_until(sound_source.get(), [&pictures] { return pictures.seen() >= 8; });
        } else {
            drop_until(picture_encoder.get(), [&sound] { return sound.seen() >= 12; });
        }
        const TimesAtPad entered_picture(output_queue_pad(added->id, "sink_0").get(),
                                         output_queue_pad(added->id, "sink_0").get());
        const TimesAtPad entered_sound(output_queue_pad(added->id, "sink_1").get(),
                                       output_queue_pad(added->id, "sink_1").get());
        const TimesAtPad muxed_picture(output_queue_pad(added->id, "src_0").get(),
                                       output_queue_pad(added->id, "sink_0").get());
        const TimesAtPad muxed_sound(output_queue_pad(added->id, "src_1").get(),
                                     output_queue_pad(added->id, "sink_1").get());
        auto frames = count_frames();
        feed_on();
        ASSERT_TRUE(run(recorder.start_recording()));
        ASSERT_TRUE(frames->wait_total(90));
        ASSERT_TRUE(run(recorder.stop_recording(true)));
        ASSERT_TRUE(run(feed_->deactivate()));

        const double frame_ms = 1000.0 / 30;
        const double sound_offset_ms = ms_between(entered_sound.first(), entered_picture.first());
        if (c.sound_later) {
            EXPECT_GT(sound_offset_ms, 2 * frame_ms) << "the sound was held back";
        } else {
            EXPECT_LT(sound_offset_ms, -2 * frame_ms) << "the picture was held back";
        }
        const auto spans = stream_spans(dir_ / file);
        ASSERT_NE(spans.video_first, GST_CLOCK_TIME_NONE);
        ASSERT_NE(spans.sound_first, GST_CLOCK_TIME_NONE);
        EXPECT_NEAR(ms_between(spans.audio_first, spans.video_first), 0.0, frame_ms) << "both kinds begin together";
        EXPECT_NEAR(ms_between(spans.sound_first, spans.video_first), std::max(sound_offset_ms, 0.0), frame_ms)
            << "the sound begins " << sound_offset_ms << " ms after the first picture";
        EXPECT_NEAR(ms_between(spans.audio_end, spans.video_end), ms_between(muxed_sound.end(), muxed_picture.end()),
                    frame_ms)
            << "the picture ends at " << ms_between(spans.video_end, 0) << " ms in the file, the sound at "
            << ms_between(spans.audio_end, 0) << " ms";
        EXPECT_GT(audible_ms(dir_ / file), 1500) << "the sound decodes";
    }
}

TEST_F(RecorderTest, AKilledRecordingKeepsEverythingUpToItsLastFragment) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string arg = "--record-until-killed=" + dir_.string();
    char* argv[] = {const_cast<char*>(self.c_str()), arg.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    const fs::path file = dir_ / "crash.mp4";
    // A few fragments written; what they hold is what the crash must keep.
    const bool written =
        test_support::eventually([&] { return count_boxes(read_file(file), "moof") >= 4; }, std::chrono::seconds(60));
    if (written) fs::copy_file(file, dir_ / "before.mp4");
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(written) << "the recording never wrote its fragments";
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string report = discover(file);
    EXPECT_NE(report.find("video/x-h264"), std::string::npos) << report;
    EXPECT_NE(report.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << report;
    const long before = decoded_video_ms(dir_ / "before.mp4");
    EXPECT_GT(before, 1500);
    EXPECT_GE(decoded_video_ms(file), before);
}

}  // namespace

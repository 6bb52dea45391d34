#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "recorder/commands.hpp"
#include "recorder_fixture.hpp"
#include "rtmp_server.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace recorder_test;
using namespace ::recorder::commands;
using outputs::DebugOutput;
using outputs::FileOutput;
using outputs::OutputState;
using outputs::RtmpOutput;
using shared_lib::ErrorCode;

// The graphics engine's side of `update_config`: what it was asked.
class Resolutions final : public OutputResolution {
public:
    boost::asio::awaitable<AppResult<void>> set_output_resolution(std::uint32_t width, std::uint32_t height) override {
        asked.emplace_back(width, height);
        co_return AppResult<void>{};
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
};

TEST(RecorderJson, OutputsAndStateAreWrittenInTheirFixedForms) {
    struct Case {
        OutputDetails details;
        std::string json;
    };
    const Case cases[] = {
        {{"file::/m/show.mp4", FileOutput{"/m", "show.mp4", std::nullopt}, OutputState::Active},
         R"({"id":"file::/m/show.mp4","output":{"type":"file","path":"/m","filename":"show.mp4"},"state":"Active"})"},
        {{"f", FileOutput{"/m", "a\"b\\c\n.mp4", 0}, OutputState::Ended},
         R"({"id":"f","output":{"type":"file","path":"/m","filename":"a\"b\\c\n.mp4","durationMs":0},"state":"Ended"})"},
        {{"yt", RtmpOutput{"rtmp://a.example/live/key"}, OutputState::Inactive},
         R"({"id":"yt","output":{"type":"rtmp","url":"rtmp://a.example/live/key"},"state":"Inactive"})"},
        {{"dbg", DebugOutput{}, OutputState::Active}, R"({"id":"dbg","output":{"type":"debug"},"state":"Active"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(shared_lib::json::to_text(c.details).value(), c.json);

    RecorderStateUpdatedPayload empty{{default_audio_settings(), default_video_settings(), {}, RecorderStatus::Stopped},
                                      {}};
    EXPECT_EQ(shared_lib::json::to_text(empty).value(),
              R"({"currentState":{"audioSettings":{"mimetype":"Raw","sampleRate":48000,"channels":2,)"
              R"("bitrate":128000,"layout":"Interleaved","format":"F32LE","streamId":null},"videoSettings":)"
              R"({"mimetype":"Raw","width":1920,"height":1080,"framerate":30.0,"bitrate":8000,)"
              R"("format":"bgra","streamId":null},"outputs":[],"status":"stopped"},"completedOutputs":[]})");
}

TEST(RecorderLogForms, RtmpAddressesAreRedactedWherePrinted) {
    struct Case {
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"rtmp://live.example.com/app/abc-123", "rtmp://live.example.com/app/*****"},
        {"rtmps://user:pass@live.example.com:443/app/key?x=1", "rtmps://live.example.com:443/app/*****"},
        {"rtmp://live.example.com/app", "rtmp://live.example.com/app"},
        {"rtmp://h/app/key live=1", "rtmp://h/app/*****"},
        {"no address", "*****"},
    };
    for (const auto& c : cases) EXPECT_EQ(outputs::redact_rtmp_url(c.url), c.shown) << c.url;
    EXPECT_EQ(outputs::redact_rtmp_urls_in("Could not connect to RTMP stream \"rtmp://h:1/live/k3y\" for writing"),
              "Could not connect to RTMP stream \"rtmp://h:1/live/*****\" for writing");
    EXPECT_EQ(outputs::debug_form(OutputDetails{"yt", RtmpOutput{"rtmp://h/live/k3y"}, OutputState::Active}).compact(),
              R"(OutputDetails { id: "yt", output: Rtmp { url: "rtmp://h/live/*****" }, state: Active })");
    EXPECT_EQ(outputs::debug_form(outputs::Output{FileOutput{"/m", "a.mp4", std::nullopt}}).compact(),
              R"(File { path: "/m", filename: "a.mp4", duration_ms: None })");
    EXPECT_EQ(outputs::debug_form(outputs::Output{DebugOutput{}}).compact(), "Debug");
}

TEST(RecorderRequests, ReadersAcceptTheirFormsAndRefuseFaultsByName) {
    auto file = read_request<AddFileOutputRequest>("add_file_output", R"(["a.mp4", null])");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, "a.mp4");
    EXPECT_FALSE(file->path);
    EXPECT_TRUE(read_request<AddFileOutputRequest>("add_file_output", R"({"filename":"a.mp4","other":[1]})"));
    EXPECT_EQ(read_request<RecorderStatus>("update_recorder_status", R"({"ended":null})").value(),
              RecorderStatus::Ended);
    const std::string audio = R"({"mimetype":"Raw","sampleRate":48000,"channels":2,"bitrate":128000,)"
                              R"("layout":"Interleaved","format":"F32LE"})";
    const std::string video =
        R"({"mimetype":"Raw","width":1280,"height":720,"framerate":30,"bitrate":4000,"format":"bgra"})";
    auto config = read_request<UpdateRecorderConfigRequest>(
        "update_config", R"({"audioSettings":)" + audio + R"(,"videoSettings":)" + video + "}");
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->video_settings.width, 1280u);

    struct Case {
        std::string_view command;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"add_rtmp_output", R"({"id":"x"})", "missing field `url`"},
        {"add_file_output", R"(["a.mp4"])", "invalid length 1, expected struct AddFileOutputRequest with 2 elements"},
        {"update_recorder_status", R"("paused")",
         "unknown variant `paused`, expected one of `live`, `stopped`, `ended`"},
        {"update_config", R"({"audioSettings":)" + audio + "}", "missing field `videoSettings`"},
        {"update_config",
         R"({"videoSettings":)" + video.substr(0, video.size() - 1) + R"(,"bitrate":1},"audioSettings":)" + audio + "}",
         "duplicate field `bitrate`"},
    };
    for (const auto& c : cases) {
        AppResult<void> outcome;
        if (c.command == "add_rtmp_output") {
            auto r = read_request<AddRtmpOutputRequest>(c.command, c.text);
            if (!r) outcome = std::unexpected(r.error());
        } else if (c.command == "add_file_output") {
            auto r = read_request<AddFileOutputRequest>(c.command, c.text);
            if (!r) outcome = std::unexpected(r.error());
        } else if (c.command == "update_recorder_status") {
            auto r = read_request<RecorderStatus>(c.command, c.text);
            if (!r) outcome = std::unexpected(r.error());
        } else {
            auto r = read_request<UpdateRecorderConfigRequest>(c.command, c.text);
            if (!r) outcome = std::unexpected(r.error());
        }
        ASSERT_FALSE(outcome) << c.text;
        EXPECT_EQ(outcome.error().code(), ErrorCode::InvalidType);
        EXPECT_NE(outcome.error().message().find(c.error), std::string::npos) << outcome.error().message();
        EXPECT_NE(outcome.error().message().find(std::string(c.command)), std::string::npos);
    }
}

TEST(RecorderRequests, SettingsThePipelineCannotUseAreRefused) {
    struct Case {
        std::function<void(AudioSettings&, VideoSettings&)> spoil;
        std::string part;
    };
    const Case cases[] = {
        {[](AudioSettings& a, VideoSettings&) { a.sample_rate = 0; }, "sampleRate"},
        {[](AudioSettings& a, VideoSettings&) { a.channels = 0; }, "channels"},
        {[](AudioSettings&, VideoSettings& v) { v.width = 0; }, "width"},
        {[](AudioSettings&, VideoSettings& v) { v.framerate = std::nan(""); }, "framerate"},
        {[](AudioSettings&, VideoSettings& v) { v.framerate = -30; }, "framerate"},
        {[](AudioSettings&, VideoSettings& v) { v.bitrate = 0; }, "video bitrate"},
    };
    EXPECT_TRUE(check_settings(default_audio_settings(), default_video_settings()));
    for (const auto& c : cases) {
        AudioSettings audio = default_audio_settings();
        VideoSettings video = default_video_settings();
        c.spoil(audio, video);
        auto refused = check_settings(audio, video);
        ASSERT_FALSE(refused) << c.part;
        EXPECT_NE(refused.error().message().find(c.part), std::string::npos) << refused.error().message();
    }
}

class RecorderCommands : public RecorderTest {
protected:
    void SetUp() override {
        RecorderTest::SetUp();
        make_recorder();
        slot_ = std::make_unique<RecorderSlot>(std::move(recorder_));
    }
    void TearDown() override {
        slot_.reset();
        RecorderTest::TearDown();
    }
    Recorder& current() { return **slot_->try_read().value(); }
    Recorder& recording() override { return current(); }

    std::unique_ptr<RecorderSlot> slot_;
    Resolutions graphics_;
};

TEST_F(RecorderCommands, OutputCommandsRefuseBadInputWithClearErrors) {
    const std::string folder = dir_.string();
    auto added = run(add_file_output(*slot_, any_recording_folder(), {"show.mp4", folder}));
    ASSERT_TRUE(added) << added.error().display();
    struct Case {
        AddFileOutputRequest request;
        ErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {{"show.mp4", folder}, ErrorCode::NotFound, "Output already exists"},
        {{"../escape.mp4", folder}, ErrorCode::InvalidType, "Recording file name must be a plain file name"},
        {{"", folder}, ErrorCode::InvalidType, "Recording file name must be a plain file name"},
        {{"a.mp4", folder + "/missing"}, ErrorCode::Error, "Recording folder does not exist or is not writable"},
        {{"a.mp4", std::string()}, ErrorCode::Error, "Recording folder does not exist or is not writable"},
    };
    for (const auto& c : cases) {
        auto refused = run(add_file_output(*slot_, any_recording_folder(), c.request));
        ASSERT_FALSE(refused) << c.request.filename;
        EXPECT_EQ(refused.error().code(), c.code);
        EXPECT_EQ(refused.error().message(), c.message);
    }
    auto bad_url = run(add_rtmp_output(*slot_, {"yt", "http://example.com/live/secret"}));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().message(), "Invalid RTMP address");
    EXPECT_EQ(bad_url.error().id(), "yt");
    auto unknown = run(remove_output(*slot_, "nobody"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Cannot find output");
    EXPECT_EQ(unknown.error().id(), "nobody");
    // Refused outputs left nothing behind.
    EXPECT_EQ(run(get_recorder_state(*slot_)).value().current_state.outputs.size(), 1u);

    // Without a folder: the user's Movies folder, made when missing.
    const char* home = std::getenv("HOME");
    const std::string saved = home ? home : "";
    setenv("HOME", dir_.c_str(), 1);
    ASSERT_FALSE(fs::exists(dir_ / "Movies"));
    auto movies = run(add_file_output(*slot_, any_recording_folder(), {"m.mp4", std::nullopt}));
    setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(movies) << movies.error().display();
    EXPECT_EQ(movies->id, "file::" + (dir_ / "Movies" / "m.mp4").string());
}

// A page names a file output's folder and name: it reaches only the
// recordings folder and the folders the user picked, never the program's own
// (not through a link either), and writes over no file that is there.
TEST_F(RecorderCommands, FileOutputsGoOnlyWhereTheUserLetsThemAndWriteOverNothing) {
    const auto own = dir_ / "own";
    const auto picked = dir_ / "picked";
    const auto elsewhere = dir_ / "elsewhere";
    for (const auto& folder : {own / "logs", picked, elsewhere}) fs::create_directories(folder);
    const RecordingFolders folders{.admits = [&](const fs::path& folder) { return folder == picked; },
                                   .refused = {own}};
    const auto plant = [](const fs::path& file) { std::ofstream(file) << "kept: " << file.filename().string(); };
    for (const auto& file :
         {own / "session.protected.json", own / "logs" / "quillmoor.log", elsewhere / "show.mp4", picked / "show.mp4"})
        plant(file);
    fs::create_directory_symlink(own, picked / "into-own");
    // A name that is a link leads nowhere: not to the file it names.
    fs::create_symlink(own / "session.protected.json", picked / "link.mp4");

    struct Refused {
        const char* name;
        fs::path folder;
        const char* filename;
        const char* message;
    };
    const Refused refused[] = {
        {"the program's folder", own, "session.protected.json",
         "Recordings cannot be written into the program's own folders"},
        {"a folder inside it", own / "logs", "quillmoor.log",
         "Recordings cannot be written into the program's own folders"},
        {"the program's folder through a link", picked / "into-own", "session.protected.json",
         "Recordings cannot be written into the program's own folders"},
        {"a folder nobody picked", elsewhere, "show.mp4",
         "Recording folder must be the recordings folder or one the user picked"},
    };
    for (const auto& c : refused) {
        auto added = run(add_file_output(*slot_, folders, {c.filename, c.folder.string()}));
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error().code(), ErrorCode::InvalidType) << c.name;
        EXPECT_EQ(added.error().message(), c.message) << c.name;
    }

    // In the picked folder, beside the files that are there.
    auto beside = run(add_file_output(*slot_, folders, {"show.mp4", picked.string()}));
    ASSERT_TRUE(beside) << beside.error().display();
    EXPECT_EQ(beside->id, "file::" + (picked / "show (2).mp4").string());
    EXPECT_EQ(std::get<FileOutput>(beside->output).filename, "show (2).mp4");
    auto past_link = run(add_file_output(*slot_, folders, {"link.mp4", picked.string()}));
    ASSERT_TRUE(past_link) << past_link.error().display();
    EXPECT_EQ(std::get<FileOutput>(past_link->output).filename, "link (2).mp4");
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));
    ASSERT_TRUE(test_support::eventually([&] { return count_boxes(read_file(picked / "show (2).mp4"), "moof") >= 1; },
                                         std::chrono::seconds(30)));
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Ended)));

    for (const auto& file :
         {own / "session.protected.json", own / "logs" / "quillmoor.log", elsewhere / "show.mp4", picked / "show.mp4"})
        EXPECT_EQ(read_file(file), "kept: " + file.filename().string()) << file;
    EXPECT_TRUE(fs::is_symlink(picked / "link.mp4"));
    EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_NE(discover(picked / "show (2).mp4").find("H.264"), std::string::npos);
}

TEST_F(RecorderCommands, StatusRestartAndConfigReplaceTheRecorderAsAsked) {
    ASSERT_TRUE(run(add_file_output(*slot_, any_recording_folder(), {"one.mp4", dir_.string()})));
    ASSERT_TRUE(run(add_rtmp_output(*slot_, {"two", "rtmp://127.0.0.1:1/live/k"})));
    const std::string first_id = current().id();

    // A stopped recorder keeps its outputs across a restart.
    auto restarted = run(restart_recorder(*slot_));
    ASSERT_TRUE(restarted) << restarted.error().display();
    EXPECT_NE(current().id(), first_id);
    EXPECT_EQ(restarted->current_state.status, RecorderStatus::Stopped);
    EXPECT_EQ(restarted->current_state.outputs.size(), 2u);
    ASSERT_TRUE(run(remove_output(*slot_, "two")));

    // Same size: the graphics engine is not asked; a new size: asked once.
    UpdateRecorderConfigRequest same{default_audio_settings(), small_video()};
    ASSERT_TRUE(run(update_config(*slot_, graphics_, same)));
    EXPECT_TRUE(graphics_.asked.empty());
    VideoSettings bigger = small_video();
    bigger.width = 960;
    bigger.height = 540;
    auto configured = run(update_config(*slot_, graphics_, {default_audio_settings(), bigger}));
    ASSERT_TRUE(configured) << configured.error().display();
    EXPECT_EQ(graphics_.asked, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{960, 540}}));
    EXPECT_EQ(configured->current_state.video_settings.width, 960u);
    EXPECT_EQ(configured->current_state.outputs.size(), 1u);
    VideoSettings broken = bigger;
    broken.height = 0;
    EXPECT_FALSE(run(update_config(*slot_, graphics_, {default_audio_settings(), broken})));

    // The programme at the new size, then live, paused, live, ended.
    auto pattern = shared_lib::gst::gst_element(ElementSpec("videotestsrc").property("is-live", true));
    feed_.reset();
    auto feed = ProgrammeFeed::create(std::move(*pattern), bigger);
    ASSERT_TRUE(feed);
    feed_ = std::move(*feed);
    auto live = run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live));
    ASSERT_TRUE(live) << live.error().display();
    EXPECT_EQ(live->current_state.status, RecorderStatus::Live);
    EXPECT_TRUE(feed_->is_active() ||
                test_support::eventually([&] { return feed_->pipeline()->current_state() == PipelineState::Playing; }));
    {
        GstRef<GstPad> pad;
        {
            auto shared = run(current().get_shared_data());
            auto state = shared->try_read();
            pad = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().tee(), "sink"));
        }
        BufferCount frames(pad.get());
        ASSERT_TRUE(frames.wait_more(30));
    }
    auto paused = run(update_recorder_status(*slot_, *feed_, RecorderStatus::Stopped));
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->current_state.status, RecorderStatus::Stopped);
    EXPECT_EQ(paused->current_state.outputs.size(), 1u);
    EXPECT_NE(feed_->pipeline()->current_state(), PipelineState::Playing);
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));

    const std::string before_end = current().id();
    auto ended = run(update_recorder_status(*slot_, *feed_, RecorderStatus::Ended));
    ASSERT_TRUE(ended) << ended.error().display();
    EXPECT_NE(current().id(), before_end);
    EXPECT_EQ(ended->current_state.status, RecorderStatus::Stopped);
    EXPECT_TRUE(ended->current_state.outputs.empty());
    ASSERT_EQ(ended->completed_outputs.size(), 1u);
    EXPECT_EQ(ended->completed_outputs[0].state, OutputState::Ended);
    EXPECT_GT(std::get<FileOutput>(ended->completed_outputs[0].output).duration_ms.value_or(0), 500u);
    const std::string report = discover(dir_ / "one.mp4");
    EXPECT_NE(report.find("Width: 960"), std::string::npos) << report;
}

// A pause asks nothing of the encoders, so it answers even while their
// output is held. An end answers with the finished file, which only the
// encoders' end of stream completes: held, it cannot answer; let go, it
// answers, and the file it names is whole by then.
TEST_F(RecorderCommands, APauseAnswersWhileTheEncodersAreHeldAndAnEndOnceItsFileIsWhole) {
    ASSERT_TRUE(run(add_file_output(*slot_, any_recording_folder(), {"held.mp4", dir_.string()})));
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));
    GstRef<GstPad> encoded;  // where the encoded pictures leave for the outputs
    {
        auto shared = run(current().get_shared_data());
        auto state = shared->try_read();
        encoded = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().tee(), "sink"));
    }
    BufferCount frames(encoded.get());
    ASSERT_TRUE(frames.wait_more(30));
    PadHold hold(encoded.get());
    // A command still running when the case ends gets its encoders back.
    const auto answered = [&](auto& reply) {
        if (reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
        hold.release();
        reply.wait();
        return false;
    };

    auto pausing =
        asio::co_spawn(pool_, update_recorder_status(*slot_, *feed_, RecorderStatus::Stopped), asio::use_future);
    ASSERT_TRUE(answered(pausing)) << "the pause waited for the encoders";
    auto paused = pausing.get();
    ASSERT_TRUE(paused) << paused.error().display();
    EXPECT_EQ(paused->current_state.status, RecorderStatus::Stopped);
    ASSERT_EQ(paused->current_state.outputs.size(), 1u);
    EXPECT_EQ(paused->current_state.outputs[0].state, OutputState::Active);
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));

    shared_lib::logging::LogCapture logs;
    auto ending =
        asio::co_spawn(pool_, update_recorder_status(*slot_, *feed_, RecorderStatus::Ended), asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return logs.contains("Stopping audio input"); }));
    EXPECT_NE(ending.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the end answered before its file could be finished";
    hold.release();
    ASSERT_TRUE(answered(ending));
    auto ended = ending.get();
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_EQ(ended->completed_outputs.size(), 1u);
    EXPECT_EQ(ended->completed_outputs[0].state, OutputState::Ended);
    const auto duration = std::get<FileOutput>(ended->completed_outputs[0].output).duration_ms.value_or(0);
    EXPECT_GT(duration, 500u);
    // What the answer says of the file is what the file says of itself.
    EXPECT_NEAR(static_cast<double>(discovered_ms(discover(dir_ / "held.mp4"))), static_cast<double>(duration), 1.0);
}

// Slows the buffers that pass a pad to one per `each` (a busy machine's
// encoder, a frame behind every few).
class SlowPad {
public:
    SlowPad(GstPad* pad, std::chrono::milliseconds each) : pad_(GstRef<GstPad>::borrow(pad)) {
        probe_ = gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                std::this_thread::sleep_for(*static_cast<std::chrono::milliseconds*>(data));
                return GST_PAD_PROBE_OK;
            },
            new std::chrono::milliseconds(each), [](gpointer p) { delete static_cast<std::chrono::milliseconds*>(p); });
    }
    ~SlowPad() { gst_pad_remove_probe(pad_.get(), probe_); }

private:
    GstRef<GstPad> pad_;
    gulong probe_ = 0;
};

// How an end left the outputs: with every frame that entered them, or cut
// short at the picture's end (the file's muxer, which takes the sound ahead
// of a picture held up by up to its latency, keeps what it took; the
// stream's waits for both kinds and ends them together).
enum class Ended { Whole, Short };

// Picture and sound end within a frame of each other in the file and in
// the stream, and every picture that entered each output is in what it
// wrote (and all of the sound, unless the end had to cut it back to the
// picture's).
void expect_both_end_together(const fs::path& file, const fs::path& stream, const Entered& into_file,
                              const Entered& into_stream, Ended how) {
    const bool all_sound = how == Ended::Whole;
    const auto fps = small_video().fps_fraction();
    const double frame_ms = 1000.0 * fps.denominator / fps.numerator;
    const double sound_ms = 1000.0 * 1024 / default_audio_settings().sample_rate;
    {
        SCOPED_TRACE("file");
        const auto spans = stream_spans(file);
        EXPECT_GT(spans.video_ms, 2000);
        // Each end cut to whole ms, and the sound's on the AAC encoder's
        // frames of 1024 samples (by up to one either way: the padding of
        // its last frame, the priming the file leaves out at its start).
        const double apart = static_cast<double>(spans.video_end_ms - spans.audio_end_ms);
        if (how == Ended::Whole) {
            EXPECT_LE(std::abs(apart), frame_ms + 2.0 * sound_ms + 2.0)
                << "the picture ends at " << spans.video_end_ms << " ms, the sound at " << spans.audio_end_ms << " ms";
        } else {
            // The sound at least as long as the picture: what the muxer
            // took ahead of it stays (up to its latency, about 2 s).
            EXPECT_LE(apart, frame_ms + 2.0 * sound_ms + 2.0)
                << "the picture ends at " << spans.video_end_ms << " ms, the sound at " << spans.audio_end_ms << " ms";
        }
        EXPECT_GE(spans.video_frames, into_file.video->seen());
        if (all_sound) EXPECT_GE(spans.audio_frames, into_file.audio->seen());
    }
    {
        SCOPED_TRACE("stream");
        const auto times = read_flv_times(stream);
        ASSERT_TRUE(times);
        ASSERT_FALSE(times->video_shown.empty() || times->audio.empty());
        const double picture_end = static_cast<double>(std::ranges::max(times->video_shown)) + frame_ms;
        const double sound_end = static_cast<double>(times->audio.back()) + sound_ms;
        EXPECT_GT(picture_end, 2000.0);
        // Times cut to whole ms, as the muxer writes them.
        EXPECT_LE(std::abs(picture_end - sound_end), frame_ms + sound_ms + 2.0)
            << "the picture ends at " << picture_end << " ms, the sound at " << sound_end << " ms";
        EXPECT_GE(times->video.size(), into_stream.video->seen());
        if (all_sound) EXPECT_GE(times->audio.size(), into_stream.audio->seen());
    }
}

// On a busy machine the programme reaches the recorder late (here its own
// pipeline holds a second of frames) and the picture's encoder falls behind
// it (45 ms a picture, for pictures 33 ms apart). Ending the recording still
// gives the file and the stream everything drawn until then: picture and
// sound end within a frame of each other, and every frame that entered an
// output is in what it wrote.
TEST_F(RecorderCommands, AnEndKeepsThePictureToTheEndWhenTheProgrammeAndItsEncoderAreBehind) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    GstElement* late = gst_parse_bin_from_description(
        "videotestsrc is-live=true ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 "
        "min-threshold-time=1000000000",
        TRUE, nullptr);
    ASSERT_TRUE(late);
    auto feed = ProgrammeFeed::create(GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref_sink(late))), small_video());
    ASSERT_TRUE(feed) << feed.error().display();
    feed_ = std::move(*feed);

    auto file = run(add_file_output(*slot_, any_recording_folder(), {"late.mp4", dir_.string()}));
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(run(add_rtmp_output(*slot_, {"stream", server.url("late")})));
    Entered into_file{count_entering(file->id, true), count_entering(file->id, false)};
    Entered into_stream{count_entering("stream", true), count_entering("stream", false)};
    ASSERT_TRUE(into_file.video && into_stream.video);
    GstRef<GstPad> encoder_input;
    {
        auto shared = run(current().get_shared_data());
        auto state = shared->try_read();
        encoder_input = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().encoder(), "sink"));
    }
    SlowPad slow(encoder_input.get(), std::chrono::milliseconds(45));
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));
    ASSERT_TRUE(into_file.video->wait_total(90));
    auto ended = run(update_recorder_status(*slot_, *feed_, RecorderStatus::Ended));
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(server.recording("late")); }))
        << "no recording; the server logged:\n"
        << server.log();
    server.stop();

    expect_both_end_together(dir_ / "late.mp4", server.recording("late"), into_file, into_stream, Ended::Whole);
}

// An end that may wait only so long (the program's, when it quits) with
// the picture's encoder stopped in the middle of its frames still finishes
// the file and the stream, with what the encoders have done: both end where
// the picture that reached them ends, and the end answers while the
// encoder is still held.
TEST_F(RecorderCommands, AnEndThatCannotWaitForTheEncoderEndsTheOutputsWithWhatItHasDone) {
    RtmpServer server(dir_ / "rtmp");
    if (auto why = server.start()) FAIL() << *why;
    auto file = run(add_file_output(*slot_, any_recording_folder(), {"short.mp4", dir_.string()}));
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(run(add_rtmp_output(*slot_, {"stream", server.url("short")})));
    Entered into_file{count_entering(file->id, true), count_entering(file->id, false)};
    Entered into_stream{count_entering("stream", true), count_entering("stream", false)};
    ASSERT_TRUE(into_file.video && into_stream.video);
    GstRef<GstPad> encoded;
    {
        auto shared = run(current().get_shared_data());
        auto state = shared->try_read();
        encoded = GstRef<GstPad>::adopt(gst_element_get_static_pad((*state)->video_input().tee(), "sink"));
    }
    ASSERT_TRUE(run(update_recorder_status(*slot_, *feed_, RecorderStatus::Live)));
    ASSERT_TRUE(into_file.video->wait_total(90));
    PadHold hold(encoded.get());
    auto ending = asio::co_spawn(pool_, current().stop_recording(true, std::chrono::seconds(3)), asio::use_future);
    if (ending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        hold.release();
        ending.wait();
        FAIL() << "the end waited for the held encoder";
    }
    hold.release();
    auto ended = ending.get();
    ASSERT_TRUE(ended) << ended.error().display();
    ASSERT_EQ(ended->size(), 2u);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(server.recording("short")); }))
        << "no recording; the server logged:\n"
        << server.log();
    server.stop();
    EXPECT_NE(discover(dir_ / "short.mp4").find("H.264"), std::string::npos);
    expect_both_end_together(dir_ / "short.mp4", server.recording("short"), into_file, into_stream, Ended::Short);
}

}  // namespace

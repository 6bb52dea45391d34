/*
 * Checks AudioSettings and VideoSettings along three routes: to and from JSON text, into debug
 * text, and built from a studio Source by try_from. The JSON tables pair an input with its
 * outcome, either "ok " plus the text written back or an error message, so one row can check
 * reading and writing together. The source tests build small sources with mic, cam and devices,
 * then compare the settings, or the kind, code, message and id of the error.
 */
#include <gtest/gtest.h>

#include <limits>

#include "json/json_outcome.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::media_types;
using json_test::both;
using json_test::expect_outcomes;
using media_stream::audio::AudioSettings;
using media_stream::video::VideoSettings;
using namespace shared_lib::studio::source;

// The text stops after a comma, so a test must add the streamId member and the closing brace. Its
// values are those of AudioSettings::defaults(), and its key order is the order of writing.
const std::string kAudio =
    R"({"mimetype":"Raw","sampleRate":48000,"channels":2,"bitrate":128000,"layout":"Interleaved","format":"S16LE",)";
const std::string kVideo =
    R"({"mimetype":"H264","width":1280,"height":720,"framerate":29.97,"bitrate":8000,"format":"bgra",)";

TEST(SettingsJson, AudioSettingsForms) {
    EXPECT_EQ(json::to_text(AudioSettings::defaults()).value(), kAudio + R"("streamId":null})");
    auto with_stream = AudioSettings::defaults();
    with_stream.stream_id = "s1";
    EXPECT_EQ(json::from_text<AudioSettings>(json::to_text(with_stream).value()).value(), with_stream);
    // Keys may come in another order but are written in a fixed one, and a missing streamId reads
    // as null: substr drops the trailing comma of kAudio to make that input valid JSON. The array
    // form is stricter and needs its 7 elements, the null stream id included. The last argument is
    // the column of the error: 83 is the closing brace, where the missing field is noticed, and 33
    // is the last digit of -1.
    expect_outcomes<AudioSettings>({
        both(kAudio + R"("streamId":null})", "ok " + kAudio + R"("streamId":null})"),
        both(kAudio + R"("streamId":"s"})", "ok " + kAudio + R"("streamId":"s"})"),
        both(kAudio.substr(0, kAudio.size() - 1) + "}", "ok " + kAudio + R"("streamId":null})"),
        both(R"({"streamId":"s","format":"F32LE","layout":"NonInterleaved","bitrate":0,"channels":1,)"
             R"("sampleRate":44100,"mimetype":"Opus"})",
             R"(ok {"mimetype":"Opus","sampleRate":44100,"channels":1,"bitrate":0,"layout":"NonInterleaved",)"
             R"("format":"F32LE","streamId":"s"})"),
        both(R"({"mimetype":"Raw","channels":2,"bitrate":1,"layout":"Interleaved","format":"S16LE"})",
             "missing field `sampleRate`", "83"),
        both(R"({"mimetype":"Raw","sampleRate":-1})", "invalid value: integer `-1`, expected u32", "33"),
        both(R"({"mimetype":"Raw","sampleRate":48000.0})", "invalid type: floating point `48000.0`, expected u32",
             "38"),
        both(R"({"layout":"interleaved"})",
             "unknown variant `interleaved`, expected one of `Interleaved`, `NonInterleaved`, `Unknown`", "23"),
        both(R"(["Raw",48000,2,128000,"Interleaved","S16LE",null])", "ok " + kAudio + R"("streamId":null})"),
        both(R"(["Raw",48000,2,128000,"Interleaved","S16LE"])",
             "invalid length 6, expected struct AudioSettings with 7 elements", "44"),
    });
}

TEST(SettingsJson, VideoSettingsForms) {
    VideoSettings s{VideoMimeType::H264, 1280, 720, 29.97, 8000, VideoColorFormat::Bgra, std::nullopt};
    EXPECT_EQ(json::to_text(s).value(), kVideo + R"("streamId":null})");
    s.framerate = 30.0;
    s.stream_id = "s2";
    EXPECT_EQ(json::to_text(s).value(),
              R"({"mimetype":"H264","width":1280,"height":720,"framerate":30.0,"bitrate":8000,"format":"bgra",)"
              R"("streamId":"s2"})");
    EXPECT_EQ(json::from_text<VideoSettings>(json::to_text(s).value()).value(), s);
    // A rate that cannot be written is refused, never written as a number.
    s.framerate = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(json::to_text(s));

    // Where head and tail are both used, the frame rate between them is all that varies. head is
    // 39 characters long, so the columns can be worked out: "framerate":-1 adds 14 and its error
    // stands at 53, while -30.0 is three characters longer and gives 56.
    const std::string head = R"({"mimetype":"Raw","width":1,"height":1,)";
    const std::string tail = R"(,"bitrate":1,"format":"rgba"})";
    // Integers are accepted as rates and written with a fraction, 30 becoming 30.0, and zero is
    // valid. The 1e400 row spells out both outcomes with the position in each: the number exceeds
    // the range of a double, so it fails as a number before the frame rate rule matters. Format
    // names are case-sensitive, so Bgra is refused although the debug form prints it that way.
    expect_outcomes<VideoSettings>({
        both(kVideo + R"("streamId":null})", "ok " + kVideo + R"("streamId":null})"),
        both(kVideo + R"("streamId":"s"})", "ok " + kVideo + R"("streamId":"s"})"),
        both(
            head + R"("framerate":30)" + tail,
            R"(ok {"mimetype":"Raw","width":1,"height":1,"framerate":30.0,"bitrate":1,"format":"rgba","streamId":null})"),
        both(
            head + R"("framerate":0)" + tail,
            R"(ok {"mimetype":"Raw","width":1,"height":1,"framerate":0.0,"bitrate":1,"format":"rgba","streamId":null})"),
        both(head + R"("framerate":-30.0)" + tail,
             "invalid value: floating point `-30.0`, expected a finite, non-negative frame rate", "56"),
        both(head + R"("framerate":-1)" + tail,
             "invalid value: integer `-1`, expected a finite, non-negative frame rate", "53"),
        {head + R"("framerate":1e400)" + tail, "number out of range at line 1 column 56",
         "number out of range at line 1 column 56"},
        both(head + R"("framerate":"30")" + tail, "invalid type: string \"30\", expected f64", "55"),
        both(head + R"("framerate":30,"format":"Bgra"})",
             "unknown variant `Bgra`, expected one of `rgba`, `bgra`, `unknown`", "69"),
        both(R"({"mimetype":"Raw","width":1,"height":1,"bitrate":1,"format":"rgba"})", "missing field `framerate`",
             "67"),
    });
}

// Debug text differs from JSON: field names use snake case, enum values appear unquoted under
// their own names, as Bgra against "bgra" in JSON, and an optional shows as None or Some("s").
TEST(SettingsJson, DebugMaps) {
    std::map<std::string, AudioSettings> audio{{"mic", AudioSettings::defaults()}};
    EXPECT_EQ(media_stream::audio::debug_form(audio).compact(),
              R"({"mic": AudioSettings { mimetype: Raw, sample_rate: 48000, channels: 2, bitrate: 128000, )"
              R"(layout: Interleaved, format: S16LE, stream_id: None }})");
    std::map<std::string, VideoSettings> video{
        {"cam", VideoSettings{VideoMimeType::Raw, 2, 1, 30.0, 8000, VideoColorFormat::Bgra, "s"}}};
    EXPECT_EQ(media_stream::video::debug_form(video).compact(),
              R"({"cam": VideoSettings { mimetype: Raw, width: 2, height: 1, framerate: 30.0, bitrate: 8000, )"
              R"(format: Bgra, stream_id: Some("s") }})");
}

AudioSourceData mic(std::uint32_t rate, std::uint32_t channels) {
    AudioSourceData a;
    a.device_name = "Mic";
    a.sample_rate = rate;
    a.channels = channels;
    return a;
}

VideoSourceData cam(double fps) { return VideoSourceData{"Cam", 1280, 720, fps, false, std::nullopt}; }

// The fixed ids show up again in the results: s1 as the stream id of the settings and dev1 as the
// id of an error. Passing std::nullopt for audio or video builds a source that lacks that part.
DevicesSource devices(std::optional<AudioSourceData> audio, std::optional<VideoSourceData> video) {
    DevicesSource d;
    d.id = "dev1";
    d.client_id = "c1";
    d.stream_id = "s1";
    d.audio = std::move(audio);
    d.video = std::move(video);
    return d;
}

TEST(SettingsFromSource, Audio) {
    auto ok = AudioSettings::try_from(Source(devices(mic(48000, 1), std::nullopt)));
    ASSERT_TRUE(ok);
    // Rate, channels and stream id come from the source. The bitrate, layout and F32LE format are
    // not set by mic, and F32LE differs from the S16LE of AudioSettings::defaults().
    EXPECT_EQ(*ok, (AudioSettings{AudioMimeType::Raw, 48000, 1, 128000, AudioStreamLayout::Interleaved,
                                  AudioDataFormat::F32LE, "s1"}));

    // Starts before the two failing conversions so that the log records of both are counted at the
    // end.
    logging::LogCapture capture;
    auto no_audio = AudioSettings::try_from(Source(devices(std::nullopt, cam(30))));
    ASSERT_FALSE(no_audio);
    EXPECT_EQ(no_audio.error().kind(), errors::ErrorKind::Graph);
    EXPECT_EQ(no_audio.error().code(), ErrorCode::InvalidType);
    EXPECT_EQ(no_audio.error().message(), "Failed to get audio settings, device source does not have audio");
    EXPECT_EQ(no_audio.error().id(), "dev1");
    // A screen source fails even with audio set, and with another kind of error: Audio with the
    // general code and no id, where the devices source gives Graph, InvalidType and its own id.
    ScreenSource screen;
    screen.audio = mic(48000, 2);
    auto other = AudioSettings::try_from(Source(screen));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), errors::ErrorKind::Audio);
    EXPECT_EQ(other.error().code(), ErrorCode::Error);
    EXPECT_EQ(other.error().message(), "Source has no audio settings or has not been implemented yet");
    EXPECT_EQ(other.error().id(), std::nullopt);
    EXPECT_EQ(capture.records("shared_lib::errors::application").size(), 2u);
}

TEST(SettingsFromSource, Video) {
    const VideoSettings expected{VideoMimeType::Raw, 1280, 720, 29.97, 8000, VideoColorFormat::Bgra, "s1"};
    EXPECT_EQ(VideoSettings::try_from(Source(devices(std::nullopt, cam(29.97)))).value(), expected);

    // A browser source yields settings without a stream id even though the page has one, unlike
    // the screen and file sources below.
    BrowserSource page;
    page.stream_id = "s1";
    page.video = cam(29.97);
    auto no_stream = expected;
    no_stream.stream_id.reset();
    EXPECT_EQ(VideoSettings::try_from(Source(page)).value(), no_stream);

    ScreenSource screen;
    screen.stream_id = "s1";
    screen.video = cam(29.97);
    EXPECT_EQ(VideoSettings::try_from(Source(screen)).value(), expected);

    FileSource file;
    file.id = "f1";
    file.stream_id = "s1";
    file.video = cam(29.97);
    EXPECT_EQ(VideoSettings::try_from(Source(file)).value(), expected);

    struct Failure {
        Source source;
        errors::ErrorKind kind;
        ErrorCode code;
        const char* message;
        std::optional<std::string> id;
    };
    FileSource silent_file;
    silent_file.id = "f2";
    // The rows cover a devices or file source without video, a source kind with no video settings,
    // and rates that are negative or not finite. The rejected rate is part of the message, so NaN,
    // inf and -25 also fix how it is printed.
    const Failure failures[] = {
        {Source(devices(mic(48000, 2), std::nullopt)), errors::ErrorKind::Graph, ErrorCode::InvalidType,
         "Failed to get video settings, device source does not have video", "dev1"},
        {Source(silent_file), errors::ErrorKind::Graph, ErrorCode::InvalidType, "File does not have video settings",
         "f2"},
        {Source(SceneSource{}), errors::ErrorKind::Graphics, ErrorCode::Error,
         "Source has no video settings or has not been implemented yet", std::nullopt},
        {Source(devices(std::nullopt, cam(std::numeric_limits<double>::quiet_NaN()))), errors::ErrorKind::Graph,
         ErrorCode::InvalidType, "Failed to get video settings, invalid framerate NaN", "dev1"},
        {Source(devices(std::nullopt, cam(std::numeric_limits<double>::infinity()))), errors::ErrorKind::Graph,
         ErrorCode::InvalidType, "Failed to get video settings, invalid framerate inf", "dev1"},
        {Source(devices(std::nullopt, cam(-25.0))), errors::ErrorKind::Graph, ErrorCode::InvalidType,
         "Failed to get video settings, invalid framerate -25", "dev1"},
    };
    for (const auto& f : failures) {
        auto r = VideoSettings::try_from(f.source);
        // Stops the test on an unexpected success, because the checks below need an error to read;
        // the message names the failing row.
        ASSERT_FALSE(r) << f.message;
        EXPECT_EQ(r.error().kind(), f.kind) << f.message;
        EXPECT_EQ(r.error().code(), f.code) << f.message;
        EXPECT_EQ(r.error().message(), f.message);
        EXPECT_EQ(r.error().id(), f.id) << f.message;
    }
    // A zero rate stays: it is the variable rate of the caps.
    EXPECT_EQ(VideoSettings::try_from(Source(devices(std::nullopt, cam(0.0)))).value().framerate, 0.0);
}

}  // namespace

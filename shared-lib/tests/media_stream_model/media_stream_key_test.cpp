/*
 * Pins the text, equality and hashing of media keys, and how a stream key is derived from a studio
 * source. Small builders make device and screen sources with fixed ids, and tracks() turns a
 * source into one line holding both track texts or the error. The source's type, its id and
 * whether it is remote decide which source type and stream id the key carries. Failures are
 * checked for code, message and log record.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib::media_stream;
namespace src = shared_lib::studio::source;
using shared_lib::system::types::ScreenCaptureType;

TEST(MediaTrackKey, TextForms) {
    struct Case {
        MediaTrackKey key;
        const char* text;
    };
    // The WebRTC row with the name "ignored" shows that this form prints only kind, client and
    // stream id, so two keys with different names can share one text.
    const Case cases[] = {
        {{"FaceTime Camera", "c1", MediaStreamSourceType::Devices, MediaStreamKind::Video, std::nullopt},
         "c1::video::devices::FaceTime Camera"},
        {MediaTrackKey::for_recorder_video(), "::video::internal::recorder_video_input::recorder_video_input"},
        {MediaTrackKey::for_recorder_audio("vod"), "vod::audio::internal::recorder_audio_input::recorder_audio_input"},
        {{"s9", "c1", MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Audio, "s9"},
         "\"webrtc_subscriber\"::audio::c1::s9"},
        {{"ignored", "c1", MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Video, "s9"},
         "\"webrtc_subscriber\"::video::c1::s9"},
        {{"page", "c2", MediaStreamSourceType::Browser, MediaStreamKind::Audio, "s1"}, "c2::audio::browser::page::s1"},
        {{"f1::d", "c1", MediaStreamSourceType::File, MediaStreamKind::Audio, std::nullopt}, "c1::audio::file::f1::d"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.to_string(), c.text);
}

TEST(MediaTrackKey, UnsupportedKindFallsBackToUnknownWithWarning) {
    shared_lib::logging::LogCapture capture;
    // Image has no WebRTC track word, so the text says "unknown" instead of failing, and one
    // warning is logged.
    MediaTrackKey key{"x", "c", MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Image, "s"};
    EXPECT_EQ(key.to_string(), "\"webrtc_subscriber\"::unknown::c::s");
    EXPECT_EQ(capture.count("WebRTCSubscriberTrack: Unsupported WebRTCKind: Image, falling back to 'unknown'"), 1u);
}

TEST(MediaTrackKey, StreamIdPresenceMattersForEqualityAndHashing) {
    MediaTrackKey a{"n", "c", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt};
    // Absent and empty stream ids must stay distinct: the first prints "c::audio::devices::n", the
    // second the same with a trailing "::".
    auto b = a.with_stream_id("");
    EXPECT_NE(a, b);
    EXPECT_EQ(b.to_string(), "c::audio::devices::n::");
    EXPECT_EQ(a.with_stream_id("s").to_string(), "c::audio::devices::n::s");
    // The repeated key collapses while the one with an empty stream id stays, which gives two
    // entries.
    std::unordered_set<MediaTrackKey> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(MediaStreamKey, TextAndDebugForms) {
    MediaStreamKey empty;
    // A default key has neither track and still has a valid text.
    EXPECT_EQ(empty.to_string(), "MediaStream::None--None");
    MediaStreamKey key{
        MediaTrackKey{"Mic A", "c1", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt},
        std::nullopt};
    EXPECT_EQ(key.to_string(), "MediaStream::c1::audio::devices::Mic A--None");
    EXPECT_EQ(key.debug_form().compact(),
              "MediaStreamKey { audio_track: Some(MediaTrackKey { name: \"Mic A\", client_id: \"c1\", source_type: "
              "Devices, kind: Audio, stream_id: None }), video_track: None }");
    std::unordered_set<MediaStreamKey> set{key, empty, key};
    EXPECT_EQ(set.size(), 2u);
}

src::AudioSourceData audio(std::string device) {
    src::AudioSourceData a;
    a.device_name = std::move(device);
    return a;
}

src::VideoSourceData video(std::string device) { return {std::move(device), 1280, 720, 30.0, false, std::nullopt}; }

// Leaving out a part gives a source without that track, which must appear as an absent key and not
// as an error.
src::DevicesSource devices(std::string id, bool with_audio, bool with_video) {
    src::DevicesSource d;
    d.id = std::move(id);
    d.client_id = "c1";
    d.stream_id = "s9";
    if (with_audio) d.audio = audio("Mic A");
    if (with_video) d.video = video("Cam B");
    return d;
}

// The capture type is the only thing that varies, so a difference in outcome between screen
// sources comes from it or from the remote flag.
src::ScreenSource screen(ScreenCaptureType type) {
    src::ScreenSource s;
    s.id = "sc1";
    s.client_id = "c1";
    s.stream_id = "s9";
    s.capture_type = std::move(type);
    s.video = video("Display 1");
    return s;
}

// The two track texts of a source's key, "-" for an absent track.
std::string tracks(const src::Source& source, bool is_remote) {
    // Errors become text too, so an unexpected failure in the table shows its message in the
    // failed comparison.
    auto key = MediaStreamKey::from_source(source, is_remote);
    if (!key) return "error: " + key.error().message();
    auto text = [](const std::optional<MediaTrackKey>& t) { return t ? t->to_string() : std::string("-"); };
    return text(key->audio_track) + " | " + text(key->video_track);
}

TEST(MediaStreamKey, FromSource) {
    src::FileSource file;
    file.id = "f1";
    file.client_id = "c1";
    file.stream_id = "s9";
    file.audio = audio("d");
    src::BrowserSource page;
    page.id = "p1";
    page.client_id = "c2";
    page.stream_id = "s9";
    page.video = video("page");
    struct Case {
        src::Source source;
        bool is_remote;
        const char* tracks;
    };
    // Remote device, file and screen sources turn into WebRTC keys built from client and stream
    // id. Two rows differ: the devices source with id "lower-third" keeps its Devices type and
    // gains "::s9", and a browser page stays Browser and gains the stream id only when remote. A
    // file's name joins source id and device, as in "f1::d".
    const Case cases[] = {
        {devices("d1", true, true), false, "c1::audio::devices::Mic A | c1::video::devices::Cam B"},
        {devices("d1", true, true), true,
         "\"webrtc_subscriber\"::audio::c1::s9 | \"webrtc_subscriber\"::video::c1::s9"},
        {devices("lower-third", true, false), true, "c1::audio::devices::Mic A::s9 | -"},
        {devices("d1", false, false), false, "- | -"},
        {page, true, "- | c2::video::browser::page::s9"},
        {page, false, "- | c2::video::browser::page"},
        {file, false, "c1::audio::file::f1::d | -"},
        {file, true, "\"webrtc_subscriber\"::audio::c1::s9 | -"},
        {screen(ScreenCaptureType::window()), false, "- | c1::video::screen::Display 1"},
        // The capture type only matters where the source type follows the kind.
        {screen(ScreenCaptureType::unknown("monitor")), true, "- | \"webrtc_subscriber\"::video::c1::s9"},
    };
    for (const auto& c : cases) EXPECT_EQ(tracks(c.source, c.is_remote), c.tracks) << c.tracks;

    // Compared as a whole key because the WebRTC text hides the name: the name is the stream id
    // "s9", not the device "Mic A".
    auto remote = MediaStreamKey::from_source(devices("d1", true, false), true).value();
    EXPECT_EQ(*remote.audio_track,
              (MediaTrackKey{"s9", "c1", MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Audio, "s9"}));
    // A source with neither audio nor video is no failure; it gives the same text as a default
    // key.
    EXPECT_EQ(MediaStreamKey::from_source(devices("d1", false, false), false).value().to_string(),
              "MediaStream::None--None");
}

TEST(MediaStreamKey, FromSourceFailures) {
    // Covers both failing calls below, since the last check counts their records together.
    shared_lib::logging::LogCapture capture;
    // A scene has no client id, which a key needs. The message carries the debug form of the whole
    // source, so changing that form changes this text.
    auto scene =
        MediaStreamKey::from_source(src::Source(src::SceneSource{"sc", "k", "Scene 1", true, 16, 9, 2}), false);
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().code(), shared_lib::ErrorCode::InvalidType);
    EXPECT_EQ(scene.error().message(),
              "Source Scene(SceneSource { id: \"sc\", key: \"k\", name: \"Scene 1\", dynamic: true, width: 16, "
              "height: 9, sort_order: 2 }) does not have a client ID");
    EXPECT_EQ(scene.error().id(), std::nullopt);
    // The same capture type succeeds in the remote case above, where the key becomes WebRTC.
    // Locally the source type must come from the capture type, and "monitor" maps to none.
    auto kept = MediaStreamKey::from_source(src::Source(screen(ScreenCaptureType::unknown("monitor"))), false);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().code(), shared_lib::ErrorCode::Error);
    EXPECT_EQ(kept.error().message(), "Unsupported screen capture type for MediaStreamSourceType: monitor");
    EXPECT_EQ(kept.error().kind(), shared_lib::errors::ErrorKind::Generic);
    // One log record for each of the two failures.
    EXPECT_EQ(capture.records("shared_lib::errors::application").size(), 2u);
}

}  // namespace

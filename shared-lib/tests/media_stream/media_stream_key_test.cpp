/*
 * Pins the text, equality and hashing of the track and stream keys. Most track texts read client,
 * kind, source type, name and an optional stream id joined by "::", while inbound WebRTC tracks
 * use a quoted prefix and leave out the name. The stream key wraps both track texts and writes
 * None for an absent one.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/media_stream_key.hpp"

namespace {

using namespace shared_lib::media_stream;

TEST(MediaTrackKey, TextForms) {
    struct Case {
        MediaTrackKey key;
        const char* text;
    };
    // Names are not escaped: the file name "f1::d" brings its own separator, so a text cannot be
    // split back into fields reliably. The recorder's video key has an empty client, hence the
    // leading "::".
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
    // Image is neither audio nor video, so the WebRTC text form has no word for it; the key still
    // gives a text and warns once.
    MediaTrackKey key{"x", "c", MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Image, "s"};
    EXPECT_EQ(key.to_string(), "\"webrtc_subscriber\"::unknown::c::s");
    EXPECT_EQ(capture.count("WebRTCSubscriberTrack: Unsupported WebRTCKind: Image, falling back to 'unknown'"), 1u);
}

TEST(MediaTrackKey, StreamIdPresenceMattersForEqualityAndHashing) {
    MediaTrackKey a{"n", "c", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt};
    // An empty stream id is present, not absent: it adds a trailing "::" and makes a different
    // key.
    auto b = a.with_stream_id("");
    EXPECT_NE(a, b);
    EXPECT_EQ(b.to_string(), "c::audio::devices::n::");
    EXPECT_EQ(a.with_stream_id("s").to_string(), "c::audio::devices::n::s");
    std::unordered_set<MediaTrackKey> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(MediaStreamKey, TextAndDebugForms) {
    MediaStreamKey empty;
    EXPECT_EQ(empty.to_string(), "MediaStream::None--None");
    MediaStreamKey key{MediaTrackKey{"Mic A", "c1", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt},
                       std::nullopt};
    EXPECT_EQ(key.to_string(), "MediaStream::c1::audio::devices::Mic A--None");
    EXPECT_EQ(key.debug_form().compact(),
              "MediaStreamKey { audio_track: Some(MediaTrackKey { name: \"Mic A\", client_id: \"c1\", source_type: "
              "Devices, kind: Audio, stream_id: None }), video_track: None }");
    // Three insertions with one repeat leave two entries, so equal keys must hash alike.
    std::unordered_set<MediaStreamKey> set{key, empty, key};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace

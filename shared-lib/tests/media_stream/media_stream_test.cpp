/*
 * Checks the debug text of streams and their tracks, and that cloning an audio track keeps its key
 * and settings. The tracks are built by hand with null bridges, so no pipeline is needed.
 */
#include <gtest/gtest.h>

#include "shared_lib/media_stream/media_stream.hpp"

namespace {

using namespace shared_lib::media_stream;

TEST(MediaStreamRecords, DebugFormsAndCopies) {
    MediaTrackKey audio_key{"Mic", "c1", MediaStreamSourceType::Devices, MediaStreamKind::Audio, std::nullopt};
    MediaTrackKey video_key{"Cam", "c1", MediaStreamSourceType::Devices, MediaStreamKind::Video, std::nullopt};
    MediaStream stream;
    stream.key = {audio_key, video_key};
    stream.audio_track = AudioTrack{audio_key, audio::AudioSettings::defaults(), nullptr, std::nullopt};
    stream.video_track = VideoTrack{video_key, video::VideoSettings{}, nullptr};

    const auto video = stream.video_track->debug_form();
    // Only the start and end are compared, so fields in between can change without breaking the
    // test.
    EXPECT_EQ(video.compact().rfind("VideoTrack { key: MediaTrackKey {", 0), 0u) << video.compact();
    // The closing ".." marks a form that leaves fields out; the pretty form puts it on its own
    // indented line.
    EXPECT_TRUE(video.compact().ends_with(", .. }")) << video.compact();
    EXPECT_TRUE(video.pretty().ends_with("    ..\n}")) << video.pretty();

    const auto text = stream.debug_form().compact();
    EXPECT_NE(text.find("source_type: Devices"), std::string::npos) << text;
    EXPECT_NE(text.find("dsp_controller: None"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("playback_controller: None, browser_controller: None }")) << text;

    auto copy = stream.audio_track->clone();
    EXPECT_EQ(copy.key, audio_key);
    EXPECT_EQ(copy.settings, audio::AudioSettings::defaults());
}

}  // namespace

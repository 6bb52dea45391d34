/*
 * Checks the text lookups of the media format enums: GStreamer names into enumerators, enumerators
 * back into names, and the JSON and debug spellings kept beside them. The tests share no state,
 * and the strings they expect pin down which spellings are accepted.
 */
#include <gtest/gtest.h>

#include "shared_lib/media_types/media_formats.hpp"

namespace {

using namespace shared_lib::media_types;

TEST(MediaFormats, MimeTypesFromGstreamerNames) {
    EXPECT_EQ(audio_mime_type_from_str("audio/x-raw"), AudioMimeType::Raw);
    EXPECT_EQ(audio_mime_type_from_str("audio/mpeg"), AudioMimeType::Mpeg);
    EXPECT_EQ(audio_mime_type_from_str("audio/*"), AudioMimeType::Any);
    // Lookup is case-sensitive, and a name without an entry gives an empty optional rather than
    // Unknown.
    EXPECT_EQ(audio_mime_type_from_str("AUDIO/X-RAW"), std::nullopt);
    EXPECT_EQ(audio_mime_type_from_str("audio/unknown"), std::nullopt);
    EXPECT_EQ(video_mime_type_from_str("video/x-h264"), VideoMimeType::H264);
    EXPECT_EQ(video_mime_type_from_str("image/png"), VideoMimeType::PngImage);
    EXPECT_EQ(video_mime_type_from_str("video/x-vp9"), VideoMimeType::Vp9);
    EXPECT_EQ(video_mime_type_from_str("video/x-svq"), VideoMimeType::Sorensen);
    EXPECT_EQ(video_mime_type_from_str("video/*"), VideoMimeType::Any);
    EXPECT_EQ(video_mime_type_from_str("video/x-bayer"), std::nullopt);
    EXPECT_EQ(video_mime_type_from_str(""), std::nullopt);
}

TEST(MediaFormats, EveryNamedMimeTypeRoundTrips) {
    // The bound leaves out the last table entry. Unknown needs such an exemption: gst_name writes
    // it as audio/unknown, which the parser turns into nullopt.
    for (std::size_t i = 0; i + 1 < kAudioMimeTypeGst.size(); ++i)
        EXPECT_EQ(audio_mime_type_from_str(gst_name(static_cast<AudioMimeType>(i))), static_cast<AudioMimeType>(i));
    for (std::size_t i = 0; i + 1 < kVideoMimeTypeGst.size(); ++i)
        EXPECT_EQ(video_mime_type_from_str(gst_name(static_cast<VideoMimeType>(i))), static_cast<VideoMimeType>(i));
    EXPECT_EQ(gst_name(AudioMimeType::Unknown), "audio/unknown");
}

TEST(MediaFormats, AudioFormatsAndLayouts) {
    EXPECT_EQ(audio_data_format_from_gst("F32LE"), AudioDataFormat::F32LE);
    EXPECT_EQ(audio_data_format_from_gst("S24LE"), AudioDataFormat::S24LE);
    // An unlisted format comes back as Unknown here, where the MIME lookups above give nullopt.
    EXPECT_EQ(audio_data_format_from_gst("S32LE"), AudioDataFormat::Unknown);
    EXPECT_EQ(audio_data_format_from_gst("Unknown"), AudioDataFormat::Unknown);
    EXPECT_EQ(gst_name(AudioDataFormat::Unknown), "UNKNOWN");
    EXPECT_EQ(audio_stream_layout_from_gst("non-interleaved"), AudioStreamLayout::NonInterleaved);
    EXPECT_EQ(audio_stream_layout_from_gst("Interleaved"), AudioStreamLayout::Unknown);
    EXPECT_EQ(gst_name(AudioStreamLayout::Unknown), "unknown");
    // The JSON name is lower case and the debug name capitalised, so one cannot stand in for the
    // other.
    EXPECT_EQ(json_name(VideoColorFormat::Rgba), "rgba");
    EXPECT_EQ(debug_name(VideoColorFormat::Rgba), "Rgba");
}

}  // namespace

/*
 * Checks the conversions between media settings and GStreamer caps in both directions, and the
 * number handling beneath them. Settings are turned into caps and compared as text, audio settings
 * are read back from a pad's events, and camera caps are matched against a requested size and
 * rate. Frame rates pass through a fraction conversion that must give usable values even for NaN,
 * infinite or tiny input. The last test covers the saturating integer conversions without any
 * GStreamer object.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media_stream_model/caps_values.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream_model/audio/settings.hpp"
#include "shared_lib/media_stream_model/video/settings.hpp"

namespace {

using namespace shared_lib::media_stream;
using namespace shared_lib::media_types;
using video::Fraction;
using video::TextureSourceBehaviour;
using video::VideoSettings;

class SettingsCaps : public ::testing::Test {
protected:
    // Caps and pads need an initialised GStreamer; this runs once, before the first test of the
    // suite.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // Takes over the caller's reference and releases it, so a to_..._caps() call can be passed in
    // directly but its caps must not be used afterwards.
    static std::string text(GstCaps* caps) {
        gchar* t = gst_caps_to_string(caps);
        std::string out(t);
        g_free(t);
        gst_caps_unref(caps);
        return out;
    }
};

TEST_F(SettingsCaps, AudioCapsInFieldOrder) {
    EXPECT_EQ(text(audio::AudioSettings::defaults().to_simple_caps()),
              "audio/x-raw, format=(string)S16LE, rate=(int)48000, channels=(int)2, layout=(string)interleaved");
    // Unknown values are still written out as caps text, while the rate and channel count keep
    // their defaults of 48000 and 2.
    audio::AudioSettings unknown;
    unknown.mimetype = AudioMimeType::Unknown;
    unknown.format = AudioDataFormat::Unknown;
    unknown.layout = AudioStreamLayout::Unknown;
    EXPECT_EQ(text(unknown.to_simple_caps()),
              "audio/unknown, format=(string)UNKNOWN, rate=(int)48000, channels=(int)2, layout=(string)unknown");
    audio::AudioSettings mono;
    mono.sample_rate = 44100;
    mono.channels = 1;
    // The recording caps ignore this type: the result is AAC in audio/mpeg, and only rate and
    // channels come from the settings.
    mono.mimetype = AudioMimeType::Opus;
    EXPECT_EQ(text(mono.to_recording_caps()),
              "audio/mpeg, rate=(int)44100, channels=(int)1, mpegversion=(int)4, stream-format=(string)raw, "
              "level=(string)2, base-profile=(string)lc, profile=(string)lc, framed=(boolean)true");
}

// A source pad that has seen stream-start and caps events.
GstPad* pad_with(const char* caps_text, const char* stream_id) {
    GstPad* pad = gst_pad_new("src", GST_PAD_SRC);
    // An inactive pad is flushing and refuses events, so activation must come first.
    gst_pad_set_active(pad, TRUE);
    // Stream-start has to precede caps in GStreamer's event order. Both are sticky, so they stay
    // on the pad for from_pad() to read although nothing is linked to it.
    if (stream_id) gst_pad_push_event(pad, gst_event_new_stream_start(stream_id));
    if (caps_text) {
        GstCaps* caps = gst_caps_from_string(caps_text);
        gst_pad_push_event(pad, gst_event_new_caps(caps));
        // The event holds its own reference to the caps, so this one is released here.
        gst_caps_unref(caps);
    }
    return pad;
}

TEST_F(SettingsCaps, AudioSettingsFromPad) {
    auto s = audio::AudioSettings::from_pad(
        pad_with("audio/x-raw, format=F32LE, rate=44100, channels=1, layout=non-interleaved", "stream-7"));
    EXPECT_EQ(s.mimetype, AudioMimeType::Raw);
    EXPECT_EQ(s.format, AudioDataFormat::F32LE);
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.channels, 1u);
    EXPECT_EQ(s.layout, AudioStreamLayout::NonInterleaved);
    // These caps carry no bitrate, so it reads as zero.
    EXPECT_EQ(s.bitrate, 0u);
    EXPECT_EQ(s.stream_id, "stream-7");

    // An unrecognised media type falls back to Raw, but an unrecognised format becomes Unknown.
    auto odd = audio::AudioSettings::from_pad(pad_with("audio/x-weird, format=S32LE", "s"));
    EXPECT_EQ(odd.mimetype, AudioMimeType::Raw);
    EXPECT_EQ(odd.format, AudioDataFormat::Unknown);

    // Without any events the numbers are zero and the stream id is empty; the usual 48000 and 2
    // are not filled in.
    auto bare = audio::AudioSettings::from_pad(pad_with(nullptr, nullptr));
    EXPECT_EQ(bare.sample_rate, 0u);
    EXPECT_EQ(bare.channels, 0u);
    EXPECT_EQ(bare.layout, AudioStreamLayout::Unknown);
    EXPECT_EQ(bare.format, AudioDataFormat::Unknown);
    EXPECT_EQ(bare.stream_id, std::string());
}

TEST_F(SettingsCaps, FrameRateFractions) {
    struct Case {
        double fps;
        Fraction fraction;
        bool warns;
    };
    // Decimal rates are reduced exactly: 23.976 is 23976/1000, and dividing both by 8 gives
    // 2997/125. The quotient 30000/1001 is recognised as such and not rounded to 2997/100. Values
    // that fit no fraction give 0/1 with a warning, and 1e12 is held at the largest 32-bit
    // numerator. A negative rate passes through unchanged here.
    const Case cases[] = {
        {30.0, {30, 1}, false},
        {29.97, {2997, 100}, false},
        {23.976, {2997, 125}, false},
        {59.94, {2997, 50}, false},
        {30000.0 / 1001.0, {30000, 1001}, false},
        {0.5, {1, 2}, false},
        {0.0, {0, 1}, false},
        {-30.0, {-30, 1}, false},
        {-0.0, {0, 1}, false},
        {1e-10, {0, 1}, true},
        {std::numeric_limits<double>::quiet_NaN(), {0, 1}, true},
        {std::numeric_limits<double>::infinity(), {0, 1}, true},
        {1e12, {2147483647, 1}, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps one row's warning from counting for the next.
        shared_lib::logging::LogCapture capture;
        EXPECT_EQ(video::fps_to_fraction(c.fps), c.fraction) << c.fps;
        EXPECT_EQ(!capture.records("shared_lib::media_stream::video::settings").empty(), c.warns) << c.fps;
    }
    shared_lib::logging::LogCapture capture;
    video::fps_to_fraction(1e-10);
    // The rate is logged in plain decimals, not as 1e-10.
    EXPECT_EQ(capture.count("The requested framerate 0.0000000001 not fully supported, rounding to 0 fps"), 1u);
}

TEST_F(SettingsCaps, GlCapsPerBehaviour) {
    // The BGRA format is not used for GL caps; each behaviour asks for RGBA.
    VideoSettings s{VideoMimeType::Raw, 1920, 1080, 30.0, 8000, VideoColorFormat::Bgra, std::nullopt};
    EXPECT_EQ(text(s.to_gl_caps(TextureSourceBehaviour::Static)),
              "video/x-raw(memory:GLMemory), format=(string)RGBA, width=(int)1920, height=(int)1080, "
              "framerate=(fraction)30/1");
    EXPECT_EQ(text(s.to_gl_caps(TextureSourceBehaviour::GraphDriven)),
              "video/x-raw(memory:GLMemory), format=(string)RGBA, width=(int)1920, height=(int)1080, "
              "framerate=(fraction)0/1");
    // A media-driven source accepts a range of sizes and rates. Its upper rate lies just below the
    // configured 30: 71582788 times 30 is 2147483640, and the numerator is one less.
    EXPECT_EQ(text(s.to_gl_caps(TextureSourceBehaviour::MediaDriven)),
              "video/x-raw(memory:GLMemory), format=(string)RGBA, width=(int)[ 1, 8192 ], height=(int)[ 1, "
              "2147483647 ], framerate=(fraction)[ 1/1, 2147483639/71582788 ]");
    s.framerate = 29.97;
    // The nearest fraction below 2997/100 whose parts fit in 32 bits: 71654433 * 2997 is
    // 214748335701, and 2147483357 * 100 is exactly one less.
    EXPECT_EQ(video::fraction_predecessor({2997, 100}), (Fraction{2147483357, 71654433}));
    // Rates at or below one frame per second still give valid caps.
    for (double fps : {1.0, 0.5, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        // The range starts at 1/1 and a fraction range needs its minimum below its maximum, so a
        // limit taken just under these rates would leave no valid range.
        s.framerate = fps;
        GstCaps* caps = s.to_gl_caps(TextureSourceBehaviour::MediaDriven);
        ASSERT_NE(caps, nullptr);
        const GValue* fr = gst_structure_get_value(gst_caps_get_structure(caps, 0), "framerate");
        ASSERT_TRUE(GST_VALUE_HOLDS_FRACTION_RANGE(fr)) << fps;
        EXPECT_EQ(gst_value_compare(gst_value_get_fraction_range_min(fr), gst_value_get_fraction_range_max(fr)),
                  GST_VALUE_LESS_THAN)
            << fps;
        // The range value points into the caps, so the release comes after the last comparison.
        gst_caps_unref(caps);
    }
}

TEST_F(SettingsCaps, RecordingCaps) {
    // Raw and BGRA describe the input; the recording caps name H.264 whatever they say, and the
    // bitrate of 8000 does not appear.
    VideoSettings s{VideoMimeType::Raw, 1280, 720, 29.97, 8000, VideoColorFormat::Bgra, std::nullopt};
    EXPECT_EQ(text(s.to_recording_caps()),
              "video/x-h264, framerate=(fraction)2997/100, profile=(string)main, stream-format=(string)avc, "
              "width=(int)1280, height=(int)720, alignment=(string)au");
}

TEST_F(SettingsCaps, CompatibleCameraFormats) {
    auto cap = [](VideoMimeType m, int w, int h, int n, int d) {
        return VideoDeviceCap{m, std::nullopt, w, h, SerializableFraction::reduced(n, d)};
    };
    {
        VideoDeviceCap caps[] = {cap(VideoMimeType::Raw, 1280, 720, 30, 1),
                                 cap(VideoMimeType::JpegVideo, 1280, 720, 30, 1)};
        // At equal size and rate JPEG wins over raw, even though raw is listed first.
        auto s = VideoSettings::find_compatible_device_settings(caps, 30.0, 1280, 720);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->mimetype, VideoMimeType::JpegVideo);
        EXPECT_EQ(s->bitrate, 8000u);
        EXPECT_EQ(s->format, VideoColorFormat::Bgra);
    }
    {
        VideoDeviceCap caps[] = {cap(VideoMimeType::Raw, 1280, 720, 60, 1), cap(VideoMimeType::Raw, 1280, 720, 30, 1)};
        auto s = VideoSettings::find_compatible_device_settings(caps, 30.0, 1280, 720);
        ASSERT_TRUE(s);
        // A faster mode satisfies the request: 60 fps is chosen although an exact 30 is also
        // offered.
        EXPECT_EQ(s->framerate, 60.0);
    }
    {
        VideoDeviceCap caps[] = {cap(VideoMimeType::Raw, 1280, 720, 30000, 1001)};
        // 30000/1001 is about 29.97, just under the requested 30, and no tolerance is applied.
        EXPECT_FALSE(VideoSettings::find_compatible_device_settings(caps, 30.0, 1280, 720));
        auto none = VideoSettings::find_compatible_device_settings(caps, 30.0, 1920, 1080);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "No compatible video device caps found");
        EXPECT_EQ(none.error().kind(), shared_lib::errors::ErrorKind::Graphics);
        EXPECT_FALSE(VideoSettings::find_compatible_device_settings({}, 30.0, 1280, 720));
        // NaN compares false with any rate, so nothing matches it.
        EXPECT_FALSE(VideoSettings::find_compatible_device_settings(caps, std::nan(""), 1280, 720));
    }
}

TEST_F(SettingsCaps, UnusableRatesAndSizesNeverReachCaps) {
    // Both values are out of range for caps: the width exceeds a signed 32-bit integer and is held
    // at 2147483647, and the negative rate becomes 0/1. fps_to_fraction() alone would keep -30/1,
    // so the caps path has to reject it.
    VideoSettings s{VideoMimeType::Raw, 4000000000u, 720, -30.0, 8000, VideoColorFormat::Bgra, std::nullopt};
    {
        shared_lib::logging::LogCapture capture;
        EXPECT_EQ(text(s.to_gl_caps(TextureSourceBehaviour::Static)),
                  "video/x-raw(memory:GLMemory), format=(string)RGBA, width=(int)2147483647, height=(int)720, "
                  "framerate=(fraction)0/1");
        EXPECT_EQ(capture.count("The requested framerate -30 not fully supported, rounding to 0 fps"), 1u);
    }
    EXPECT_EQ(text(s.to_recording_caps()),
              "video/x-h264, framerate=(fraction)0/1, profile=(string)main, stream-format=(string)avc, "
              "width=(int)2147483647, height=(int)720, alignment=(string)au");
    s.framerate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(text(s.to_recording_caps()),
              "video/x-h264, framerate=(fraction)0/1, profile=(string)main, stream-format=(string)avc, "
              "width=(int)2147483647, height=(int)720, alignment=(string)au");
    audio::AudioSettings a;
    // Above the signed 32-bit limit, so the rate is held at 2147483647 and does not wrap to a
    // negative number.
    a.sample_rate = 3000000000u;
    EXPECT_EQ(text(a.to_recording_caps()),
              "audio/mpeg, rate=(int)2147483647, channels=(int)2, mpegversion=(int)4, stream-format=(string)raw, "
              "level=(string)2, base-profile=(string)lc, profile=(string)lc, framed=(boolean)true");
}

TEST(CapsValues, SaturatingConversions) {
    using shared_lib::media_stream::saturating_truncate;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // A plain cast of NaN or an out-of-range double to an integer is undefined in C++, so each
    // such input needs a fixed result: zero for NaN, the nearest limit otherwise.
    EXPECT_EQ(saturating_truncate<std::int32_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_truncate<std::int32_t>(kInf), 2147483647);
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int literal.
    EXPECT_EQ(saturating_truncate<std::int32_t>(-kInf), -2147483647 - 1);
    EXPECT_EQ(saturating_truncate<std::int32_t>(3e9), 2147483647);
    // Truncation goes toward zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ(saturating_truncate<std::int32_t>(-2.9), -2);
    EXPECT_EQ(saturating_truncate<std::uint32_t>(-1.0), 0u);
    EXPECT_EQ(saturating_truncate<std::uint32_t>(4294967295.5), 4294967295u);
    // The 64-bit limit is about 9.22e18, so 9.3e18 lies just beyond it on either side.
    EXPECT_EQ(saturating_truncate<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_truncate<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(shared_lib::media_stream::caps_int(4294967295u), 2147483647);
    // A count cannot be negative, so a negative caps value reads as zero and does not wrap to a
    // huge unsigned number.
    EXPECT_EQ(shared_lib::media_stream::count_from_caps(-5), 0u);
}

}  // namespace

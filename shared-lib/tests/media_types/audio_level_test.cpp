/*
 * Checks the mapping from decibels to a meter level between 0 and 1, first on fixed values and
 * then on messages from a live GStreamer pipeline.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>

#include "shared_lib/media_types/audio_level.hpp"

namespace {

using namespace shared_lib::media_types;

TEST(AudioLevel, DecibelMapping) {
    struct Case {
        double db;
        double level;
    };
    // The scale spans 60 dB: -20 gives (-20 + 60) / 60 = 40/60. Values above 0 or below -60 are
    // clamped, and NaN reads as 0.
    const Case cases[] = {{-20.0, 40.0 / 60.0}, {0.0, 1.0}, {3.0, 1.0}, {-60.0, 0.0}, {-90.0, 0.0}, {NAN, 0.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(decibels_to_level(c.db), c.level) << c.db;
}

// Real "level" messages from a running pipeline: a sine at full volume in
// stereo reads as two channels near the top of the scale.
TEST(AudioLevel, FromRealLevelMessages) {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "audiotestsrc num-buffers=20 volume=1.0 ! audio/x-raw,channels=2,rate=48000 ! level interval=10000000 "
        "post-messages=true ! fakesink sync=false",
        &err);
    ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    std::vector<double> rms, peak, decay;
    // Ends on end of stream, an error or a 10 second timeout, which yields null. Later level
    // messages overwrite earlier ones, so the last set is checked.
    while (GstMessage* msg = gst_bus_timed_pop_filtered(
               bus, 10 * GST_SECOND,
               static_cast<GstMessageType>(GST_MESSAGE_ELEMENT | GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
        bool done = GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ELEMENT;
        const GstStructure* st = gst_message_get_structure(msg);
        if (!done && gst_structure_has_name(st, "level")) {
            rms = gst_value_array_to_level(gst_structure_get_value(st, "rms"));
            peak = gst_value_array_to_level(gst_structure_get_value(st, "peak"));
            decay = gst_value_array_to_level(gst_structure_get_value(st, "decay"));
        }
        gst_message_unref(msg);
        if (done) break;
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // Guards the loops below, which would pass on empty vectors if no level message came.
    ASSERT_EQ(rms.size(), 2u);
    ASSERT_EQ(peak.size(), 2u);
    ASSERT_EQ(decay.size(), 2u);
    for (double v : peak) EXPECT_GT(v, 0.9);
    // A full-scale sine has an RMS of about -3 dB, which maps to 57/60 = 0.95.
    for (double v : rms) {
        EXPECT_GT(v, 0.8);
        EXPECT_LE(v, 1.0);
    }
}

}  // namespace

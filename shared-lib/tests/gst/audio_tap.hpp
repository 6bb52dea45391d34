#pragma once

// What an audio channel carries, read as a consumer reads it (the channel's
// source, a converter, F32LE stereo at 48 kHz, an appsink), and the tone in
// a run of samples.

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "gst_test_support.hpp"

namespace gst_test {

// A pipeline from `source` (taken over) to `sink`; null when it cannot be linked.
inline GstElement* audio_tap(GstElement* source, GstElement*& sink) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("audio/x-raw,format=F32LE,channels=2,rate=48000,layout=interleaved");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, convert, filter, sink, nullptr);
    if (!gst_element_link_many(source, convert, filter, sink, nullptr)) {
        gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// Hands each pulled buffer's interleaved samples to `more` until it answers
// false or nothing more arrives.
inline void each_buffer(GstElement* sink, const std::function<bool(std::span<const float>)>& more) {
    for (bool going = true; going;) {
        GstSample* sample = pull(sink);
        if (!sample) return;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            going = more({reinterpret_cast<const float*>(map.data), map.size / sizeof(float)});
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
}

struct Tone {
    double pitch = 0;  // Hz, from the spacing of the rising zero crossings
    double level = 0;  // RMS
};
// The last half second of one channel's samples at 48 kHz. The pitch is the
// median spacing of rising crossings, so that a gap the player left on a
// busy machine (a chunk of silence) does not read as a lower tone, while a
// mix of two tones still reads as neither.
inline Tone tone_of(const std::vector<float>& samples) {
    constexpr std::size_t kSpan = 24000;
    if (samples.size() < kSpan) return {};
    const float* from = samples.data() + samples.size() - kSpan;
    double sum = 0;
    std::vector<std::size_t> rising;
    for (std::size_t i = 0; i < kSpan; ++i) {
        sum += double(from[i]) * from[i];
        if (i > 0 && from[i - 1] < 0 && from[i] >= 0) rising.push_back(i);
    }
    Tone tone{0, std::sqrt(sum / kSpan)};
    if (rising.size() < 2) return tone;
    std::vector<std::size_t> spacing;
    for (std::size_t i = 1; i < rising.size(); ++i) spacing.push_back(rising[i] - rising[i - 1]);
    std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
    tone.pitch = 48000.0 / double(spacing[spacing.size() / 2]);
    return tone;
}

}  // namespace gst_test

#pragma once

// What a subscriber feeds into the inter channels, read back by the WebRTC
// tests: the tone heard on an audio channel, the colour of a picture.

#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gst/gst_test_support.hpp"
#include "shared_lib/gst/gst_ref.hpp"

namespace webrtc_test {

using namespace std::chrono_literals;

// What a subscriber feeds into a channel, read back through an appsink.
struct ChannelReader {
    shared_lib::gst::GstRef<GstElement> pipeline;
    shared_lib::gst::GstRef<GstElement> sink;
    explicit ChannelReader(const std::string& description) {
        pipeline = gst_test::launch(description + " ! appsink name=out sync=false");
        sink = gst_test::child(pipeline.get(), "out");
        gst_test::play(pipeline.get());
    }
    ~ChannelReader() { gst_test::stop(pipeline.get()); }
};

// The tone heard on an inter audio channel: its frequency, from the sign
// changes (past ±0.1, so that noise near zero does not count) over half a
// second of sound; 0 when no sound came within `limit`. Only the time
// between two sign changes at most 5 ms apart counts (tones above 100 Hz):
// the silence a channel fills in when its producer is late, before the
// sound or in the middle of it, is no part of the tone's cycles.
inline double heard_tone(const std::string& channel, std::chrono::seconds limit = 20s) {
    ChannelReader audio("interaudiosrc channel=\"" + channel +
                        "\" ! audioconvert ! audio/x-raw,format=F32LE,channels=1");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    double half_cycles = 0, seconds = 0;
    int sign = 0;                      // of the last sample past the threshold
    std::int64_t at = 0;               // samples read so far
    std::optional<std::int64_t> last;  // where the sign last changed
    while (seconds < 0.5 && std::chrono::steady_clock::now() < deadline) {
        GstSample* sample = gst_test::pull(audio.sink.get(), 1s);
        if (!sample) continue;
        const int rate = gst_test::caps_int(sample, "rate");
        GstMapInfo m;
        gst_buffer_map(gst_sample_get_buffer(sample), &m, GST_MAP_READ);
        const std::vector<float> samples(reinterpret_cast<const float*>(m.data),
                                         reinterpret_cast<const float*>(m.data) + m.size / sizeof(float));
        gst_buffer_unmap(gst_sample_get_buffer(sample), &m);
        gst_sample_unref(sample);
        if (rate <= 0) continue;
        const std::int64_t max_gap = rate / 200;
        for (float x : samples) {
            const int now = x > 0.1f ? 1 : x < -0.1f ? -1 : 0;
            if (now != 0 && now != sign) {
                if (sign != 0 && last && at - *last <= max_gap) {
                    ++half_cycles;
                    seconds += double(at - *last) / rate;
                }
                sign = now;
                last = at;
            }
            ++at;
        }
    }
    return seconds > 0 ? half_cycles / 2 / seconds : 0;
}

// The RGBA colour at the centre of a picture on an inter video channel,
// once one arrives within `limit`.
inline std::optional<std::array<std::uint8_t, 3>> centre_colour(const ChannelReader& video,
                                                                std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        GstSample* frame = gst_test::pull(video.sink.get(), 1s);
        if (!frame) continue;
        const int width = gst_test::caps_int(frame, "width"), height = gst_test::caps_int(frame, "height");
        GstMapInfo m;
        std::optional<std::array<std::uint8_t, 3>> colour;
        if (gst_buffer_map(gst_sample_get_buffer(frame), &m, GST_MAP_READ)) {
            const std::size_t centre = (std::size_t(height / 2) * width + width / 2) * 4;
            if (centre + 2 < m.size)
                colour = std::array<std::uint8_t, 3>{m.data[centre], m.data[centre + 1], m.data[centre + 2]};
            gst_buffer_unmap(gst_sample_get_buffer(frame), &m);
        }
        gst_sample_unref(frame);
        if (colour) return colour;
    }
    return std::nullopt;
}

inline ChannelReader video_reader(const std::string& channel) {
    return ChannelReader("quillmoorintersrc producer-name=\"" + channel +
                         "\" ! videoconvert ! "
                         "video/x-raw,format=RGBA");
}

}  // namespace webrtc_test

#pragma once

// Turns the page's sound, as WebKit hands it over (interleaved F32LE at the
// engine's own rate and channel count), into what the program takes:
// interleaved F32LE stereo at 48 kHz in buffers of 1024 frames. Mono is
// copied to both sides; beyond two channels only the first two are kept.
// Resampling is 4-point Hermite interpolation.
//
// Threads: one object per audio stream, used from the helper's main loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quillmoor_helper {

class PageAudio {
public:
    using Emit = std::function<void(std::vector<float>)>;

    // A new stream: forgets what is buffered. Refused (false) for a channel
    // count or a rate below 1.
    bool start(std::int32_t channels, std::int32_t rate);
    // Appends interleaved samples (a trailing partial frame is dropped) and
    // emits every full output buffer.
    void push(std::span<const float> interleaved, const Emit& emit);
    bool started() const { return channels_ > 0; }

private:
    void produce();

    std::int32_t channels_ = 0;
    double step_ = 1.0;
    double position_ = 1.0;      // in input frames, within `input_`
    std::vector<float> input_;   // stereo frames, one frame of history first
    std::vector<float> output_;  // stereo frames not yet emitted
};

}  // namespace quillmoor_helper

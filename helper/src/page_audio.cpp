/*
 * Packets of interleaved sound go in through push, and stereo buffers of a fixed size come out
 * through its callback. start sets up what the later calls share: the channel count, the step
 * between output samples and a read position within the buffered input. push widens or narrows a
 * packet to stereo, lets produce resample as far as the input reaches, then emits the full
 * buffers; the remainder waits for the next packet.
 */
#include "page_audio.hpp"

#include <cmath>

#include "shared_lib/browser/wire.hpp"

namespace quillmoor_helper {

namespace wire = shared_lib::browser::wire;

namespace {

// Cubic that meets y1 at t = 0 and y2 at t = 1, with a slope at each of half the difference
// between its two neighbours.
float hermite(float y0, float y1, float y2, float y3, float t) {
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

}  // namespace

bool PageAudio::start(std::int32_t channels, std::int32_t rate) {
    if (channels < 1 || rate < 1) {
        // A refused start also ends an earlier stream, since push does nothing at zero channels.
        channels_ = 0;
        return false;
    }
    channels_ = channels;
    // Input frames per output frame: 44100 Hz against 48000 Hz gives 0.91875.
    step_ = static_cast<double>(rate) / wire::kAudioRate;
    position_ = 1.0;
    // One silent stereo frame serves as history, so position 1 is the first real frame.
    input_.assign(2, 0.0f);
    output_.clear();
    return true;
}

void PageAudio::push(std::span<const float> interleaved, const Emit& emit) {
    if (!started()) return;
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels_);
    input_.reserve(input_.size() + frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved.data() + i * static_cast<std::size_t>(channels_);
        input_.push_back(frame[0]);
        input_.push_back(channels_ == 1 ? frame[0] : frame[1]);
    }
    produce();
    const std::size_t buffer = std::size_t{wire::kAudioFramesPerBuffer} * wire::kAudioChannels;
    std::size_t emitted = 0;
    while (output_.size() - emitted >= buffer) {
        emit(std::vector<float>(output_.begin() + static_cast<std::ptrdiff_t>(emitted),
                                output_.begin() + static_cast<std::ptrdiff_t>(emitted + buffer)));
        emitted += buffer;
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(emitted));
}

void PageAudio::produce() {
    const auto frames = [&] { return input_.size() / 2; };
    // Each output sample needs one input frame before and two after it.
    while (position_ + 2.0 < static_cast<double>(frames())) {
        // Position 1.91875 gives index 1 and t 0.91875, read from frames 0 to 3.
        const auto index = static_cast<std::size_t>(position_);
        const auto t = static_cast<float>(position_ - static_cast<double>(index));
        for (std::size_t side = 0; side < 2; ++side) {
            auto at = [&](std::size_t frame) { return input_[frame * 2 + side]; };
            output_.push_back(hermite(at(index - 1), at(index), at(index + 1), at(index + 2), t));
        }
        position_ += step_;
    }
    // Keep one frame of history before the next position.
    const auto keep_from = static_cast<std::size_t>(position_) - 1;
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(keep_from * 2));
    position_ -= static_cast<double>(keep_from);
}

}  // namespace quillmoor_helper

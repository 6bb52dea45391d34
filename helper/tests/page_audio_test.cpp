/*
 * Checks the resampler from outside, through start and push only. feed cuts a signal into packets
 * and collects the emitted buffers, and sine makes a tone whose sides differ. The cases cover
 * input already at the output rate, a change of rate, the mapping of channels to two sides, and
 * refused streams. The expected counts allow for the two input frames that the interpolation holds
 * back as look-ahead.
 */
#include "page_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "shared_lib/browser/wire.hpp"

namespace {

using quillmoor_helper::PageAudio;
namespace wire = shared_lib::browser::wire;

constexpr std::size_t kBufferSamples = std::size_t{wire::kAudioFramesPerBuffer} * wire::kAudioChannels;

// The chunk counts samples, not frames, and must be above zero. With a multiple of the channel
// count no frame is split, which matters because push drops a partial one.
std::vector<std::vector<float>> feed(PageAudio& audio, const std::vector<float>& samples, std::size_t chunk) {
    std::vector<std::vector<float>> out;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        const std::size_t n = std::min(chunk, samples.size() - at);
        audio.push(std::span(samples).subspan(at, n),
                   [&](std::vector<float> buffer) { out.push_back(std::move(buffer)); });
    }
    return out;
}

// The first channel carries the tone and the others its negative, so mixed or swapped sides show.
std::vector<float> sine(double frequency, int rate, int channels, std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value =
            static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
        for (int c = 0; c < channels; ++c) samples.push_back(c == 0 ? value : -value);
    }
    return samples;
}

TEST(PageAudioTest, StereoAt48kHzPassesUnchangedInBuffersOf1024Frames) {
    PageAudio audio;
    ASSERT_TRUE(audio.start(2, 48000));
    // These 6184 samples are 3092 frames; two stay behind as look-ahead, and the 3090 produced
    // hold three buffers of 1024.
    std::vector<float> samples(3 * kBufferSamples + 40);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 10000.0f;
    // Packets of odd sizes, as WebKit sends them.
    auto out = feed(audio, samples, 882);
    ASSERT_EQ(out.size(), 3U);
    for (std::size_t b = 0; b < out.size(); ++b) {
        ASSERT_EQ(out[b].size(), kBufferSamples);
        for (std::size_t i = 0; i < kBufferSamples; ++i)
            ASSERT_FLOAT_EQ(out[b][i], samples[b * kBufferSamples + i]) << "buffer " << b << " sample " << i;
    }
}

TEST(PageAudioTest, A44100HzToneKeepsItsPitchAndDurationAt48kHz) {
    PageAudio audio;
    ASSERT_TRUE(audio.start(2, 44100));
    // The 44100 frames come in packets of 441, so the fractional position must carry over between
    // pushes. 48000 / 1024 rounds down to 46 buffers.
    auto out = feed(audio, sine(441.0, 44100, 2, 44100), 882);  // one second
    // One second of input gives one second of output, less what is buffered.
    EXPECT_EQ(out.size(), 48000U / wire::kAudioFramesPerBuffer);
    std::vector<float> left;
    for (const auto& buffer : out)
        for (std::size_t i = 0; i < buffer.size(); i += 2) {
            left.push_back(buffer[i]);
            EXPECT_FLOAT_EQ(buffer[i + 1], -buffer[i]) << "the right side keeps its own samples";
        }
    // A tone changes sign twice per period, hence the halving below.
    int crossings = 0;
    for (std::size_t i = 1; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
    const double seconds = static_cast<double>(left.size()) / 48000.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 441.0, 3.0);
    // Compare with the ideal tone at 48 kHz: interpolation error stays small.
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_NEAR(left[i], std::sin(2 * std::numbers::pi * 441.0 * static_cast<double>(i) / 48000.0), 2e-3) << i;
}

TEST(PageAudioTest, MonoReachesBothSidesAndExtraChannelsAreDropped) {
    struct Case {
        int channels;
        std::vector<float> frame;
        float left, right;
    };
    for (const auto& c : std::vector<Case>{{1, {0.25f}, 0.25f, 0.25f}, {4, {0.1f, 0.2f, 0.3f, 0.4f}, 0.1f, 0.2f}}) {
        PageAudio audio;
        ASSERT_TRUE(audio.start(c.channels, 48000));
        std::vector<float> samples;
        // The two extra frames are the look-ahead that the last of the 1024 output frames needs.
        for (std::uint32_t i = 0; i < wire::kAudioFramesPerBuffer + 2; ++i)
            samples.insert(samples.end(), c.frame.begin(), c.frame.end());
        auto out = feed(audio, samples, samples.size());
        ASSERT_EQ(out.size(), 1U) << c.channels << " channels";
        EXPECT_FLOAT_EQ(out[0][0], c.left);
        EXPECT_FLOAT_EQ(out[0][1], c.right);
    }
}

TEST(PageAudioTest, AStreamWithoutChannelsOrRateIsRefusedAndEmitsNothing) {
    for (auto [channels, rate] : {std::pair{0, 48000}, std::pair{2, 0}, std::pair{-1, 44100}}) {
        PageAudio audio;
        EXPECT_FALSE(audio.start(channels, rate));
        // 4096 samples would fill a stereo buffer if the stream had started, so an empty result
        // shows the refusal.
        EXPECT_TRUE(feed(audio, std::vector<float>(kBufferSamples * 2, 0.5f), 512).empty());
    }
}

}  // namespace

#pragma once

// The growing delay before a lost peer connection is tried again:
// min(2500 × 2^n, 40000) ms for the n-th reattachment since the last reset.

#include <cstdint>

namespace shared_lib::webrtc::reattachment {

inline constexpr std::uint32_t kBaseDelayMs = 2500;
inline constexpr std::uint32_t kMaxDelayMs = 40000;

// Never overflows, whatever `count`.
constexpr std::uint32_t delay_ms(std::uint32_t count) {
    std::uint32_t delay = kBaseDelayMs;
    for (std::uint32_t i = 0; i < count && delay < kMaxDelayMs; ++i) delay *= 2;
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

}  // namespace shared_lib::webrtc::reattachment

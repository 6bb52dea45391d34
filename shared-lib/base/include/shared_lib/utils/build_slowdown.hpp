#pragma once

// How many times slower this build runs than a plain one. A sanitizer build
// runs our code and every call into GStreamer, Mesa or a page helper under
// its instrumentation: ThreadSanitizer five to fifteen times slower,
// AddressSanitizer two to three. Limits that bound a wait for real-time work
// (an engine's answer, a page opening, a test's condition) stretch by this
// factor so that such a build reports what its sanitizer finds rather than
// timeouts; no limit measures speed, so nothing else changes.
//
//     receiver.receive_within(utils::stretched(std::chrono::seconds(30)));

#include <chrono>

#include "shared_lib/utils/sanitizers.hpp"

namespace shared_lib::utils {

#if defined(QUILLMOOR_TSAN)
inline constexpr int kBuildSlowdown = 8;
#elif defined(QUILLMOOR_ASAN)
inline constexpr int kBuildSlowdown = 3;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> stretched(std::chrono::duration<Rep, Period> limit) {
    return limit * kBuildSlowdown;
}

}  // namespace shared_lib::utils

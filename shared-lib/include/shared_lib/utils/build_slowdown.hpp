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

namespace shared_lib::utils {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kBuildSlowdown = 8;
#elif __has_feature(address_sanitizer)
inline constexpr int kBuildSlowdown = 3;
#else
inline constexpr int kBuildSlowdown = 1;
#endif
#else
inline constexpr int kBuildSlowdown = 1;
#endif

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> stretched(std::chrono::duration<Rep, Period> limit) {
    return limit * kBuildSlowdown;
}

}  // namespace shared_lib::utils

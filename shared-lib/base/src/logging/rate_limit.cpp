/*
 * A token bucket that starts full: each admitted record costs one token, and time refills them up
 * to the burst.
 */
#include "shared_lib/logging/rate_limit.hpp"

#include <algorithm>
#include <chrono>

namespace shared_lib::logging {

RateLimit::RateLimit(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}

std::optional<std::size_t> RateLimit::admit() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::lock_guard lock(mutex_);
    // At 2 per second, a quarter of a second adds 0.5 tokens. A last_ns_ of 0 marks the first
    // call.
    if (last_ns_ != 0) tokens_ = std::min(burst_, tokens_ + per_second_ * static_cast<double>(now - last_ns_) * 1e-9);
    last_ns_ = now;
    if (tokens_ < 1.0) {
        ++held_back_;
        return std::nullopt;
    }
    tokens_ -= 1.0;
    // Hands over the number refused since the last admission and resets it.
    return std::exchange(held_back_, 0);
}

std::string held_back_note(std::size_t held_back) {
    return held_back == 0 ? std::string() : fmt::format(" ({} similar records held back)", held_back);
}

}  // namespace shared_lib::logging

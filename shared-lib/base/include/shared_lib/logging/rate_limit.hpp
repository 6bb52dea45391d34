#pragma once

// Records of one kind held to a rate, so that what a peer can make happen
// again and again (a connection opened and closed) cannot push everything
// else out of the log files: `burst` at once, then `per_second`. The records
// held back are counted, and the next one let through says how many.
//
// Thread contract: `admit` may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::logging {

class RateLimit {
public:
    RateLimit(double per_second, double burst);
    // None: hold this record back. Otherwise write it, and the value says
    // how many were held back since the last one let through.
    std::optional<std::size_t> admit();

private:
    std::mutex mutex_;
    double per_second_;
    double burst_;
    double tokens_;
    std::int64_t last_ns_ = 0;
    std::size_t held_back_ = 0;
};

// What a record let through after `held_back` others adds to its text:
// nothing, or " (N similar records held back)".
std::string held_back_note(std::size_t held_back);

// `log` held to `limit`.
template <typename... Args>
void log_limited(RateLimit& limit, std::string_view target, Level level, fmt::format_string<Args...> f,
                 Args&&... args) {
    auto l = logger(target);
    if (!l->should_log(level)) return;
    const auto held_back = limit.admit();
    if (!held_back) return;
    l->log(level, "{}{}", fmt::format(f, std::forward<Args>(args)...), held_back_note(*held_back));
}

}  // namespace shared_lib::logging

#pragma once

// Durations as log lines write them.

#include <chrono>
#include <string>

namespace shared_lib::utils::duration {

// "1.5s", "12.345ms", "250µs", "87ns": a duration in its largest whole unit,
// with every significant decimal.
std::string duration_text(std::chrono::nanoseconds elapsed);

}  // namespace shared_lib::utils::duration

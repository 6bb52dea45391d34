#pragma once

// How a tick loop's runtime ends with its loop: stopped, its workers waited
// for and what it still held (a reconnecting client's wait, a parked task)
// destroyed on the caller's thread, so that nothing the loop's objects started
// runs on past the tear-down of their owner, and into the end of the process
// where it would meet what the exit has already destroyed.

#include <chrono>
#include <string_view>

#include "shared_lib/async/runtime.hpp"

namespace shared_lib::application_loop {

// How long a loop's tear-down waits for the handlers its runtime's workers
// are running (each ends after the one it runs).
inline constexpr std::chrono::seconds kRuntimeStopLimit{2};

// Ends `runtime` within `kRuntimeStopLimit` (stretched in a sanitizer build);
// true when its workers ended. One that was shut down already is left as it
// is: false. When the wait runs out, or on one of its own workers (which
// cannot wait for itself), the error is logged under `log_target`, with the
// loop's name when one is given.
bool end_loop_runtime(async::Runtime& runtime, std::string_view loop_name, std::string_view log_target);

}  // namespace shared_lib::application_loop

/*
 * Shuts down a loop's runtime within a time limit. True means this call saw it end; a runtime
 * already shut down gives false without a log record.
 */
#include "shared_lib/application_loop/loop_runtime.hpp"

#include <string>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace shared_lib::application_loop {

bool end_loop_runtime(async::Runtime& runtime, std::string_view loop_name, std::string_view log_target) {
    if (runtime.is_shut_down()) return false;
    const std::string loop =
        loop_name.empty() ? std::string("a tick loop") : fmt::format("application loop {}", loop_name);
    // A worker waiting for its own runtime would wait for itself, so the shutdown goes on in the
    // background.
    if (runtime.running_in_this_thread()) {
        runtime.shutdown_background();
        logging::error(log_target, "The runtime of {} is ended on one of its own workers, which cannot wait for it",
                       loop);
        return false;
    }
    const auto limit = utils::stretched(kRuntimeStopLimit);
    if (runtime.shutdown(limit)) return true;
    logging::error(log_target, "The runtime of {} did not end within {} s", loop, limit.count());
    return false;
}

}  // namespace shared_lib::application_loop

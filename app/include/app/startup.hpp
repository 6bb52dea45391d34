#pragma once

// The program's start-up and run loop: environment defaults, logging, the
// single-instance lock, the generated context built on a thread with an
// 8 MiB stack, the webview application with the command dispatcher and the
// window-event hook, the "main" window from its configuration entry, the
// state and signal tasks, and the orderly tear-down when the loop ends.
//
// Thread contract: `run_program` runs on the main thread and returns the
// process's exit status.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/utils/build_slowdown.hpp"

namespace webview {
struct WindowEvent;
}

namespace app {

// Exit status of a start that failed before the loop ran.
inline constexpr int kFailedStartStatus = 101;
// How long the exit waits for the application state's tear-down: on a busy
// processor a recording takes seconds to drain its encoders and finish and
// measure its files (longer in a sanitizer build, which runs the encoders
// several times slower).
inline constexpr std::chrono::seconds kExitTeardownLimit = shared_lib::utils::stretched(std::chrono::seconds{15});
// Exit status when the tear-down outlived its time limit: the process ends at
// once instead of running its exit-time destructors under the tasks that are
// still tearing down.
inline constexpr int kStalledTeardownStatus = 102;
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the exit waits for an application state still being built.
inline constexpr std::chrono::seconds kStateBuildWait{20};

int run_program(int argc, char** argv);

// Sets the log-filter variable to the default when it is absent or not
// valid UTF-8; true when it did.
bool apply_log_filter_default();

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
shared_lib::AppResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// One program per data directory: an exclusive lock on "quillmoor.lock".
class InstanceLock {
public:
    // Fails with a message naming the lock file when another process holds it.
    static shared_lib::AppResult<InstanceLock> acquire(const std::filesystem::path& data_dir);
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The window-event hook: resize, close, focus; main thread.
void on_window_event(const AppHandle& app, const webview::WindowEvent& event);

}  // namespace app

#pragma once

// Start-up of the off-screen pages: once per program the page helper
// (`quillmoor-helper`, beside the executable) is found and checked; after
// that every browser source gets its own helper process through
// `create_browser`. A helper renders its page with WPE WebKit, which cannot
// share a process with the program's WebKitGTK windows; it may also die (WPE
// can abort on its own), and the page's controller then starts a new one.
//
// Threads: any thread. `create_browser` blocks until the page exists (at most
// 30 s): call it from a worker, never from a loop that serves others.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/browser/browser_controller.hpp"

namespace shared_lib::browser::process_manager {

inline constexpr std::string_view kLogTarget = "shared_lib::browser::process_manager";
inline constexpr std::string_view kHelperName = "quillmoor-helper";

// The helper beside `executable` (the program's own path).
std::filesystem::path helper_beside(const std::filesystem::path& executable);
// The running program's own path.
AppResult<std::filesystem::path> current_executable();

// The helper must be a file that owner, group and others may execute:
// "Subprocess binary not found at path: <path>" or "Subprocess binary is not
// executable: <path>".
AppResult<void> check_helper(const std::filesystem::path& helper);

struct HelperConfig {
    std::filesystem::path helper;
    // The only folder whose file:// pages may load (the program's own
    // pages, such as the lower-thirds page); none: no file pages.
    std::optional<std::filesystem::path> local_pages;
};

class BrowserProcessManager {
public:
    // "CEF is already initialized" on a second call; the checks of
    // `check_helper` otherwise. A failed call leaves the manager as it was.
    AppResult<void> initialize(HelperConfig config);
    bool is_initialized() const;

    // "CEF is not initialized" before `initialize`; otherwise
    // `BrowserController::create`.
    AppResult<std::unique_ptr<BrowserController>> create_browser(
        async::RuntimeHandle runtime, std::string id, BrowserSettings settings, const gpu::Device& share_with,
        std::shared_ptr<gst::video::bridge::TextureEventEmitter> emitter,
        std::function<void(std::string url, std::string error)> on_loaded = {}) const;

private:
    mutable std::mutex mutex_;
    std::optional<HelperConfig> config_;
};

}  // namespace shared_lib::browser::process_manager

namespace shared_lib::browser {
using process_manager::BrowserProcessManager;
}

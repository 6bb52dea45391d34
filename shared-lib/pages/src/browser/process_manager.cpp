/*
 * Holds the configuration that browser pages are started with and hands it to each new
 * BrowserController. initialize() checks the helper program and stores the configuration once;
 * create_browser() fails until that has happened. The free functions find the running executable,
 * name the helper next to it and check that it can be run. mutex_ guards the configuration, so the
 * methods may be called from several threads.
 */
#include "shared_lib/browser/process_manager.hpp"

#include <system_error>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::browser::process_manager {

using errors::ErrorCode;
using errors::application::create_generic_error;
namespace fs = std::filesystem;

// Only builds the path, for example /opt/app/main gives kHelperName inside /opt/app;
// check_helper() looks at the disk.
fs::path helper_beside(const fs::path& executable) { return executable.parent_path() / kHelperName; }

AppResult<fs::path> current_executable() {
    std::error_code error;
    // Linux links this entry to the running program, so the result does not depend on argv[0] or
    // the working directory.
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(
            create_generic_error(ErrorCode::NotFound, "Failed to find the running executable: " + error.message()));
    return path;
}

AppResult<void> check_helper(const fs::path& helper) {
    std::error_code error;
    const auto status = fs::status(helper, error);
    // status() follows symlinks, so a link to a program passes. Directories are refused here
    // because they usually carry execute bits and would pass the next test.
    if (error || !fs::exists(status) || fs::is_directory(status))
        return std::unexpected(
            create_generic_error(ErrorCode::NotFound, "Subprocess binary not found at path: " + helper.string()));
    constexpr auto kExecutable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // All three bits must be set: mode 0755 passes, while 0750 leaves 0110 of 0111 and is refused.
    if ((status.permissions() & kExecutable) != kExecutable)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Subprocess binary is not executable: " + helper.string()));
    return {};
}

AppResult<void> BrowserProcessManager::initialize(HelperConfig config) {
    std::lock_guard lock(mutex_);
    if (config_) return std::unexpected(create_generic_error(ErrorCode::Error, "CEF is already initialized"));
    // A failed check leaves config_ empty, so initialize() can be called again with another path.
    if (auto checked = check_helper(config.helper); !checked) return checked;
    logging::log(kLogTarget, logging::Level::info, "Page helper: {}", config.helper.string());
    config_ = std::move(config);
    return {};
}

bool BrowserProcessManager::is_initialized() const {
    std::lock_guard lock(mutex_);
    return config_.has_value();
}

AppResult<std::unique_ptr<BrowserController>> BrowserProcessManager::create_browser(
    async::RuntimeHandle runtime, std::string id, BrowserSettings settings, const gpu::Device& share_with,
    std::shared_ptr<gst::video::bridge::TextureEventEmitter> emitter,
    std::function<void(std::string url, std::string error)> on_loaded) const {
    std::optional<HelperConfig> config;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the lock is free while the page is created, which keeps is_initialized()
        // and other creations from waiting on it.
        config = config_;
    }
    if (!config) return std::unexpected(create_generic_error(ErrorCode::Error, "CEF is not initialized"));
    return BrowserController::create(std::move(id), std::move(settings),
                                     {.helper = config->helper,
                                      .local_pages = config->local_pages,
                                      .runtime = std::move(runtime),
                                      .share_with = share_with,
                                      .emitter = std::move(emitter),
                                      .on_loaded = std::move(on_loaded)});
}

}  // namespace shared_lib::browser::process_manager

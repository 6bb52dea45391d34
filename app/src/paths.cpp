#include "app/paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace app {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

shared_lib::AppResult<AppDirs> resolve_app_dirs(std::string_view identifier) {
    const auto home = absolute_env("HOME");
    auto base = [&](const char* variable, const char* fallback) -> std::optional<fs::path> {
        if (auto path = absolute_env(variable)) return path;
        if (home) return *home / fallback;
        return std::nullopt;
    };
    const auto data = base("XDG_DATA_HOME", ".local/share");
    const auto config = base("XDG_CONFIG_HOME", ".config");
    const auto cache = base("XDG_CACHE_HOME", ".cache");
    const auto state = base("XDG_STATE_HOME", ".local/state");
    if (!data || !config || !cache || !state) {
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::NotFound, "No home directory: HOME is not an absolute path"));
    }
    const fs::path id(identifier);
    return AppDirs{.data = *data / id, .config = *config / id, .cache = *cache / id, .logs = *state / id / "logs"};
}

}  // namespace app

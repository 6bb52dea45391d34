#pragma once

// The program's folders under the XDG base directories, each joined with the
// application identifier: data (settings files, the database), config
// (GStreamer's registry, assets), cache, and logs (under the state home).

#include <filesystem>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace app {

struct AppDirs {
    std::filesystem::path data;
    std::filesystem::path config;
    std::filesystem::path cache;
    std::filesystem::path logs;
};

// From XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_STATE_HOME, or
// their defaults under HOME; a relative XDG path is ignored, as the
// specification of those variables asks. Fails without a usable HOME.
shared_lib::AppResult<AppDirs> resolve_app_dirs(std::string_view identifier);

}  // namespace app

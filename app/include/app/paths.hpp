#pragma once

// The program's folders under the XDG base directories, each joined with the
// application identifier: data (settings files, the database), config
// (GStreamer's registry, assets), cache, and logs. The same folders the
// webview layer's plugins use.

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

// From the XDG variables or their defaults under the home folder; fails
// without a home folder.
shared_lib::AppResult<AppDirs> resolve_app_dirs(std::string_view identifier);

}  // namespace app

#pragma once

// The program's folders under the XDG base directories, named after its
// identifier: where plugins keep their files ("app.db", stores) and what the
// path variables of a file-system scope ("$APPDATA", "$HOME") stand for.
// Read from the environment when made; nothing here creates a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace webview::plugins {

struct AppDirs {
    std::filesystem::path home;
    // The XDG base directories ($XDG_DATA_HOME, or ~/.local/share, ...).
    std::filesystem::path data;
    std::filesystem::path config;
    std::filesystem::path cache;
    // The program's own folders: <base>/<identifier>, logs under app data.
    std::filesystem::path app_data;
    std::filesystem::path app_config;
    std::filesystem::path app_cache;
    std::filesystem::path app_log;

    // Fails without a home folder (neither $HOME nor the password entry) or
    // with an identifier that is not one plain folder name.
    static shared_lib::AppResult<AppDirs> for_identifier(std::string_view identifier);

    // The folder a scope variable stands for, by its name without "$"
    // ("APPDATA", "HOME"); none for a name this platform has no folder for.
    std::optional<std::filesystem::path> variable(std::string_view name) const;

    // The folder of a base-directory number as pages send it in
    // `options.baseDir` (13 is the app config folder, 14 app data, ...).
    std::optional<std::filesystem::path> base_directory(std::int64_t number) const;
};

}  // namespace webview::plugins

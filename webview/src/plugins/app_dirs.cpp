/*
 * Works out an application's folders once, from the environment and the password database, and
 * then answers lookups by name or by number. A number is translated to a name first, so both kinds
 * of lookup end in the same chain of comparisons. The temporary folder and the desktop's special
 * folders are not stored but asked for at each lookup. No folder is created here.
 */
#include "webview/plugins/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace webview::plugins {

namespace {

using namespace shared_lib::errors;

// A relative or empty `HOME` is passed over for the password entry, so the folders built on the
// result are absolute.
std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir == '/') {
        return std::filesystem::path(entry->pw_dir);
    }
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg(const char* variable, const std::filesystem::path& fallback) {
    // `XDG_CACHE_HOME=cache` is relative and gives the fallback; `/var/c` is taken as it is.
    if (const char* value = std::getenv(variable); value && *value == '/') return value;
    return fallback;
}

// GLib owns the returned string, so it is copied into a path; null means the folder is not
// configured.
std::optional<std::filesystem::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return std::nullopt;
    return std::filesystem::path(dir);
}

}  // namespace

shared_lib::AppResult<AppDirs> AppDirs::for_identifier(std::string_view identifier) {
    // The identifier becomes a single path component below. With `..` the result would be the
    // parent of the base folder, and an absolute one such as `/etc` would make the `/` operator
    // drop the base altogether.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos) {
        return std::unexpected(application::create_generic_error(
            ErrorCode::Error, fmt::format("Invalid application identifier `{}`", identifier)));
    }
    const auto home = home_folder();
    if (!home) {
        return std::unexpected(application::create_generic_error(ErrorCode::NotFound, "No home folder"));
    }
    AppDirs dirs;
    dirs.home = *home;
    dirs.data = xdg("XDG_DATA_HOME", *home / ".local/share");
    dirs.config = xdg("XDG_CONFIG_HOME", *home / ".config");
    dirs.cache = xdg("XDG_CACHE_HOME", *home / ".cache");
    // With home `/home/u`, no XDG variables and identifier `org.app`, this is
    // `/home/u/.local/share/org.app`, and the logs go to `logs` inside it.
    dirs.app_data = dirs.data / identifier;
    dirs.app_config = dirs.config / identifier;
    dirs.app_cache = dirs.cache / identifier;
    dirs.app_log = dirs.app_data / "logs";
    return dirs;
}

// Matches the exact, upper-case name. An empty result means either an unknown name or a special
// folder that is not configured.
std::optional<std::filesystem::path> AppDirs::variable(std::string_view name) const {
    if (name == "APPDATA" || name == "APPLOCALDATA") return app_data;
    if (name == "APPCONFIG") return app_config;
    if (name == "APPCACHE") return app_cache;
    if (name == "APPLOG") return app_log;
    if (name == "HOME") return home;
    if (name == "DATA" || name == "LOCALDATA") return data;
    if (name == "CONFIG") return config;
    if (name == "CACHE") return cache;
    if (name == "TEMP") return std::filesystem::temp_directory_path();
    if (name == "AUDIO") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "DESKTOP") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "DOCUMENT") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "DOWNLOAD") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "PICTURE") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "PUBLIC") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "TEMPLATE") return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "VIDEO") return special(G_USER_DIRECTORY_VIDEOS);
    return std::nullopt;
}

std::optional<std::filesystem::path> AppDirs::base_directory(std::int64_t number) const {
    // The numbering pages use; 11 (resources), 19 (executable), 20 (fonts)
    // and 22 (runtime) have no folder here.
    static constexpr std::string_view kNames[] = {
        "",         "AUDIO",  "CACHE",   "CONFIG", "DATA", "LOCALDATA", "DOCUMENT", "DOWNLOAD",
        "PICTURE",  "PUBLIC", "VIDEO",   "",       "TEMP", "APPCONFIG", "APPDATA",  "APPLOCALDATA",
        "APPCACHE", "APPLOG", "DESKTOP", "",       "",     "HOME",      "",         "TEMPLATE"};
    // The range test has to come before the table is indexed: 23 gives `TEMPLATE`, 24 is refused.
    if (number <= 0 || number >= static_cast<std::int64_t>(std::size(kNames)) || kNames[number].empty()) {
        return std::nullopt;
    }
    return variable(kNames[number]);
}

}  // namespace webview::plugins

/*
 * Builds the table of permission manifests that says which commands and scopes each named
 * permission or set holds. build_permission_manifests turns every row of kGroups into a manifest
 * with an allow and a deny permission per command, then adds a "core" entry made of nothing but a
 * default set. The "fs" and "opener" manifests are extended in place afterwards with bundles, path
 * scopes, URL patterns and sets, so those steps have to follow the loop that creates them.
 * Everything else is constant data, plus helpers that copy it into the manifest types.
 */
#include "app/context/permission_manifests.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace app::context {

namespace {

using webview::acl::Manifest;
using webview::acl::ManifestTable;
using webview::acl::Permission;
using webview::acl::PermissionSet;
using Names = std::vector<std::string_view>;

// One row of kGroups. The id becomes the key in the manifest table, and the views point at string
// literals, so they stay valid for the whole run.
struct CommandGroup {
    std::string_view id;
    // Spelled with underscores, as the command is stored in the permission; the permission names
    // are derived from it.
    Names commands;
    // Names of permissions or sets in their finished hyphenated form, not commands. They are
    // copied unchecked, so a new one has to match what command_manifest or the extras below
    // produce. An empty list gives a default set without members, as for "clipboard-manager".
    Names default_members;
};

// "read_text_file" gives "read-text-file".
std::string hyphenated(std::string_view command) {
    // Works on a copy, because a view gives no write access to its characters.
    std::string text(command);
    std::ranges::replace(text, '_', '-');
    return text;
}

// The iterator pair picks the vector's range constructor, which builds each std::string
// explicitly; a string_view does not convert to std::string implicitly.
std::vector<std::string> strings(const Names& names) { return {names.begin(), names.end()}; }

// Makes two permissions per command: "read_dir" gives "allow-read-dir" and "deny-read-dir", and
// both hold the command as "read_dir". The hyphens belong to the permission name alone.
Manifest command_manifest(const CommandGroup& group) {
    Manifest manifest;
    for (const auto command : group.commands) {
        const auto suffix = hyphenated(command);
        manifest.permissions["allow-" + suffix] = Permission{.allow_commands = {std::string(command)}};
        manifest.permissions["deny-" + suffix] = Permission{.deny_commands = {std::string(command)}};
    }
    // The members may name entries that do not exist yet: "fs" lists "create-app-specific-dirs"
    // and "deny-default", which add_fs_extras defines later.
    manifest.default_set = PermissionSet{.members = strings(group.default_members)};
    return manifest;
}

// Each row holds an id, its commands and its default members. The rows "fs" and "opener" have to
// stay, since build_permission_manifests looks both up by name. A command added here gets its
// allow and deny permissions by itself, but joins the default set only if its permission name is
// added to the third list too.
const CommandGroup kGroups[] = {
    {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
    {"core:app",
     {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "identifier", "name",
      "remove_data_store", "set_app_theme", "set_dock_visibility", "version", "webview_version"},
     {"allow-version", "allow-name", "allow-webview-version", "allow-identifier"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-internal-toggle-maximize"}},
    {"dialog",
     {"ask", "confirm", "message", "open", "save"},
     {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
    {"fs",
     {"copy_file",
      "create",
      "exists",
      "fstat",
      "ftruncate",
      "lstat",
      "mkdir",
      "open",
      "read",
      "read_dir",
      "read_file",
      "read_text_file",
      "read_text_file_lines",
      "read_text_file_lines_next",
      "remove",
      "rename",
      "seek",
      "size",
      "stat",
      "truncate",
      "unwatch",
      "watch",
      "write",
      "write_file",
      "write_text_file"},
     {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
    {"http",
     {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"},
     {"allow-fetch", "allow-fetch-cancel", "allow-fetch-read-body", "allow-fetch-send"}},
    {"log", {"log"}, {"allow-log"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"os",
     {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
     {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
      "allow-version"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
    {"sql", {"close", "execute", "load", "select"}, {"allow-close", "allow-load", "allow-select"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"},
     {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
      "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"}},
};

// One entry for each "core:" row of kGroups, written as the row's id followed by ":default". A new
// core group stays out of the "core" default set until it is listed here as well.
const Names kCoreDefaultMembers = {"core:path:default",      "core:event:default", "core:window:default",
                                   "core:webview:default",   "core:app:default",   "core:image:default",
                                   "core:resources:default", "core:menu:default",  "core:tray:default"};

// A permission that allows several commands at once under a name of its own. Unlike a command in a
// CommandGroup, it gets no deny counterpart.
struct CommandBundle {
    std::string_view id;
    Names commands;
};

// The two app-specific bundles end in the name of a scope permission, which
// the grants carry as a command of that name.
const CommandBundle kFsBundles[] = {
    {"read-all",
     {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
      "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
    {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
    {"read-files",
     {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek",
      "stat", "lstat", "fstat", "exists"}},
    {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
    {"write-all",
     {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
      "write_text_file"}},
    {"write-files",
     {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file", "write_text_file"}},
    {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
    {"read-app-specific-dirs-recursive",
     {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "exists",
      "scope-app-recursive"}},
};

// Each name yields three scope permissions and six sets in add_fs_extras, so these 25 names give
// 75 permissions and 150 sets. Names must consist of the letters a to z, because path_variables
// converts them by arithmetic.
const Names kFsBaseDirectories = {"app",     "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
                                  "cache",   "config",   "data",      "desktop", "document",     "download", "exe",
                                  "font",    "home",     "localdata", "log",     "picture",      "public",   "resource",
                                  "runtime", "temp",     "template",  "video"};

// "$APPDATA" for "appdata"; "app" stands for the five application folders.
std::vector<std::string> path_variables(std::string_view directory) {
    // Has to come before the general rule, which would turn "app" into the single variable "$APP".
    if (directory == "app") return {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    std::string variable = "$";
    // Moves a lowercase ASCII letter to its capital: 'd' is 100, and 100 - 97 + 65 is 68, 'D'. A
    // digit, hyphen or capital would come out as some other character.
    for (const char c : directory) variable.push_back(static_cast<char>(c - 'a' + 'A'));
    return {variable};
}

std::vector<nlohmann::json> path_scope(const std::vector<std::string>& variables, std::string_view ending) {
    std::vector<nlohmann::json> values;
    for (const auto& variable : variables) {
        // The nested braces make an object with one key: nlohmann::json reads a list made up of
        // string and value pairs as an object, not as an array.
        values.push_back({{"path", variable}});
        if (!ending.empty()) values.push_back({{"path", variable + std::string(ending)}});
    }
    return values;
}

// Adds what a row of kGroups cannot express: permissions over several commands, path scopes, and
// sets that join the two. It expects the manifest command_manifest has made, because the first two
// statements widen permissions from there.
void add_fs_extras(Manifest& fs) {
    // Replaces the single command assigned by command_manifest, so this permission covers fetching
    // the following lines too. The matching deny permission keeps its one command.
    fs.permissions["allow-read-text-file-lines"].allow_commands = {"read_text_file_lines", "read_text_file_lines_next"};
    // Allows "open" and "write" along with "write_file"; "allow-open" and "allow-write" still hold
    // one command each.
    fs.permissions["allow-write-file"].allow_commands = {"write_file", "open", "write"};
    for (const auto& bundle : kFsBundles) {
        // The id is used without an "allow-" prefix, and the sets below refer to it in that form,
        // for instance as "read-all".
        fs.permissions[std::string(bundle.id)] = Permission{.allow_commands = strings(bundle.commands)};
    }
    // These entries hold neither commands nor scope. Defining them gives the members of
    // "deny-default" below an entry in this manifest.
    for (const char* empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
        fs.permissions[empty] = Permission{};
    }
    // For "home" this adds "scope-home", "scope-home-index" and "scope-home-recursive", and sets
    // from "allow-home-meta" to "allow-home-write-recursive".
    for (const auto directory : kFsBaseDirectories) {
        const auto variables = path_variables(directory);
        const auto scope = fmt::format("scope-{}", directory);
        const auto index = scope + "-index";
        const auto recursive = scope + "-recursive";
        fs.permissions[scope] = Permission{.scope_allow = path_scope(variables, "/*")};
        fs.permissions[index] = Permission{.scope_allow = path_scope(variables, "")};
        fs.permissions[recursive] = Permission{.scope_allow = path_scope(variables, "/**")};
        const auto set = [&](std::string_view kind, std::string_view bundle, const std::string& scope_id) {
            fs.sets[fmt::format("allow-{}-{}", directory, kind)] =
                PermissionSet{.members = {std::string(bundle), scope_id}};
        };
        set("meta", "read-meta", index);
        set("meta-recursive", "read-meta", recursive);
        set("read", "read-all", scope);
        set("read-recursive", "read-all", recursive);
        set("write", "write-all", scope);
        set("write-recursive", "write-all", recursive);
    }
    // This is a set, although its name looks like a command's deny permission. No command of the
    // "fs" row is called "default", so the names do not collide.
    fs.sets["deny-default"] = PermissionSet{.members = {"deny-webview-data-linux", "deny-webview-data-windows"}};
}

// Defines "allow-default-urls", which the "opener" row already lists as a default member. It
// carries URL patterns and no command; the command comes from "allow-open-url" in the same default
// set.
void add_opener_extras(Manifest& opener) {
    std::vector<nlohmann::json> urls;
    // Each pattern becomes an object such as {"url": "tel:*"}, keyed by "url" where the file
    // scopes use "path".
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", url}});
    opener.permissions["allow-default-urls"] = Permission{.scope_allow = std::move(urls)};
}

}  // namespace

// Builds a new table on each call and hands it to the caller; nothing is cached here.
ManifestTable build_permission_manifests() {
    ManifestTable table;
    // An id must appear in one row only: emplace leaves an existing entry as it is, so a second
    // row with the same id would be dropped without notice.
    for (const auto& group : kGroups) table.emplace(group.id, command_manifest(group));
    // No row has the id "core", so this lookup creates the entry. It gets a default set and no
    // permissions of its own.
    table["core"].default_set = PermissionSet{.members = strings(kCoreDefaultMembers)};
    // Uses at() so that a missing row fails here, where operator[] would quietly create a manifest
    // holding the extras alone.
    add_fs_extras(table.at("fs"));
    add_opener_extras(table.at("opener"));
    return table;
}

}  // namespace app::context

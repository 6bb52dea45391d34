#pragma once

// The plugins the web interface calls, each made by one function here, and
// `standard_plugins`, which makes all of them in the order start-up
// registers them: log, shell, http, dialog, os, fs, opener,
// clipboard-manager, sql, store, prevent-default.
//
// Command names, argument objects and replies are those the page side of
// such plugins uses; each plugin's section lists what it answers. Binary
// data (file contents, request and response bodies) travels as arrays of
// byte values. Every fault answers the page with a text; none ends the
// program. Disk and network work runs on the plugins' worker threads, never
// on the main thread; a plugin given no `workers` makes a thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"
#include "webview/acl/manifest.hpp"
#include "webview/plugin.hpp"
#include "webview/plugins/app_dirs.hpp"
#include "webview/plugins/scope.hpp"
#include "webview/plugins/sql.hpp"

namespace shared_lib::http {
class Transport;
}

namespace webview::plugins {

// "log": {level 1-5 (trace … error), message, location?} → null; other
// members (file, line, keyValues) are not kept. Pages' records go to the
// "webview::page" log target, prefixed with the window's label.
std::shared_ptr<Plugin> log_plugin();

// "fs": exists, mkdir, read_dir, read_file, read_text_file,
// read_text_file_lines (→ a resource id), read_text_file_lines_next ({rid}
// → the line's bytes and a last byte 0, or [1] at the end), write_file and
// write_text_file ({path, data, options}), remove. Paths are absolute, or
// relative to `options.baseDir`; each is held to `scope`, except that
// remove is held to `remove_scope` alone, and then to `remove_check` when
// there is one.
// Says whether a file may be deleted (its path resolved and within the
// remove scope), or why not; runs on the plugin's worker thread.
using RemoveCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& file)>;
struct FsOptions {
    std::shared_ptr<PathScope> scope;
    std::shared_ptr<PathScope> remove_scope;
    RemoveCheck remove_check;
    AppDirs dirs;
    shared_lib::async::RuntimeHandle workers;
};
std::shared_ptr<Plugin> fs_plugin(FsOptions options);

// "dialog": open ({options: {title, defaultPath, filters, multiple,
// directory}} → null, a path, or a list of paths), save (→ null or a
// path), message (→ "Ok"), ask and confirm (→ true or false). A picked
// path is let into the file-system scope.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};
struct DialogRequest {
    enum class Kind { Open, Save, Message, Ask, Confirm };
    Kind kind = Kind::Message;
    std::string title;
    std::string message;
    // "info", "warning" or "error" for the three message kinds.
    std::string level;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    bool multiple = false;
    bool directory = false;
    // The buttons' texts, when the page names them.
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};
// What a person answered: the paths picked (none when cancelled), or
// whether they accepted (ok, yes).
struct DialogAnswer {
    std::vector<std::string> paths;
    bool accepted = false;
};
// Answers in place of a person (tests); runs on the main thread.
using DialogHook = std::function<DialogAnswer(const DialogRequest&)>;

// The folders a person picked in a dialog: one chosen as a folder, or the
// folder of a file chosen to save. What a page names is no person's choice;
// this is what the program may let write there. Thread-safe.
class PickedFolders {
public:
    // By its resolved path.
    void add(const std::filesystem::path& folder);
    // `folder` resolved.
    bool contains(const std::filesystem::path& folder) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> folders_;
};
// The folders people picked in this process's dialogs: where the standard
// plugins' dialog keeps them, and what the program asks.
std::shared_ptr<PickedFolders> picked_folders();

struct DialogOptions {
    DialogHook hook;
    std::shared_ptr<PathScope> fs_scope;
    std::shared_ptr<PickedFolders> picked_folders;
};
std::shared_ptr<Plugin> dialog_plugin(DialogOptions options);

// "os": platform, arch, family, os_type, version, exe_extension, locale,
// hostname, each → a text (locale and hostname may be null).
std::shared_ptr<Plugin> os_plugin();

// "http": fetch ({clientConfig: {method, url, headers: [[name, value]],
// data, maxRedirections, connectTimeout}} → a request id), fetch_send ({rid}
// → {status, statusText, url, headers, rid}), fetch_read_body ({rid} → the
// body's bytes), fetch_cancel ({rid}). Only http and https addresses within
// `scope`, redirects included.
struct HttpOptions {
    UrlScope scope;
    shared_lib::async::RuntimeHandle workers;
    // Made on first use when empty.
    std::shared_ptr<shared_lib::http::Transport> transport;
};
std::shared_ptr<Plugin> http_plugin(HttpOptions options);

// "opener": open_url ({url}), open_path ({path}), reveal_item_in_dir
// ({path} or {paths}); "shell": open ({path}: an address) → null. Addresses
// must be http, https or mailto and within `urls`; paths within `paths`.
struct OpenRequest {
    enum class Kind { Url, Path, Reveal };
    Kind kind = Kind::Url;
    std::string target;
};
// Records in place of launching (tests); runs on the main thread. A text
// error fails the command.
using OpenerHook = std::function<std::expected<void, std::string>(const OpenRequest&)>;
struct OpenerOptions {
    UrlScope urls;
    std::shared_ptr<PathScope> paths;
    // Where reveal_item_in_dir may also show an item (the recordings).
    std::shared_ptr<PathScope> reveal_paths;
    OpenerHook hook;
};
std::shared_ptr<Plugin> opener_plugin(OpenerOptions options);
std::shared_ptr<Plugin> shell_plugin(OpenerOptions options);

// "clipboard-manager": write_text ({text}) → null, read_text → the text,
// clear → null.
std::shared_ptr<Plugin> clipboard_plugin();

// "store": load ({path, defaults?, autoSave?, createNew?} → a resource id),
// get_store ({path} → id or null), set, get (→ [value, found]), has,
// delete, clear, reset, keys, values, entries, length, reload, save, each
// with {rid}. A store is the JSON object file `<folder>/<path>`, written
// whole to a new file that then replaces the old one.
struct StoreOptions {
    std::filesystem::path folder;
    shared_lib::async::RuntimeHandle workers;
};
std::shared_ptr<Plugin> store_plugin(StoreOptions options);

// "sql": load ({db: "sqlite:<file>"} → db), execute ({db, query, values} →
// [rows affected, last insert id]), select (→ a list of row objects),
// close ({db?} → true). Files live in `folder`, by a plain file name;
// `migrations` by db text are applied when a database is loaded. A page's
// SQL can attach no other database file (nor VACUUM INTO one) and cannot
// write the schema tables directly.
struct SqlOptions {
    std::filesystem::path folder;
    // Where an earlier version kept its databases: one of `migrations`
    // found there and not in `folder` moves over, journals included, when
    // it is first loaded.
    std::optional<std::filesystem::path> former_folder;
    std::map<std::string, std::vector<Migration>, std::less<>> migrations;
    shared_lib::async::RuntimeHandle workers;
};
std::shared_ptr<Plugin> sql_plugin(SqlOptions options);
// The sql plugin's databases of the program's folders, as the standard
// plugins open them: in `sql_folder`, moving over from the app data folder
// where earlier versions kept them.
SqlOptions program_sql_options(const AppDirs& dirs,
                               std::map<std::string, std::vector<Migration>, std::less<>> migrations);
// Runs one statement (not a select) with its values bound on the database
// `db` ("sqlite:<file>") as a page's load and execute would: moved over and
// migrated first. For the program's own writes, on a thread that may block
// (up to SQLite's busy wait while a page writes). Gives the rows changed.
shared_lib::AppResult<std::int64_t> execute_once(SqlOptions options, const std::string& db, std::string_view query,
                                                 const std::vector<nlohmann::json>& values);
// The rows of one select on the database `db`, as a page's select gives
// them (a list of row objects), on the same terms as `execute_once`.
shared_lib::AppResult<nlohmann::json> select_once(SqlOptions options, const std::string& db, std::string_view query,
                                                  const std::vector<nlohmann::json>& values);

// "prevent-default": no commands; a page script that keeps the browser's
// own shortcuts of each chosen category from acting.
struct PreventDefaultOptions {
    bool find = true;            // Ctrl+F, Ctrl+G, Ctrl+Shift+G, F3
    bool caret_browsing = true;  // F7
    bool dev_tools = true;       // Ctrl+Shift+I, F12
    bool downloads = true;       // Ctrl+J
    bool focus_move = true;      // Shift+Tab
    bool reload = true;          // F5, Ctrl+F5, Shift+F5, Ctrl+R, Ctrl+Shift+R
    bool source = true;          // Ctrl+U
    bool open = true;            // Ctrl+O
    bool print = true;           // Ctrl+P, Ctrl+Shift+P
    bool context_menu = false;   // the right-button menu
};
std::shared_ptr<Plugin> prevent_default_plugin(PreventDefaultOptions options);
// The script itself.
std::string prevent_default_script(const PreventDefaultOptions& options);

// Where the store and sql plugins keep their files: folders of their own
// under the app data folder, so that nothing else of the program's lies
// where pages' store and database names lead.
std::filesystem::path store_folder(const AppDirs& dirs);
std::filesystem::path sql_folder(const AppDirs& dirs);

struct PluginSettings {
    // Names the program's folders (AppDirs).
    std::string identifier;
    // Scopes come from these; both must outlive the plugins. The fs
    // plugin's remove is held to the command scopes of its own grants.
    const acl::AccessTables* tables = nullptr;
    const acl::ManifestTable* manifests = nullptr;
    // Path scope patterns ("$APPDATA/*.secret") of the program's own files
    // that no page reaches through any plugin, whatever the scopes grant.
    std::vector<std::string> private_paths;
    std::map<std::string, std::vector<Migration>, std::less<>> migrations;
    PreventDefaultOptions prevent_default;
    DialogHook dialog_hook;
    OpenerHook opener_hook;
    // What the fs plugin's remove must pass besides its scope.
    RemoveCheck remove_check;
};
shared_lib::AppResult<PluginList> standard_plugins(PluginSettings settings);

}  // namespace webview::plugins

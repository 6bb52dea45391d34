/*
 * Builds the list of plugins for a program from one settings object. It checks the access tables
 * and resolves the program's directories, then turns the granted scopes into path and address
 * scopes and puts them in the plugins' options. The dialog, fs, shell and opener plugins share one
 * path scope, and the http, fs, sql and store plugins share one worker runtime. Missing tables or
 * an unresolved directory end the build with an error before the first plugin is made.
 */
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

std::filesystem::path store_folder(const AppDirs& dirs) { return dirs.app_data / "stores"; }

std::filesystem::path sql_folder(const AppDirs& dirs) { return dirs.app_data / "databases"; }

// The workers are left unset here; standard_plugins adds the shared ones before it makes the
// plugin.
SqlOptions program_sql_options(const AppDirs& dirs,
                               std::map<std::string, std::vector<Migration>, std::less<>> migrations) {
    // Earlier versions kept the databases in the app data folder itself.
    return {.folder = sql_folder(dirs), .former_folder = dirs.app_data, .migrations = std::move(migrations)};
}

shared_lib::AppResult<PluginList> standard_plugins(PluginSettings settings) {
    using namespace shared_lib::errors;
    // Both pointers are dereferenced below, so a null one has to be turned away first.
    if (!settings.tables || !settings.manifests) {
        return std::unexpected(
            application::create_generic_error(ErrorCode::Error, "The plugins need the access tables"));
    }
    auto dirs = AppDirs::for_identifier(settings.identifier);
    if (!dirs) return std::unexpected(dirs.error());
    const auto& tables = *settings.tables;
    const auto& manifests = *settings.manifests;
    // Disk and network work of every plugin shares these threads.
    auto workers = shared_lib::async::Runtime::create(2);
    // The program's private files are denied to every path scope; deny wins.
    const auto scope_of = [&](acl::ScopeLists lists) {
        // The lists came in by value, so these added denials reach this one scope and not the
        // tables.
        for (const auto& path : settings.private_paths) lists.deny.push_back({{"path", path}});
        return std::make_shared<PathScope>(lists, *dirs);
    };
    auto fs_scope = scope_of(granted_scope(tables, manifests, "fs"));
    // The shell opens addresses by the opener's rule and address scope.
    const OpenerOptions opener{.urls = UrlScope(granted_scope(tables, manifests, "opener")),
                               .paths = fs_scope,
                               .reveal_paths = scope_of(command_scope(tables, "plugin:opener|reveal_item_in_dir")),
                               .hook = settings.opener_hook};
    return PluginList{
        log_plugin(),
        shell_plugin(opener),
        http_plugin({.scope = UrlScope(granted_scope(tables, manifests, "http")), .workers = workers}),
        dialog_plugin({.hook = settings.dialog_hook, .fs_scope = fs_scope, .picked_folders = picked_folders()}),
        os_plugin(),
        fs_plugin({.scope = fs_scope,
                   .remove_scope = scope_of(command_scope(tables, "plugin:fs|remove")),
                   .remove_check = settings.remove_check,
                   .dirs = *dirs,
                   .workers = workers}),
        opener_plugin(opener),
        clipboard_plugin(),
        sql_plugin([&] {
            // The settings were taken by value and nothing else here reads the migrations, so they
            // can be moved out.
            auto options = program_sql_options(*dirs, std::move(settings.migrations));
            options.workers = workers;
            return options;
        }()),
        store_plugin({.folder = store_folder(*dirs), .workers = workers}),
        prevent_default_plugin(settings.prevent_default),
    };
}

}  // namespace webview::plugins

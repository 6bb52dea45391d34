#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

shared_lib::AppResult<PluginList> standard_plugins(PluginSettings settings) {
    using namespace shared_lib::errors;
    if (!settings.tables || !settings.manifests) {
        return std::unexpected(application::create_generic_error(ErrorCode::Error, "The plugins need the access tables"));
    }
    auto dirs = AppDirs::for_identifier(settings.identifier);
    if (!dirs) return std::unexpected(dirs.error());
    const auto& tables = *settings.tables;
    const auto& manifests = *settings.manifests;
    // Disk and network work of every plugin shares these threads.
    auto workers = shared_lib::async::Runtime::create(2);
    auto fs_scope = std::make_shared<PathScope>(granted_scope(tables, manifests, "fs"), *dirs);
    // The shell opens addresses by the opener's rule and address scope.
    const OpenerOptions opener{.urls = UrlScope(granted_scope(tables, manifests, "opener")),
                               .paths = fs_scope,
                               .hook = settings.opener_hook};
    return PluginList{
        log_plugin(),
        shell_plugin(opener),
        http_plugin({.scope = UrlScope(granted_scope(tables, manifests, "http")), .workers = workers}),
        dialog_plugin({.hook = settings.dialog_hook, .fs_scope = fs_scope}),
        os_plugin(),
        fs_plugin({.scope = fs_scope, .dirs = *dirs, .workers = workers}),
        opener_plugin(opener),
        clipboard_plugin(),
        sql_plugin({.folder = dirs->app_data, .migrations = std::move(settings.migrations), .workers = workers}),
        store_plugin({.folder = dirs->app_data, .workers = workers}),
        prevent_default_plugin(settings.prevent_default),
    };
}

}  // namespace webview::plugins

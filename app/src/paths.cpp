/*
 * Copies the webview plugin's directories for an identifier into the app's own AppDirs, passing a
 * failed lookup on as its error.
 */
#include "app/paths.hpp"

#include "webview/plugins/app_dirs.hpp"

namespace app {

shared_lib::AppResult<AppDirs> resolve_app_dirs(std::string_view identifier) {
    auto dirs = webview::plugins::AppDirs::for_identifier(identifier);
    if (!dirs) return std::unexpected(dirs.error());
    return AppDirs{.data = dirs->app_data, .config = dirs->app_config, .cache = dirs->app_cache, .logs = dirs->app_log};
}

}  // namespace app

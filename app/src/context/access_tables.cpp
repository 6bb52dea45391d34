#include "app/context/access_tables.hpp"

#include "webview/window_label.hpp"

namespace app::context {

webview::acl::Capability main_capability() {
    return {
        .windows = {"main", "panel-*", "wodal-*"},
        // Several commands are listed twice (a default set and a permission
        // of their own); each listing is one more grant, with no more right.
        .permissions =
            {
                "core:event:default",
                "core:event:allow-emit",
                "core:event:allow-listen",
                "core:window:default",
                "core:window:allow-close",
                "core:window:allow-maximize",
                "core:window:allow-minimize",
                "core:window:allow-unmaximize",
                "core:window:allow-set-fullscreen",
                "core:window:allow-start-dragging",
                "core:window:allow-start-resize-dragging",
                "core:window:allow-is-fullscreen",
                "core:window:allow-is-maximized",
                "core:webview:allow-internal-toggle-devtools",
                "clipboard-manager:allow-write-text",
                "dialog:default",
                "fs:default",
                "http:default",
                "log:default",
                "opener:default",
                "opener:allow-reveal-item-in-dir",
                "shell:default",
                "sql:default",
                "sql:allow-execute",
                "store:default",
            },
    };
}

shared_lib::AppResult<webview::acl::AccessTables> build_access_tables(const webview::acl::ManifestTable& manifests) {
    const auto capability = main_capability();
    auto tables = webview::acl::resolve_capabilities(manifests, std::span(&capability, 1));
    if (!tables) return tables;
    for (const auto command : kMainWindowOnlyCommands) {
        tables->restricted_commands[std::string(command)] = {webview::acl::Glob(webview::kMainWindowLabel)};
    }
    // The fs plugin's remove and the opener's reveal, with a scope of their
    // own: the plugin-wide scope (the program's folders) lets nothing be
    // deleted, and holds no recording to show in its folder. Deleting is
    // the main window's alone: the recordings list lives there, and no panel
    // has a file to delete.
    const auto scope = tables->command_scopes.empty() ? 0 : tables->command_scopes.rbegin()->first + 1;
    tables->command_scopes[scope] = {.allow = {{{"path", std::string(kRecordingsScope)}}}};
    const std::vector<webview::acl::Glob> every_window(capability.windows.begin(), capability.windows.end());
    tables->allowed["plugin:fs|remove"].push_back(
        {.windows = {webview::acl::Glob(webview::kMainWindowLabel)}, .scope = scope});
    tables->allowed["plugin:opener|reveal_item_in_dir"].push_back({.windows = every_window, .scope = scope});
    return tables;
}

}  // namespace app::context

#pragma once

// The permission manifests of the webview layer's core command groups and of
// the plugins the program uses: every command gets an "allow-" and a "deny-"
// permission; the file-system plugin adds command bundles, directory scopes
// and the sets that pair them; the opener adds its default URL scope. Built
// once from constants while the application context is made; read-only after.

#include "webview/acl/manifest.hpp"

namespace app::context {

webview::acl::ManifestTable build_permission_manifests();

}  // namespace app::context

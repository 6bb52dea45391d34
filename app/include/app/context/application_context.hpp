#pragma once

// The one object built at start-up that carries the configuration, the
// package information, the window icon, the embedded web interface, the
// permission manifests, the access tables and the scope state into the
// webview layer. Read-only once built (the scope state's stores excepted,
// which fill themselves under their own locks); shared by every thread.

#include "app/context/configuration.hpp"
#include "app/context/package_info.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"
#include "webview/acl/manifest.hpp"
#include "webview/acl/scope_state.hpp"
#include "webview/assets/embedded_assets.hpp"

namespace app::context {

struct ApplicationContext {
    Configuration configuration;
    PackageInfo package;
    webview::WindowIcon window_icon;
    webview::assets::EmbeddedAssets assets;
    webview::acl::ManifestTable manifests;
    webview::acl::AccessTables access;
    webview::acl::ScopeState scope_state;
};

// The web interface's files, generated from app/web at build time.
webview::assets::EmbeddedAssets embedded_assets();

shared_lib::AppResult<ApplicationContext> build_application_context();

}  // namespace app::context

#pragma once

// The one object built at start-up that carries the configuration, the
// embedded web interface, the permission manifests and the access tables
// into the webview layer. Read-only once built; shared by every thread.

#include "app/context/configuration.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"
#include "webview/acl/manifest.hpp"
#include "webview/assets/embedded_assets.hpp"

namespace app::context {

struct ApplicationContext {
    Configuration configuration;
    webview::assets::EmbeddedAssets assets;
    webview::acl::ManifestTable manifests;
    webview::acl::AccessTables access;
};

// The web interface's files, generated from app/web at build time.
webview::assets::EmbeddedAssets embedded_assets();

shared_lib::AppResult<ApplicationContext> build_application_context();

}  // namespace app::context

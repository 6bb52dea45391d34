/*
 * Gathers configuration, assets, package details, permission manifests and the access tables
 * resolved from them into one context, returning the first error met.
 */
#include "app/context/application_context.hpp"

#include "app/context/access_tables.hpp"
#include "app/context/permission_manifests.hpp"

namespace app::context {

shared_lib::AppResult<ApplicationContext> build_application_context() {
    auto configuration = build_configuration();
    auto assets = embedded_assets();
    auto package = build_package_info();
    if (!package) return std::unexpected(package.error());
    auto manifests = build_permission_manifests();
    auto access = build_access_tables(manifests);
    if (!access) return std::unexpected(access.error());
    // Must be made before the return below, which moves the access tables into the context. The
    // manifests likewise are moved only after build_access_tables has read them.
    auto scope_state = webview::acl::make_scope_state(*access);
    return ApplicationContext{.configuration = std::move(configuration),
                              .package = std::move(*package),
                              .window_icon = default_window_icon(),
                              .assets = std::move(assets),
                              .manifests = std::move(manifests),
                              .access = std::move(*access),
                              .scope_state = std::move(scope_state)};
}

}  // namespace app::context

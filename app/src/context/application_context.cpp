#include "app/context/application_context.hpp"

#include "app/context/access_tables.hpp"
#include "app/context/permission_manifests.hpp"

namespace app::context {

shared_lib::AppResult<ApplicationContext> build_application_context() {
    auto configuration = build_configuration();
    auto assets = embedded_assets();
    auto manifests = build_permission_manifests();
    auto access = build_access_tables(manifests);
    if (!access) return std::unexpected(access.error());
    return ApplicationContext{.configuration = std::move(configuration),
                              .assets = std::move(assets),
                              .manifests = std::move(manifests),
                              .access = std::move(*access)};
}

}  // namespace app::context

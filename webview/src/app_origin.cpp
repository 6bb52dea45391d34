/*
 * Builds the addresses of the app's own pages and tells them from all others.
 */
#include "webview/app_origin.hpp"

#include <fmt/format.h>

namespace webview {

namespace {

std::string origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

}  // namespace

std::string app_url(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", origin(), path);
}

bool is_app_page(std::string_view uri) {
    const auto own = origin();
    if (!uri.starts_with(own)) return false;
    const auto rest = uri.substr(own.size());
    // The host must end right after the origin, or a longer host that merely begins with ours
    // would pass.
    return rest.empty() || rest.starts_with('/') || rest.starts_with('?') || rest.starts_with('#');
}

}  // namespace webview

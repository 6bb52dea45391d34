/*
 * Builds the static configuration of the app: its main window, its content security policy and the
 * address of its service. The policy comes in two forms, a base text fixed at build time and an
 * overload that widens it for one service URL. build_configuration stores the base form.
 */
#include "app/context/configuration.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webview/assets/content_security_policy.hpp"

namespace app::context {

namespace {

// The label is also what main_capability lists, so renaming the window here alone would cost it
// those permissions.
webview::WindowConfig main_window() {
    return {
        .label = "main",
        .create = false,
        .url = "index.html",
        .title = "Quillmoor",
        .width = 1400.0,
        .height = 900.0,
        .min_width = 800.0,
        .min_height = 600.0,
        .center = true,
        .focus = true,
        .transparent = true,
        .visible = false,
        .drag_drop_enabled = true,
        .title_bar_style = webview::TitleBarStyle::Overlay,
        .hidden_title = true,
        .accept_first_mouse = true,
    };
}

// A release build defines NDEBUG; what only a developer needs stays out of it.
#ifdef NDEBUG
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

}  // namespace

std::string content_security_policy() {
    // Arguments are picked by index. The developer source brings its own trailing space, so a
    // release build leaves no gap where {2} stood.
    return fmt::format(
        "img-src 'self' data: blob: *; default-src 'self' 'unsafe-inline' quillmoor: ipc: http://quillmoor.localhost "
        "http://ipc.localhost {2}http://localhost:3040 ws://localhost:3040 https://*.{0}:* wss://*.{0}:* https://{1}",
        QUILLMOOR_SERVICE_DOMAIN, QUILLMOOR_STATUS_HOST, kDevelopmentBuild ? "http://localhost:8097 " : "");
}

std::vector<std::string> development_origins() {
    if (!kDevelopmentBuild) return {};
    std::string_view development = kDevelopmentUrl;
    // An origin has no path, so the closing slash is dropped.
    if (development.ends_with('/')) development.remove_suffix(1);
    return {std::string(development)};
}

// Gives the HTTP and the matching WebSocket source for a URL, or nothing if it can't be used. With
// the https scheme, host:8443/v1 is cut to host:8443 and returned once with https and once with
// wss.
std::vector<std::string> service_sources(std::string_view url) {
    std::string_view scheme;
    for (std::string_view known : {"http", "https"}) {
        if (url.starts_with(known) && url.substr(known.size()).starts_with("://")) scheme = known;
    }
    if (scheme.empty()) return {};
    std::string_view authority = url.substr(scheme.size() + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Host names, IP addresses (v6 in brackets) and a port; nothing that could
    // end a source or the directive, and no user name.
    const bool plain = !authority.empty() && std::ranges::all_of(authority, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']';
    });
    if (!plain) return {};
    const std::string origin(authority);
    return {std::string(scheme) + "://" + origin, (scheme == "https" ? "wss://" : "ws://") + origin};
}

// Adds the service's sources to default-src, skipping those already there. A URL that
// service_sources refuses leaves the base policy's sources as they are.
std::string content_security_policy(std::string_view url) {
    auto policy = webview::assets::ContentSecurityPolicy::parse(content_security_policy());
    auto& sources = policy.directive("default-src");
    for (auto& source : service_sources(url)) {
        if (std::ranges::find(sources, source) == sources.end()) sources.push_back(std::move(source));
    }
    return policy.to_string();
}

std::string_view service_url() {
    // The view points into a string literal, so it stays valid after the return.
    std::string_view url = QUILLMOOR_SERVICE_URL;
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

Configuration build_configuration() {
    return {
        .product_name = std::string(kProductName),
        .version = QUILLMOOR_BUILD_VERSION,
        .identifier = std::string(kIdentifier),
        .windows = {main_window()},
        .security = {.content_security_policy = content_security_policy(), .fixed_directives = {"style-src"}},
    };
}

shared_lib::AppResult<webview::WindowConfig> find_window_config(std::span<const webview::WindowConfig> windows,
                                                                std::string_view label) {
    // Returns a copy of the first match, so changing it leaves the configured list alone.
    const auto found = std::ranges::find(windows, label, &webview::WindowConfig::label);
    if (found == windows.end()) {
        return std::unexpected(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::NotFound,
                                                                                     "Window config not found"));
    }
    return *found;
}

}  // namespace app::context

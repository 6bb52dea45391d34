#pragma once

// The application configuration, fixed when the program is built: identity,
// the one window entry ("main", opened by the program's own window set-up,
// not by the webview layer) and the content-security policy of every page.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "webview/assets/asset_request.hpp"
#include "webview/window_config.hpp"

namespace app::context {

inline constexpr std::string_view kProductName = "Quillmoor";
inline constexpr std::string_view kIdentifier = "com.quillmoor.staging";
inline constexpr std::string_view kPackageName = "desktop-client";
// Where a development build loads the interface from.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

struct Configuration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<webview::WindowConfig> windows;
    // The policy, and the directives that keep their sources as written.
    webview::assets::ServingPolicy security;
};

// The maker's service domain and status-page host come from the build. A
// development build's pages may also reach the standalone page inspector
// (localhost:8097); a release build's may not.
std::string content_security_policy();

// The origins a development build lets reach the program besides the app's
// own: the interface's development server ("http://localhost:1420"). None in
// a release build.
std::vector<std::string> development_origins();

// The page sources of the service at `url`: its origin and the websockets to
// it ("http://127.0.0.1:4000" and "ws://127.0.0.1:4000"); none for anything
// but an http(s) address of a host name or IP address with an optional port.
std::vector<std::string> service_sources(std::string_view url);

// The policy of a program started against the service at `url` (instead of
// the build's): content_security_policy() whose default sources reach it too.
std::string content_security_policy(std::string_view url);

// The service's address as the build sets it for the web interface too
// ("http(s)://host[:port]", without a trailing "/").
std::string_view service_url();

Configuration build_configuration();

// The first entry with this label; "Window config not found" without one.
shared_lib::AppResult<webview::WindowConfig> find_window_config(std::span<const webview::WindowConfig> windows,
                                                                std::string_view label);

}  // namespace app::context

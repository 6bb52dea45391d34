#include "app/context/configuration.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace app::context {

namespace {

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

}  // namespace

std::string content_security_policy() {
    return fmt::format(
        "img-src 'self' data: blob: *; default-src 'self' 'unsafe-inline' quillmoor: ipc: http://quillmoor.localhost "
        "http://ipc.localhost http://localhost:8097 http://localhost:3040 ws://localhost:3040 https://*.{0}:* "
        "wss://*.{0}:* https://{1}",
        QUILLMOOR_SERVICE_DOMAIN, QUILLMOOR_STATUS_HOST);
}

std::string_view service_url() {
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
    const auto found = std::ranges::find(windows, label, &webview::WindowConfig::label);
    if (found == windows.end()) {
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::NotFound, "Window config not found"));
    }
    return *found;
}

}  // namespace app::context

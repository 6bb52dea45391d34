/*
 * Maps the name of a title bar style to its enum value without regard to case; unknown or empty
 * text gives Visible.
 */
#include "webview/window_config.hpp"

#include <algorithm>
#include <cctype>

namespace webview {

TitleBarStyle parse_title_bar_style(std::string_view text) {
    const auto is = [&](std::string_view name) {
        // Only `text` is lowered, so names passed here must be lowercase.
        return std::ranges::equal(text, name,
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    if (is("transparent")) return TitleBarStyle::Transparent;
    if (is("overlay")) return TitleBarStyle::Overlay;
    return TitleBarStyle::Visible;
}

}  // namespace webview

#pragma once

// What a window is opened with: the entry of the application configuration
// for one label. Sizes are logical pixels. Plain data, copied freely.

#include <optional>
#include <string>
#include <string_view>

namespace webview {

// Where the title bar goes; only the standard style draws a separate bar
// on GTK, the other two draw the page under a transparent header.
enum class TitleBarStyle { Visible, Transparent, Overlay };

// "transparent" and "overlay" in any letter case; anything else is the
// standard style.
TitleBarStyle parse_title_bar_style(std::string_view text);

// A colour scheme; for a window, unset (or System) leaves the desktop's choice.
enum class Theme { Light, Dark, System };

struct WindowConfig {
    std::string label = "main";
    // Opened by the layer at start-up; false leaves it to the program.
    bool create = true;
    // The label of the window this one is attached to as a child.
    std::optional<std::string> parent;
    // A page path under the app scheme ("index.html").
    std::string url = "index.html";
    std::string title = "Quillmoor";
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool javascript_disabled = false;
    bool incognito = false;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool shadow = true;
    std::optional<Theme> theme;
};

}  // namespace webview

#pragma once

// The X11 side of a GTK window, kept apart: Xlib's macros (Bool, Status, …)
// clash with our own names.

#include <cstdint>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace webview {

// The X11 window id of a realised GTK window; nothing on other displays.
std::optional<std::uint64_t> x11_window_id(GtkWidget* widget);

}  // namespace webview

/*
 * Reads the X11 id from the widget's GdkWindow, which exists only once realised; a build or
 * display without X11 yields nothing.
 */
#include "x11_window.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace webview {

std::optional<std::uint64_t> x11_window_id(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window && GDK_IS_X11_WINDOW(window)) return static_cast<std::uint64_t>(gdk_x11_window_get_xid(window));
#endif
    return std::nullopt;
}

}  // namespace webview

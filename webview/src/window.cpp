/*
 * Builds a GTK top-level window from an entry and returns it unshown. The work areas of the
 * monitors are gathered first and given to place_window, whose answer sets the default size and,
 * when the entry has both coordinates, the position. Limits, state flags and transparency come
 * straight from the entry.
 */
#include "window.hpp"

#include <vector>

#include "window_placement.hpp"

namespace webview {

namespace {

// The entry's geometry on the monitors now attached.
WindowPlacement placement_on_screen(const WindowConfig& config, GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<ScreenRect> areas;
    // Indexes `areas`, not the display's monitors; it stays 0 when there is no primary monitor or
    // its work area was skipped.
    std::size_t primary_index = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        // Skipping an empty area shifts the later ones down, so the index is taken from
        // areas.size(): with monitor 0 skipped, a primary monitor 1 gets index 0.
        if (work.width <= 0 || work.height <= 0) continue;
        if (monitor == primary) primary_index = areas.size();
        areas.push_back({.x = work.x, .y = work.y, .width = work.width, .height = work.height});
    }
    return place_window(config, areas, primary_index);
}

}  // namespace

GtkWidget* make_gtk_window(const WindowConfig& config, GtkWindow* parent) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(widget);
    gtk_window_set_title(gtk, config.hidden_title ? "" : config.title.c_str());
    const WindowPlacement placed = placement_on_screen(config, widget);
    gtk_window_set_default_size(gtk, placed.width, placed.height);
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        // One mask bit covers both axes, so the axis without a limit needs a value that does not
        // bind: G_MAXINT16 here, 0 for the minimum above.
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(gtk, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_deletable(gtk, config.closable);
    gtk_window_set_keep_above(gtk, config.always_on_top);
    gtk_window_set_keep_below(gtk, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
    gtk_window_set_accept_focus(gtk, config.focus);
    if (parent) gtk_window_set_transient_for(gtk, parent);
    if (config.center) gtk_window_set_position(gtk, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    if (placed.position) gtk_window_move(gtk, placed.position->first, placed.position->second);
    if (config.transparent) {
        // Null when the screen offers no visual with alpha. The visual has to be set before the
        // widget is realized.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, rgba);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
    }
    if (config.maximized) gtk_window_maximize(gtk);
    if (config.fullscreen) gtk_window_fullscreen(gtk);
    return widget;
}

}  // namespace webview

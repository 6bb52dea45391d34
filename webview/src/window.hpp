#pragma once

// One window of the registry and how a GTK window is made from its entry.
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "page_restarts.hpp"
#include "webview/render_view.hpp"
#include "webview/window_config.hpp"

namespace webview {

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    // None in a window without a webview ("window-…").
    WebKitWebView* view = nullptr;
    // What GTK does not keep for us.
    bool maximizable = true;
    bool minimizable = true;
    bool always_on_top = false;
    // Our own drawing under the webview, when one was added.
    std::shared_ptr<RenderView> render_view;
    // Physical pixels, as last reported.
    int width = 0;
    int height = 0;
    // Reloads after the page's web process died.
    PageRestarts page_restarts;
    // The address of the document the view shows, from the moment its load
    // committed: what a message from the page is judged by. The view's own
    // address is the requested one as soon as a load starts, while the old
    // document still runs.
    std::string committed_uri;
    // The events the committed document listens to, with how many of its
    // listeners each: only these are delivered to it (each delivery runs a
    // script in its web process). A new document starts with none.
    std::map<std::string, int, std::less<>> listening;
    // An address the program itself asked the view to load, which may lie
    // outside the app origin; until that load ends.
    std::string program_uri;
    // The load under way was refused: it shows nothing and reports no page.
    bool refused_load = false;
    // A load of the page has finished at least once.
    bool loaded = false;
    // Shown at the end of the page's first load (`show_window_when_loaded`),
    // or by this timeout source, whichever comes first.
    bool show_when_loaded = false;
    unsigned show_limit_source = 0;
};

// A top-level window with the entry's title, size, limits, decorations and
// placement, attached to `parent` when one is given; not yet shown. Its size
// and position are fitted to the monitors now attached (window_placement.hpp).
GtkWidget* make_gtk_window(const WindowConfig& config, GtkWindow* parent);

}  // namespace webview

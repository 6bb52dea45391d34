#pragma once

// What a render view shares between the threads that present and the main
// thread that paints.

#include <gtk/gtk.h>

#include <mutex>
#include <optional>
#include <utility>

#include "frame_damage.hpp"
#include "main_queue.hpp"
#include "webview/render_view.hpp"

namespace webview {

struct RenderView::State {
    struct Frame {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<std::byte> bgra;
        std::uint64_t number = 0;  // in the order presented
    };

    explicit State(std::shared_ptr<MainQueue> q) : queue(std::move(q)) {}

    std::shared_ptr<MainQueue> queue;
    std::mutex mutex;
    // Main thread: the drawing area under the page, until it is destroyed.
    GtkWidget* area = nullptr;
    bool alive = true;
    bool repaint_queued = false;
    std::optional<Frame> frame;
    // The part of the frame that changed since the view last asked for a
    // repaint, in frame pixels (none: nothing to paint).
    std::optional<FrameBox> damage;
    std::uint64_t painted = 0;
    std::uint64_t presented = 0;
    // The number of the frame painted last and not yet known to be on the
    // X server (0: none), and the frame clock told of each paint's end.
    std::uint64_t unshown = 0;
    GdkFrameClock* frame_clock = nullptr;
    gulong after_paint = 0;
    ResizeHandler resized;
    std::pair<std::uint32_t, std::uint32_t> last_size{0, 0};

    static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data);
    static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data);
    static void on_destroy(GtkWidget* widget, gpointer data);
    static void on_realize(GtkWidget* widget, gpointer data);
    static void on_unrealize(GtkWidget* widget, gpointer data);
    static void on_after_paint(GdkFrameClock* clock, gpointer data);
};

}  // namespace webview

#include "webview/render_view.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <utility>

#include "main_queue.hpp"
#include "render_view_state.hpp"
#include "shared_lib/debug/latency_trace.hpp"

namespace webview {

namespace {

// Until the first frame comes, the view shows the plain colour of the page's
// own loading screen for the window's theme: a window mapped before its page
// has painted is the loading screen without its mark, not black.
void paint_backdrop(GtkWidget* widget, cairo_t* cr) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark, nullptr);
    const double level = dark ? 0x1a / 255.0 : 1.0;
    cairo_save(cr);
    cairo_set_source_rgb(cr, level, level, level);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

void RenderView::present(std::uint32_t width, std::uint32_t height, std::vector<std::byte> bgra) {
    if (width == 0 || height == 0 || bgra.size() < std::size_t{width} * height * 4) return;
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (!state->alive) return;
        const std::uint64_t number = ++state->presented;
        shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Drawn, "window", number);
        state->frame = RenderView::State::Frame{width, height, std::move(bgra), number};
        if (state->repaint_queued) return;
        state->repaint_queued = true;
    }
    // The widget belongs to the main thread; one repaint per batch of frames.
    state->queue->post([state] {
        GtkWidget* area = nullptr;
        {
            std::lock_guard lock(state->mutex);
            state->repaint_queued = false;
            area = state->alive ? state->area : nullptr;
        }
        if (area) gtk_widget_queue_draw(area);
    });
}

void RenderView::on_resize(ResizeHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->resized = std::move(handler);
}

std::uint64_t RenderView::painted_frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->painted;
}

gboolean RenderView::State::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto& state = *static_cast<State*>(data);
    std::lock_guard lock(state.mutex);
    if (!state.frame) {
        paint_backdrop(widget, cr);
        return FALSE;
    }
    const auto& f = *state.frame;
    cairo_surface_t* image = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::byte*>(f.bgra.data())), CAIRO_FORMAT_ARGB32,
        static_cast<int>(f.width), static_cast<int>(f.height), static_cast<int>(f.width * 4));
    const double sx = static_cast<double>(gtk_widget_get_allocated_width(widget)) / f.width;
    const double sy = static_cast<double>(gtk_widget_get_allocated_height(widget)) / f.height;
    cairo_save(cr);
    cairo_scale(cr, sx, sy);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    ++state.painted;
    // On the screen once the window's whole frame is painted, the page over it.
    state.painted_number = f.number;
    return FALSE;
}

void RenderView::State::on_realize(GtkWidget* widget, gpointer data) {
    if (!shared_lib::debug::latency_trace::enabled()) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock == nullptr) return;
    g_signal_connect_object(clock, "after-paint", G_CALLBACK(&RenderView::State::on_after_paint), widget,
                            GConnectFlags{});
    (void)data;
}

void RenderView::State::on_after_paint(GdkFrameClock*, gpointer widget) {
    auto* kept =
        static_cast<std::shared_ptr<RenderView::State>*>(g_object_get_data(G_OBJECT(widget), "quillmoor-render-view"));
    if (kept == nullptr) return;
    auto& state = **kept;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(state.mutex);
        number = std::exchange(state.painted_number, 0);
    }
    if (number != 0)
        shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Presented, "window", number);
}

void RenderView::State::on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto& state = *static_cast<State*>(data);
    const int scale = gtk_widget_get_scale_factor(widget);
    const auto width = static_cast<std::uint32_t>(std::max(allocation->width * scale, 0));
    const auto height = static_cast<std::uint32_t>(std::max(allocation->height * scale, 0));
    ResizeHandler handler;
    {
        std::lock_guard lock(state.mutex);
        if (state.last_size == std::pair{width, height}) return;
        state.last_size = {width, height};
        handler = state.resized;
    }
    if (handler) handler(width, height);
}

void RenderView::State::on_destroy(GtkWidget*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    std::lock_guard lock(state.mutex);
    state.alive = false;
    state.area = nullptr;
}

}  // namespace webview

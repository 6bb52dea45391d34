#include "webview/render_view.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "frame_damage.hpp"
#include "main_queue.hpp"
#include "render_view_state.hpp"
#include "shared_lib/debug/latency_trace.hpp"

namespace webview {

namespace {

// The grey of the page's own loading screen for the application's theme.
double backdrop_level(GtkWidget* widget) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? 0x1a / 255.0 : 1.0;
}

// Until the first frame comes, the view shows the plain colour of the page's
// own loading screen for the window's theme: a window mapped before its page
// has painted is the loading screen without its mark, not black.
void paint_backdrop(GtkWidget* widget, cairo_t* cr) {
    const double level = backdrop_level(widget);
    cairo_save(cr);
    cairo_set_source_rgb(cr, level, level, level);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The X server fills a window with its background when it maps it and
// wherever it is exposed, before the program has drawn there: on a busy
// machine the main loop paints a freshly mapped window a second or more
// later, and a window without a background shows whatever lay under it.
void set_window_backdrop(GtkWidget* toplevel) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window) return;
    const double level = backdrop_level(toplevel);
    const GdkRGBA colour{level, level, level, 1.0};
    // GTK 3 has no other way to give a native window its background.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(window, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

void RenderView::State::keep_backdrop(GtkWidget* toplevel) {
    g_signal_connect_after(toplevel, "realize",
                           G_CALLBACK(+[](GtkWidget* widget, gpointer) { set_window_backdrop(widget); }), nullptr);
    // The theme is one setting of the whole application.
    g_signal_connect_object(
        gtk_widget_get_settings(toplevel), "notify::gtk-application-prefer-dark-theme",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer widget) { set_window_backdrop(GTK_WIDGET(widget)); }), toplevel,
        GConnectFlags{});
    set_window_backdrop(toplevel);
}

void RenderView::present(std::uint32_t width, std::uint32_t height, std::vector<std::byte> bgra) {
    if (width == 0 || height == 0 || bgra.size() < std::size_t{width} * height * 4) return;
    auto state = state_;
    // Only this thread replaces the frame, and painting only reads it: it is
    // compared without holding up a paint.
    std::optional<FrameBox> changed{FrameBox{0, 0, width, height}};
    if (const auto& before = state->frame; before && before->width == width && before->height == height)
        changed = changed_box(before->bgra, bgra, width, height);
    {
        std::lock_guard lock(state->mutex);
        if (!state->alive) return;
        const std::uint64_t number = ++state->presented;
        shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Drawn, "window", number);
        state->frame = RenderView::State::Frame{width, height, std::move(bgra), number};
        // The same picture again: nothing to paint.
        if (!changed) return;
        state->damage = state->damage ? united(*state->damage, *changed) : *changed;
        if (state->repaint_queued) return;
        state->repaint_queued = true;
    }
    // The widget belongs to the main thread; one repaint per batch of frames,
    // of the part they changed.
    state->queue->post([state] {
        GtkWidget* area = nullptr;
        std::optional<FrameBox> damage;
        std::pair<std::uint32_t, std::uint32_t> size;
        {
            std::lock_guard lock(state->mutex);
            state->repaint_queued = false;
            area = state->alive ? state->area : nullptr;
            damage = std::exchange(state->damage, std::nullopt);
            if (state->frame) size = {state->frame->width, state->frame->height};
        }
        if (!area || !damage || size.first == 0 || size.second == 0) return;
        // Frame pixels to the widget's, widened to whole ones (and one more
        // for the scaling's filter).
        const double sx = static_cast<double>(gtk_widget_get_allocated_width(area)) / size.first;
        const double sy = static_cast<double>(gtk_widget_get_allocated_height(area)) / size.second;
        const int x = static_cast<int>(std::floor(damage->x * sx)) - 1;
        const int y = static_cast<int>(std::floor(damage->y * sy)) - 1;
        const int right = static_cast<int>(std::ceil((damage->x + damage->width) * sx)) + 1;
        const int bottom = static_cast<int>(std::ceil((damage->y + damage->height) * sy)) + 1;
        const int height = gtk_widget_get_allocated_height(area);
        const cairo_rectangle_int_t box{std::max(x, 0), std::max(y, 0), right - std::max(x, 0),
                                        std::min(bottom, height) - std::max(y, 0)};
        if (box.width <= 0 || box.height <= 0) return;
        // WebKit paints the page from a shared-memory buffer (the software
        // renderer's) into the vertical mirror of the box it is asked to
        // draw: it flips the buffer's bottom-up rows before it takes the box.
        // A repaint of the box alone left the page out of it, with the new
        // frame showing through; the box and its mirror, repainted as one
        // region, are each other's mirror, so the page covers both.
        const cairo_rectangle_int_t mirror{box.x, height - (box.y + box.height), box.width, box.height};
        cairo_region_t* region = cairo_region_create_rectangle(&box);
        cairo_region_union_rectangle(region, &mirror);
        gtk_widget_queue_draw_region(area, region);
        cairo_region_destroy(region);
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
    shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Presented, "window", f.number);
    state.unshown = f.number;
    return FALSE;
}

void RenderView::State::on_realize(GtkWidget* widget, gpointer data) {
    auto& state = *static_cast<State*>(data);
    // Only a latency trace asks when a painted frame reached the X server.
    if (!shared_lib::debug::latency_trace::enabled()) return;
    state.frame_clock = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(widget)));
    state.after_paint = g_signal_connect(state.frame_clock, "after-paint", G_CALLBACK(&State::on_after_paint), data);
}

void RenderView::State::on_unrealize(GtkWidget*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    if (!state.frame_clock) return;
    g_signal_handler_disconnect(state.frame_clock, state.after_paint);
    g_object_unref(state.frame_clock);
    state.frame_clock = nullptr;
}

void RenderView::State::on_after_paint(GdkFrameClock*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    std::uint64_t number = 0;
    GtkWidget* area = nullptr;
    {
        std::lock_guard lock(state.mutex);
        number = std::exchange(state.unshown, 0);
        area = state.area;
    }
    if (number == 0 || !area) return;
    // The paint's requests are written out and answered: the server holds
    // the frame, as a screen capture sees it.
    gdk_display_sync(gtk_widget_get_display(area));
    shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Shown, "window", number);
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

/*
 * Captures what one process shows on an X screen, as a picture of the whole screen that stays zero
 * wherever that process does not show. Opening connects to X and looks for a window of the
 * process; each grab then marks the pixels it owns, fetches the screen over the bounding box of
 * its windows and copies the marked pixels. The element wraps this in an appsrc: each request for
 * data leads to one grab, paced to 30 a second, and the first grab that fails ends the stream.
 * Grabs reuse the mark buffer without a lock, so one capture serves one thread at a time.
 */
#include "shared_lib/gst/capture/app_capture.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "gst/capture/xcb_connection.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::capture {

using errors::application::create_generic_error;

namespace {

constexpr std::string_view kTarget = "shared_lib::gst::capture::app_capture";
// Integer division gives 33,333,333 ns; the caps set in on_need_data announce the same 30/1 rate.
constexpr auto kFramePeriod = std::chrono::nanoseconds(1'000'000'000 / 30);

// A rectangle of the screen, clipped to it.
struct Box {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    // A window wholly off the screen comes out of the clipping inverted: on a 1920 wide screen, x
    // = 2000 with width 100 gives left 2000 and right 1920.
    bool empty() const { return right <= left || bottom <= top; }
};

// The clipping keeps the row and column indices of grab inside its buffers. A window at x = -50
// with width 200 becomes left 0, right 150.
Box on_screen(const xcb::TopLevel& w, std::uint32_t width, std::uint32_t height) {
    return {std::max(w.x, 0), std::max(w.y, 0),
            std::min<std::int32_t>(w.x + static_cast<std::int32_t>(w.width), static_cast<std::int32_t>(width)),
            std::min<std::int32_t>(w.y + static_cast<std::int32_t>(w.height), static_cast<std::int32_t>(height))};
}

}  // namespace

struct AppCapture::State {
    xcb::Connection connection;
    xcb::X x;
    std::uint32_t pid = 0;
    // Row by row at the size of the screen, so pixel (x, y) is at y * width + x, the same order as
    // the frame.
    std::vector<std::uint8_t> shown;  // per pixel: 1 where the application shows
};

AppCapture::AppCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header does
// not have.
AppCapture::~AppCapture() = default;

// The whole text must be one decimal number that fits 32 bits. "12a" stops before the end, "" and
// "-5" do not parse, "4294967296" is out of range, and 0 parses but is refused.
AppResult<std::uint32_t> parse_app_id(const std::string& capture_id) {
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(capture_id.data(), capture_id.data() + capture_id.size(), pid);
    if (ec != std::errc() || end != capture_id.data() + capture_id.size() || pid == 0)
        return std::unexpected(create_generic_error(ErrorCode::InvalidType, "Invalid application id: " + capture_id));
    return pid;
}

AppResult<std::unique_ptr<AppCapture>> AppCapture::open(const std::string& display_name, std::uint32_t pid) {
    auto connected = xcb::connect(display_name);
    if (!connected)
        return std::unexpected(create_generic_error(ErrorCode::NotFound, "No X display to capture: " + display_name));
    auto state = std::make_unique<State>();
    state->connection = std::move(connected->first);
    state->x = xcb::X{state->connection.get(), connected->second};
    state->pid = pid;
    const auto windows = xcb::top_levels(state->x);
    // Checked at opening alone, and a window that is not viewable counts too. If the windows go
    // away later, grab succeeds with an empty box instead.
    if (std::ranges::none_of(windows, [&](const xcb::TopLevel& w) { return w.pid == pid; }))
        return std::unexpected(
            create_generic_error(ErrorCode::NotFound, "Application not found: " + std::to_string(pid)));
    return std::unique_ptr<AppCapture>(new AppCapture(std::move(state)));
}

// An error means that the connection broke or the pixel format cannot be read. With no window to
// show it succeeds with a zero picture and an inverted box (left = width, right = 0), so callers
// must test the box before they subtract its edges.
AppResult<void> AppCapture::grab(Frame& into) {
    auto& s = *state_;
    if (xcb_connection_has_error(s.x.connection))
        return std::unexpected(create_generic_error(ErrorCode::Error, "The X display of the capture went away"));
    const std::uint32_t width = s.x.screen->width_in_pixels;
    const std::uint32_t height = s.x.screen->height_in_pixels;
    into.width = width;
    into.height = height;
    // Cleared for each grab, since the copy below skips pixels that are not marked and would leave
    // the last frame's content there.
    into.bgrx.assign(std::size_t(width) * height * 4, 0);
    s.shown.assign(std::size_t(width) * height, 0);

    // Lowest first: a window above another decides what shows where they meet.
    Box bounds{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 0, 0};
    for (const auto& w : xcb::top_levels(s.x)) {
        if (!w.viewable) continue;
        const Box box = on_screen(w, width, height);
        if (box.empty()) continue;
        const std::uint8_t mark = w.pid == s.pid ? 1 : 0;
        // Windows of other processes write 0 over the marks beneath them. With the application on
        // columns 0 to 99 and another window above it on 50 to 149, columns 50 to 99 go back to 0.
        for (std::int32_t row = box.top; row < box.bottom; ++row)
            std::memset(&s.shown[std::size_t(row) * width + box.left], mark, std::size_t(box.right - box.left));
        // The box joins whole window rectangles and does not shrink when they are covered, so it
        // may hold pixels that are not marked.
        if (mark) {
            bounds = {std::min(bounds.left, box.left), std::min(bounds.top, box.top), std::max(bounds.right, box.right),
                      std::max(bounds.bottom, box.bottom)};
        }
    }
    into.left = bounds.left;
    into.top = bounds.top;
    into.right = bounds.right;
    into.bottom = bounds.bottom;
    // Still inverted when no window was marked; the sizes below would be negative before their
    // cast to 16 bits.
    if (bounds.empty()) return {};

    // The screen as it is seen over the application's windows, once.
    const auto grab_w = static_cast<std::uint16_t>(bounds.right - bounds.left);
    // The box is clipped to the screen, whose sides X gives in 16 bits, so the cast loses nothing.
    const auto grab_h = static_cast<std::uint16_t>(bounds.bottom - bounds.top);
    xcb_generic_error_t* error = nullptr;
    auto image =
        xcb::reply(xcb_get_image_reply(s.x.connection,
                                       xcb_get_image(s.x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.x.screen->root,
                                                     static_cast<std::int16_t>(bounds.left),
                                                     static_cast<std::int16_t>(bounds.top), grab_w, grab_h, ~0u),
                                       &error),
                   error);
    // The frame is then all zero although its box is already set.
    if (!image) return {};  // the screen changed under the request: the next frame tries again
    const auto layout = xcb::pixel_layout(s.x, *image, grab_w, grab_h);
    if (!layout)
        return std::unexpected(create_generic_error(ErrorCode::Unsupported, "The screen's pixel format is not read"));
    const auto* data = xcb_get_image_data(image.get());
    // The usual layout is BGRx already: its pixels are copied as they are.
    const bool bgrx =
        !layout->swap && layout->red_mask == 0xff0000 && layout->green_mask == 0xff00 && layout->blue_mask == 0xff;
    for (std::uint32_t row = 0; row < grab_h; ++row) {
        const std::size_t y = bounds.top + row;
        for (std::uint32_t col = 0; col < grab_w; ++col) {
            const std::size_t x = bounds.left + col;
            // The root image also holds whatever lies over or between the application's windows;
            // skipping it here keeps it out of the frame.
            if (!s.shown[y * width + x]) continue;
            auto* out = &into.bgrx[(y * width + x) * 4];
            if (bgrx) {
                // Three colour bytes only; the fourth is set below for both layouts.
                std::memcpy(out, data + row * layout->stride + std::size_t(col) * 4, 3);
            } else {
                const auto rgb = layout->rgb(data, col, row);
                out[0] = rgb[2];
                out[1] = rgb[1];
                out[2] = rgb[0];
            }
            // Tells the application's black pixels from the untouched ones, whose fourth byte
            // stays 0.
            out[3] = 0xff;
        }
    }
    return {};
}

namespace {

// The element's side: a frame for each request of the source, no sooner
// than a frame period after the one before.
struct Feed {
    // Feed owns the capture, and with it the X connection; the appsrc deletes both through its
    // destroy callback.
    std::unique_ptr<AppCapture> capture;
    AppCapture::Frame frame;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Starts at the clock's epoch, so the first request does not wait.
    std::chrono::steady_clock::time_point next{};
    bool failed = false;
};

// Runs on the streaming thread of the source, so the sleep and the X round trips hold up that
// thread alone.
void on_need_data(GstAppSrc* source, guint /*length*/, gpointer data) {
    auto& feed = *static_cast<Feed*>(data);
    if (feed.failed) return;
    const auto now = std::chrono::steady_clock::now();
    if (feed.next > now) std::this_thread::sleep_for(feed.next - now);
    // Keeps a steady beat but does not make up for lost frames. With next at 100 ms, a request at
    // 90 ms sleeps and sets about 133 ms; a request at 250 ms sets 250 ms rather than a backlog of
    // past times.
    feed.next = std::max(feed.next + kFramePeriod, now);
    if (auto grabbed = feed.capture->grab(feed.frame); !grabbed) {
        feed.failed = true;
        logging::error(kTarget, "Application capture ended: {}", grabbed.error().message());
        gst_app_src_end_of_stream(source);
        return;
    }
    // The stored size starts at 0 x 0, so the first frame sets the caps before its buffer is
    // pushed.
    if (feed.frame.width != feed.width || feed.frame.height != feed.height) {
        feed.width = feed.frame.width;
        feed.height = feed.frame.height;
        GstCaps* caps = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, static_cast<int>(feed.width), "height",
            G_TYPE_INT, static_cast<int>(feed.height), "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
        gst_app_src_set_caps(source, caps);
        // The appsrc holds a reference of its own.
        gst_caps_unref(caps);
    }
    const std::size_t size = feed.frame.bgrx.size();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    // Copied, because the next grab overwrites the frame while this buffer may still be in use
    // downstream.
    gst_buffer_fill(buffer, 0, feed.frame.bgrx.data(), size);
    // Takes over the buffer, so there is no unref here.
    gst_app_src_push_buffer(source, buffer);
}

}  // namespace

AppResult<GstRef<GstElement>> app_capture_element(const std::string& display_name, std::uint32_t pid) {
    auto capture = AppCapture::open(display_name, pid);
    if (!capture) return std::unexpected(capture.error());
    // do-timestamp stamps each buffer as it arrives, which is needed because on_need_data sets no
    // times.
    auto element = gst_element(ElementSpec("appsrc")
                                   .property("is-live", true)
                                   .property("do-timestamp", true)
                                   .property_from_str("format", "time")
                                   .property("max-buffers", std::uint64_t{2})
                                   .property("block", false));
    if (!element) return std::unexpected(element.error());
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = on_need_data;
    // The callback table is copied by the call and may live on the stack; the Feed passes to the
    // appsrc.
    gst_app_src_set_callbacks(GST_APP_SRC(element->get()), &callbacks, new Feed{.capture = std::move(*capture)},
                              [](gpointer data) { delete static_cast<Feed*>(data); });
    return element;
}

}  // namespace shared_lib::gst::capture

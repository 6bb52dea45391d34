/*
 * Lists the displays, windows and applications of an X screen that can be shared, with base64 PNG
 * thumbnails. The coroutine at the end runs an enumerator on a detached thread and waits for its
 * completion up to a timeout. The X11 enumerator opens a connection, reads the RandR outputs and
 * the window manager's lists, groups windows into applications by process id, and closes the
 * connection before it hands over the list. An X request that fails costs the entry or thumbnail
 * it was for, not the whole list.
 */
#include "shared_lib/gst/capture/screen_share.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "gst/capture/xcb_connection.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/gst/capture/app_capture.hpp"
#include "shared_lib/logging/log.hpp"

#include <stb/stb_image_write.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace shared_lib::gst::capture {

namespace {

// The enumeration talks to X over a connection of its own through xcb, never
// through Xlib. Xlib holds one lock for the whole process while it opens a
// display and waits for the server's answer; ximagesrc grabs the server for
// every frame it takes and needs that same lock inside the grab. Opening an
// Xlib display while a screen is being captured in this process therefore
// deadlocks the capture, the opener and every other Xlib user (the window
// included). xcb keeps no such lock, reports X errors per request instead of
// through a process-wide handler, and a broken connection is an error here,
// not the end of the process.

using xcb::atom;
using xcb::connect;
using xcb::Connection;
using xcb::property;
using xcb::reply;
using xcb::X;

std::vector<xcb_window_t> window_list(const X& x, const char* name) {
    auto answer = property(x, x.screen->root, atom(x, name), XCB_ATOM_WINDOW, 1 << 16);
    // The ids are read as 32-bit values, so a missing property or one of another width counts as
    // an empty list.
    if (!answer || answer->format != 32) return {};
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(answer.get()));
    // The length is in bytes and an id takes four: 12 bytes are 3 windows.
    return {ids, ids + xcb_get_property_value_length(answer.get()) / 4};
}

// The type is the caller's to give, since the properties differ: _NET_ACTIVE_WINDOW holds a WINDOW
// and _NET_WM_PID a CARDINAL.
std::optional<std::uint32_t> cardinal(const X& x, xcb_window_t window, const char* name, xcb_atom_t type) {
    return xcb::cardinal(x, window, atom(x, name), type);
}

// Property values carry no terminating zero, so the length has to come from the reply.
std::string text(const xcb_get_property_reply_t& answer) {
    return {static_cast<const char*>(xcb_get_property_value(&answer)),
            static_cast<std::size_t>(xcb_get_property_value_length(&answer))};
}

// Prefers the UTF-8 name and falls back to the older WM_NAME. The format test tells a missing
// property, which answers with format 0, from an empty name, which is returned as it is.
std::string window_name(const X& x, xcb_window_t window) {
    if (auto name = property(x, window, atom(x, "_NET_WM_NAME"), atom(x, "UTF8_STRING"), 1 << 14);
        name && name->format == 8) {
        return text(*name);
    }
    if (auto name = property(x, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 1 << 14); name && name->format == 8) {
        return text(*name);
    }
    return "";
}

// The kernel cuts this name to 15 characters. If the process is gone the read gives nothing and
// the result is, say, "pid 4242".
std::string process_name(unsigned long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "pid " + std::to_string(pid) : name;
}

// A picture of `width` x `height` as a base64 PNG thumbnail, scaled to fit
// the box with nearest-neighbour sampling of `rgb_at(x, y)`.
template <typename Sample>
std::string scaled_thumbnail(std::uint32_t width, std::uint32_t height, Sample rgb_at) {
    // The tighter side decides, and 1.0 keeps small pictures from growing. With a box of 400x300,
    // a 1600x900 picture gets min(1, 0.25, 0.33) = 0.25 and becomes 400x225. Both sides must be
    // nonzero; the callers check that.
    const double scale = std::min({1.0, double(kThumbnailMaxWidth) / width, double(kThumbnailMaxHeight) / height});
    // A very flat or narrow picture may round down to 0 on one side, and one pixel is kept
    // instead.
    const auto out_w = std::max(1u, static_cast<unsigned>(width * scale));
    const auto out_h = std::max(1u, static_cast<unsigned>(height * scale));
    std::vector<std::uint8_t> rgb(std::size_t(out_w) * out_h * 3);
    for (unsigned row = 0; row < out_h; ++row) {
        for (unsigned col = 0; col < out_w; ++col) {
            // Since col is below out_w, the source column stays below width: from 1600 to 400,
            // column 399 reads column 1596. Rows work the same way.
            const auto px = rgb_at(col * width / out_w, row * height / out_h);
            std::copy(px.begin(), px.end(), &rgb[(std::size_t(row) * out_w + col) * 3]);
        }
    }
    return png_base64(rgb, out_w, out_h);
}

// A region of `drawable` as a thumbnail; empty when X refuses the grab or
// its pixels are in a layout we do not read.
std::string thumbnail(const X& x, xcb_drawable_t drawable, std::int16_t left, std::int16_t top, std::uint16_t width,
                      std::uint16_t height) {
    // Keeps the division in scaled_thumbnail away from zero, and X refuses an image without area
    // anyway.
    if (width == 0 || height == 0) return "";
    xcb_generic_error_t* error = nullptr;
    auto image = reply(
        xcb_get_image_reply(
            x.connection,
            xcb_get_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, left, top, width, height, ~0u), &error),
        error);
    // For a window this is also the case when part of it lies off the screen, because X gives an
    // image only of a region that fits on it.
    if (!image) return "";
    const auto layout = xcb::pixel_layout(x, *image, width, height);
    if (!layout) return "";
    const auto* data = xcb_get_image_data(image.get());
    return scaled_thumbnail(width, height,
                            [&](std::uint32_t col, std::uint32_t row) { return layout->rgb(data, col, row); });
}

// What the capture of the application shows, cut to its windows; empty
// when it shows none.
std::string app_thumbnail(std::uint32_t pid) {
    // Uses a connection of its own beside the enumerator's; it closes when the capture goes out of
    // scope.
    auto capture = AppCapture::open("", pid);
    AppCapture::Frame frame;
    // A grab can succeed with an inverted box when no window is viewable, so the edges are
    // compared before they are subtracted.
    if (!capture || !(*capture)->grab(frame) || frame.right <= frame.left || frame.bottom <= frame.top) return "";
    return scaled_thumbnail(
        frame.right - frame.left, frame.bottom - frame.top, [&](std::uint32_t col, std::uint32_t row) {
            // The frame covers the whole screen, so the box offset is added to each position. With
            // width 1920, top 10 and left 20, the first sample is at (10 * 1920 + 20) * 4 = 76880.
            const auto* px = &frame.bgrx[((std::size_t(frame.top) + row) * frame.width + frame.left + col) * 4];
            return std::array<std::uint8_t, 3>{px[2], px[1], px[0]};
        });
}

// An unknown filter counts as none: "screen" lists all three types, while "app" lists applications
// alone.
bool wanted(const std::optional<std::string>& filter, std::string_view type) {
    if (!filter || (*filter != "display" && *filter != "window" && *filter != "app")) return true;
    return *filter == type;
}

void list_displays(const X& x, std::vector<RawScreenCaptureInfo>& out) {
    const xcb_window_t root = x.screen->root;
    xcb_generic_error_t* error = nullptr;
    // The "current" request returns what the server already knows instead of probing the outputs
    // again, which can be slow.
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
                               x.connection, xcb_randr_get_screen_resources_current(x.connection, root), &error),
                           error);
    if (!resources) return;
    // Ties the requests below to the configuration that the list of outputs came from.
    const xcb_timestamp_t stamp = resources->config_timestamp;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto output = reply(xcb_randr_get_output_info_reply(
                                x.connection, xcb_randr_get_output_info(x.connection, outputs[i], stamp), &error),
                            error);
        // An output can be connected yet switched off. It then has no CRTC, and so no area of the
        // screen to show.
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) continue;
        auto crtc = reply(xcb_randr_get_crtc_info_reply(
                              x.connection, xcb_randr_get_crtc_info(x.connection, output->crtc, stamp), &error),
                          error);
        if (!crtc) continue;
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get()));
        // The CRTC's position and size cut this output's part out of the root window. Displays
        // have no stacking, so each is listed with layer 0 and as active.
        out.push_back({std::to_string(outputs[i]), "display",
                       std::string(name, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get()))),
                       thumbnail(x, root, crtc->x, crtc->y, crtc->width, crtc->height), 0, true});
    }
}

std::vector<RawScreenCaptureInfo> list_targets(const X& x, const std::optional<std::string>& filter) {
    std::vector<RawScreenCaptureInfo> out;
    if (wanted(filter, "display")) list_displays(x, out);

    // Applications are derived from the same walk over the windows, so it runs when either type is
    // wanted.
    const bool windows = wanted(filter, "window");
    const bool apps = wanted(filter, "app");
    if (!windows && !apps) return out;
    const xcb_window_t root = x.screen->root;
    const auto active = cardinal(x, root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    // Ordered from bottom to top, so a higher index means a window nearer the front.
    auto stacking = window_list(x, "_NET_CLIENT_LIST_STACKING");
    struct App {
        std::string thumbnail;
        bool active = false;
        std::int32_t layer = 0;
    };
    // The map finds an application by process id; pid_order keeps the order in which they were
    // first met, which the sorted map would lose.
    std::map<unsigned long, App> by_pid;
    std::vector<unsigned long> pid_order;
    auto clients = window_list(x, "_NET_CLIENT_LIST");
    // No window manager lists them: the root's mapped windows that name a process.
    if (clients.empty())
        for (const auto& top : xcb::top_levels(x))
            if (top.viewable && top.pid) clients.push_back(top.window);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const xcb_window_t w = clients[i];
        xcb_generic_error_t* error = nullptr;
        auto attrs = reply(
            xcb_get_window_attributes_reply(x.connection, xcb_get_window_attributes(x.connection, w), &error), error);
        auto geometry = reply(xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, w), &error), error);
        if (!attrs || !geometry) continue;  // gone meanwhile
        const auto it = std::find(stacking.begin(), stacking.end(), w);
        // The position in the stacking list, or in the client list when the window is not in the
        // former. In a stack of A, B, C, window C gets layer 2.
        const auto layer = static_cast<std::int32_t>(it == stacking.end() ? i : it - stacking.begin());
        const bool is_active = active && *active == w;
        // X refuses the image of a window that is not viewable, so it is not asked for; the entry
        // stays, without a picture.
        std::string thumb =
            attrs->map_state == XCB_MAP_STATE_VIEWABLE ? thumbnail(x, w, 0, 0, geometry->width, geometry->height) : "";
        if (const auto pid = cardinal(x, w, "_NET_WM_PID", XCB_ATOM_CARDINAL)) {
            // Inserts for the first window of a process only, so the application keeps that
            // window's thumbnail and layer, while it becomes active if any of its windows is. The
            // thumbnail is copied because the window entry below moves it away. Windows without a
            // process id do not lead to an application.
            auto [entry, fresh] = by_pid.try_emplace(*pid, App{thumb, is_active, layer});
            if (fresh) pid_order.push_back(*pid);
            entry->second.active = entry->second.active || is_active;
        }
        if (windows)
            out.push_back({std::to_string(w), "window", window_name(x, w), std::move(thumb), layer, is_active});
    }
    if (apps) {
        for (unsigned long pid : pid_order) {
            const App& app = by_pid.at(pid);
            // Done after the walk, once per process, because each call opens a connection and
            // grabs the screen. The first window's thumbnail stands in when there is no picture.
            std::string composed = app_thumbnail(static_cast<std::uint32_t>(pid));
            out.push_back({std::to_string(pid), "app", process_name(pid), composed.empty() ? app.thumbnail : composed,
                           app.layer, app.active});
        }
    }
    return out;
}

class X11Enumerator final : public ScreenShareEnumerator {
public:
    // Blocks on X and calls the completion on the calling thread.
    void enumerate_sources(std::optional<std::string> filter, Completion completion) override {
        auto connected = connect("");
        if (!connected) {
            logging::warn(kScreenShareLogTarget, "No X display to enumerate: DISPLAY is {}",
                          std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "unset");
            // Having no display is reported as nullopt, which keeps it apart from a display with
            // nothing to list.
            completion(std::nullopt);
            return;
        }
        auto list = list_targets(X{connected->first.get(), connected->second}, filter);
        // Done with the server before the list is handed over: a caller that
        // has its answer may take the display away at once.
        connected->first.reset();
        completion(std::move(list));
    }
};

}  // namespace

debug::DebugForm RawScreenCaptureInfo::debug_form() const {
    auto f = debug::DebugForm::record("RawScreenCaptureInfo");
    f.field("identifier", debug::DebugForm::str(identifier));
    f.field("capture_type", debug::DebugForm::str(capture_type));
    f.field("name", debug::DebugForm::str(name));
    f.field("thumbnail", debug::DebugForm::str(thumbnail));
    f.field("window_layer", debug::DebugForm::integer(window_layer));
    f.field("is_active", debug::DebugForm::boolean(is_active));
    return f;
}

std::shared_ptr<ScreenShareEnumerator> x11_screen_share_enumerator() { return std::make_shared<X11Enumerator>(); }

bool x11_window_exists(const std::string& display_name, std::uint64_t xid) {
    // X window ids have 32 bits. Without the test, the cast below would turn 0x100000005 into
    // window 5.
    if (xid == 0 || xid > UINT32_MAX) return false;
    auto connected = connect(display_name);
    if (!connected) return false;
    xcb_connection_t* connection = connected->first.get();
    xcb_generic_error_t* error = nullptr;
    auto attrs = reply(xcb_get_window_attributes_reply(
                           connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(xid)), &error),
                       error);
    // For an unknown id the server sends an error and no reply. The window need not be mapped to
    // count, and false also stands for a display that cannot be reached.
    return attrs != nullptr;
}

// Expects width * height * 3 bytes with no padding between rows. If the encoding fails, nothing is
// written and the result is an empty string.
std::string png_base64(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::uint8_t*>(data);
            // Appends, so the output is complete however many pieces the encoder delivers.
            static_cast<std::vector<std::uint8_t>*>(context)->insert(
                static_cast<std::vector<std::uint8_t>*>(context)->end(), bytes, bytes + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(), static_cast<int>(width * 3));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((png.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < png.size(); i += 3) {
        // Packs three bytes into 24 bits, with zeros for those past the end. 4D 61 6E gives the
        // indices 19, 22, 5 and 46, "TWFu"; a lone 4D gives 19 and 16, then padding: "TQ==".
        const std::uint32_t chunk = (std::uint32_t(png[i]) << 16) |
                                    (i + 1 < png.size() ? std::uint32_t(png[i + 1]) << 8 : 0) |
                                    (i + 2 < png.size() ? std::uint32_t(png[i + 2]) : 0);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < png.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < png.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

// Gives an empty list when the timeout passes, when there is no display and when nothing was
// found, so the caller cannot tell these apart.
boost::asio::awaitable<std::vector<RawScreenCaptureInfo>> enumerate_screen_capture_sources_filtered_async(
    std::optional<std::string> filter, std::shared_ptr<ScreenShareEnumerator> enumerator,
    std::chrono::milliseconds timeout) {
    using List = std::vector<RawScreenCaptureInfo>;
    auto [sender, receiver] = async::oneshot_channel<List>();
    // The first completion empties the slot; later ones find it empty.
    struct Slot {
        std::mutex mutex;
        std::optional<async::OneShotSender<List>> sender;
    };
    // Shared with the completion, so it stays valid when an enumerator answers after this
    // coroutine has finished.
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(std::move(sender));
    ScreenShareEnumerator::Completion completion = [slot](std::optional<List> list) {
        // Completions may come from different threads; the lock lets exactly one of them take the
        // sender.
        std::lock_guard lock(slot->mutex);
        if (!slot->sender) return;
        auto taken = std::move(*slot->sender);
        slot->sender.reset();
        // An enumerator without a display sends nullopt, which becomes an empty list here.
        std::move(taken).send(list.value_or(List{}));
    };
    // X calls block and cannot be cancelled, so they get a thread that may outlast the timeout. It
    // is detached and therefore owns all it uses: the enumerator, the filter and the completion,
    // with no reference into the coroutine.
    std::thread([enumerator, filter = std::move(filter), completion = std::move(completion)]() mutable {
        enumerator->enumerate_sources(std::move(filter), std::move(completion));
    }).detach();
    auto received = co_await receiver.receive_until(std::chrono::steady_clock::now() + timeout);
    co_return received ? std::move(*received) : List{};
}

}  // namespace shared_lib::gst::capture

#include "shared_lib/gst/capture/screen_share.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "shared_lib/async/oneshot.hpp"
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

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The reply to a request, or nothing when X answered with an error (a window
// gone between listing and asking, say) or the connection broke.
template <typename T>
Reply<T> reply(T* answer, xcb_generic_error_t* error) {
    std::free(error);
    return Reply<T>(answer, &std::free);
}

struct X {
    xcb_connection_t* connection = nullptr;
    const xcb_screen_t* screen = nullptr;
};

// A connection to the display and its default screen, or nothing when the
// display cannot be reached.
std::optional<std::pair<Connection, const xcb_screen_t*>> connect(const std::string& display_name) {
    int number = 0;
    Connection connection(xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &number));
    if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    const xcb_screen_t* screen = screens.data;
    return std::pair{std::move(connection), screen};
}

xcb_atom_t atom(const X& x, std::string_view name) {
    auto answer =
        reply(xcb_intern_atom_reply(
                  x.connection, xcb_intern_atom(x.connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                  nullptr),
              nullptr);
    return answer ? answer->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A property's 32-bit items (windows, cardinals) or its bytes (texts).
Reply<xcb_get_property_reply_t> property(const X& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                         std::uint32_t items) {
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return reply<xcb_get_property_reply_t>(nullptr, nullptr);
    xcb_generic_error_t* error = nullptr;
    auto* answer =
        xcb_get_property_reply(x.connection, xcb_get_property(x.connection, 0, window, name, type, 0, items), &error);
    auto out = reply(answer, error);
    if (out && out->type != type) out.reset();
    return out;
}

std::vector<xcb_window_t> window_list(const X& x, const char* name) {
    auto answer = property(x, x.screen->root, atom(x, name), XCB_ATOM_WINDOW, 1 << 16);
    if (!answer || answer->format != 32) return {};
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(answer.get()));
    return {ids, ids + xcb_get_property_value_length(answer.get()) / 4};
}

std::optional<std::uint32_t> cardinal(const X& x, xcb_window_t window, const char* name, xcb_atom_t type) {
    auto answer = property(x, window, atom(x, name), type, 1);
    if (!answer || answer->format != 32 || xcb_get_property_value_length(answer.get()) != 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(answer.get()));
}

std::string text(const xcb_get_property_reply_t& answer) {
    return {static_cast<const char*>(xcb_get_property_value(&answer)),
            static_cast<std::size_t>(xcb_get_property_value_length(&answer))};
}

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

std::string process_name(unsigned long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "pid " + std::to_string(pid) : name;
}

// The top eight bits of one colour channel of an X pixel.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    if (mask == 0) return 0;
    const int width = std::popcount(mask);
    const std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
    return static_cast<std::uint8_t>(width >= 8 ? value >> (width - 8) : value << (8 - width));
}

const xcb_visualtype_t* visual_type(const X& x, xcb_visualid_t visual) {
    for (auto depths = xcb_screen_allowed_depths_iterator(x.screen); depths.rem; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == visual) return visuals.data;
        }
    }
    return nullptr;
}

const xcb_format_t* pixmap_format(const X& x, std::uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(x.connection);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data;
    }
    return nullptr;
}

// A region of `drawable` as a base64 PNG thumbnail, scaled to fit the box
// with nearest-neighbour sampling; empty when X refuses the grab or its
// pixels are in a layout we do not read (we read 24- and 32-bit true colour,
// which is what screens and their windows use).
std::string thumbnail(const X& x, xcb_drawable_t drawable, std::int16_t left, std::int16_t top, std::uint16_t width,
                      std::uint16_t height) {
    if (width == 0 || height == 0) return "";
    xcb_generic_error_t* error = nullptr;
    auto image = reply(
        xcb_get_image_reply(
            x.connection,
            xcb_get_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, left, top, width, height, ~0u), &error),
        error);
    if (!image) return "";
    const xcb_visualtype_t* visual = visual_type(x, image->visual ? image->visual : x.screen->root_visual);
    const xcb_format_t* format = pixmap_format(x, image->depth);
    if (!visual || !format || format->bits_per_pixel != 32) return "";
    const std::uint32_t pad_bits = format->scanline_pad ? format->scanline_pad : 32;
    const std::size_t stride = (std::size_t(width) * 32 + pad_bits - 1) / pad_bits * pad_bits / 8;
    const auto* data = xcb_get_image_data(image.get());
    if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < stride * height) return "";
    const bool swap = xcb_get_setup(x.connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST;

    const double scale = std::min({1.0, double(kThumbnailMaxWidth) / width, double(kThumbnailMaxHeight) / height});
    const auto out_w = std::max(1u, static_cast<unsigned>(width * scale));
    const auto out_h = std::max(1u, static_cast<unsigned>(height * scale));
    std::vector<std::uint8_t> rgb(std::size_t(out_w) * out_h * 3);
    for (unsigned row = 0; row < out_h; ++row) {
        for (unsigned col = 0; col < out_w; ++col) {
            const auto* at = data + std::size_t(row * height / out_h) * stride + std::size_t(col * width / out_w) * 4;
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, at, 4);
            if (swap) pixel = std::byteswap(pixel);
            auto* px = &rgb[(std::size_t(row) * out_w + col) * 3];
            px[0] = channel(pixel, visual->red_mask);
            px[1] = channel(pixel, visual->green_mask);
            px[2] = channel(pixel, visual->blue_mask);
        }
    }
    return png_base64(rgb, out_w, out_h);
}

bool wanted(const std::optional<std::string>& filter, std::string_view type) {
    if (!filter || (*filter != "display" && *filter != "window" && *filter != "app")) return true;
    return *filter == type;
}

void list_displays(const X& x, std::vector<RawScreenCaptureInfo>& out) {
    const xcb_window_t root = x.screen->root;
    xcb_generic_error_t* error = nullptr;
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
                               x.connection, xcb_randr_get_screen_resources_current(x.connection, root), &error),
                           error);
    if (!resources) return;
    const xcb_timestamp_t stamp = resources->config_timestamp;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto output = reply(xcb_randr_get_output_info_reply(
                                x.connection, xcb_randr_get_output_info(x.connection, outputs[i], stamp), &error),
                            error);
        if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) continue;
        auto crtc = reply(xcb_randr_get_crtc_info_reply(
                              x.connection, xcb_randr_get_crtc_info(x.connection, output->crtc, stamp), &error),
                          error);
        if (!crtc) continue;
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get()));
        out.push_back({std::to_string(outputs[i]), "display",
                       std::string(name, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(output.get()))),
                       thumbnail(x, root, crtc->x, crtc->y, crtc->width, crtc->height), 0, true});
    }
}

std::vector<RawScreenCaptureInfo> list_targets(const X& x, const std::optional<std::string>& filter) {
    std::vector<RawScreenCaptureInfo> out;
    if (wanted(filter, "display")) list_displays(x, out);

    const bool windows = wanted(filter, "window");
    const bool apps = wanted(filter, "app");
    if (!windows && !apps) return out;
    const xcb_window_t root = x.screen->root;
    const auto active = cardinal(x, root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    auto stacking = window_list(x, "_NET_CLIENT_LIST_STACKING");
    struct App {
        std::string thumbnail;
        bool active = false;
        std::int32_t layer = 0;
    };
    std::map<unsigned long, App> by_pid;
    std::vector<unsigned long> pid_order;
    const auto clients = window_list(x, "_NET_CLIENT_LIST");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const xcb_window_t w = clients[i];
        xcb_generic_error_t* error = nullptr;
        auto attrs = reply(
            xcb_get_window_attributes_reply(x.connection, xcb_get_window_attributes(x.connection, w), &error), error);
        auto geometry = reply(xcb_get_geometry_reply(x.connection, xcb_get_geometry(x.connection, w), &error), error);
        if (!attrs || !geometry) continue;  // gone meanwhile
        const auto it = std::find(stacking.begin(), stacking.end(), w);
        const auto layer = static_cast<std::int32_t>(it == stacking.end() ? i : it - stacking.begin());
        const bool is_active = active && *active == w;
        std::string thumb =
            attrs->map_state == XCB_MAP_STATE_VIEWABLE ? thumbnail(x, w, 0, 0, geometry->width, geometry->height) : "";
        if (const auto pid = cardinal(x, w, "_NET_WM_PID", XCB_ATOM_CARDINAL)) {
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
            out.push_back({std::to_string(pid), "app", process_name(pid), app.thumbnail, app.layer, app.active});
        }
    }
    return out;
}

class X11Enumerator final : public ScreenShareEnumerator {
public:
    void enumerate_sources(std::optional<std::string> filter, Completion completion) override {
        auto connected = connect("");
        if (!connected) {
            logging::warn(kScreenShareLogTarget, "No X display to enumerate: DISPLAY is {}",
                          std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "unset");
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
    if (xid == 0 || xid > UINT32_MAX) return false;
    auto connected = connect(display_name);
    if (!connected) return false;
    xcb_connection_t* connection = connected->first.get();
    xcb_generic_error_t* error = nullptr;
    auto attrs = reply(xcb_get_window_attributes_reply(
                           connection, xcb_get_window_attributes(connection, static_cast<xcb_window_t>(xid)), &error),
                       error);
    return attrs != nullptr;
}

std::string png_base64(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::uint8_t*>(data);
            static_cast<std::vector<std::uint8_t>*>(context)->insert(
                static_cast<std::vector<std::uint8_t>*>(context)->end(), bytes, bytes + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(), static_cast<int>(width * 3));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((png.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < png.size(); i += 3) {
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
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(std::move(sender));
    ScreenShareEnumerator::Completion completion = [slot](std::optional<List> list) {
        std::lock_guard lock(slot->mutex);
        if (!slot->sender) return;
        auto taken = std::move(*slot->sender);
        slot->sender.reset();
        std::move(taken).send(list.value_or(List{}));
    };
    std::thread([enumerator, filter = std::move(filter), completion = std::move(completion)]() mutable {
        enumerator->enumerate_sources(std::move(filter), std::move(completion));
    }).detach();
    auto received = co_await receiver.receive_until(std::chrono::steady_clock::now() + timeout);
    co_return received ? std::move(*received) : List{};
}

}  // namespace shared_lib::gst::capture

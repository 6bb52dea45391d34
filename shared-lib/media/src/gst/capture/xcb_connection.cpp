/*
 * Answers what window capture asks of an X server through xcb: which screen to use, which windows
 * stand on it and who owns them, and how to read a captured pixel. `connect` yields the connection
 * and screen that callers pass on as an `X`, and `top_levels` builds its list from the atom,
 * property and child window helpers. `pixel_layout` must accept an image before `PixelLayout::rgb`
 * reads from it, since `rgb` checks no bounds. Failed requests come back as empty results, not as
 * exceptions.
 */
#include "gst/capture/xcb_connection.hpp"

#include <bit>
#include <cstring>

namespace shared_lib::gst::capture::xcb {

std::optional<std::pair<Connection, const xcb_screen_t*>> connect(const std::string& display_name) {
    int number = 0;
    // The connection gets its owner at once because xcb hands back an object even when connecting
    // failed, and that object has to be disconnected too.
    Connection connection(xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &number));
    if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // The screen number comes from the display name: ":0.1" sets it to 1, so one step leads from
    // screen 0 to screen 1. A number past the last screen runs `rem` down to 0 and ends in
    // nothing.
    for (int i = 0; i < number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return std::nullopt;
    // This points into setup data that belongs to the connection, so it must not be used after the
    // connection is closed. Moving the owner does not disturb it.
    const xcb_screen_t* screen = screens.data;
    return std::pair{std::move(connection), screen};
}

xcb_atom_t atom(const X& x, std::string_view name) {
    // The 1 asks for the atom only if it exists already. A name no client has registered gives
    // XCB_ATOM_NONE instead of creating a new atom on the server.
    auto answer =
        reply(xcb_intern_atom_reply(
                  x.connection, xcb_intern_atom(x.connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                  nullptr),
              nullptr);
    return answer ? answer->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Reply<xcb_get_property_reply_t> property(const X& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                         std::uint32_t items) {
    // A missing atom must not reach the server: as a type, 0 means "any type" in the protocol and
    // would switch the type filter off.
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return reply<xcb_get_property_reply_t>(nullptr, nullptr);
    xcb_generic_error_t* error = nullptr;
    auto* answer =
        xcb_get_property_reply(x.connection, xcb_get_property(x.connection, 0, window, name, type, 0, items), &error);
    auto out = reply(answer, error);
    // X answers successfully even when the property is absent or has another type, reporting the
    // actual type and no value. Dropping such a reply spares callers that check.
    if (out && out->type != type) out.reset();
    return out;
}

std::optional<std::uint32_t> cardinal(const X& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto answer = property(x, window, name, type, 1);
    // Both checks guard the read below: one item of 32 bits is exactly 4 bytes, while an empty
    // property has length 0.
    if (!answer || answer->format != 32 || xcb_get_property_value_length(answer.get()) != 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(answer.get()));
}

namespace {

std::vector<xcb_window_t> children(const X& x, xcb_window_t parent) {
    xcb_generic_error_t* error = nullptr;
    auto tree = reply(xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, parent), &error), error);
    if (!tree) return {};
    const auto* ids = xcb_query_tree_children(tree.get());
    // The ids live inside the reply, so they are copied out before it is freed on return.
    return {ids, ids + xcb_query_tree_children_length(tree.get())};
}

}  // namespace

std::vector<TopLevel> top_levels(const X& x) {
    const xcb_atom_t pid_atom = atom(x, "_NET_WM_PID");
    const auto windows = children(x, x.screen->root);
    // Every request first, then the answers: one round trip for the lot.
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (xcb_window_t w : windows) {
        attributes.push_back(xcb_get_window_attributes(x.connection, w));
        geometries.push_back(xcb_get_geometry(x.connection, w));
    }
    std::vector<TopLevel> out;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        xcb_generic_error_t* error = nullptr;
        auto attrs = reply(xcb_get_window_attributes_reply(x.connection, attributes[i], &error), error);
        auto geometry = reply(xcb_get_geometry_reply(x.connection, geometries[i], &error), error);
        // Both answers are collected before either is judged, so one failed request does not leave
        // the other's reply unclaimed in the connection.
        if (!attrs || !geometry) continue;
        // Geometry sizes leave the border out, and it runs along both sides: a window 800 wide
        // with a border of 1 counts as 802.
        TopLevel top{.window = windows[i],
                     .x = geometry->x,
                     .y = geometry->y,
                     .width = geometry->width + 2u * geometry->border_width,
                     .height = geometry->height + 2u * geometry->border_width,
                     .viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE};
        // The owner is looked up for viewable windows only, since each lookup waits for its own
        // answer. Other windows keep an empty pid.
        if (top.viewable) {
            top.pid = cardinal(x, windows[i], pid_atom, XCB_ATOM_CARDINAL);
            // A window manager's frame: the client it holds names the process.
            if (!top.pid)
                for (xcb_window_t inner : children(x, windows[i]))
                    if ((top.pid = cardinal(x, inner, pid_atom, XCB_ATOM_CARDINAL))) break;
        }
        out.push_back(top);
    }
    return out;
}

namespace {

// The top eight bits of one colour channel of an X pixel.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // Without this, a mask of 0 would give a shift by 32, which is undefined for a 32-bit value.
    if (mask == 0) return 0;
    const int width = std::popcount(mask);
    const std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
    // Wide channels lose their low bits and narrow ones are shifted up: 1023 in 10 bits becomes
    // 255, and 31 in 5 bits becomes 248. The mask's bits must be contiguous for this to hold.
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

}  // namespace

std::array<std::uint8_t, 3> PixelLayout::rgb(const std::uint8_t* data, std::uint32_t col, std::uint32_t row) const {
    std::uint32_t pixel = 0;
    // The copy avoids an unaligned 32-bit read, and widening before the multiplication keeps large
    // offsets from wrapping at 32 bits. `col` and `row` must lie within the size given to
    // `pixel_layout`.
    std::memcpy(&pixel, data + std::size_t(row) * stride + std::size_t(col) * 4, 4);
    if (swap) pixel = std::byteswap(pixel);
    return {channel(pixel, red_mask), channel(pixel, green_mask), channel(pixel, blue_mask)};
}

std::optional<PixelLayout> pixel_layout(const X& x, const xcb_get_image_reply_t& image, std::uint32_t width,
                                        std::uint32_t height) {
    // An image taken from a pixmap carries no visual, so the root window's colour masks stand in.
    const xcb_visualtype_t* visual = visual_type(x, image.visual ? image.visual : x.screen->root_visual);
    const xcb_format_t* format = pixmap_format(x, image.depth);
    if (!visual || !format || format->bits_per_pixel != 32) return std::nullopt;
    const std::uint32_t pad_bits = format->scanline_pad ? format->scanline_pad : 32;
    // Rows are rounded up to the server's padding unit. A width of 101 is 3232 bits: with 32-bit
    // padding that is 404 bytes, with 64-bit padding 51 units, or 408 bytes.
    PixelLayout layout{.red_mask = visual->red_mask,
                       .green_mask = visual->green_mask,
                       .blue_mask = visual->blue_mask,
                       .stride = (std::size_t(width) * 32 + pad_bits - 1) / pad_bits * pad_bits / 8,
                       .swap = xcb_get_setup(x.connection)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST};
    if (static_cast<std::size_t>(xcb_get_image_data_length(&image)) < layout.stride * height) return std::nullopt;
    return layout;
}

}  // namespace shared_lib::gst::capture::xcb

#pragma once

// What the X11 capture code shares: a connection of its own through xcb
// (never Xlib: see screen_share.cpp for why), replies that free themselves,
// atoms, properties, and the windows an application shows.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

namespace shared_lib::gst::capture::xcb {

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

// A connection to the display (DISPLAY when empty) and its default screen,
// or nothing when the display cannot be reached.
std::optional<std::pair<Connection, const xcb_screen_t*>> connect(const std::string& display_name);

xcb_atom_t atom(const X& x, std::string_view name);

// A property's 32-bit items (windows, cardinals) or its bytes (texts).
Reply<xcb_get_property_reply_t> property(const X& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                         std::uint32_t items);

std::optional<std::uint32_t> cardinal(const X& x, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);

// One top-level window as the screen shows it, in root coordinates.
struct TopLevel {
    xcb_window_t window = XCB_NONE;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;  // borders included
    std::uint32_t height = 0;
    bool viewable = false;
    std::optional<std::uint32_t> pid;  // _NET_WM_PID of it or of the client it frames
};

// The root's children, lowest first (X's stacking order), with or without a
// window manager: a reparenting manager's frame counts with the pid of the
// client inside it. Windows that went away while being asked are left out.
std::vector<TopLevel> top_levels(const X& x);

// How to read the pixels of a Z-pixmap image of `width` x `height`: 24- and
// 32-bit true colour at 32 bits a pixel, which is what screens and their
// windows use; nothing for any other layout, or data shorter than the size.
struct PixelLayout {
    std::uint32_t red_mask = 0;
    std::uint32_t green_mask = 0;
    std::uint32_t blue_mask = 0;
    std::size_t stride = 0;  // bytes a row
    bool swap = false;       // the server's byte order is not ours

    std::array<std::uint8_t, 3> rgb(const std::uint8_t* data, std::uint32_t col, std::uint32_t row) const;
};
std::optional<PixelLayout> pixel_layout(const X& x, const xcb_get_image_reply_t& image, std::uint32_t width,
                                        std::uint32_t height);

}  // namespace shared_lib::gst::capture::xcb

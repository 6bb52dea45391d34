#pragma once

// The list of displays, windows and applications that can be captured, for
// the web interface to pick from. An enumerator collects the targets and
// answers through a completion, on a thread of its choosing;
// `enumerate_screen_capture_sources_filtered_async` wraps that in one
// operation that never fails and never waits more than five seconds.
//
// The X11 enumerator: displays are the RandR outputs that show a CRTC;
// windows are the window manager's client list (_NET_CLIENT_LIST, named by
// _NET_WM_NAME), or without one the root's mapped windows that name their
// process; applications group those windows by _NET_WM_PID. Thumbnails are
// base64 PNG texts at most 320×180; an application's is what its capture
// shows, cut to its windows.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::gst::capture {

inline constexpr std::string_view kScreenShareLogTarget = "shared_lib::gst::capture::screen_share";
inline constexpr std::chrono::seconds kEnumerationTimeout{5};
inline constexpr std::uint32_t kThumbnailMaxWidth = 320;
inline constexpr std::uint32_t kThumbnailMaxHeight = 180;

struct RawScreenCaptureInfo {
    std::string identifier;    // display: RandR output id; window: X window id; app: process id (decimal)
    std::string capture_type;  // "display", "window" or "app"
    std::string name;
    std::string thumbnail;          // base64 PNG; empty when none could be taken
    std::int32_t window_layer = 0;  // position in the window manager's stacking order; 0 for displays
    bool is_active = false;

    debug::DebugForm debug_form() const;
    bool operator==(const RawScreenCaptureInfo&) const = default;
};

class ScreenShareEnumerator {
public:
    // Called at most once that counts; nothing means no list.
    using Completion = std::function<void(std::optional<std::vector<RawScreenCaptureInfo>>)>;
    virtual ~ScreenShareEnumerator() = default;
    // `filter`: "display", "window" or "app" keep that kind only; nothing or
    // any other text keeps all.
    virtual void enumerate_sources(std::optional<std::string> filter, Completion completion) = 0;
};

// On the X display named by DISPLAY (nothing when it cannot be opened).
std::shared_ptr<ScreenShareEnumerator> x11_screen_share_enumerator();

// Whether window `xid` exists on the X display `display_name` (DISPLAY when
// empty). Asked before a capture is aimed at a window: Xlib's default error
// handler ends the process on an X error, which a window that is gone (or a
// stale id) raises in the capture. The check itself asks over xcb, as the
// enumerator does (see there why never through Xlib).
bool x11_window_exists(const std::string& display_name, std::uint64_t xid);

// The entries in the enumerator's order, or an empty list when it answers
// nothing within `timeout`. The enumeration runs on a thread of its own; a
// late or second completion is discarded.
boost::asio::awaitable<std::vector<RawScreenCaptureInfo>> enumerate_screen_capture_sources_filtered_async(
    std::optional<std::string> filter,
    std::shared_ptr<ScreenShareEnumerator> enumerator = x11_screen_share_enumerator(),
    std::chrono::milliseconds timeout = kEnumerationTimeout);

// Base64 (standard alphabet, padded) of a PNG of the RGB pixels.
std::string png_base64(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height);

}  // namespace shared_lib::gst::capture

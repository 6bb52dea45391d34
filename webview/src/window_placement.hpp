#pragma once

// Where a new window opens and how large, given the work areas of the
// monitors now attached: an entry's size shrinks to fit the monitor it opens
// on (never below its minimum), and a position that would leave the window
// off every monitor, or hanging over an edge, brings it back onto the
// monitor it overlaps most (or lies nearest to). Plain arithmetic on
// rectangles in logical pixels; the GTK side lives in window.cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "webview/window_config.hpp"

namespace webview {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct WindowPlacement {
    int width = 0;
    int height = 0;
    // Only when the entry gives one; otherwise the window is centred or left
    // to the window manager, as the entry asks.
    std::optional<std::pair<int, int>> position;
    bool operator==(const WindowPlacement&) const = default;
};

// `primary` indexes `work_areas` (the monitor a window without a position
// opens on); with no monitor at all the entry's own geometry is kept.
WindowPlacement place_window(const WindowConfig& config, std::span<const ScreenRect> work_areas, std::size_t primary);

}  // namespace webview

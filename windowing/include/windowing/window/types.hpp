#pragma once

// Placements of native windows, from the geometry the web interface reports.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "windowing/window/events.hpp"

namespace shared_lib::windowing::window::types {

struct WindowTransform {
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    // Set by each caller: true for a placement of an existing surface.
    bool flag = false;
    bool operator==(const WindowTransform&) const = default;
};

// Toward zero to a signed 32-bit integer, saturating; NaN is 0.
std::int32_t to_window_coordinate(double value);

// Position (x, y) and size (width, height) of the rectangle; no scaling.
WindowTransform to_window_transform(const events::DomRect& rect, bool flag);

// A window (by its label) and where to put it.
using Placement = std::pair<std::string, WindowTransform>;

}  // namespace shared_lib::windowing::window::types

/*
 * Turns rectangles of doubles into whole 32-bit window positions and sizes, dropping fractions and
 * clamping what does not fit.
 */
#include "windowing/window/types.hpp"

#include <cmath>
#include <limits>

namespace shared_lib::windowing::window::types {

std::int32_t to_window_coordinate(double value) {
    // NaN fails both comparisons below, and casting it, or a value out of range, to an integer is
    // undefined behaviour, so these checks precede the cast.
    if (std::isnan(value)) return 0;
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
    if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::trunc(value));
}

WindowTransform to_window_transform(const events::DomRect& rect, bool flag) {
    return WindowTransform{
        .position = std::pair{to_window_coordinate(rect.x), to_window_coordinate(rect.y)},
        .size = std::pair{to_window_coordinate(rect.width), to_window_coordinate(rect.height)},
        .flag = flag,
    };
}

}  // namespace shared_lib::windowing::window::types

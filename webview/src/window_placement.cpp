#include "window_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace webview {

namespace {

// X11 keeps window coordinates and sizes in 16 bits; an entry (or a page's
// request) may hold any double.
constexpr double kCoordinateLimit = std::numeric_limits<std::int16_t>::max();

int to_coordinate(double value, double low) {
    if (std::isnan(value)) return static_cast<int>(low);
    return static_cast<int>(std::clamp(value, low, kCoordinateLimit));
}

std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t w = std::min<std::int64_t>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const std::int64_t h = std::min<std::int64_t>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared gap between two rectangles that do not overlap.
std::int64_t gap(const ScreenRect& a, const ScreenRect& b) {
    const auto axis = [](std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) -> std::int64_t {
        return a1 < b0 ? b0 - a1 : b1 < a0 ? a0 - b1 : 0;
    };
    const std::int64_t dx = axis(a.x, a.x + a.width, b.x, b.x + b.width);
    const std::int64_t dy = axis(a.y, a.y + a.height, b.y, b.y + b.height);
    return dx * dx + dy * dy;
}

// The monitor showing most of `window`; when it shows on none, the nearest.
std::size_t home_of(const ScreenRect& window, std::span<const ScreenRect> areas) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < areas.size(); ++i) {
        const auto shown = overlap(window, areas[i]);
        const auto best_shown = overlap(window, areas[best]);
        if (shown > best_shown || (shown == 0 && best_shown == 0 && gap(window, areas[i]) < gap(window, areas[best])))
            best = i;
    }
    return best;
}

// The wanted length where it fits, never below the entry's minimum (GTK
// would not go below it either).
int fit(int wanted, int room, std::optional<double> minimum) {
    const int floor = minimum ? to_coordinate(*minimum, 1) : 1;
    return std::max(std::min(wanted, room), floor);
}

int clamp_start(int start, int length, int area_start, int area_length) {
    // A window longer than the area starts at its edge.
    const int last = area_start + std::max(area_length - length, 0);
    return std::clamp(start, area_start, last);
}

}  // namespace

WindowPlacement place_window(const WindowConfig& config, std::span<const ScreenRect> work_areas, std::size_t primary) {
    const int wanted_width = to_coordinate(config.width, 1);
    const int wanted_height = to_coordinate(config.height, 1);
    std::optional<std::pair<int, int>> position;
    if (config.x && config.y)
        position = std::pair{to_coordinate(*config.x, -kCoordinateLimit), to_coordinate(*config.y, -kCoordinateLimit)};
    if (work_areas.empty()) return {.width = wanted_width, .height = wanted_height, .position = position};

    const ScreenRect wanted{.x = position ? position->first : 0,
                            .y = position ? position->second : 0,
                            .width = wanted_width,
                            .height = wanted_height};
    const ScreenRect& area =
        work_areas[position ? home_of(wanted, work_areas) : std::min(primary, work_areas.size() - 1)];
    WindowPlacement placed{.width = fit(wanted_width, area.width, config.min_width),
                           .height = fit(wanted_height, area.height, config.min_height)};
    if (position) {
        placed.position = std::pair{clamp_start(position->first, placed.width, area.x, area.width),
                                    clamp_start(position->second, placed.height, area.y, area.height)};
    }
    return placed;
}

}  // namespace webview

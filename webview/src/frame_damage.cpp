/*
 * Finds the rectangle of pixels that differ between two frames, and joins two such rectangles into
 * one. Unchanged rows are trimmed from the top and bottom first, so the column scan touches only
 * the rows between.
 */
#include "frame_damage.hpp"

#include <algorithm>
#include <cstring>

namespace webview {

std::optional<FrameBox> changed_box(std::span<const std::byte> before, std::span<const std::byte> after,
                                    std::uint32_t width, std::uint32_t height) {
    const std::size_t row = std::size_t{width} * 4;
    const FrameBox whole{0, 0, width, height};
    if (after.size() < row * height) return whole;
    if (before.size() != after.size()) return whole;
    const auto differs = [&](std::uint32_t y) { return std::memcmp(&before[y * row], &after[y * row], row) != 0; };
    std::uint32_t top = 0;
    while (top < height && !differs(top)) ++top;
    // Also leaves for a height of 0, so height - 1 below cannot wrap around.
    if (top == height) return std::nullopt;
    std::uint32_t bottom = height - 1;
    while (bottom > top && !differs(bottom)) --bottom;
    // Columns: the leftmost and rightmost changed pixel of the rows between.
    std::uint32_t left = width;
    std::uint32_t right = 0;
    for (std::uint32_t y = top; y <= bottom; ++y) {
        const std::byte* a = &before[y * row];
        const std::byte* b = &after[y * row];
        // Each row is searched only outside the columns already known to change. If row 2 changes
        // pixels 4 to 6 and row 3 only pixel 5, row 3 stops at 4 and 6, and the box is {4, 2, 3,
        // 2}.
        std::uint32_t x = 0;
        while (x < left && std::memcmp(a + std::size_t{x} * 4, b + std::size_t{x} * 4, 4) == 0) ++x;
        if (x == width) continue;  // an unchanged row between changed ones
        left = std::min(left, x);
        std::uint32_t last = width - 1;
        while (last > right && std::memcmp(a + std::size_t{last} * 4, b + std::size_t{last} * 4, 4) == 0) --last;
        right = std::max(right, last);
    }
    return FrameBox{left, top, right - left + 1, bottom - top + 1};
}

// An empty box still counts as a position: {0, 0, 0, 0} joined with {5, 5, 2, 2} gives {0, 0, 7,
// 7}.
FrameBox united(const FrameBox& a, const FrameBox& b) {
    const auto x = std::min(a.x, b.x);
    const auto y = std::min(a.y, b.y);
    const auto right = std::max(a.x + a.width, b.x + b.width);
    const auto bottom = std::max(a.y + a.height, b.y + b.height);
    return {x, y, right - x, bottom - y};
}

}  // namespace webview

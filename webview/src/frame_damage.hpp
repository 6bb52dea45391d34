#pragma once

// Which part of a view's picture a new frame changes: a view repaints only
// that, so a camera moving in one corner does not have the whole window
// painted again, with the page composited over it and sent to the X server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace webview {

struct FrameBox {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameBox&) const = default;
};

// The smallest box holding every pixel in which `after` differs from
// `before`, both bgra8 rows of `width` × `height` (none when they are
// equal); the whole frame when `before` is not of that size.
std::optional<FrameBox> changed_box(std::span<const std::byte> before, std::span<const std::byte> after,
                                    std::uint32_t width, std::uint32_t height);

// The smallest box holding both.
FrameBox united(const FrameBox& a, const FrameBox& b);

}  // namespace webview

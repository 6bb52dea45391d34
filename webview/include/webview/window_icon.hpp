#pragma once

// The image every window of the program shows as its icon: 8-bit RGBA,
// rows top to bottom, no padding. Plain data.

#include <cstdint>
#include <vector>

namespace webview {

struct WindowIcon {
    int width = 0;
    int height = 0;
    // width × height × 4 bytes.
    std::vector<std::uint8_t> rgba;
};

}  // namespace webview

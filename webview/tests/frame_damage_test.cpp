#include "frame_damage.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

namespace {

using webview::changed_box;
using webview::FrameBox;

constexpr std::uint32_t kDamageWidth = 7;
constexpr std::uint32_t kDamageHeight = 5;

std::vector<std::byte> grey_frame() {
    return std::vector<std::byte>(kDamageWidth * kDamageHeight * 4, std::byte{0x40});
}

// One byte of the pixel (x, y) changed: any of B, G, R or A counts.
void touch_pixel(std::vector<std::byte>& frame, std::uint32_t x, std::uint32_t y, std::uint32_t channel = 0) {
    frame[(y * kDamageWidth + x) * 4 + channel] = std::byte{0xff};
}

struct DamageCase {
    const char* name;
    std::vector<std::array<std::uint32_t, 3>> touched;  // x, y, channel
    std::optional<FrameBox> box;
};

// The repaint covers exactly the changed pixels' bounds: nothing for an
// equal frame, one pixel for one (its alpha alone too), and the span of
// changes apart, also across unchanged rows and columns between them.
TEST(FrameDamage, TheBoxBoundsExactlyThePixelsThatChanged) {
    const std::vector<DamageCase> cases = {
        {"equal frames", {}, std::nullopt},
        {"one pixel", {{3, 2, 0}}, FrameBox{3, 2, 1, 1}},
        {"its alpha alone", {{0, 0, 3}}, FrameBox{0, 0, 1, 1}},
        {"the last pixel", {{6, 4, 2}}, FrameBox{6, 4, 1, 1}},
        {"two corners", {{0, 0, 1}, {6, 4, 1}}, FrameBox{0, 0, 7, 5}},
        {"apart, unchanged rows between", {{5, 0, 0}, {1, 3, 0}}, FrameBox{1, 0, 5, 4}},
        {"a row's inner part", {{2, 1, 0}, {4, 1, 0}}, FrameBox{2, 1, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = grey_frame();
        auto after = grey_frame();
        for (const auto& [x, y, channel] : c.touched) touch_pixel(after, x, y, channel);
        EXPECT_EQ(changed_box(before, after, kDamageWidth, kDamageHeight), c.box);
    }
}

// A frame of another size (or the first, against none) repaints the whole view.
TEST(FrameDamage, AFrameOfAnotherSizeRepaintsTheWholeView) {
    const auto after = grey_frame();
    EXPECT_EQ(changed_box({}, after, kDamageWidth, kDamageHeight), (FrameBox{0, 0, kDamageWidth, kDamageHeight}));
    const std::vector<std::byte> smaller(3 * 2 * 4, std::byte{0x40});
    EXPECT_EQ(changed_box(smaller, after, kDamageWidth, kDamageHeight), (FrameBox{0, 0, kDamageWidth, kDamageHeight}));
}

TEST(FrameDamage, UnitedBoxesHoldBoth) {
    EXPECT_EQ(webview::united({1, 2, 2, 2}, {4, 0, 1, 1}), (FrameBox{1, 0, 4, 4}));
    EXPECT_EQ(webview::united({0, 0, 7, 5}, {2, 2, 1, 1}), (FrameBox{0, 0, 7, 5}));
}

}  // namespace

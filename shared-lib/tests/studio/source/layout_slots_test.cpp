/*
 * Builds layouts from an arrangement name, an output size and the numbers of cameras and media
 * sources, then takes places out of them one source at a time. A place that pop_slot returns is
 * used up, so the order of calls in a test decides which rectangle comes next. Rectangles are x,
 * y, width and height as fractions of the output; cameras are expected to fill their place and
 * screens to fit inside it.
 */
#include <gtest/gtest.h>

#include "shared_lib/studio/source/layout_slots.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib::studio::source;
using shared_lib::studio::node::CropFill;
using shared_lib::studio::node::CropFit;

Source camera() {
    DevicesSource d;
    d.video = VideoSourceData{"cam", 1280, 720, 30.0, false, std::nullopt};
    return d;
}
Source mic_only() { return DevicesSource{}; }
Source screen() { return ScreenSource{}; }

// ASSERT returns from this helper only, so after a missing slot the calling test still runs its
// later checks.
void expect_rect(const std::optional<LayoutSlot>& slot, std::array<float, 4> rect, bool fill) {
    ASSERT_TRUE(slot.has_value());
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(slot->rect[i], rect[i], 1e-6f) << "component " << i;
    EXPECT_EQ(std::holds_alternative<CropFill>(slot->crop), fill);
    EXPECT_EQ(std::holds_alternative<CropFit>(slot->crop), !fill);
}

TEST(LayoutSlots, SoloGivesOneCameraPlace) {
    // Two cameras and a screen are counted, but Solo has a single place, which the first camera
    // uses up.
    auto l = Layout::from_counts(LayoutName::Solo, 1920, 1080, 2, 1);
    expect_rect(l.pop_slot(camera()), {0, 0, 1, 1}, true);
    EXPECT_FALSE(l.pop_slot(camera()));
    EXPECT_FALSE(l.pop_slot(screen()));
}

TEST(LayoutSlots, MediaOnlyFillsTheLayoutInEveryArrangement) {
    for (int n = 0; n < 13; ++n) {
        // The cast needs the arrangements to be numbered 0 to 12 without gaps.
        auto l = Layout::from_counts(static_cast<LayoutName>(n), 1920, 1080, 0, 2);
        expect_rect(l.pop_slot(screen()), {0, 0, 1, 1}, false);
        EXPECT_FALSE(l.pop_slot(screen())) << n;
        EXPECT_FALSE(l.pop_slot(mic_only())) << n;
    }
}

TEST(LayoutSlots, CinemaWithCameraAndScreen) {
    auto l = Layout::from_counts(LayoutName::Cinema, 1920, 1080, 1, 1);
    expect_rect(l.pop_slot(screen()), {0, 0, 1, 1}, false);
    EXPECT_FALSE(l.pop_slot(camera()));
}

TEST(LayoutSlots, GridCells) {
    {
        auto l = Layout::from_counts(LayoutName::Group, 1920, 1080, 2, 0);
        // Two cells and three gaps span the width: 0.02 + 0.47 + 0.02 + 0.47 + 0.02 = 1. The row
        // is centred vertically, (1 - 0.47) / 2 = 0.265.
        expect_rect(l.pop_slot(camera()), {0.02f, 0.265f, 0.47f, 0.47f}, true);
        expect_rect(l.pop_slot(camera()), {0.51f, 0.265f, 0.47f, 0.47f}, true);
        EXPECT_FALSE(l.pop_slot(camera()));
    }
    {
        auto l = Layout::from_counts(LayoutName::Group, 1920, 1080, 3, 0);
        expect_rect(l.pop_slot(camera()), {0.02f, 0.02f, 0.47f, 0.47f}, true);
        expect_rect(l.pop_slot(camera()), {0.51f, 0.02f, 0.47f, 0.47f}, true);
        expect_rect(l.pop_slot(camera()), {0.255f, 0.51f, 0.47f, 0.47f}, true);
    }
    {
        auto l = Layout::from_counts(LayoutName::Cropped, 1920, 1080, 2, 0);
        // Cropped has no outer margin, just a gap of 0.005 between halves of 0.4975.
        expect_rect(l.pop_slot(camera()), {0, 0, 0.4975f, 1}, true);
        expect_rect(l.pop_slot(camera()), {0.5025f, 0, 0.4975f, 1}, true);
    }
    {
        auto l = Layout::from_counts(LayoutName::Group, 1920, 1080, 1, 0);
        expect_rect(l.pop_slot(camera()), {0, 0, 1, 1}, true);
    }
}

TEST(LayoutSlots, SpotlightColumnAndPipRow) {
    auto spot = Layout::from_counts(LayoutName::SpotlightLeft, 1920, 1080, 4, 0);
    expect_rect(spot.pop_slot(camera()), {0, 0.1f, 0.8f, 0.8f}, true);
    // Column places step down by 0.24 + 0.01 = 0.25.
    expect_rect(spot.pop_slot(camera()), {0.81f, 0.01f, 0.18f, 0.24f}, true);
    expect_rect(spot.pop_slot(camera()), {0.81f, 0.26f, 0.18f, 0.24f}, true);
    expect_rect(spot.pop_slot(camera()), {0.81f, 0.51f, 0.18f, 0.24f}, true);
    EXPECT_FALSE(spot.pop_slot(camera()));

    auto pip = Layout::from_counts(LayoutName::PipBottom, 1920, 1080, 3, 1);
    expect_rect(pip.pop_slot(screen()), {0, 0, 1, 1}, false);
    // Places in the row step right by 0.18 + 0.01 = 0.19.
    expect_rect(pip.pop_slot(camera()), {0.01f, 0.81f, 0.18f, 0.18f}, true);
    expect_rect(pip.pop_slot(camera()), {0.2f, 0.81f, 0.18f, 0.18f}, true);
    expect_rect(pip.pop_slot(camera()), {0.39f, 0.81f, 0.18f, 0.18f}, true);
}

TEST(LayoutSlots, DevicesWithoutVideoTakeNoPlace) {
    auto l = Layout::from_counts(LayoutName::Solo, 1920, 1080, 1, 0);
    // The refused microphone must leave the place free for the camera that follows.
    EXPECT_FALSE(l.pop_slot(mic_only()));
    expect_rect(l.pop_slot(camera()), {0, 0, 1, 1}, true);
}

}  // namespace

/*
 * Checks the numbers two pieces of the studio code compute: the bubble theme's overlay
 * transitions, whose offsets grow with the size passed in, and the avatar animation, whose scale,
 * shift and corner radius all follow from one growth factor. The cases are tables of inputs with
 * worked-out results, so a change to a formula shows as a changed number.
 */
#include <gtest/gtest.h>

#include "shared_lib/studio/state/theme_style.hpp"

namespace {

using namespace shared_lib::studio;
using namespace shared_lib::studio::state;

// A wrong count is only recorded by EXPECT_EQ and the code runs on; `at` then throws on an empty
// list, and `std::get` throws when the animation is not a translate.
float offset_of(const std::vector<Transition>& list) {
    EXPECT_EQ(list.size(), 1u);
    return std::get<AnimationTranslate>(list.at(0).animation_type).end.y;
}

TEST(BubbleThemeStyle, OverlayOffsets) {
    struct Case {
        std::uint32_t n;
        float v;
        float w;
    };
    // Offsets are proportional to `n`: halving 1080 to 540 halves 110 to 55 and 218 to 109, and 0
    // gives no shift at all.
    for (const Case c : {Case{1080, 110, 218}, Case{540, 55, 109}, Case{0, 0, 0}}) {
        const auto t = styling_for(ThemeVariant::Bubble).transitions(c.n);
        EXPECT_FLOAT_EQ(offset_of(t.name_show), c.w) << c.n;
        EXPECT_FLOAT_EQ(offset_of(t.name_hide), c.w) << c.n;
        EXPECT_FLOAT_EQ(offset_of(t.headline_show), c.v) << c.n;
        EXPECT_FLOAT_EQ(offset_of(t.headline_hide), c.v) << c.n;
        EXPECT_EQ(t.name_show[0].direction, TransitionDirection::Backwards);
        EXPECT_EQ(t.headline_hide[0].direction, TransitionDirection::Forwards);
        EXPECT_EQ(t.name_show[0].duration, 500u);
        EXPECT_TRUE(std::holds_alternative<EasingEaseOut>(t.name_show[0].easing));
    }
}

TEST(AvatarSpeaker, GrowthFollowsTheMeanOfPositiveLevels) {
    struct Case {
        std::vector<double> levels;
        float k;
    };
    // Zero and negative levels are left out of the mean: 0.1 and 0.3 average 0.2, giving 1.2,
    // where counting all four would pull it down. With no positive level the factor stays 1, and a
    // level of 2.0 stops at 1.5.
    const Case cases[] = {{{}, 1.0f}, {{0.0, -1.0}, 1.0f}, {{0.1, 0.3, -1.0, 0.0}, 1.2f}, {{2.0}, 1.5f}};
    for (const auto& c : cases) {
        const auto t = animate_avatar_speaker("av", node::GraphicsNodeBuilder::defaults(), c.levels, 200, 100);
        // Fatal on purpose, since the lines below index up to `t[2]`.
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(std::get<AnimationScale>(t[0].second.animation_type).end, (AnimationXY{c.k, c.k}));
        const auto& corners = std::get<AnimationCornerRadius>(t[2].second.animation_type);
        EXPECT_FLOAT_EQ(corners.end[3], 0.2f * c.k);
        EXPECT_EQ(t[1].first, "av");
        EXPECT_EQ(t[1].second.duration, 200u);
    }
}

TEST(AvatarSpeaker, ShiftKeepsTheCentre) {
    auto g = node::GraphicsNodeBuilder::defaults();
    g.x = 10;
    g.y = 20;
    const auto t = animate_avatar_speaker("av", g, {2.0}, 200, 100);
    // At factor 1.5 a 200 by 100 node becomes 300 by 150, so it moves back by half of the extra
    // 100 and 50. The node's own position (10, 20) does not enter the result.
    EXPECT_EQ(std::get<AnimationTranslate>(t[1].second.animation_type).end, (AnimationXY{-50, -25}));
}

}  // namespace

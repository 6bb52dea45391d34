/*
 * Builds the transitions for sliding overlays and for an avatar that pulses with its speaker's
 * loudness. Slides last 500 ms and pulses 200 ms, each kind with its own fixed easing. The styling
 * lookup ignores the variant and returns one shared bubble style.
 */
#include "shared_lib/studio/state/theme_style.hpp"

#include <algorithm>
#include <cmath>

namespace shared_lib::studio::state {

namespace {

Transition slide(float offset, TransitionDirection direction) {
    return make_transition(AnimationTranslate{{0.0f, 0.0f}, {0.0f, offset}}, 500, EasingEaseOut{}, direction);
}

Transition pulse(AnimationType animation) {
    return make_transition(std::move(animation), 200, EasingEaseInOut{}, TransitionDirection::Forwards);
}

}  // namespace

OverlayTransitions BubbleThemeStyle::transitions(std::uint32_t n) const {
    const float size = static_cast<float>(n);
    // For n = 1080, v is 20 + 90 = 110 and w is 108 + 110 = 218, up to float rounding.
    const float v = 0.018518519f * size + size / 12.0f;
    const float w = size / 10.0f + v;
    return {{slide(w, TransitionDirection::Backwards)},
            {slide(w, TransitionDirection::Forwards)},
            {slide(v, TransitionDirection::Backwards)},
            {slide(v, TransitionDirection::Forwards)}};
}

const ThemeStyling& styling_for(ThemeVariant) {
    static const BubbleThemeStyle bubble;
    return bubble;
}

std::vector<graph::NodeTransition> animate_avatar_speaker(std::string node_id, node::GraphicsNodeData graphics,
                                                          std::vector<double> levels, float width, float height) {
    double sum = 0.0;
    std::size_t count = 0;
    for (double level : levels) {
        if (level > 0.0) {  // also leaves NaN out
            sum += level;
            ++count;
        }
    }
    // Only positive levels count, so silent samples do not lower the average, and no positive
    // level gives 0 instead of a division by zero. Levels 0, 0.2 and 0.4 average 0.3, which makes
    // k 1.3; k stays between 1 and 1.5.
    const double loudness = count == 0 ? 0.0 : sum / static_cast<double>(count);
    const float k = static_cast<float>(std::clamp(loudness, 0.0, 0.5)) + 1.0f;
    const float hx = width * 0.5f;
    const float hy = height * 0.5f;
    // Apart from rounding this is (scale_x - k) * hx: with width 200, scale 1 and k 1.3 the shift
    // is 100 - 130 = -30, half of the growth in width.
    const float shift_x = ((graphics.scale_x * hx + graphics.x) - k * hx) - graphics.x;
    const float shift_y = ((graphics.scale_y * hy + graphics.y) - k * hy) - graphics.y;
    const float corner = 0.2f * k;
    // The braces are evaluated left to right, so only the last entry may move node_id.
    return {
        {node_id, pulse(AnimationScale{{1.0f, 1.0f}, {k, k}})},
        {node_id, pulse(AnimationTranslate{{0.0f, 0.0f}, {shift_x, shift_y}})},
        {std::move(node_id), pulse(AnimationCornerRadius{{0.2f, 0.2f, 0.2f, 0.2f}, {corner, corner, corner, corner}})},
    };
}

}  // namespace shared_lib::studio::state

#pragma once

// Ready-made transitions: the slide of the participant overlays of a theme,
// and the pulse of an audio avatar while its participant speaks. Pure
// functions; nothing fails, locks or keeps state.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/transition.hpp"

namespace shared_lib::studio::state {

// Show and hide slides of the display name (first pair) and of the name
// headline (second pair) for an overlay of size n.
struct OverlayTransitions {
    std::vector<Transition> name_show;
    std::vector<Transition> name_hide;
    std::vector<Transition> headline_show;
    std::vector<Transition> headline_hide;
};

class ThemeStyling {
public:
    virtual ~ThemeStyling() = default;
    virtual OverlayTransitions transitions(std::uint32_t n) const = 0;
};

class BubbleThemeStyle final : public ThemeStyling {
public:
    OverlayTransitions transitions(std::uint32_t n) const override;
};

const ThemeStyling& styling_for(ThemeVariant variant);

// Scale, shift and corner-radius pulse of an avatar node for the recent
// audio levels (loudness = mean of the positive levels, growth 1..1.5).
std::vector<graph::NodeTransition> animate_avatar_speaker(std::string node_id, node::GraphicsNodeData graphics,
                                                          std::vector<double> levels, float width, float height);

}  // namespace shared_lib::studio::state

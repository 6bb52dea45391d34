#pragma once

// Transitions as the render core plays them: easing curves, how a running
// transition changes a node's draw record, the per-canvas `AnimationComposer`
// that keeps and advances them, and `AccumulatorExt`, the render core's part
// of the draw record the render walk carries from parent to child.
//
// Threads: the graphics engine's loop thread (pre-tick advances, draws apply).

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/studio/graph/render_walk.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/transition.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::animation {

namespace studio = shared_lib::studio;
using studio::graph::Quad;
using studio::state::Transition;

// The eased value of a transition at its `last_progress`, direction applied.
float eased(const Transition& t);
// The curve alone: `easing` at progress p.
float ease(const studio::state::Easing& easing, float p);

struct AccumulatorExt {
    std::optional<studio::node::GraphicsNodeBorder> border;
    // Fractions: radius ÷ 1080.
    std::optional<std::array<float, 4>> corner_radius;
    // The node's own box in its parent's space: top-left, top-right,
    // bottom-right, bottom-left.
    std::optional<Quad> clip;
    studio::node::Crop crop = studio::node::CropStretch{};
    float alpha = 1.0f;
    Quad parent_clip = studio::graph::whole_plane();
    bool in_transition = false;
    bool is_avatar_background = false;
    bool overflow_hidden = false;
    bool clipped = false;

    // The theme gives cameras (and media, when it applies to media) a default
    // border and corner radius.
    static std::optional<AccumulatorExt> from(const studio::node::Node& node, const studio::source::Source& source,
                                              const studio::node::Mat4& own_matrix, const studio::state::Theme* theme);
    static void apply_transition(const Transition& t, const studio::source::Source& source,
                                 studio::graph::IterAccumulator<AccumulatorExt>& record);
};

using DrawRecord = studio::graph::IterAccumulator<AccumulatorExt>;

// Applies one transition at its progress to a draw record. Alpha stays
// within 0..1 whatever the easing overshoots.
void apply(const Transition& t, const studio::source::Source& source, DrawRecord& record);

// Node id → that node's transitions, at most one per animation kind.
using NodeTransitions = std::unordered_map<std::string, std::vector<Transition>>;

class AnimationComposer {
public:
    NodeTransitions node_transitions;
    std::unordered_map<std::string, Transition> scene_transitions;

    // Continues from a running transition of the same kind (see the rules in
    // the source), then stores it, replacing that one.
    void add_transition(std::string node_id, Transition transition);
    void add_transitions(std::vector<std::pair<std::string, Transition>> scene,
                         std::vector<std::pair<std::string, Transition>> node);
    void remove_scene_transition(std::string_view scene_id);
    // True when an advanced transition runs on after this step.
    bool advance_scene_transition(std::string_view scene_id, std::chrono::nanoseconds elapsed);
    bool advance_node_transitions(std::string_view node_id, std::chrono::nanoseconds elapsed);
};

// Advances one transition by `elapsed` (whole milliseconds count); true
// while it runs on (an infinite scroll always does).
bool advance_transition(Transition& t, std::chrono::nanoseconds elapsed);

// A canvas's rectangle on the window, gliding from `start` to `target` over
// `duration` as ticks pass.
struct Rect {
    double x = 0, y = 0, width = 1, height = 1;
    bool operator==(const Rect&) const = default;
};

class Transformer {
public:
    explicit Transformer(Rect rect = {}, std::chrono::nanoseconds duration = std::chrono::milliseconds(50))
        : start_(rect), current_(rect), target_(rect), duration_(duration) {}

    // `immediate`: the next tick completes the move.
    void set_target_transform(std::optional<Rect> rect, bool immediate);
    void tick_transform(std::chrono::nanoseconds elapsed);
    Rect current_transform() const { return current_; }
    // Still gliding: the next tick moves it.
    bool moving() const { return elapsed_ < duration_; }
    Rect target_transform() const { return target_; }

private:
    Rect start_, current_, target_;
    std::chrono::nanoseconds duration_;
    std::chrono::nanoseconds elapsed_{0};
};

}  // namespace graphics_engine::graphics_engine_state::canvas_state::animation

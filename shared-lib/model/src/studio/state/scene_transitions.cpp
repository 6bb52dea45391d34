/*
 * Computes the animations that carry nodes from their old place to their new one when the active
 * scene or its layout changes. Each change takes two calls: an init method records placements
 * while the old state still holds, and the matching build method compares them with the state
 * after the change. Scene changes key the map by source id, since a source can sit under different
 * nodes in the two scenes; layout changes key it by node id. A map from one pair therefore does
 * not fit the other.
 */
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/graph/render_walk.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace shared_lib::studio::state {

using graph::NodeFilter;
using graph::NodeIter;
using graph::NoExt;
using graph::SourceGraph;
using source::Source;

namespace {

using Filter = NodeFilter<NoExt>;
using Walk = NodeIter<SourceGraph, NoExt, Filter>;

// Callers dereference graphics after this test without checking again.
bool placed(const node::Node& n) { return n.active && n.graphics.has_value(); }

TransitionBuilder placement_of(const node::GraphicsNodeData& g, bool active) {
    return {{g.x, g.y}, {g.scale_x, g.scale_y}, active};
}

// The animations passed in run from the new placement out to the old one, so playing them
// backwards starts the node at its old place and settles it in the new.
Transition move(AnimationType animation) {
    return make_transition(std::move(animation), 500, EasingEaseInOut{}, TransitionDirection::Backwards);
}

// The move pair from `old` to the new placement: a translate when the
// position changed, then a scale when the scale changed.
void append_moves(NodeTransitions& out, const std::string& node_id, const TransitionBuilder& old,
                  const TransitionBuilder& now) {
    // With old (300, 50) and new (100, 50) the offset is (200, 0), which puts the node back where
    // it was. An old scale of 0.5 against a new 1 gives a factor of 0.5. An unchanged placement
    // adds nothing.
    const float dx = old.position.first - now.position.first;
    const float dy = old.position.second - now.position.second;
    if (dx != 0.0f || dy != 0.0f) out.emplace_back(node_id, move(AnimationTranslate{{0, 0}, {dx, dy}}));
    const float sx = old.scale.first / now.scale.first;
    const float sy = old.scale.second / now.scale.second;
    if (sx != 1.0f || sy != 1.0f) out.emplace_back(node_id, move(AnimationScale{{1, 1}, {sx, sy}}));
}

Transition scene_fade(TransitionDirection direction, std::uint64_t duration) {
    return make_transition(AnimationFade{}, duration, EasingLinear{}, direction);
}

// Placement of a node in a layout slot, in the layout's units.
std::optional<TransitionBuilder> slot_placement(source::Layout& slots, const source::LayoutSource& layout,
                                                const Source& source) {
    // The slot is taken before the size is looked at, so a source without a size still uses one up
    // and later sources do not shift into it.
    auto slot = slots.pop_slot(source);
    if (!slot) return std::nullopt;
    const float W = static_cast<float>(layout.width);
    const float H = static_cast<float>(layout.height);
    const auto size = source.size_f();
    const float w = size ? size->first : 0.0f;
    const float h = size ? size->second : 0.0f;
    // A source without a size cannot be scaled into its slot: the renderer
    // leaves it out, and it has no move (its scale would not be finite).
    if (!(w > 0.0f && h > 0.0f)) return std::nullopt;
    // The rectangle is in fractions of the layout. For a 1280 by 720 layout, a rect of {0.5, 0,
    // 0.5, 1} and a 640 by 360 source, the position is (640, 0) and the scale (1, 2).
    const auto& r = slot->rect;
    return TransitionBuilder{{r[0] * W, r[1] * H}, {r[2] * W / w, r[3] * H / h}, true};
}

// (node, slot placement) for the placed children of the active scene's layout that get a slot.
template <typename Visit>
void walk_layout(const StudioState& s, Visit visit) {
    auto layout = s.graph.layout(s.settings.active_scene_id);
    if (!layout) return;
    const auto absent = s.absent_owner();
    source::Layout slots = graph::layout_for(s.graph, *layout, absent);
    auto walk = Walk::from_source(s.graph, layout->id, std::nullopt, Filter::direct_children());
    for (auto& item : walk) {
        // Nodes skipped here do not reach pop_slot, so they take no slot from the nodes that
        // follow.
        if (!placed(*item.node) || absent(*item.source)) continue;
        if (auto p = slot_placement(slots, *layout, *item.source)) visit(*item.node, *p);
    }
}

}  // namespace

PlacementMap StudioState::init_scene_transitions() const {
    PlacementMap map;
    if (settings.scene_transition != SceneTransition::Move) return map;
    auto walk = Walk::from_source(graph, settings.active_scene_id, std::nullopt, Filter::direct_children());
    for (auto& item : walk) {
        const node::Node& n = *item.node;
        // The first placed node of a source wins; a later one is skipped along with its overlays.
        if (!placed(n) || map.contains(n.source_id)) continue;
        map.insert_or_assign(n.source_id, placement_of(*n.graphics, true));
        const auto* devices = item.source->as<source::DevicesSource>();
        if (!devices) continue;
        // The overlays travel with their camera: recorded only when both can be looked up.
        const std::string name_id = "display_name_" + devices->client_id;
        const std::string headline_id = "name_headline_" + devices->client_id;
        const node::Node* name_node = nullptr;
        const node::Node* headline_node = nullptr;
        for (const auto& id :
             graph.node_ids_by([&](const node::Node& c) { return c.parent_source_id == n.source_id; })) {
            const node::Node* c = graph.node_opt(id);
            if (!c) continue;
            if (!name_node && c->source_id == name_id) name_node = c;
            if (!headline_node && c->source_id == headline_id) headline_node = c;
        }
        std::vector<std::pair<std::string, TransitionBuilder>> overlays;
        bool complete = true;
        // An overlay that was not found is passed over and the other can still be recorded. One
        // that was found but lacks a source or graphics drops both.
        for (const node::Node* o : {headline_node, name_node}) {
            if (!o) continue;
            const Source* src = graph.source_opt(o->source_id);
            if (!src || !o->graphics) {
                complete = false;
                break;
            }
            overlays.emplace_back(src->id(), placement_of(*o->graphics, o->active));
        }
        if (!complete) continue;
        for (auto& [id, p] : overlays) map.insert_or_assign(id, p);
    }
    return map;
}

std::pair<NodeTransitions, NodeTransitions> StudioState::build_scene_transitions(std::string_view previous_scene_id,
                                                                                 const PlacementMap& before) const {
    if (previous_scene_id == settings.active_scene_id) return {};
    // Cut and Move still emit the fade pair, but with a length of 1; in a Move the node animations
    // of 500 carry the change.
    const std::uint64_t duration = settings.scene_transition == SceneTransition::Fade ? 500 : 1;
    NodeTransitions scenes;
    scenes.emplace_back(std::string(previous_scene_id), scene_fade(TransitionDirection::Forwards, duration));
    scenes.emplace_back(settings.active_scene_id, scene_fade(TransitionDirection::Backwards, duration));
    NodeTransitions nodes;
    if (settings.scene_transition != SceneTransition::Move || before.empty()) return {std::move(scenes), {}};
    auto walk =
        Walk::from_source(graph, settings.active_scene_id, std::nullopt, Filter::direct_children_and_device_children());
    for (auto& item : walk) {
        const node::Node& n = *item.node;
        if (!placed(n)) continue;
        // A node whose source had no recorded place gets no move and appears with the scene fade
        // alone.
        auto it = before.find(n.source_id);
        if (it == before.end()) continue;
        append_moves(nodes, n.id, it->second, placement_of(*n.graphics, true));
    }
    return {std::move(scenes), std::move(nodes)};
}

PlacementMap StudioState::init_layout_transitions() const {
    PlacementMap map;
    walk_layout(*this, [&](const node::Node& n, const TransitionBuilder& p) { map.insert_or_assign(n.id, p); });
    return map;
}

NodeTransitions StudioState::build_layout_transitions(const PlacementMap& before) const {
    NodeTransitions out;
    walk_layout(*this, [&](const node::Node& n, const TransitionBuilder& p) {
        // A node with no earlier slot uses its own show transition; graphics is present because
        // walk_layout passes on placed nodes only. A node that lost its slot gets no entry.
        auto it = before.find(n.id);
        if (it == before.end())
            out.emplace_back(n.id, n.graphics->show_transition);
        else
            append_moves(out, n.id, it->second, p);
    });
    return out;
}

}  // namespace shared_lib::studio::state

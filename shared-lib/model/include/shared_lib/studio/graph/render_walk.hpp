#pragma once

// The walk the render core draws with: the node walk with the render core's
// accumulator extension and its filter. When it queues a source's children it
// puts a layout's children into the layout's slots, places the display name,
// name headline and avatar background of a devices source relative to that
// source's node, plays the nodes' running transitions, recomputes each node's
// matrix from the result, and carries opacity and clipping down the tree.
//
// The extension is the render core's. It provides
//   static std::optional<Ext> from(const Node&, const Source&, const Mat4& own_matrix, const Context*);
//   static void apply_transition(const state::Transition&, const Source&, IterAccumulator<Ext>&);
// and the fields alpha (f32), crop (Crop), border (optional), corner_radius
// (optional), clip (optional Quad), parent_clip (Quad), in_transition,
// is_avatar_background, overflow_hidden and clipped (bool).

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>

#include <glm/vec2.hpp>

#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/source/layout_slots.hpp"

namespace shared_lib::studio::graph {

// Top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<glm::vec2, 4>;

inline Quad whole_plane() {
    constexpr float m = std::numeric_limits<float>::max();
    return {glm::vec2{-m, -m}, glm::vec2{-m, m}, glm::vec2{m, m}, glm::vec2{m, -m}};
}

// Whether a source's media belongs to a participant who is not in the
// studio: its picture cannot come, so a layout gives it no place (it is
// neither counted nor handed a slot) until its owner is back. Empty: every
// owner counts as present.
using AbsentOwner = std::function<bool(const Source&)>;

// The slots of a layout source for its current children: counts the active
// cameras and media among the layout's children that have graphics data,
// leaving out those `absent` names.
source::Layout layout_for(const SourceGraph& graph, const source::LayoutSource& layout, const AbsentOwner& absent = {});

// Where a child of `w` × `h` pixels stands in `slot` of `layout`: its
// position and the scales that stretch it over the slot's rectangle (the
// slot's crop keeps its aspect when drawn). The child must have a size.
struct SlotPlacement {
    float x, y, scale_x, scale_y;
};
inline SlotPlacement slot_placement(const source::Layout& layout, const source::LayoutSlot& slot, float w, float h) {
    const float lw = static_cast<float>(layout.width());
    const float lh = static_cast<float>(layout.height());
    return {slot.rect[0] * lw, slot.rect[1] * lh, slot.rect[2] * lw / w, slot.rect[3] * lh / h};
}

template <typename Ext>
concept RenderExtension = requires(Ext e, const Node& n, const Source& s, const Mat4& m, IterAccumulator<Ext>& acc,
                                   const state::Transition& t) {
    e.alpha;
    e.crop;
    e.border;
    e.corner_radius;
    e.clip;
    e.parent_clip;
    e.in_transition;
    e.is_avatar_background;
    e.overflow_hidden;
    e.clipped;
    Ext::apply_transition(t, s, acc);
};

namespace render_detail {

inline float signum(float v) { return std::isnan(v) ? v : std::copysign(1.0f, v); }
inline bool not_negative(float v) { return !(v < 0.0f); }

// Minimum and maximum ignoring NaN.
inline float min_number(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
inline float max_number(float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

struct Box {
    float x0, y0, x1, y1;
};
inline Box bounds(const Quad& q) {
    Box b{q[0].x, q[0].y, q[0].x, q[0].y};
    for (const auto& p : q) {
        b.x0 = min_number(b.x0, p.x);
        b.y0 = min_number(b.y0, p.y);
        b.x1 = max_number(b.x1, p.x);
        b.y1 = max_number(b.y1, p.y);
    }
    return b;
}

inline std::pair<float, float> size_or_zero(const Source& s) {
    auto size = s.size();
    if (!size) return {0.0f, 0.0f};
    return {static_cast<float>(size->first), static_cast<float>(size->second)};
}

}  // namespace render_detail

// Where a devices source's name box (or its headline box) of `w` x `h`
// stands in the source's own space of `pw` x `ph`, the source drawn at its
// own scale (`psx`, `psy`): its boxes are laid out for a 1920 x 1080 picture,
// so they are scaled to a tenth of the source's height (a twelfth for the
// headline), at the same scale across on the screen, narrowed to the
// source's width, a 48th of that width from its left edge and a 54th of its
// height above its bottom; the name box sits on a headline box placed at
// `headline_y`, overlapping it by 4 of its own units. A box smaller than a
// fifth of its size on the screen is not shown.
struct TagPlacement {
    float x, y, scale_x, scale_y;
    bool shown;
};
inline TagPlacement tag_placement(bool headline, float w, float h, float psx, float psy, float pw, float ph,
                                  std::optional<float> headline_y) {
    using render_detail::not_negative;
    using render_detail::signum;
    const float k = ph / (headline ? 12.0f : 10.0f) / h;
    float sy = signum(psy) * k;
    float sx = psy * k / psx;
    const float m = pw * 0.020833334f;
    if (std::fabs((2.0f * m + w) * sx) > pw) {
        sx = signum(sx) * pw / (2.0f * m + w);
        sy = signum(sy) * sx * psx / psy;
    }
    const float x = not_negative(psx) ? m : pw - m;
    float y = 0.0f;
    if (headline) {
        y = ph - std::fabs(sy) * h - ph * 0.018518519f;
        if (psy < 0.0f) y = ph - y;
    } else {
        const float hh = h * std::fabs(sy);
        if (headline_y) {
            y = not_negative(psy) ? *headline_y - hh + 4.0f * std::fabs(sy) : *headline_y + hh;
        } else {
            y = ph - hh - ph * 0.018518519f;
            if (psy < 0.0f) y = ph - y;
        }
    }
    return {x, y, psy < 0.0f ? -sx : sx, sy, !(std::fabs(psx * sx) < 0.2f)};
}

template <typename Ext, typename TransitionMap>
class AnimationFilter {
public:
    AnimationFilter(const TransitionMap& transitions, const SourceGraph& graph, AbsentOwner absent = {})
        : transitions_(&transitions), graph_(&graph), absent_(std::move(absent)) {}

    void arrange(const SourceGraph&, const Source& parent, std::span<const Node* const> ids,
                 const IterAccumulator<Ext>& p, std::span<QueueItem<Ext>> children) {
        using render_detail::not_negative;
        using render_detail::signum;
        auto e = find_exotic_children<Ext>(*graph_, ids, parent, p);
        const float psx = p.scale_x;
        const float psy = p.scale_y;
        const float pw = p.width;
        const float ph = p.height;

        for (auto& child : children) {
            const Node& n = *child.item.node;
            const Source& s = *child.item.source;
            auto& c = child.item.accumulator;
            child.decision = arrange_one(n, s, c, e, psx, psy, pw, ph);
            accumulate(p, c);
        }
    }

    const IdMap<source::Layout>& layouts() const { return layouts_; }

private:
    FilterDecision arrange_one(const Node& n, const Source& s, IterAccumulator<Ext>& c, ExoticChildrenNodes<Ext>& e,
                               float psx, float psy, float pw, float ph) {
        using render_detail::not_negative;
        using render_detail::signum;
        if (const auto* layout = s.as<source::LayoutSource>()) {
            layouts_.insert_or_assign(layout->id, layout_for(*graph_, *layout, absent_));
            return FilterDecision::YieldAndDescend;
        }
        if (!n.graphics)
            return s.kind() == source::SourceKind::Scene ? FilterDecision::YieldOnly : FilterDecision::YieldAndDescend;

        const bool headline = e.name_headline && n.id == *e.name_headline;
        const bool display_name = e.display_name && n.id == *e.display_name;
        if (headline || display_name) {
            if (auto size = s.size()) {
                const auto placed =
                    tag_placement(headline, static_cast<float>(size->first), static_cast<float>(size->second), psx, psy,
                                  pw, ph, e.headline_placed ? std::optional<float>(e.headline_y) : std::nullopt);
                if (headline) {
                    e.headline_placed = true;
                    e.headline_y = placed.y;
                }
                c.ext.alpha = placed.shown ? 1.0f : 0.0f;
                c.scale_x = placed.scale_x;
                c.x = placed.x;
                c.y = placed.y;
                c.scale_y = placed.scale_y;
            }
        }
        if (e.bg_avatar && n.id == *e.bg_avatar) {
            c.scale_x = std::copysign(std::fabs(c.scale_x), psx);
            c.scale_y = std::copysign(std::fabs(c.scale_y), psy);
            c.x = c.scale_x < 0.0f ? pw : 0.0f;
            c.y = c.scale_y < 0.0f ? ph : 0.0f;
        }
        if (!layouts_.empty()) {
            if (auto it = layouts_.find(n.parent_source_id); it != layouts_.end()) {
                if (!n.active || (absent_ && absent_(s))) return FilterDecision::Skip;
                auto slot = it->second.pop_slot(s);
                if (!slot) return FilterDecision::Skip;
                const auto [w, h] = render_detail::size_or_zero(s);
                // A source without a size cannot be scaled into a slot.
                if (w == 0.0f || h == 0.0f) return FilterDecision::Skip;
                const auto placed = slot_placement(it->second, *slot, w, h);
                c.x = placed.x;
                c.y = placed.y;
                c.rotation = 0.0f;
                c.scale_x = placed.scale_x;
                c.scale_y = placed.scale_y;
                c.ext.crop = slot->crop;
                const float x1 = c.x + c.scale_x * w;
                const float y1 = c.y + c.scale_y * h;
                c.ext.clip = Quad{glm::vec2{c.x, c.y}, glm::vec2{x1, c.y}, glm::vec2{x1, y1}, glm::vec2{c.x, y1}};
            }
        }
        if (auto it = transitions_->find(n.id); it != transitions_->end())
            for (const auto& t : it->second) Ext::apply_transition(t, s, c);
        const auto [w, h] = render_detail::size_or_zero(s);
        c.transform = node::node_transform(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), c.ext.crop,
                                           c.x, c.y, c.rotation, c.scale_x, c.scale_y);
        if (s.kind() == source::SourceKind::Scene || !n.graphics->effects.empty()) return FilterDecision::YieldOnly;
        return FilterDecision::YieldAndDescend;
    }

    static void accumulate(const IterAccumulator<Ext>& p, IterAccumulator<Ext>& c) {
        c.transform = p.transform * c.transform;
        c.ext.alpha = c.ext.alpha * p.ext.alpha;
        if (c.ext.is_avatar_background) {
            c.ext.border = p.ext.border;
            c.ext.corner_radius = p.ext.corner_radius;
        }
        c.ext.clipped = p.ext.overflow_hidden || p.ext.clipped;
        if (!c.ext.clipped) return;
        c.ext.parent_clip = p.ext.clip ? *p.ext.clip : whole_plane();
        if (!c.ext.overflow_hidden) {
            c.ext.clip = c.ext.parent_clip;
            return;
        }
        if (!c.ext.clip) return;
        const auto a = render_detail::bounds(*c.ext.clip);
        const auto b = render_detail::bounds(c.ext.parent_clip);
        const float x0 = render_detail::max_number(a.x0, b.x0);
        const float y0 = render_detail::max_number(a.y0, b.y0);
        const float x1 = render_detail::min_number(a.x1, b.x1);
        const float y1 = render_detail::min_number(a.y1, b.y1);
        if (x1 - x0 > 0.0f && y1 - y0 > 0.0f)
            c.ext.clip = Quad{glm::vec2{x0, y0}, glm::vec2{x1, y0}, glm::vec2{x1, y1}, glm::vec2{x0, y1}};
        else
            c.ext.clip.reset();
    }

    const TransitionMap* transitions_;
    const SourceGraph* graph_;
    AbsentOwner absent_;
    IdMap<source::Layout> layouts_;
};

template <typename Ext, typename TransitionMap, typename Context = void>
using RenderWalk = NodeIter<SourceGraph, Ext, AnimationFilter<Ext, TransitionMap>, Context>;

// A render walk from a root source; the root's children are queued with the
// empty path. Layouts leave out the media `absent` names.
template <typename Ext, typename TransitionMap, typename Context = void>
requires RenderExtension<Ext> RenderWalk<Ext, TransitionMap, Context> render_walk(
    const SourceGraph& graph, std::string_view root_source_id, std::optional<IterAccumulator<Ext>> start,
    const TransitionMap& transitions, const Context* ext_context = nullptr, AbsentOwner absent = {}) {
    return RenderWalk<Ext, TransitionMap, Context>::from_source(
        graph, root_source_id, std::move(start),
        AnimationFilter<Ext, TransitionMap>(transitions, graph, std::move(absent)), ext_context);
}

}  // namespace shared_lib::studio::graph

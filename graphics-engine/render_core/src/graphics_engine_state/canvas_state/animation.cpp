/*
 * Moves transitions forward in time and applies them to draw records. AccumulatorExt::from gathers
 * a node's alpha, border, radius and clip, with the theme as fallback; apply then changes a record
 * according to each transition's eased progress. AnimationComposer stores transitions by scene and
 * node id, and its advance methods report whether any are still running. Transformer separately
 * glides a rectangle towards a target. Time is passed in as the step since the previous call, not
 * as a total.
 */
#include "graphics_engine/graphics_engine_state/canvas_state/animation.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <glm/geometric.hpp>

namespace graphics_engine::graphics_engine_state::canvas_state::animation {

namespace state = studio::state;
namespace source = studio::source;

namespace {

// Merges several lambdas into one visitor for std::visit. The lambdas name their types, so a
// variant alternative without a matching one fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

bool is_infinite_scroll(const Transition& t) {
    return std::holds_alternative<state::AnimationInfiniteScroll>(t.animation_type);
}

// The factor is not clamped, so a value of e outside 0 to 1 gives a point beyond the two ends.
state::AnimationXY lerp(state::AnimationXY a, state::AnimationXY b, float e) {
    return {a.x + (b.x - a.x) * e, a.y + (b.y - a.y) * e};
}

// Cameras always take the theme's border and radius; browser pages, files,
// images and screens when the theme applies to media.
bool takes_theme(const source::Source& s, const state::Theme& theme) {
    switch (s.kind()) {
        case source::SourceKind::Devices: return true;
        case source::SourceKind::Browser:
        case source::SourceKind::File:
        case source::SourceKind::Image:
        case source::SourceKind::Screen: return theme.apply_to_media;
        default: return false;
    }
}

}  // namespace

// Maps linear progress to an eased factor. The polynomial curves run from 0 at p = 0 to 1 at p =
// 1, and the two halves of EaseInOut meet at 0.5. The spring swings around 1, so users of the
// result must cope with values outside 0 to 1.
float ease(const state::Easing& easing, float p) {
    return std::visit(
        Overload{[&](const state::EasingLinear&) { return p; },
                 [&](const state::EasingEase&) { return 3.0f * p * p - 2.0f * p * p * p; },
                 [&](const state::EasingEaseIn&) { return p * p; },
                 [&](const state::EasingEaseOut&) { return 1.0f - (1.0f - p) * (1.0f - p); },
                 [&](const state::EasingEaseInOut&) { return p < 0.5f ? 2.0f * p * p : (4.0f - 2.0f * p) * p - 1.0f; },
                 [&](const state::EasingSpring& s) { return 1.0f + std::exp(s.bounce * p) * std::cos(10.0f * p); }},
        easing);
}

// Progress counts up from 0 to 1 in both directions; going backwards flips the eased result
// instead. With EaseIn at progress 0.5, forwards gives 0.25 and backwards 0.75.
float eased(const Transition& t) {
    const float e = ease(t.easing, t.last_progress);
    return t.direction == state::TransitionDirection::Backwards ? 1.0f - e : e;
}

// Changes the record in place, so several transitions can stack: fades and scales multiply,
// translations add, and a corner radius replaces what was there. Alpha is clamped because an eased
// factor above 1 would make it negative.
void apply(const Transition& t, const source::Source& s, DrawRecord& r) {
    const float e = eased(t);
    std::visit(
        Overload{[&](const state::AnimationFade&) { r.ext.alpha = std::clamp(r.ext.alpha * (1.0f - e), 0.0f, 1.0f); },
                 [&](const state::AnimationTranslate& a) {
                     const auto v = lerp(a.start, a.end, e);
                     // The offset changes sign on an axis whose scale is not positive. The clip
                     // corners get the same offset, so the clip travels with the drawing.
                     const float dx = r.scale_x > 0.0f ? v.x : -v.x;
                     const float dy = r.scale_y > 0.0f ? v.y : -v.y;
                     r.x += dx;
                     r.y += dy;
                     if (r.ext.clip)
                         for (auto& c : *r.ext.clip) c += glm::vec2(dx, dy);
                 },
                 [&](const state::AnimationScale& a) {
                     const auto v = lerp(a.start, a.end, e);
                     r.scale_x *= v.x;
                     r.scale_y *= v.y;
                     if (r.ext.clip) {
                         // The clip is scaled about its first corner, which stays put. With that
                         // corner at 0.2 and a factor of 0.5, a corner at 0.6 moves to 0.4.
                         const glm::vec2 c0 = (*r.ext.clip)[0];
                         for (auto& c : *r.ext.clip) c = (c - c0) * glm::vec2(v.x, v.y) + c0;
                     }
                 },
                 [&](const state::AnimationCornerRadius& a) {
                     std::array<float, 4> radius{};
                     for (std::size_t i = 0; i < 4; ++i) radius[i] = a.start[i] + (a.end[i] - a.start[i]) * e;
                     r.ext.corner_radius = radius;
                 },
                 [&](const state::AnimationInfiniteScroll& a) {
                     // One full cycle moves the record by the source's width as scaled by the
                     // transform, along the direction a.x, a.y turned by the same transform. For a
                     // width of 400 and a first column of (0.005, 0, 0) the distance is 2, so
                     // direction (1, 0) at e = 0.25 adds 0.5 to x. A source without a size does
                     // not move, and the clip is left where it is.
                     const auto size = s.size();
                     const float w = size ? static_cast<float>(size->first) : 0.0f;
                     const glm::vec3 c0(r.transform[0]);
                     const glm::vec3 c1(r.transform[1]);
                     const float distance = w * glm::length(c0);
                     const glm::vec3 d = a.x * c0 + a.y * c1;
                     const float len = glm::length(d);
                     // A zero direction has no length to divide by, so it is skipped.
                     if (len > 0.0f) {
                         r.x += e * distance * d.x / len;
                         r.y += e * distance * d.y / len;
                     }
                 }},
        t.animation_type);
    // An endless scroll leaves the flag alone, since it has no end that could clear it.
    if (!is_infinite_scroll(t)) r.ext.in_transition = t.last_progress < 1.0f;
}

std::optional<AccumulatorExt> AccumulatorExt::from(const studio::node::Node& node, const source::Source& s,
                                                   const studio::node::Mat4& m, const state::Theme* theme) {
    AccumulatorExt e;
    const auto& g = node.graphics;
    if (g) {
        e.alpha = g->alpha;
        e.crop = g->crop;
        e.overflow_hidden = g->overflow == studio::node::NodeOverflow::Hidden;
    }
    const bool themed = theme && takes_theme(s, *theme);
    // The node's own border wins over the theme's, which applies only when enabled and when
    // takes_theme accepts the source.
    if (g && g->border)
        e.border = g->border;
    else if (themed && theme->border.enabled)
        e.border = studio::node::GraphicsNodeBorder{theme->border.width, theme->border.color};
    // A radius set on the node wins even if it is zero. Values are divided by 1080, so 54 becomes
    // 0.05. The corner order here must match the start and end arrays of AnimationCornerRadius,
    // which write to the same slots.
    if (g && g->corner_radius) {
        const auto& c = *g->corner_radius;
        e.corner_radius = std::array<float, 4>{c.top_left / 1080.0f, c.top_right / 1080.0f, c.bottom_right / 1080.0f,
                                               c.bottom_left / 1080.0f};
    } else if (themed && theme->corner_radius != 0) {
        const float r = static_cast<float>(theme->corner_radius) / 1080.0f;
        e.corner_radius = std::array<float, 4>{r, r, r, r};
    }
    // Depends on the id prefix as well as the kind, so changing how such ids are formed also
    // changes this flag.
    e.is_avatar_background = s.kind() == source::SourceKind::Shape && s.id().starts_with("bg_avatar_");
    // A node without graphics (an audio file, a microphone) is not drawn, and
    // its source may have no size: asking would log an error every frame.
    if (!g) return e;
    if (auto size = s.size()) {
        const float w = static_cast<float>(size->first);
        const float h = static_cast<float>(size->second);
        // Divides by w so that a perspective matrix also yields plain 2D corners.
        auto map = [&](float x, float y) {
            const glm::vec4 v = m * glm::vec4(x, y, 0.0f, 1.0f);
            return glm::vec2(v.x / v.w, v.y / v.w);
        };
        e.clip = Quad{map(0, 0), map(w, 0), map(w, h), map(0, h)};
    }
    return e;
}

void AccumulatorExt::apply_transition(const Transition& t, const source::Source& s, DrawRecord& record) {
    apply(t, s, record);
}

// Adds one time step and returns true while more steps are needed. The step is cut to whole
// milliseconds. With a duration of 500, progress 0.9 and a step of 100 ms, p is 1.1: a scroll
// wraps to about 0.1 and goes on, while other kinds stop at 1 and return false.
bool advance_transition(Transition& t, std::chrono::nanoseconds elapsed) {
    const auto ms = static_cast<float>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const float p = ms / static_cast<float>(t.duration) + t.last_progress;
    if (is_infinite_scroll(t)) {
        t.last_progress = p - std::trunc(p);
        return true;
    }
    // Written so that a NaN, as from a zero step over a zero duration, also ends up as 1.
    t.last_progress = p < 1.0f ? p : 1.0f;
    return t.last_progress < 1.0f;
}

// Keeps at most one transition of a kind per node. A new one replaces the old in its slot, usually
// picking up from the old one's state to avoid a jump.
void AnimationComposer::add_transition(std::string node_id, Transition n) {
    auto& list = node_transitions[std::move(node_id)];
    auto old = std::find_if(list.begin(), list.end(),
                            [&](const Transition& o) { return state::same_kind(o.animation_type, n.animation_type); });
    if (old == list.end()) {
        list.push_back(std::move(n));
        return;
    }
    const Transition& o = *old;
    // A backwards run that has completed is not continued; the new transition starts with its own
    // values.
    const bool finished_backwards =
        !is_infinite_scroll(o) && o.last_progress >= 1.0f && o.direction == state::TransitionDirection::Backwards;
    if (!finished_backwards) {
        const float e = ease(o.easing, o.last_progress);
        const bool by_value = std::holds_alternative<state::AnimationTranslate>(n.animation_type) ||
                              std::holds_alternative<state::AnimationScale>(n.animation_type) ||
                              std::holds_alternative<state::AnimationCornerRadius>(n.animation_type);
        if (o.direction != n.direction) {
            // Turning round starts at the mirrored point. With linear easing, a forward run at 0.3
            // gives the backward run progress 0.7, which eases back to 0.3.
            n.last_progress = 1.0f - e;
        } else if (o.direction == state::TransitionDirection::Backwards) {
            n.last_progress = by_value ? 1.0f - o.last_progress : o.last_progress;
        } else if (!by_value) {
            // A fade or scroll has no start value to shift, so the progress itself is carried
            // over.
            n.last_progress = o.last_progress;
        } else if (auto* nt = std::get_if<state::AnimationTranslate>(&n.animation_type)) {
            const auto& ot = std::get<state::AnimationTranslate>(o.animation_type);
            // The new run starts from the value reached so far and keeps its own progress. A move
            // from 0 to 100 at e = 0.4, redirected to 200, now starts at 40.
            nt->start = lerp(ot.start, ot.end, e);
        } else if (auto* ns = std::get_if<state::AnimationScale>(&n.animation_type)) {
            const auto& os = std::get<state::AnimationScale>(o.animation_type);
            ns->start = lerp(os.start, os.end, e);
        } else if (auto* nc = std::get_if<state::AnimationCornerRadius>(&n.animation_type)) {
            const auto& oc = std::get<state::AnimationCornerRadius>(o.animation_type);
            for (std::size_t i = 0; i < 4; ++i) nc->start[i] = oc.start[i] + (oc.end[i] - oc.start[i]) * e;
        }
    }
    *old = std::move(n);
}

void AnimationComposer::add_transitions(std::vector<std::pair<std::string, Transition>> scene,
                                        std::vector<std::pair<std::string, Transition>> node) {
    // A scene holds a single transition, and a new one replaces it outright, without the
    // carry-over that nodes get.
    for (auto& [id, t] : scene) scene_transitions.insert_or_assign(std::move(id), std::move(t));
    for (auto& [id, t] : node) add_transition(std::move(id), std::move(t));
}

void AnimationComposer::remove_scene_transition(std::string_view scene_id) {
    scene_transitions.erase(std::string(scene_id));
}

// Returns false for an unknown scene as well as for a finished transition. A finished one stays
// stored until it is removed or replaced.
bool AnimationComposer::advance_scene_transition(std::string_view scene_id, std::chrono::nanoseconds elapsed) {
    if (scene_transitions.empty()) return false;
    auto it = scene_transitions.find(std::string(scene_id));
    return it != scene_transitions.end() && advance_transition(it->second, elapsed);
}

bool AnimationComposer::advance_node_transitions(std::string_view node_id, std::chrono::nanoseconds elapsed) {
    if (node_transitions.empty()) return false;
    auto it = node_transitions.find(std::string(node_id));
    if (it == node_transitions.end()) return false;
    bool running = false;
    // The advance call must stand left of the ||. The other way round, the first running
    // transition would keep the later ones from advancing.
    for (auto& t : it->second) running = advance_transition(t, elapsed) || running;
    return running;
}

void Transformer::set_target_transform(std::optional<Rect> rect, bool immediate) {
    // Repeating the current target does not restart the motion.
    if (!rect || *rect == target_) return;
    // Starts from the rectangle reached so far, so a new target in mid-motion causes no jump.
    start_ = current_;
    target_ = *rect;
    // Immediate stops one millisecond short of the end. At the full duration, tick_transform would
    // return early and the current rectangle would never reach the target.
    elapsed_ = immediate ? duration_ - std::chrono::milliseconds(1) : std::chrono::nanoseconds(0);
}

void Transformer::tick_transform(std::chrono::nanoseconds elapsed) {
    if (elapsed_ >= duration_) return;
    elapsed_ += elapsed;
    // Capped at 1 so that a late tick lands on the target. For a duration of 200 ms, ticks of 150
    // and 100 ms give 0.75 and then 1.
    const double x = std::min(1.0, std::chrono::duration<double>(elapsed_) / std::chrono::duration<double>(duration_));
    auto mix = [&](double a, double b) { return a + (b - a) * x; };
    current_ = {mix(start_.x, target_.x), mix(start_.y, target_.y), mix(start_.width, target_.width),
                mix(start_.height, target_.height)};
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state::animation

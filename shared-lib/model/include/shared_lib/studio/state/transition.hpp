#pragma once

// One animation of a node: what it changes, how long it runs, its curve and
// direction, and how far it has run (`last_progress`, never part of the JSON).

#include <array>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::studio::state {

struct AnimationXY {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const AnimationXY&) const = default;
};

struct AnimationFade {
    bool operator==(const AnimationFade&) const = default;
};
struct AnimationTranslate {
    AnimationXY start;
    AnimationXY end;
    bool operator==(const AnimationTranslate&) const = default;
};
struct AnimationScale {
    AnimationXY start;
    AnimationXY end;
    bool operator==(const AnimationScale&) const = default;
};
// Corners in the order top left, top right, bottom right, bottom left.
struct AnimationCornerRadius {
    std::array<float, 4> start{};
    std::array<float, 4> end{};
    bool operator==(const AnimationCornerRadius&) const = default;
};
struct AnimationInfiniteScroll {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const AnimationInfiniteScroll&) const = default;
};

// Members in declaration order: Fade, Translate, Scale, CornerRadius, InfiniteScroll.
using AnimationType =
    std::variant<AnimationFade, AnimationTranslate, AnimationScale, AnimationCornerRadius, AnimationInfiniteScroll>;

// Two animation types are the same kind whatever their start and end values.
inline bool same_kind(const AnimationType& a, const AnimationType& b) { return a.index() == b.index(); }

struct EasingLinear {
    bool operator==(const EasingLinear&) const = default;
};
struct EasingEase {
    bool operator==(const EasingEase&) const = default;
};
struct EasingEaseIn {
    bool operator==(const EasingEaseIn&) const = default;
};
struct EasingEaseOut {
    bool operator==(const EasingEaseOut&) const = default;
};
struct EasingEaseInOut {
    bool operator==(const EasingEaseInOut&) const = default;
};
struct EasingSpring {
    float bounce = 0.0f;
    bool operator==(const EasingSpring&) const = default;
};

// Members in declaration order: Linear, Ease, EaseIn, EaseOut, EaseInOut, Spring.
using Easing = std::variant<EasingLinear, EasingEase, EasingEaseIn, EasingEaseOut, EasingEaseInOut, EasingSpring>;

enum class TransitionDirection : std::uint8_t { Forwards, Backwards };

struct Transition {
    AnimationType animation_type{};
    std::uint64_t duration = 0;  // milliseconds
    Easing easing{};
    float last_progress = 0.0f;  // 1.0 is finished
    TransitionDirection direction = TransitionDirection::Forwards;

    debug::DebugForm debug_form() const;
    bool operator==(const Transition&) const = default;
};

// A transition that has not started (`last_progress` 0).
Transition make_transition(AnimationType animation, std::uint64_t duration_ms, Easing easing,
                           TransitionDirection direction);

debug::DebugForm debug_form_of(const AnimationType& v);
debug::DebugForm debug_form_of(const Easing& v);
debug::DebugForm debug_form_of(TransitionDirection v);

const json::RecordSpec<AnimationXY>& json_record(std::type_identity<AnimationXY>);
const json::RecordSpec<AnimationTranslate>& json_record(std::type_identity<AnimationTranslate>);
const json::RecordSpec<AnimationScale>& json_record(std::type_identity<AnimationScale>);
const json::RecordSpec<AnimationCornerRadius>& json_record(std::type_identity<AnimationCornerRadius>);
const json::RecordSpec<AnimationInfiniteScroll>& json_record(std::type_identity<AnimationInfiniteScroll>);
const json::RecordSpec<EasingSpring>& json_record(std::type_identity<EasingSpring>);
const json::UnionSpec<AnimationType>& json_union(std::type_identity<AnimationType>);
const json::UnionSpec<Easing>& json_union(std::type_identity<Easing>);
const json::EnumSpec<TransitionDirection>& json_enum(std::type_identity<TransitionDirection>);
// {animationType, duration, easing, direction}; `last_progress` reads as 0.
const json::RecordSpec<Transition>& json_record(std::type_identity<Transition>);

}  // namespace shared_lib::studio::state

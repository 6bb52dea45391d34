/*
 * Builds transitions, renders them as debug forms and describes their JSON shape. A transition
 * holds an animation variant, an easing variant and a direction, and both the debug forms and the
 * JSON specs follow that nesting down to the single floats. The two views are kept separately:
 * debug names are in Pascal case and JSON names in camel case, and a field added to a type has to
 * be entered in both. The debug code also depends on the order of the variants' alternatives,
 * which must stay in step with the numbers and names used here.
 */
#include "shared_lib/studio/state/transition.hpp"

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "studio/node/float_array_field.hpp"

namespace shared_lib::studio::state {

using debug::DebugForm;

namespace {

DebugForm xy_form(const AnimationXY& v) {
    auto f = DebugForm::record("AnimationXY");
    f.field("x", DebugForm::f32(v.x)).field("y", DebugForm::f32(v.y));
    return f;
}

// Keeps the four corners in array order as a plain list, without naming them.
DebugForm corners_form(const std::array<float, 4>& v) {
    auto l = DebugForm::list();
    for (float c : v) l.item(DebugForm::f32(c));
    return l;
}

}  // namespace

DebugForm debug_form_of(const AnimationType& v) {
    // The case numbers are positions in the AnimationType variant. If its alternatives are
    // reordered without changing them, std::get throws std::bad_variant_access, or case 0 labels
    // another animation as "Fade".
    switch (v.index()) {
        case 0: return DebugForm::atom("Fade");
        case 1: {
            const auto& t = std::get<AnimationTranslate>(v);
            auto f = DebugForm::record("Translate");
            f.field("start", xy_form(t.start)).field("end", xy_form(t.end));
            return f;
        }
        case 2: {
            const auto& t = std::get<AnimationScale>(v);
            auto f = DebugForm::record("Scale");
            f.field("start", xy_form(t.start)).field("end", xy_form(t.end));
            return f;
        }
        case 3: {
            const auto& t = std::get<AnimationCornerRadius>(v);
            auto f = DebugForm::record("CornerRadius");
            f.field("start", corners_form(t.start)).field("end", corners_form(t.end));
            return f;
        }
        // Meant for index 4, but it also takes any later index, so a new alternative needs its own
        // case or std::get throws here.
        default: {
            const auto& t = std::get<AnimationInfiniteScroll>(v);
            auto f = DebugForm::record("InfiniteScroll");
            f.field("x", DebugForm::f32(t.x)).field("y", DebugForm::f32(t.y));
            return f;
        }
    }
}

DebugForm debug_form_of(const Easing& v) {
    // Indexed by the position in the Easing variant, so the names must follow the order of its
    // alternatives; index 3, for example, prints "EaseOut".
    static constexpr std::array<const char*, 5> kNames{"Linear", "Ease", "EaseIn", "EaseOut", "EaseInOut"};
    // The spring carries a value and has no entry in kNames, so it has to return before the lookup
    // below, which does no bounds check.
    if (const auto* s = std::get_if<EasingSpring>(&v)) {
        auto f = DebugForm::record("Spring");
        f.field("bounce", DebugForm::f32(s->bounce));
        return f;
    }
    return DebugForm::atom(kNames[v.index()]);
}

DebugForm debug_form_of(TransitionDirection v) {
    // Anything other than Forwards prints as "Backwards", so a third direction would need its own
    // branch.
    return DebugForm::atom(v == TransitionDirection::Forwards ? "Forwards" : "Backwards");
}

// Leaves last_progress at the default of a new Transition, and stores the duration as given, zero
// included.
Transition make_transition(AnimationType animation, std::uint64_t duration_ms, Easing easing,
                           TransitionDirection direction) {
    Transition t;
    t.animation_type = std::move(animation);
    t.duration = duration_ms;
    t.easing = std::move(easing);
    t.direction = direction;
    return t;
}

DebugForm Transition::debug_form() const {
    auto f = DebugForm::record("Transition");
    f.field("animation_type", debug_form_of(animation_type));
    f.field("duration", DebugForm::unsigned_integer(duration));
    f.field("easing", debug_form_of(easing));
    // Progress shows up in debug output only; the JSON spec leaves it out, so it does not survive
    // being written and read back.
    f.field("last_progress", DebugForm::f32(last_progress));
    f.field("direction", debug_form_of(direction));
    return f;
}

// The argument carries only a type, which selects the overload and lets argument-dependent lookup
// find it in this namespace.
const json::RecordSpec<AnimationXY>& json_record(std::type_identity<AnimationXY>) {
    // As a function-local static, the spec is built on the first call, with thread-safe
    // initialisation, and later calls reuse it. The returned reference therefore stays valid, and
    // there is no dependence on the order in which globals in different source files are set up.
    // The other specs here work the same way.
    static const json::RecordSpec<AnimationXY> spec{"AnimationXY",
                                                    {
                                                        json::field<&AnimationXY::x>("x"),
                                                        json::field<&AnimationXY::y>("y"),
                                                    }};
    return spec;
}

// Has the same keys as the scale record, so the two cannot be told apart by their fields; the
// union's "translate" and "scale" names do that.
const json::RecordSpec<AnimationTranslate>& json_record(std::type_identity<AnimationTranslate>) {
    static const json::RecordSpec<AnimationTranslate> spec{"Translate",
                                                           {
                                                               json::field<&AnimationTranslate::start>("start"),
                                                               json::field<&AnimationTranslate::end>("end"),
                                                           }};
    return spec;
}

const json::RecordSpec<AnimationScale>& json_record(std::type_identity<AnimationScale>) {
    static const json::RecordSpec<AnimationScale> spec{"Scale",
                                                       {
                                                           json::field<&AnimationScale::start>("start"),
                                                           json::field<&AnimationScale::end>("end"),
                                                       }};
    return spec;
}

// Both ends are arrays of four floats, so they use the array field helper where the other records
// use the plain json::field.
const json::RecordSpec<AnimationCornerRadius>& json_record(std::type_identity<AnimationCornerRadius>) {
    static const json::RecordSpec<AnimationCornerRadius> spec{
        "CornerRadius",
        {
            json_support::float_array_field<&AnimationCornerRadius::start>("start"),
            json_support::float_array_field<&AnimationCornerRadius::end>("end"),
        }};
    return spec;
}

// Holds x and y directly, with no start and end pair as in the translate record.
const json::RecordSpec<AnimationInfiniteScroll>& json_record(std::type_identity<AnimationInfiniteScroll>) {
    static const json::RecordSpec<AnimationInfiniteScroll> spec{"InfiniteScroll",
                                                                {
                                                                    json::field<&AnimationInfiniteScroll::x>("x"),
                                                                    json::field<&AnimationInfiniteScroll::y>("y"),
                                                                }};
    return spec;
}

// The only easing with a record of its own, since the others have no fields to write.
const json::RecordSpec<EasingSpring>& json_record(std::type_identity<EasingSpring>) {
    static const json::RecordSpec<EasingSpring> spec{"Spring",
                                                     {
                                                         json::field<&EasingSpring::bounce>("bounce"),
                                                     }};
    return spec;
}

// The first name of each variant is its JSON spelling, and the second matches the name in that
// struct's record spec, as with "cornerRadius" and "CornerRadius". Fade has no fields, so it is a
// unit variant and needs no record. A new animation needs an entry here, a record spec if it has
// fields, and a case in the debug form.
const json::UnionSpec<AnimationType>& json_union(std::type_identity<AnimationType>) {
    static const json::UnionSpec<AnimationType> spec{
        "AnimationType",
        {
            json::unit_variant<AnimationType, AnimationFade>("fade"),
            json::struct_variant<AnimationType, AnimationTranslate>("translate", "Translate"),
            json::struct_variant<AnimationType, AnimationScale>("scale", "Scale"),
            json::struct_variant<AnimationType, AnimationCornerRadius>("cornerRadius", "CornerRadius"),
            json::struct_variant<AnimationType, AnimationInfiniteScroll>("infiniteScroll", "InfiniteScroll"),
        }};
    return spec;
}

// Five easings are bare names and only the spring has a payload, the same split that the debug
// form makes. Changing a spelling here makes JSON written earlier unreadable under the new name.
const json::UnionSpec<Easing>& json_union(std::type_identity<Easing>) {
    static const json::UnionSpec<Easing> spec{"Easing",
                                              {
                                                  json::unit_variant<Easing, EasingLinear>("linear"),
                                                  json::unit_variant<Easing, EasingEase>("ease"),
                                                  json::unit_variant<Easing, EasingEaseIn>("easeIn"),
                                                  json::unit_variant<Easing, EasingEaseOut>("easeOut"),
                                                  json::unit_variant<Easing, EasingEaseInOut>("easeInOut"),
                                                  json::struct_variant<Easing, EasingSpring>("spring", "Spring"),
                                              }};
    return spec;
}

// This table sets the spelling for both values; the debug form has its own capitalised names and
// does not use it.
const json::EnumSpec<TransitionDirection>& json_enum(std::type_identity<TransitionDirection>) {
    static const json::EnumSpec<TransitionDirection> spec{
        {TransitionDirection::Forwards, "forwards"},
        {TransitionDirection::Backwards, "backwards"},
    };
    return spec;
}

// The animation, easing and direction fields lead on to the specs above, so one Transition record
// covers the whole nested value.
const json::RecordSpec<Transition>& json_record(std::type_identity<Transition>) {
    static const json::RecordSpec<Transition> spec{"Transition",
                                                   {
                                                       json::field<&Transition::animation_type>("animationType"),
                                                       json::field<&Transition::duration>("duration"),
                                                       json::field<&Transition::easing>("easing"),
                                                       json::field<&Transition::direction>("direction"),
                                                   }};
    return spec;
}

}  // namespace shared_lib::studio::state

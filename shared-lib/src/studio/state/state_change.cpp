/*
 * Builds the name and tag tables of the state changes and renders any change as a debug form. Both
 * tables expand the same macro list, so an index means the same kind in each.
 * StateChange::debug_form visits the held kind, walks its fields and hands each value to the
 * value_form overload for its type, which recurses through containers.
 */
#include "shared_lib/studio/state/state_change.hpp"

#include <concepts>
#include <type_traits>

namespace shared_lib::studio::state {

using debug::DebugForm;

// Fields add nothing to either table, so this expands to nothing. It has to stay defined until the
// second table is done.
#define QUILLMOOR_NAME_FIELD(Type, member, key)
#define QUILLMOOR_NAME_STRUCT(Name, tag, ...) #Name,
#define QUILLMOOR_NAME_UNIT(Name, tag) #Name,
// The fixed size makes the compiler reject a list longer than kStateChangeKinds.
const std::array<std::string_view, kStateChangeKinds> kStateChangeNames{
    QUILLMOOR_STATE_CHANGES(QUILLMOOR_NAME_STRUCT, QUILLMOOR_NAME_UNIT, QUILLMOOR_NAME_FIELD)};
#undef QUILLMOOR_NAME_STRUCT
#undef QUILLMOOR_NAME_UNIT
#define QUILLMOOR_TAG_STRUCT(Name, tag, ...) tag,
#define QUILLMOOR_TAG_UNIT(Name, tag) tag,
const std::array<std::string_view, kStateChangeKinds> kStateChangeTags{
    QUILLMOOR_STATE_CHANGES(QUILLMOOR_TAG_STRUCT, QUILLMOOR_TAG_UNIT, QUILLMOOR_NAME_FIELD)};
#undef QUILLMOOR_TAG_STRUCT
#undef QUILLMOOR_TAG_UNIT
#undef QUILLMOOR_NAME_FIELD

namespace {

DebugForm value_form(const std::string& v) { return DebugForm::str(v); }
DebugForm value_form(bool v) { return DebugForm::boolean(v); }
DebugForm value_form(std::uint32_t v) { return DebugForm::unsigned_integer(v); }
DebugForm value_form(float v) { return DebugForm::f32(v); }
DebugForm value_form(double v) { return DebugForm::f64(v); }
DebugForm value_form(media_types::AudioMixerId v) {
    // The value is the index, so the names must follow the enumerators' order, and 3 is the
    // highest value the table covers.
    static constexpr const char* kNames[] = {"Vod", "Streaming", "Twitch", "Monitor"};
    return DebugForm::atom(kNames[static_cast<std::size_t>(v)]);
}

// The container templates are declared before their bodies because they call each other: for an
// optional holding a vector, argument-dependent lookup would search std and not this namespace.
template <typename T>
DebugForm value_form(const std::optional<T>& v);
template <typename T>
DebugForm value_form(const std::vector<T>& v);
template <typename T, typename C>
DebugForm value_form(const std::set<T, C>& v);
template <typename T, std::size_t N>
DebugForm value_form(const std::array<T, N>& v);

// Takes the remaining classes and enumerations. Strings, AudioMixerId and the containers also fit,
// but go to their own overloads, which are non-templates or more specialised.
template <typename T>
    requires std::is_class_v<T> || std::is_enum_v<T>
DebugForm value_form(const T& v) {
    // A member debug_form wins; otherwise a free debug_form_of is called, found through the
    // namespace of the argument.
    if constexpr (requires { v.debug_form(); }) return v.debug_form();
    else return debug_form_of(v);
}

template <typename T>
DebugForm value_form(const std::optional<T>& v) {
    return v ? DebugForm::some(value_form(*v)) : DebugForm::none();
}
template <typename T>
DebugForm value_form(const std::vector<T>& v) {
    auto l = DebugForm::list();
    for (const auto& e : v) l.item(value_form(e));
    return l;
}
template <typename T, typename C>
DebugForm value_form(const std::set<T, C>& v) {
    // Items appear in the set's own order, so its comparator decides the output.
    auto s = DebugForm::set();
    for (const auto& e : v) s.item(value_form(e));
    return s;
}
template <typename T, std::size_t N>
DebugForm value_form(const std::array<T, N>& v) {
    auto l = DebugForm::list();
    for (const auto& e : v) l.item(value_form(e));
    return l;
}

}  // namespace

DebugForm debug_form_of(const IdKeyPair& v) {
    auto f = DebugForm::record("IdKeyPair");
    f.field("id", DebugForm::str(v.id)).field("key", DebugForm::str(v.key));
    return f;
}

DebugForm debug_form_of(const LayoutChange& v) {
    auto f = DebugForm::record("LayoutChange");
    f.field("id", DebugForm::str(v.id)).field("key", DebugForm::str(v.key));
    f.field("layout_name", source::debug_form_of(v.layout_name));
    return f;
}

DebugForm debug_form_of(const NewPlaceholder& v) {
    auto f = DebugForm::record("NewPlaceholder");
    f.field("node_id", DebugForm::str(v.node_id)).field("node_key", DebugForm::str(v.node_key));
    // The source is nested in full through its own debug_form, not shortened to an id.
    f.field("prev_node_key", DebugForm::str(v.prev_node_key)).field("source", v.source.debug_form());
    return f;
}

DebugForm debug_form_of(const SetActiveCommentPayload& v) {
    auto f = DebugForm::record("SetActiveCommentPayload");
    f.field("id", DebugForm::str(v.id)).field("subgraph", v.subgraph.debug_form());
    return f;
}

DebugForm StateChange::debug_form() const {
    auto f = DebugForm::record(std::string(name()));
    std::visit(
        [&](const auto& kind) {
            // The first name passed is the C++ member's and labels the field; the second is
            // ignored. The generic v keeps each field's static type, which is what selects the
            // overload.
            change::for_each_field(kind, [&](std::string_view member, std::string_view, const auto& v) {
                f.field(std::string(member), value_form(v));
            });
        },
        value);
    return f;
}

}  // namespace shared_lib::studio::state

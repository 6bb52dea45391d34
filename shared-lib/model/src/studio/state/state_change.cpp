/*
 * Gives the kinds of state change, held in a variant, their shared services: name and tag tables,
 * a debug form, the id of the target, and a check that rejects NaN and infinity. StateChange
 * visits the kind it holds, and change::for_each_field hands over its fields with their names; the
 * overloads of value_form and FiniteCheck then choose the treatment by the field's type. A new
 * kind therefore needs no code here unless it brings a field type that the overloads do not cover.
 */
#include "shared_lib/studio/state/state_change.hpp"

#include <cmath>
#include <concepts>
#include <type_traits>

#include <fmt/format.h>

#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::studio::state {

using debug::DebugForm;
using errors::ErrorCode;
using errors::application::create_graph_error;
using graph::SourceGraph;
using source::Source;

// Expands to nothing, as the tables need a kind's name or tag and not its fields. Both expansions
// use it, so it is undefined last.
#define QUILLMOOR_NAME_FIELD(Type, member, key)
#define QUILLMOOR_NAME_STRUCT(Name, tag, ...) #Name,
#define QUILLMOOR_NAME_UNIT(Name, tag) #Name,
// This table and the tag table expand the same list, so an index means the same kind in each.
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
    static constexpr const char* kNames[] = {"Vod", "Streaming", "Twitch", "Monitor"};
    return DebugForm::atom(kNames[static_cast<std::size_t>(v)]);
}

// Declared before the bodies so that containers can nest, such as an optional of a vector.
// Ordinary lookup in a template sees only what stands above it, and argument-dependent lookup does
// not look inside this unnamed namespace.
template <typename T>
DebugForm value_form(const std::optional<T>& v);
template <typename T>
DebugForm value_form(const std::vector<T>& v);
template <typename T, typename C>
DebugForm value_form(const std::set<T, C>& v);
template <typename T, std::size_t N>
DebugForm value_form(const std::array<T, N>& v);

template <typename T>
requires std::is_class_v<T> || std::is_enum_v<T> DebugForm value_form(const T& v) {
    // Prefers a debug_form member, as Theme has, and otherwise calls debug_form_of, as for
    // IdKeyPair. The containers do not land here because their overloads are more specialised.
    if constexpr (requires { v.debug_form(); })
        return v.debug_form();
    else
        return debug_form_of(v);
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

// ---- non-finite numbers ------------------------------------------------------------

AppError non_finite(std::string_view member, const std::optional<std::string>& id) {
    return create_graph_error(ErrorCode::InvalidType, fmt::format("Non-finite value for `{}`", member), id);
}

// The walks run to their end, but once an error is held the rest go unchecked, so the first one is
// returned. Sources come before nodes, and a node without graphics has nothing to check.
AppResult<void> graph_finite(const SourceGraph& g) {
    AppResult<void> result;
    g.for_each_source([&](const Source& s) {
        if (result) result = source::check_finite(s);
    });
    g.for_each_node_entry([&](const std::string&, const node::Node& n) {
        if (result && n.graphics) result = n.graphics->check_finite(n.id);
    });
    return result;
}

// A node value checked as part of a graphics record, so the node's own rules apply.
template <typename Set>
AppResult<void> graphics_finite(const std::optional<std::string>& id, Set set) {
    // Only the one value is set, so an error points to it as long as the default record passes its
    // own check.
    node::GraphicsNodeData g;
    set(g);
    return g.check_finite(id);
}

// The overload is chosen by the field's type at compile time. Types without one of their own fall
// to the catch-all at the end, which reports success, so a new type with floats needs an overload
// here.
struct FiniteCheck {
    // A reference, so the optional has to outlive the check; StateChange::check_finite keeps it as
    // a local declared before it.
    const std::optional<std::string>& id;

    AppResult<void> operator()(std::string_view member, float v) const {
        if (!std::isfinite(v)) return std::unexpected(non_finite(member, id));
        return {};
    }
    // Needed besides the float overload: a double would match the catch-all exactly, in preference
    // to a conversion to float, and go unchecked.
    AppResult<void> operator()(std::string_view member, double v) const {
        if (!std::isfinite(v)) return std::unexpected(non_finite(member, id));
        return {};
    }
    template <std::size_t N>
    AppResult<void> operator()(std::string_view member, const std::array<float, N>& v) const {
        for (float f : v)
            if (auto ok = (*this)(member, f); !ok) return ok;
        return {};
    }
    AppResult<void> operator()(std::string_view, const Source& s) const { return source::check_finite(s); }
    AppResult<void> operator()(std::string_view, const SourceGraph& g) const { return graph_finite(g); }
    AppResult<void> operator()(std::string_view, const node::CornerRadius& v) const {
        return graphics_finite(id, [&](node::GraphicsNodeData& g) { g.corner_radius = v; });
    }
    AppResult<void> operator()(std::string_view, const node::GraphicsNodeBorder& v) const {
        return graphics_finite(id, [&](node::GraphicsNodeData& g) { g.border = v; });
    }
    AppResult<void> operator()(std::string_view, const node::Crop& v) const {
        return graphics_finite(id, [&](node::GraphicsNodeData& g) { g.crop = v; });
    }
    AppResult<void> operator()(std::string_view, const Effects& v) const {
        return graphics_finite(id, [&](node::GraphicsNodeData& g) { g.effects = v; });
    }
    // Both colours are reported under the name of the field that holds the theme.
    AppResult<void> operator()(std::string_view member, const Theme& v) const {
        if (auto ok = (*this)(member, v.primary_color); !ok) return ok;
        return (*this)(member, v.border.color);
    }
    AppResult<void> operator()(std::string_view member, const NewPlaceholder& v) const {
        return (*this)(member, v.source);
    }
    AppResult<void> operator()(std::string_view member, const SetActiveCommentPayload& v) const {
        return (*this)(member, v.subgraph);
    }
    // An absent value passes. For a present one the overload is chosen again for T, so an optional
    // vector of sources is unpacked layer by layer.
    template <typename T>
    AppResult<void> operator()(std::string_view member, const std::optional<T>& v) const {
        if (!v) return {};
        return (*this)(member, *v);
    }
    template <typename T>
    AppResult<void> operator()(std::string_view member, const std::vector<T>& v) const {
        for (const auto& e : v)
            if (auto ok = (*this)(member, e); !ok) return ok;
        return {};
    }
    // Strings, flags, integers, enumerations and records without floats.
    template <typename T>
    AppResult<void> operator()(std::string_view, const T&) const {
        return {};
    }
};

// The first of a kind's `id`, `source_id` and `node_id` fields.
template <typename Kind>
std::optional<std::string> kind_target_id(const Kind& kind) {
    std::optional<std::string> id;
    change::for_each_field(kind, [&](std::string_view member, std::string_view, const auto& v) {
        // The type test is made at compile time because not every field type can be assigned to
        // id. Field order decides: with source_id before node_id, source_id is returned. An
        // optional string does not count, and a kind without such a field gives nullopt.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            if (!id && (member == "id" || member == "source_id" || member == "node_id")) id = v;
    });
    return id;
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
            change::for_each_field(kind, [&](std::string_view member, std::string_view, const auto& v) {
                f.field(std::string(member), value_form(v));
            });
        },
        value);
    return f;
}

std::optional<std::string> StateChange::target_id() const {
    return std::visit([](const auto& kind) { return kind_target_id(kind); }, value);
}

AppResult<void> StateChange::check_finite() const {
    return std::visit(
        [](const auto& kind) -> AppResult<void> {
            // Found first so that an error on a field can name the target even when the id field
            // comes after it.
            const auto id = kind_target_id(kind);
            const FiniteCheck check{id};
            AppResult<void> result;
            change::for_each_field(kind, [&](std::string_view member, std::string_view, const auto& v) {
                // Keeps the first error; the fields after it are not checked.
                if (result) result = check(member, v);
            });
            return result;
        },
        value);
}

}  // namespace shared_lib::studio::state

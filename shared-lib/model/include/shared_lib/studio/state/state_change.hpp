#pragma once

// One edit of the studio as participants exchange it: 67 kinds, generated
// from the table in state_change_table.hpp. A change names its targets by id
// and carries the change keys its sender wrote, so that every copy of the
// studio ends with the same data and keys. Immutable once built; copies are
// deep.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/state_change_table.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace shared_lib::studio::state {

// Field types of the table, named so that none holds a comma.
using OptString = std::optional<std::string>;
using IdKeyPairs = std::vector<IdKeyPair>;
using MixerSet = std::set<media_types::AudioMixerId>;
using Effects = std::vector<node::GraphicsEffect>;
using LayoutSettings = std::vector<LayoutSetting>;
using Rgba = std::array<float, 4>;
using NewPlaceholders = std::vector<NewPlaceholder>;

namespace change {

#define QUILLMOOR_DECLARE_FIELD(Type, member, key) Type member{};
#define QUILLMOOR_DECLARE_STRUCT(Name, tag, ...) \
    struct Name {                                \
        __VA_ARGS__                              \
    };
#define QUILLMOOR_DECLARE_UNIT(Name, tag) \
    struct Name {};
QUILLMOOR_STATE_CHANGES(QUILLMOOR_DECLARE_STRUCT, QUILLMOOR_DECLARE_UNIT, QUILLMOOR_DECLARE_FIELD)
#undef QUILLMOOR_DECLARE_FIELD
#undef QUILLMOOR_DECLARE_STRUCT
#undef QUILLMOOR_DECLARE_UNIT

// for_each_field(record, fn): fn(member name, JSON key, member) for every
// field in declaration order.
#define QUILLMOOR_VISIT_FIELD(Type, member, key) fn(std::string_view(#member), std::string_view(key), self.member);
#define QUILLMOOR_VISIT_STRUCT(Name, tag, ...)       \
    template <typename Fn>                           \
    void for_each_field(const Name& self, Fn&& fn) { \
        __VA_ARGS__                                  \
    }                                                \
    template <typename Fn>                           \
    void for_each_field(Name& self, Fn&& fn) {       \
        __VA_ARGS__                                  \
    }
#define QUILLMOOR_VISIT_UNIT(Name, tag)       \
    template <typename Fn>                    \
    void for_each_field(const Name&, Fn&&) {} \
    template <typename Fn>                    \
    void for_each_field(Name&, Fn&&) {}
QUILLMOOR_STATE_CHANGES(QUILLMOOR_VISIT_STRUCT, QUILLMOOR_VISIT_UNIT, QUILLMOOR_VISIT_FIELD)
#undef QUILLMOOR_VISIT_FIELD
#undef QUILLMOOR_VISIT_STRUCT
#undef QUILLMOOR_VISIT_UNIT

}  // namespace change

namespace detail {
// std::variant of all but the last type: the generated list ends in a comma,
// closed by a placeholder that is then dropped.
template <typename Acc, typename... Ts>
struct DropLast;
template <typename... Acc, typename Last>
struct DropLast<std::variant<Acc...>, Last> {
    using type = std::variant<Acc...>;
};
template <typename... Acc, typename Head, typename Next, typename... Rest>
struct DropLast<std::variant<Acc...>, Head, Next, Rest...> {
    using type = typename DropLast<std::variant<Acc..., Head>, Next, Rest...>::type;
};
}  // namespace detail

// The kinds in table order.
#define QUILLMOOR_LIST_FIELD(Type, member, key)
#define QUILLMOOR_LIST_STRUCT(Name, tag, ...) change::Name,
#define QUILLMOOR_LIST_UNIT(Name, tag) change::Name,
using StateChangeVariant =
    detail::DropLast<std::variant<>, QUILLMOOR_STATE_CHANGES(QUILLMOOR_LIST_STRUCT, QUILLMOOR_LIST_UNIT,
                                                             QUILLMOOR_LIST_FIELD) void>::type;
#undef QUILLMOOR_LIST_FIELD
#undef QUILLMOOR_LIST_STRUCT
#undef QUILLMOOR_LIST_UNIT

inline constexpr std::size_t kStateChangeKinds = std::variant_size_v<StateChangeVariant>;
static_assert(kStateChangeKinds == 67);

// Variant names ("AddBanner") and wire tags ("addBanner") by variant index.
extern const std::array<std::string_view, kStateChangeKinds> kStateChangeNames;
extern const std::array<std::string_view, kStateChangeKinds> kStateChangeTags;

struct StateChange {
    StateChangeVariant value;

    StateChange() : value(change::RebalanceSceneSortOrder{}) {}
    template <typename Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, StateChange> &&
             std::is_constructible_v<StateChangeVariant, Kind&&>) StateChange(Kind&& kind)
        : value(std::forward<Kind>(kind)) {}

    std::size_t index() const { return value.index(); }
    std::string_view name() const { return kStateChangeNames[value.index()]; }
    std::string_view tag() const { return kStateChangeTags[value.index()]; }

    // How a local edit builds the change it sends. Refuses a change holding a
    // NaN or an infinity anywhere (nested sources, graphs and graphics records
    // included): peers cannot read such a number, so the studios would drift
    // apart. The plain constructor stays for the wire reader and for changes
    // that are only applied.
    template <typename Kind>
    requires std::is_constructible_v<StateChangeVariant, Kind&&>
    static AppResult<StateChange> build(Kind&& kind) {
        StateChange change(std::forward<Kind>(kind));
        if (auto ok = change.check_finite(); !ok) return std::unexpected(std::move(ok.error()));
        return change;
    }

    // An `InvalidType` graph error "Non-finite value for `member`" (the
    // record's own text for nested sources and graphics values) naming the
    // first non-finite number, with the change's target id.
    AppResult<void> check_finite() const;
    // The id the change names its target by (its first field among `id`,
    // `source_id` and `node_id`), for error texts; none for kinds without one.
    std::optional<std::string> target_id() const;
    // The id of every source record the change carries (alone, in graphs, as
    // a banner or a placeholder), in the order it holds them.
    std::vector<std::string> carried_source_ids() const;

    // `SetNodeAlpha { id: "n", key: "k", alpha: 0.5 }`; a unit kind by its bare name.
    debug::DebugForm debug_form() const;
};

debug::DebugForm debug_form_of(const IdKeyPair& v);
debug::DebugForm debug_form_of(const LayoutChange& v);
debug::DebugForm debug_form_of(const NewPlaceholder& v);
debug::DebugForm debug_form_of(const SetActiveCommentPayload& v);

}  // namespace shared_lib::studio::state

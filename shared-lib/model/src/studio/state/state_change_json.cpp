/*
 * Turns a studio state change into JSON text and back. Record tables list the JSON fields of a
 * struct, and the union table pairs the tag of a change kind with its C++ type; the codec reaches
 * both through the `json_record` and `json_union` overloads. The tables for the change kinds are
 * expanded from the one list `QUILLMOOR_STATE_CHANGES`, so a kind added there reaches the records
 * and the union together. Text is parsed to a document first, and the change is then read from its
 * root value.
 */
#include "shared_lib/studio/state/state_change_json.hpp"

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/node/corner_radius.hpp"
#include "shared_lib/studio/node/crop.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "studio/node/float_array_field.hpp"

namespace shared_lib::studio::state {

namespace {

// Ignores the pair it is given, because the text is the same for any value: it names the type in
// the output and has no member behind it.
void write_id_key_pair_type(json::Writer& w, const IdKeyPair&) { w.string("IdKeyPair"); }

// The two optional fields that peers expect as an explicit null.
constexpr json::FieldOptions field_options(std::string_view tag, std::string_view key) {
    // Tag and key must both match, so a "url" field in another kind of change keeps the default
    // options returned below.
    if ((tag == "renameClient" && key == "headline") || (tag == "setClientAvatar" && key == "url"))
        return json::null_when_absent;
    return {};
}

// Picks the field codec from the member's type at compile time. An `Rgba` member goes out as an
// array of floats and bypasses `field_options`, so a null rule added there for such a field would
// have no effect.
template <auto Member>
json::FieldEntry change_field(std::string_view key, std::string_view tag) {
    using T = typename json::detail::MemberTraits<decltype(Member)>::Type;
    if constexpr (std::is_same_v<T, Rgba>)
        return json_support::float_array_field<Member>(key);
    else
        return json::field<Member>(key, field_options(tag, key));
}

}  // namespace

// The table is a function-local static: it is built on the first call, with initialisation that is
// thread-safe, and later calls return a reference to the same object.
const json::RecordSpec<IdKeyPair>& json_record(std::type_identity<IdKeyPair>) {
    static const json::RecordSpec<IdKeyPair> spec{"IdKeyPair",
                                                  {
                                                      json::write_only<&write_id_key_pair_type>("type"),
                                                      json::field<&IdKeyPair::id>("id"),
                                                      json::field<&IdKeyPair::key>("key"),
                                                  }};
    return spec;
}

const json::RecordSpec<LayoutChange>& json_record(std::type_identity<LayoutChange>) {
    static const json::RecordSpec<LayoutChange> spec{"LayoutChange",
                                                     {
                                                         json::field<&LayoutChange::id>("id"),
                                                         json::field<&LayoutChange::key>("key"),
                                                         json::field<&LayoutChange::layout_name>("layoutName"),
                                                     }};
    return spec;
}

const json::RecordSpec<NewPlaceholder>& json_record(std::type_identity<NewPlaceholder>) {
    static const json::RecordSpec<NewPlaceholder> spec{"NewPlaceholder",
                                                       {
                                                           json::field<&NewPlaceholder::node_id>("nodeId"),
                                                           json::field<&NewPlaceholder::node_key>("nodeKey"),
                                                           json::field<&NewPlaceholder::prev_node_key>("prevNodeKey"),
                                                           json::field<&NewPlaceholder::source>("source"),
                                                       }};
    return spec;
}

const json::RecordSpec<SetActiveCommentPayload>& json_record(std::type_identity<SetActiveCommentPayload>) {
    static const json::RecordSpec<SetActiveCommentPayload> spec{
        "SetActiveCommentPayload",
        {
            json::field<&SetActiveCommentPayload::id>("id"),
            json::field<&SetActiveCommentPayload::subgraph>("subgraph"),
        }};
    return spec;
}

namespace change {

// One record table per kind with fields, each a function found by the
// union's table through the kind's namespace.
#define QUILLMOOR_JSON_FIELD(Type, member, key) change_field<&Self::member>(key, kTag),
// The field macro runs inside this function body and relies on two names declared here: `Self`, to
// form the member pointer, and `kTag`, to look up the null rule. Both must stay ahead of `spec`,
// and renaming one means changing the field macro too.
#define QUILLMOOR_JSON_STRUCT(Name, tag, ...)                             \
    const json::RecordSpec<Name>& json_record(std::type_identity<Name>) { \
        using Self = Name;                                                \
        static constexpr std::string_view kTag = tag;                     \
        static const json::RecordSpec<Name> spec{#Name, {__VA_ARGS__}};   \
        return spec;                                                      \
    }
// A kind without fields needs no record, so it expands to nothing here; the union below still
// lists it by tag.
#define QUILLMOOR_JSON_UNIT(Name, tag)
QUILLMOOR_STATE_CHANGES(QUILLMOOR_JSON_STRUCT, QUILLMOOR_JSON_UNIT, QUILLMOOR_JSON_FIELD)
#undef QUILLMOOR_JSON_FIELD
#undef QUILLMOOR_JSON_STRUCT
#undef QUILLMOOR_JSON_UNIT

const json::UnionSpec<StateChangeVariant>& json_union(std::type_identity<StateChangeVariant>) {
// The same list is expanded a second time with other meanings. Fields vanish, since the union
// needs just the type, tag and name, and the records defined above supply the rest.
#define QUILLMOOR_JSON_FIELD(Type, member, key)
#define QUILLMOOR_JSON_STRUCT(Name, tag, ...) json::struct_variant<StateChangeVariant, Name>(tag, #Name),
#define QUILLMOOR_JSON_UNIT(Name, tag) json::unit_variant<StateChangeVariant, Name>(tag),
    static const json::UnionSpec<StateChangeVariant> spec{
        "StateChange", {QUILLMOOR_STATE_CHANGES(QUILLMOOR_JSON_STRUCT, QUILLMOOR_JSON_UNIT, QUILLMOOR_JSON_FIELD)}};
#undef QUILLMOOR_JSON_FIELD
#undef QUILLMOOR_JSON_STRUCT
#undef QUILLMOOR_JSON_UNIT
    return spec;
}

}  // namespace change

// Unlike the studio event, which writes a non-finite number as null, a change holding NaN or
// infinity is refused, so the caller gets an error and no text.
errors::AppResult<std::string> state_change_to_text(const StateChange& change) {
    std::string out;
    // Room for the common small changes, so that the text is not moved as it grows.
    out.reserve(256);
    json::Writer w(out, json::NonFinite::Refuse);
    json::write(w, change.value);
    // `json::write` gives no result here, so a refusal surfaces at `finish`. Returning `out`
    // without this check could hand over text from a failed write.
    if (auto ok = w.finish(); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Reads into a default `StateChange` and returns it only if the whole read succeeds, so a caller
// does not see a half-filled change.
json::ReadResult<StateChange> read_state_change(json::Value v) {
    const json::ReadContext ctx = json::ReadContext(json::Mode::Buffered).with_null_text("null");
    StateChange out;
    if (auto ok = json::read(ctx, v, out.value); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// There are two ways to fail, malformed JSON and well-formed JSON that is not a valid change, and
// both come back as the error. `doc` stays alive until the read has returned, because the root
// value is taken from it.
json::ReadResult<StateChange> state_change_from_text(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_state_change(doc->root());
}

}  // namespace shared_lib::studio::state

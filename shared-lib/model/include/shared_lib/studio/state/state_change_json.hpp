#pragma once

// The JSON form in which participants exchange one `StateChange`: an object
// tagged by "type" (the kind's wire tag), its fields after the tag in table
// order. Read from a parsed value in object, array or numeric-tag form; a
// null is called "null" in the reading errors.

#include <string>
#include <string_view>
#include <type_traits>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/state/state_change.hpp"

namespace shared_lib::studio::state {

const json::RecordSpec<IdKeyPair>& json_record(std::type_identity<IdKeyPair>);
const json::RecordSpec<LayoutChange>& json_record(std::type_identity<LayoutChange>);
const json::RecordSpec<NewPlaceholder>& json_record(std::type_identity<NewPlaceholder>);
const json::RecordSpec<SetActiveCommentPayload>& json_record(std::type_identity<SetActiveCommentPayload>);

namespace change {
// Found through the kinds' namespace, which the variant's arguments bring in.
const json::UnionSpec<StateChangeVariant>& json_union(std::type_identity<StateChangeVariant>);
}  // namespace change

// Refuses a change that holds a NaN or an infinity: every peer would refuse
// the null written in its place, and the studios would drift apart.
errors::AppResult<std::string> state_change_to_text(const StateChange& change);

// `v` is the already parsed "data" member of a received message.
json::ReadResult<StateChange> read_state_change(json::Value v);
// Parses `text` whole, then reads it as above.
json::ReadResult<StateChange> state_change_from_text(std::string_view text);

}  // namespace shared_lib::studio::state

#pragma once

// The JSON form of the whole studio: {"banners", "clients", "graph",
// "settings"}, all four always written in this order, an empty map as {}.
// Written inside the studio event (text for the web interface, a sorted-key
// value tree for controller clients); read when the service sends a whole
// studio.
//
// Reading: an object by key or an array of four elements by position, as
// every record reads. "banners" and "clients" must be objects, and a key given
// twice there keeps its later entry. A studio read back holds empty run-time
// maps, and a theme's written "fontColor" is not read.

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace shared_lib::studio::state {

const json::RecordSpec<StudioState>& json_record(std::type_identity<StudioState>);

// Compact text; a NaN or infinite f32 is written as null.
std::string studio_state_to_text(const StudioState& studio);
// The same members with every object's keys sorted by name and each f32
// widened to f64 (one tenth reads 0.10000000149011612); non-finite as null.
nlohmann::json studio_state_to_value(const StudioState& studio);

// `v` is the already parsed data of the message that carries a whole studio:
// read as held content, a null described as "null".
json::ReadResult<StudioState> read_studio_state(json::Value v);
// Parses `text` whole, then reads it as above.
json::ReadResult<StudioState> studio_state_from_text(std::string_view text);

}  // namespace shared_lib::studio::state

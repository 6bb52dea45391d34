#pragma once

// Generic JSON values (nlohmann::json: every object's keys sorted by name)
// to and from the kit: a document value becomes a generic value, and a
// generic value is written with the kit's number and string rules.

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/writer.hpp"

namespace shared_lib::json {

// Member order is lost and a repeated key keeps its last value.
nlohmann::json to_generic(Value v);

// Writes a generic value: keys in its (sorted) order, floats in the shortest
// f64 form ("30.0", "1e20"), unlike nlohmann's own dump ("1e+20").
void write_generic(Writer& w, const nlohmann::json& v);

}  // namespace shared_lib::json

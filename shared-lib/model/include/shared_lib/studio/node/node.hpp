#pragma once

// A node places one source inside a parent source. It holds ids of sources,
// never references to them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"

namespace shared_lib::studio::node {

struct Node {
    std::string id;
    std::string key;  // change key, renewed by every edit
    std::string name;
    bool active = true;
    std::uint32_t sort_order = 0;  // among the nodes of the same parent, highest first
    std::string source_id;
    std::string parent_source_id;
    std::optional<GraphicsNodeData> graphics;

    // The first ten bytes of the source id (cut back to a UTF-8 character
    // boundary), "_" and a random tail: 24 characters in all for an ASCII id.
    static std::string random_id(std::string_view source_id);

    debug::DebugForm debug_form() const;
    bool operator==(const Node&) const = default;
};

// {"id", "key", "name", "active", "sortOrder", "sourceId", "parentSourceId",
// "graphics" (left out when absent)}.
const json::RecordSpec<Node>& json_record(std::type_identity<Node>);

// Compact JSON text of a node; floats that are not finite are written null.
std::string to_json_text(const Node& node);
// The same members as an in-memory value: keys in ascending order, every f32
// widened to f64 (one tenth prints as 0.10000000149011612), non-finite as null.
nlohmann::json to_json_value(const Node& node);

}  // namespace shared_lib::studio::node

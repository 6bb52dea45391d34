#pragma once

// Helpers shared by the graph's operations.

#include <optional>
#include <string_view>
#include <utility>

#include "shared_lib/studio/graph/source_graph.hpp"

namespace shared_lib::studio::graph::support {

// A source's pixel size as f32, or absent; unlike `Source::size` this makes
// and logs no error.
std::optional<std::pair<float, float>> quiet_size(const Source& source);

// Finds a key in the persisted map, else in the run-time one.
template <typename Map>
auto* find_in(Map& persisted, Map& dynamic, std::string_view id) {
    auto it = persisted.find(id);
    if (it != persisted.end()) return &it->second;
    auto jt = dynamic.find(id);
    return jt != dynamic.end() ? &jt->second : nullptr;
}

// The rescale that keeps a node's displayed height (and width, or its
// horizontal centre when uniformly scaled) when its source goes from the old
// size to the new one. Refused (false) when a new side is zero or a result is
// not finite; the graphics data is then unchanged.
bool rescale_for_size(node::GraphicsNodeData& g, std::pair<float, float> old_size, std::pair<float, float> new_size);

}  // namespace shared_lib::studio::graph::support

#pragma once

// Whether a node's picture may reach beyond its parent's rectangle.

#include <cstdint>
#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/enumeration.hpp"

namespace shared_lib::studio::node {

// The render core does the clipping of `Hidden`.
enum class NodeOverflow : std::uint8_t { Visible, Hidden };

debug::DebugForm debug_form_of(NodeOverflow v);
// "visible" or "hidden" (also {"hidden": null}).
const json::EnumSpec<NodeOverflow>& json_enum(std::type_identity<NodeOverflow>);

}  // namespace shared_lib::studio::node

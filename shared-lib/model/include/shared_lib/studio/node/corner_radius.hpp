#pragma once

// Rounded corners of a node, in the parent source's pixels.

#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::studio::node {

struct CornerRadius {
    float top_left = 0.0f;
    float top_right = 0.0f;
    float bottom_right = 0.0f;
    float bottom_left = 0.0f;

    debug::DebugForm debug_form() const;
    bool operator==(const CornerRadius&) const = default;
};

// {"topLeft", "topRight", "bottomRight", "bottomLeft"}, all required.
const json::RecordSpec<CornerRadius>& json_record(std::type_identity<CornerRadius>);

}  // namespace shared_lib::studio::node

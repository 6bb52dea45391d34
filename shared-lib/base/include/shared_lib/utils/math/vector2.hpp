#pragma once

// A point or offset in two dimensions; JSON {"x":…,"y":…}.

#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::utils::math {

struct Vector2 {
    float x = 0.0f;
    float y = 0.0f;

    bool operator==(const Vector2&) const = default;

    // `Vector2 { x: 1.0, y: 0.5 }`
    debug::DebugForm debug_form() const;
};

const json::RecordSpec<Vector2>& json_record(std::type_identity<Vector2>);

}  // namespace shared_lib::utils::math

/*
 * Plain record for a rectangle or circle source, one alternative of the Source variant, together
 * with the enumeration that picks its outline and the debug forms.
 */
#pragma once

// A filled shape.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::studio::source {

enum class ShapeType : std::uint8_t { Rectangle, Circle };
// Indexed by the enumerator's value, so the order must match ShapeType: Circle is 1 and gives
// "Circle".
inline constexpr std::array<std::string_view, 2> kShapeTypeNames{"Rectangle", "Circle"};
inline debug::DebugForm debug_form_of(ShapeType v) {
    return debug::DebugForm::atom(std::string(kShapeTypeNames[static_cast<std::size_t>(v)]));
}

struct ShapeSource {
    std::string id;
    std::string key;
    std::string name;
    std::array<float, 4> color{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ShapeType shape_type{};

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const ShapeSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source

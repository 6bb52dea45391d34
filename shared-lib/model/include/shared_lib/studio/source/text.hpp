/*
 * Plain record for a text source, the last alternative of the Source variant: the string, its font
 * and colour, and a size.
 */
#pragma once

// A line or block of text.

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
#include "shared_lib/fonts/font_query.hpp"

namespace shared_lib::studio::source {

struct TextSource {
    std::string id;
    std::string key;
    std::string name;
    std::string text;
    fonts::FontQuery font_query{};
    // Must be finite: check_finite in source_json.hpp refuses a source whose font size is NaN or
    // infinite.
    float font_size = 0.0f;
    std::array<float, 4> font_color{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const TextSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source

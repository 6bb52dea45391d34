#pragma once

// The engine's answers about text, before anything is drawn: how large a
// text is at a font size, which font size fills a box, which font families
// are installed and what a requested font resolves to. Each handler takes
// its message's fields and returns what the reply carries.
//
// Threads: the graphics engine's loop, with the brush held exclusively for
// the whole call.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphics_engine/passes/glyphon_brush.hpp"
#include "shared_lib/fonts/font_query.hpp"

namespace graphics_engine::graphics_engine_state::text_measurement {

using passes::glyphon_brush::GlyphonBrush;
using shared_lib::AppResult;
using shared_lib::fonts::FontFamily;
using shared_lib::fonts::FontQuery;
using shared_lib::fonts::SectionSize;

struct CalculateUnboundedTextSize {
    float font_size = 0.0f;
    std::array<float, 4> text_color{};
    std::optional<std::string> key;
    std::optional<FontQuery> font;
    std::string text;
};

struct CalculateAdaptiveTextSize {
    std::array<float, 4> text_color{};
    std::uint32_t box_width = 0;
    std::uint32_t box_height = 0;
    std::optional<std::string> key;
    std::optional<FontQuery> font;
    std::string text;
};

// `max_texture_dimension` (the device's largest 2-D texture side) bounds
// the atlas pages every section built may use.

// The text's drawn size at the message's font size, unwrapped.
AppResult<SectionSize> calculate_unbounded_text_size(GlyphonBrush& brush, std::uint32_t max_texture_dimension,
                                                     CalculateUnboundedTextSize message);
// The largest whole font size up to 999 whose text, wrapped to the box
// width, is no higher than the box, with the size drawn at it.
AppResult<SectionSize> calculate_adaptive_text_size(GlyphonBrush& brush, std::uint32_t max_texture_dimension,
                                                    CalculateAdaptiveTextSize message);
// Every installed family, ordered by its name for `locale`.
std::vector<FontFamily> get_system_fonts(const GlyphonBrush& brush, std::string_view locale);
// The query resolved against the installed families; nothing when its
// family is not installed.
std::optional<FontQuery> sanitize_font_query(const GlyphonBrush& brush, FontQuery query);

}  // namespace graphics_engine::graphics_engine_state::text_measurement

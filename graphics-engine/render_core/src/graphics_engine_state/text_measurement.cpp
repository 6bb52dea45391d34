/*
 * Passes text questions on to the brush wrapped by GlyphonBrush, and sorts the font list for
 * display. The functions keep no state and take no lock, so the caller must hold the brush for the
 * whole call.
 */
#include "graphics_engine/graphics_engine_state/text_measurement.hpp"

#include <algorithm>

namespace graphics_engine::graphics_engine_state::text_measurement {

// The message is taken by value so that its key and font can be moved on; its text and colour are
// passed in place.
AppResult<SectionSize> calculate_unbounded_text_size(GlyphonBrush& brush, std::uint32_t max_texture_dimension,
                                                     CalculateUnboundedTextSize message) {
    return brush.brush().calculate_unbounded_text_size(std::move(message.key), message.text, message.text_color,
                                                       std::move(message.font), message.font_size,
                                                       max_texture_dimension);
}

AppResult<SectionSize> calculate_adaptive_text_size(GlyphonBrush& brush, std::uint32_t max_texture_dimension,
                                                    CalculateAdaptiveTextSize message) {
    return brush.brush().calculate_adaptive_text_size(std::move(message.key), message.text, message.text_color,
                                                      std::move(message.font), message.box_width, message.box_height,
                                                      max_texture_dimension);
}

// The families are copied out of the font system, so the list stays valid after the brush is
// released.
std::vector<FontFamily> get_system_fonts(const GlyphonBrush& brush, std::string_view locale) {
    std::vector<FontFamily> families;
    for (const auto& [key, family] : brush.brush().font_system().families()) families.push_back(family);
    // The compare result is three-way, and below zero means `a` comes first. The stable sort keeps
    // families that compare equal in the font system's order.
    std::stable_sort(families.begin(), families.end(),
                     [&](const FontFamily& a, const FontFamily& b) { return FontFamily::compare(a, b, locale) < 0; });
    return families;
}

std::optional<FontQuery> sanitize_font_query(const GlyphonBrush& brush, FontQuery query) {
    return brush.brush().sanitize_font_query(std::move(query));
}

}  // namespace graphics_engine::graphics_engine_state::text_measurement

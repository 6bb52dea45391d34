#include "graphics_engine/graphics_engine_state/text_measurement.hpp"

#include <algorithm>

namespace graphics_engine::graphics_engine_state::text_measurement {

using shared_lib::errors::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

AppResult<std::uint32_t> max_texture_dimension_2d(const shared_lib::gpu::Device* device) {
    if (device == nullptr) return std::unexpected(create_graphics_error(ErrorCode::Error, "GPU resources not initialized"));
    return device->limits().max_texture_dimension_2d;
}

AppResult<SectionSize> calculate_unbounded_text_size(GlyphonBrush& brush, const shared_lib::gpu::Device* device,
                                                     CalculateUnboundedTextSize message) {
    auto max = max_texture_dimension_2d(device);
    if (!max) return std::unexpected(max.error());
    return brush.brush().calculate_unbounded_text_size(std::move(message.key), message.text, message.text_color,
                                                       std::move(message.font), message.font_size, *max);
}

AppResult<SectionSize> calculate_adaptive_text_size(GlyphonBrush& brush, const shared_lib::gpu::Device* device,
                                                    CalculateAdaptiveTextSize message) {
    auto max = max_texture_dimension_2d(device);
    if (!max) return std::unexpected(max.error());
    return brush.brush().calculate_adaptive_text_size(std::move(message.key), message.text, message.text_color,
                                                      std::move(message.font), message.box_width, message.box_height,
                                                      *max);
}

std::vector<FontFamily> get_system_fonts(const GlyphonBrush& brush, std::string_view locale) {
    std::vector<FontFamily> families;
    for (const auto& [key, family] : brush.brush().font_system().families()) families.push_back(family);
    std::stable_sort(families.begin(), families.end(), [&](const FontFamily& a, const FontFamily& b) {
        return FontFamily::compare(a, b, locale) < 0;
    });
    return families;
}

std::optional<FontQuery> sanitize_font_query(const GlyphonBrush& brush, FontQuery query) {
    return brush.brush().sanitize_font_query(std::move(query));
}

}  // namespace graphics_engine::graphics_engine_state::text_measurement

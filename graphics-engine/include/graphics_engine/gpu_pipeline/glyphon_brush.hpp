#pragma once

// The engine's text brush: builds text sections as quads of the node
// shader's `Vertex` over their sprite, logs how long each build took and
// turns build failures into graphics errors.
//
// Threads: the graphics engine's loop, one call at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphics_engine/gpu_pipeline/node_shader.hpp"
#include "text_renderer/brush.hpp"

namespace graphics_engine::gpu_pipeline::glyphon_brush {

struct BuiltSection {
    std::string id;
    // Four per glyph, in pixels from the top-left of the drawn text.
    std::vector<Vertex> vertices;
    // RGBA8, sprite_size.width × sprite_size.height.
    std::vector<std::byte> sprite;
    text_renderer::PixelSize size;
    text_renderer::PixelSize sprite_size;
};

class GlyphonBrush {
public:
    // Loads the installed fonts.
    GlyphonBrush() = default;

    // "build_section error: " + the build failure's text, code Error.
    AppResult<BuiltSection> build_section(std::optional<std::string> key, std::string_view text, float font_size,
                                          std::array<float, 4> color,
                                          std::optional<text_renderer::FontQuery> font_query,
                                          std::optional<text_renderer::Bounds> bounds, std::uint32_t max_atlas_size);

    text_renderer::Brush& brush() { return brush_; }
    const text_renderer::Brush& brush() const { return brush_; }

private:
    text_renderer::Brush brush_;
};

}  // namespace graphics_engine::gpu_pipeline::glyphon_brush

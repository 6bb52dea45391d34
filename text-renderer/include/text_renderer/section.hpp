#pragma once

// A text section: one text laid out with its font, size and colour, its
// glyphs placed on a page of the brush's shared glyph atlas, and the quads
// (four vertices per glyph) that draw it from that page, built once per
// change of the text, font, size or colour.
//
// Threads: the graphics engine's loop; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text_renderer/layout.hpp"
#include "text_renderer/text_render.hpp"

namespace text_renderer {

struct TextSectionArgs {
    std::string text;
    // Absent: "Inter", regular.
    std::optional<FontQuery> font_query;
    std::array<float, 4> color{};  // red, green, blue, alpha in 0..1
    float font_size = 0.0f;        // pixels
};

// Layout width and height in pixels; also the limits no glyph may start
// beyond.
struct Bounds {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Laid out as the node shader's vertex: position, texture coordinates,
// colour.
struct GlyphVertex {
    std::array<float, 3> position{};
    std::array<float, 2> tex_coords{};
    std::array<float, 3> color{1.0f, 1.0f, 1.0f};
};

struct BuiltSectionData {
    std::string id;
    // Four per glyph, in pixels from the top-left of the drawn text; shared
    // with the section until it is built again (a cache hit copies none).
    std::shared_ptr<const std::vector<GlyphVertex>> vertices;
    // The atlas page the quads sample, shared with every section drawing
    // from it: later builds add glyphs to it in place.
    std::shared_ptr<const AtlasPage> atlas;
    // RGBA8, sprite_size.width × sprite_size.height: the page's pixels.
    std::shared_ptr<const std::vector<std::byte>> sprite;
    PixelSize size;
    PixelSize sprite_size;
    // The build that made the quads, unique among the builds of a brush
    // (also across sections that come and go under one key).
    std::uint64_t revision = 0;
};

// 0xAARRGGBB, each channel rounded and clamped to 0..255.
std::uint32_t pack_color(const std::array<float, 4>& color);
// What `query` (or the default font) lays a text out with.
Attrs attrs_of(const std::optional<FontQuery>& query, std::uint32_t packed_color);

class TextSection {
public:
    // `font_size` must be finite and above 0.
    TextSection(std::string id, TextSectionArgs args, std::uint32_t max_atlas_size, FontSystem& fonts,
                std::optional<Bounds> bounds);

    // Applies changed arguments: a new size or font empties the section's
    // placements and re-shapes; a new text or colour re-shapes and keeps
    // them.
    void update(TextSectionArgs args, FontSystem& fonts);
    bool is_equal(const TextSectionArgs& args) const;
    // The quads and atlas page of the last build; SectionNotBuilt while a
    // change waits for its build.
    std::expected<BuiltSectionData, PrepareError> get_built_data() const;

    const std::string& id() const { return id_; }
    const TextSectionArgs& args() const { return args_; }
    const LayoutBuffer& buffer() const { return buffer_; }
    TextRenderer& renderer() { return renderer_; }
    const TextRenderer& renderer() const { return renderer_; }
    bool needs_build() const { return needs_build_; }
    // Makes the quads of the glyphs just prepared, as build `revision`.
    void mark_built(std::uint64_t revision);
    // Its atlas page was evicted: the section lets go of it and is built
    // again when next asked for.
    void release_atlas() {
        renderer_.release_page();
        needs_build_ = true;
    }

private:
    std::string id_;
    TextRenderer renderer_;
    LayoutBuffer buffer_;
    TextSectionArgs args_;
    bool needs_build_ = true;
    std::shared_ptr<const std::vector<GlyphVertex>> vertices_;
    PixelSize size_;
    std::uint64_t revision_ = 0;
};

}  // namespace text_renderer

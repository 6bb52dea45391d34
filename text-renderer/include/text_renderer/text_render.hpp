#pragma once

// The CPU side of drawing a text: glyph images rasterised once per program
// (kept in a bounded cache shared by every section), each section's square
// glyph atlas that grows from 256 pixels up to a largest side and then
// starts afresh, and the sprite painted from it in the section's colour.
//
// Threads: the graphics engine's loop; no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text_renderer/atlas_allocator.hpp"
#include "text_renderer/layout.hpp"
#include "text_renderer/lru_map.hpp"

namespace text_renderer {

enum class PrepareError { AtlasFull, GlyphOutOfBounds, SectionNotBuilt, InvalidFontSize, InvalidColor };
std::string_view to_string(PrepareError error);

// One rasterised glyph.
struct CachedGlyphDetails {
    // One coverage byte per pixel, or RGBA for a colour glyph; absent when
    // the image is empty (spaces).
    std::optional<std::vector<std::uint8_t>> image;
    bool is_color = false;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    // Placement from the pen position: `left` to the right, `top` above.
    std::int16_t top = 0;
    std::int16_t left = 0;
};

// Glyph images by cache key, least recently used dropped first; a dropped
// image is rasterised again when asked for.
class GlyphCache {
public:
    static constexpr std::size_t kDefaultCapacity = 16384;
    explicit GlyphCache(std::size_t capacity = kDefaultCapacity) : details_(capacity) {}

    // The image of `key`, rasterising it on a miss; null when the font
    // cannot give one.
    const CachedGlyphDetails* get(FontSystem& fonts, const GlyphCacheKey& key);
    std::size_t size() const { return details_.size(); }
    // How many glyphs were rasterised since creation.
    std::uint64_t rasterised() const { return rasterised_; }

private:
    LruMap<GlyphCacheKey, CachedGlyphDetails, GlyphCacheKeyHash> details_;
    std::uint64_t rasterised_ = 0;
};

struct PlacedGlyph {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t atlas_x = 0;
    std::uint16_t atlas_y = 0;
    float depth = 0.0f;
};

// What a build draws within: offsets and scale of the text, and the limits
// beyond which no glyph may start.
struct PrepareArea {
    float left = 0.0f;
    float top = 0.0f;
    float scale = 1.0f;
    std::int32_t right = 2147483647;
    std::int32_t bottom = 2147483647;
};

class TextRenderer {
public:
    static constexpr std::uint32_t kInitialAtlasSize = 256;

    explicit TextRenderer(std::uint32_t max_atlas_size);

    // Places every glyph of `buffer`'s visible lines in the atlas, growing it
    // by doubling up to the largest side. At the largest side an atlas that
    // still holds glyphs of earlier texts is emptied and the build starts
    // over; only a text whose own glyphs do not fit fails (AtlasFull).
    std::expected<void, PrepareError> prepare(const LayoutBuffer& buffer, const PrepareArea& area, FontSystem& fonts,
                                              GlyphCache& cache);
    // Paints every placed glyph at its atlas position: coverage becomes the
    // alpha of `color`'s red, green and blue; colour glyphs are copied.
    void build_sprite(std::uint32_t color, FontSystem& fonts, GlyphCache& cache);
    // Forgets every placement; the side and the pixels stay.
    void empty_atlas();

    const std::vector<PlacedGlyph>& glyphs() const { return glyphs_; }
    const std::vector<std::byte>& pixels() const { return *pixels_; }
    // The sprite itself: each build paints a new one, so a holder keeps the
    // sprite of the build it took it from.
    std::shared_ptr<const std::vector<std::byte>> shared_pixels() const { return pixels_; }
    std::uint32_t atlas_size() const { return atlas_size_; }
    std::uint32_t max_atlas_size() const { return max_atlas_size_; }
    std::size_t placement_count() const { return placements_.size(); }
    std::optional<AtlasPosition> placement(const GlyphCacheKey& key) const;

private:
    std::expected<void, PrepareError> prepare_once(const LayoutBuffer& buffer, const PrepareArea& area,
                                                   FontSystem& fonts, GlyphCache& cache);
    std::expected<AtlasPosition, PrepareError> place(std::uint32_t width, std::uint32_t height);

    std::vector<PlacedGlyph> glyphs_;
    std::shared_ptr<std::vector<std::byte>> pixels_;
    ShelfAllocator allocator_;
    std::unordered_map<GlyphCacheKey, AtlasPosition, GlyphCacheKeyHash> placements_;
    std::uint32_t atlas_size_ = kInitialAtlasSize;
    std::uint32_t max_atlas_size_;
};

}  // namespace text_renderer

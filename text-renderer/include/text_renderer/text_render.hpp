#pragma once

// The CPU side of drawing a text: glyph images rasterised once per program
// (kept in a bounded cache shared by every section) and each section's
// glyphs placed in the brush's shared glyph atlas (glyph_atlas.hpp), on the
// page the section draws from.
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

#include "text_renderer/glyph_atlas.hpp"
#include "text_renderer/layout.hpp"
#include "text_renderer/lru_map.hpp"

namespace text_renderer {

enum class PrepareError { AtlasFull, GlyphOutOfBounds, SectionNotBuilt, InvalidFontSize, InvalidColor };
std::string_view to_string(PrepareError error);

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
    explicit TextRenderer(std::uint32_t max_atlas_size);

    // Places every glyph of `buffer`'s visible lines, in `color` (0xAARRGGBB;
    // its alpha is not painted), on a page of `atlas` no larger than the
    // largest side: the section's own page while it has room, then the
    // atlas's current one, then a fresh page, doubled from the usual side
    // until the text fits. A glyph new to its page is painted into it at
    // once. Only a text whose own glyphs do not fit a page of the largest
    // side fails (AtlasFull).
    std::expected<void, PrepareError> prepare(const LayoutBuffer& buffer, const PrepareArea& area, std::uint32_t color,
                                              FontSystem& fonts, GlyphCache& cache, GlyphAtlas& atlas);
    // Forgets the section's placements; the page keeps its glyphs for
    // whoever else draws them.
    void empty_atlas();
    // Lets go of the page too (the atlas evicted it): the next build places
    // every glyph anew.
    void release_page();

    const std::vector<PlacedGlyph>& glyphs() const { return glyphs_; }
    // The page the last build drew from; null before the first.
    const std::shared_ptr<AtlasPage>& page() const { return page_; }
    // The page's pixels, which later builds of any section add glyphs to in
    // place (never moving one); empty before the first build.
    const std::vector<std::byte>& pixels() const;
    std::shared_ptr<const std::vector<std::byte>> shared_pixels() const;
    // The side of the page; 0 before the first build.
    std::uint32_t atlas_size() const { return page_ ? page_->side() : 0; }
    std::uint32_t max_atlas_size() const { return max_atlas_size_; }
    // The glyphs the section placed since its placements were last
    // emptied, and where.
    std::size_t placement_count() const { return placements_.size(); }
    std::optional<AtlasPosition> placement(const GlyphCacheKey& key) const;

private:
    std::expected<void, PrepareError> prepare_once(const LayoutBuffer& buffer, const PrepareArea& area,
                                                   FontSystem& fonts, GlyphCache& cache);
    // Draws from `page` from now on.
    void use_page(std::shared_ptr<AtlasPage> page);

    std::vector<PlacedGlyph> glyphs_;
    std::shared_ptr<AtlasPage> page_;
    // On page_, in color_.
    std::unordered_map<GlyphCacheKey, AtlasPosition, GlyphCacheKeyHash> placements_;
    std::uint32_t color_ = 0;
    std::uint32_t max_atlas_size_;
};

}  // namespace text_renderer

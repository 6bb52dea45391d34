/*
 * Rasterises glyphs through FreeType, caches the images and places them on an atlas page, leaving
 * a clipped rectangle per drawn glyph in glyphs_. prepare chooses the page and prepare_once walks
 * the lines, taking each image from GlyphCache and its spot from placements_ or the page. When a
 * page is full, prepare starts the text over on another. placements_ holds good only for the
 * current page_ and color_, so changing either clears it.
 */
#include "text_renderer/text_render.hpp"

#include "loaded_face.hpp"
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "loaded_face.hpp"

namespace text_renderer {

namespace {

// A bigger page would cost more memory than any text needs.
constexpr std::uint32_t kAtlasSizeLimit = 4096;
// The depth step between consecutive glyphs (2^-23).
constexpr float kGlyphDepthStep = 1.1920929e-7f;

// An empty optional means failure; details without an image mean a glyph with no ink, such as a
// space. The face is shared between keys, so its size is set anew each time.
std::optional<CachedGlyphDetails> rasterise(FontSystem& fonts, const GlyphCacheKey& key) {
    LoadedFace* face = fonts.load_face(key.face);
    if (face == nullptr) return std::nullopt;
    const float size = std::bit_cast<float>(key.font_size_bits);
    // FreeType counts in 64ths of a point, and at 72 dpi a point is a pixel: size 30.5 gives 1952.
    // At least 1, so that a tiny size does not round to 0.
    const auto char_size = std::max<FT_F26Dot6>(1, std::lround(size * 64.0f));
    if (FT_Set_Char_Size(face->ft, 0, char_size, 72, 72) != 0) return std::nullopt;
    if (FT_Load_Glyph(face->ft, key.glyph, FT_LOAD_NO_HINTING | FT_LOAD_COLOR) != 0) return std::nullopt;
    FT_GlyphSlot slot = face->ft->glyph;
    // Quarter-pixel offsets; FreeType's y grows upwards.
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_Outline_Translate(&slot->outline, key.x_bin * 16, -static_cast<FT_Pos>(key.y_bin) * 16);
    // A glyph that is already a bitmap passes through unchanged, in its own pixel mode, hence the
    // switch below.
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.width > 65535 || bitmap.rows > 65535) return std::nullopt;

    CachedGlyphDetails details;
    details.width = static_cast<std::uint16_t>(bitmap.width);
    details.height = static_cast<std::uint16_t>(bitmap.rows);
    details.left = static_cast<std::int16_t>(std::clamp<FT_Int>(slot->bitmap_left, INT16_MIN, INT16_MAX));
    details.top = static_cast<std::int16_t>(std::clamp<FT_Int>(slot->bitmap_top, INT16_MIN, INT16_MAX));
    if (bitmap.width == 0 || bitmap.rows == 0) return details;

    const std::size_t w = bitmap.width;
    std::vector<std::uint8_t> image;
    auto row = [&](unsigned y) { return bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch; };
    switch (bitmap.pixel_mode) {
        case FT_PIXEL_MODE_GRAY:
            image.resize(w * bitmap.rows);
            for (unsigned y = 0; y < bitmap.rows; ++y) std::memcpy(&image[y * w], row(y), w);
            break;
        case FT_PIXEL_MODE_MONO:
            image.resize(w * bitmap.rows);
            // Eight pixels share a byte, leftmost in the high bit: x = 10 tests 0x20 in byte 1.
            // Spread to 0 or 255, they match the grey images.
            for (unsigned y = 0; y < bitmap.rows; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    image[y * w + x] = (row(y)[x / 8] & (0x80 >> (x % 8))) != 0 ? 255 : 0;
            break;
        case FT_PIXEL_MODE_BGRA:
            details.is_color = true;
            image.resize(w * bitmap.rows * 4);
            for (unsigned y = 0; y < bitmap.rows; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    const std::uint8_t* p = row(y) + x * 4;
                    std::uint8_t* out = &image[(y * w + x) * 4];
                    out[0] = p[2];
                    out[1] = p[1];
                    out[2] = p[0];
                    out[3] = p[3];
                }
            break;
        default: return std::nullopt;
    }
    details.image = std::move(image);
    return details;
}

}  // namespace

std::string_view to_string(PrepareError error) {
    switch (error) {
        case PrepareError::AtlasFull: return "Prepare error: glyph texture atlas is full";
        case PrepareError::GlyphOutOfBounds: return "Prepare error: glyph is out of bounds";
        case PrepareError::SectionNotBuilt: return "Prepare error: section not built";
        case PrepareError::InvalidFontSize: return "Prepare error: font size must be a finite number above 0";
        case PrepareError::InvalidColor: return "Prepare error: text colour must be finite";
    }
    return "Prepare error";
}

// Failures are not cached, so such a glyph is tried again at each request. The result points into
// the cache, and prepare_once is done with it before asking for the next.
const CachedGlyphDetails* GlyphCache::get(FontSystem& fonts, const GlyphCacheKey& key) {
    if (auto* hit = details_.get(key)) return hit;
    auto details = rasterise(fonts, key);
    if (!details) return nullptr;
    ++rasterised_;
    return &details_.put(key, std::move(*details));
}

TextRenderer::TextRenderer(std::uint32_t max_atlas_size) : max_atlas_size_(std::min(max_atlas_size, kAtlasSizeLimit)) {}

const std::vector<std::byte>& TextRenderer::pixels() const {
    static const std::vector<std::byte> kNone;
    return page_ ? page_->pixels() : kNone;
}

std::shared_ptr<const std::vector<std::byte>> TextRenderer::shared_pixels() const {
    if (!page_) return std::make_shared<const std::vector<std::byte>>();
    // The page's own pixels, kept alive with the page.
    return {page_, &page_->pixels()};
}

std::optional<AtlasPosition> TextRenderer::placement(const GlyphCacheKey& key) const {
    auto it = placements_.find(key);
    if (it == placements_.end()) return std::nullopt;
    return it->second;
}

void TextRenderer::empty_atlas() { placements_.clear(); }

void TextRenderer::release_page() {
    placements_.clear();
    page_.reset();
}

// Placements are positions on one page, so they go with a change of page; the same page keeps
// them.
void TextRenderer::use_page(std::shared_ptr<AtlasPage> page) {
    if (page == page_) return;
    placements_.clear();
    page_ = std::move(page);
}

std::expected<void, PrepareError> TextRenderer::prepare(const LayoutBuffer& buffer, const PrepareArea& area,
                                                        std::uint32_t color, FontSystem& fonts, GlyphCache& cache,
                                                        GlyphAtlas& atlas) {
    // Alpha is left out, so 0x80FF0000 and 0xFFFF0000 use the same painted glyphs.
    const std::uint32_t rgb = color & 0x00FFFFFF;
    if (rgb != color_) {
        // placements_ is keyed without the colour and would lead to glyphs painted in the old one.
        placements_.clear();
        color_ = rgb;
    }
    auto fits = [&](const std::shared_ptr<AtlasPage>& page) { return page && page->side() <= max_atlas_size_; };
    // The section's own page first, so that an edited text stays where it is.
    std::shared_ptr<AtlasPage> tried;
    for (auto page : {page_, atlas.current()}) {
        // Remembering the page tried keeps a full one from being walked twice when the section's
        // own page is also the atlas's current one.
        if (!fits(page) || page == tried) continue;
        tried = page;
        use_page(std::move(page));
        auto prepared = prepare_once(buffer, area, fonts, cache);
        if (prepared || prepared.error() != PrepareError::AtlasFull) return prepared;
    }
    // Sides double up to the limit: 1024, 2048, 4096 for a limit of 4096, but only 256 for a limit
    // of 256. A limit of 0 opens no page.
    for (std::uint32_t side = std::min(GlyphAtlas::kPageSize, max_atlas_size_);
         side > 0 && side <= max_atlas_size_ && side < 65535; side *= 2) {
        use_page(atlas.open_page(side));
        auto prepared = prepare_once(buffer, area, fonts, cache);
        if (prepared || prepared.error() != PrepareError::AtlasFull) return prepared;
    }
    return std::unexpected(PrepareError::AtlasFull);
}

// Needs page_ set. On failure glyphs_ is left partly filled, while the placements made stay valid
// for the page.
std::expected<void, PrepareError> TextRenderer::prepare_once(const LayoutBuffer& buffer, const PrepareArea& area,
                                                             FontSystem& fonts, GlyphCache& cache) {
    glyphs_.clear();
    float depth = 0.0f;
    bool seen_visible = false;
    std::optional<PrepareError> failure;
    const auto line_height = static_cast<std::int32_t>(buffer.metrics().line_height);
    // The callback returns false to end the walk, so an error travels out through failure.
    buffer.for_each_run([&](const LayoutRun& run) {
        const auto top = static_cast<std::int32_t>(run.line_top + area.top);
        const bool visible = top <= area.bottom && top + line_height >= 0;
        // Lines run downwards: those above the area are passed over, and the first one out of
        // sight after a visible one ends the walk.
        if (!visible) return !seen_visible;
        seen_visible = true;
        const auto baseline = static_cast<std::int32_t>(std::round(run.line_y * area.scale));
        for (const auto& glyph : run.glyphs) {
            const PhysicalGlyph physical = physical_glyph(glyph, area.left, area.top, area.scale);
            const CachedGlyphDetails* details = cache.get(fonts, physical.key);
            if (details == nullptr || !details->image) {
                // Glyphs without ink step the depth too: in "a b" the b lies two steps down, at
                // -2^-22.
                depth -= kGlyphDepthStep;
                continue;
            }
            AtlasPosition at;
            if (auto it = placements_.find(physical.key); it != placements_.end()) {
                at = it->second;
            } else {
                // A colour glyph brings its own colours, so one copy under a fixed marker serves
                // text of any colour.
                const AtlasKey key{physical.key, details->is_color ? AtlasKey::kColorGlyph : color_};
                auto placed = page_->place(key, *details);
                if (!placed) {
                    failure = PrepareError::AtlasFull;
                    return false;
                }
                at = *placed;
                placements_.emplace(physical.key, at);
            }
            std::int32_t x = physical.x + details->left;
            // details->top counts upwards from the baseline while y grows downwards: baseline 30,
            // physical.y 0 and top 22 put the glyph at y = 8.
            std::int32_t y = baseline + physical.y - details->top;
            // Only the start is tested: a glyph that begins inside and runs past the right or
            // bottom edge is not cut there.
            if (x > area.right || y > area.bottom) {
                failure = PrepareError::GlyphOutOfBounds;
                return false;
            }
            std::int32_t width = details->width;
            std::int32_t height = details->height;
            std::int32_t atlas_x = at.x;
            std::int32_t atlas_y = at.y;
            // Cuts the part left of the area off the rectangle and its source alike: x = -3, width
            // 10 and atlas_x 50 become 0, 7 and 53.
            if (x < 0) {
                width += x;
                atlas_x -= x;
                x = 0;
            }
            if (y < 0) {
                height += y;
                atlas_y -= y;
                y = 0;
            }
            // Nothing of a glyph clipped past its own size remains to draw.
            if (width > 0 && height > 0)
                glyphs_.push_back({.x = x,
                                   .y = y,
                                   .width = static_cast<std::uint16_t>(width),
                                   .height = static_cast<std::uint16_t>(height),
                                   .atlas_x = static_cast<std::uint16_t>(atlas_x),
                                   .atlas_y = static_cast<std::uint16_t>(atlas_y),
                                   .depth = depth});
            depth -= kGlyphDepthStep;
        }
        return true;
    });
    if (failure) return std::unexpected(*failure);
    return {};
}

}  // namespace text_renderer

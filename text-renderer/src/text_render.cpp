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

// A bigger atlas would cost more memory per section than any text needs.
constexpr std::uint32_t kAtlasSizeLimit = 4096;
// The depth step between consecutive glyphs (2^-23).
constexpr float kGlyphDepthStep = 1.1920929e-7f;

std::optional<CachedGlyphDetails> rasterise(FontSystem& fonts, const GlyphCacheKey& key) {
    LoadedFace* face = fonts.load_face(key.face);
    if (face == nullptr) return std::nullopt;
    const float size = std::bit_cast<float>(key.font_size_bits);
    const auto char_size = std::max<FT_F26Dot6>(1, std::lround(size * 64.0f));
    if (FT_Set_Char_Size(face->ft, 0, char_size, 72, 72) != 0) return std::nullopt;
    if (FT_Load_Glyph(face->ft, key.glyph, FT_LOAD_NO_HINTING | FT_LOAD_COLOR) != 0) return std::nullopt;
    FT_GlyphSlot slot = face->ft->glyph;
    // Quarter-pixel offsets; FreeType's y grows upwards.
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_Outline_Translate(&slot->outline, key.x_bin * 16, -static_cast<FT_Pos>(key.y_bin) * 16);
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

const CachedGlyphDetails* GlyphCache::get(FontSystem& fonts, const GlyphCacheKey& key) {
    if (auto* hit = details_.get(key)) return hit;
    auto details = rasterise(fonts, key);
    if (!details) return nullptr;
    ++rasterised_;
    return &details_.put(key, std::move(*details));
}

TextRenderer::TextRenderer(std::uint32_t max_atlas_size)
    : pixels_(std::make_shared<std::vector<std::byte>>(std::size_t{kInitialAtlasSize} * kInitialAtlasSize * 4)),
      allocator_(kInitialAtlasSize, kInitialAtlasSize),
      max_atlas_size_(std::min(max_atlas_size, kAtlasSizeLimit)) {}

std::optional<AtlasPosition> TextRenderer::placement(const GlyphCacheKey& key) const {
    auto it = placements_.find(key);
    if (it == placements_.end()) return std::nullopt;
    return it->second;
}

void TextRenderer::empty_atlas() {
    placements_.clear();
    allocator_.clear();
}

std::expected<AtlasPosition, PrepareError> TextRenderer::place(std::uint32_t width, std::uint32_t height) {
    while (true) {
        if (auto at = allocator_.allocate(width, height)) return *at;
        const std::uint32_t grown = atlas_size_ * 2;
        if (grown > max_atlas_size_ || grown >= 65535) return std::unexpected(PrepareError::AtlasFull);
        allocator_.grow(grown, grown);
        atlas_size_ = grown;
    }
}

std::expected<void, PrepareError> TextRenderer::prepare(const LayoutBuffer& buffer, const PrepareArea& area,
                                                        FontSystem& fonts, GlyphCache& cache) {
    const bool holds_earlier_glyphs = !placements_.empty();
    auto prepared = prepare_once(buffer, area, fonts, cache);
    if (!prepared && prepared.error() == PrepareError::AtlasFull && holds_earlier_glyphs) {
        empty_atlas();
        prepared = prepare_once(buffer, area, fonts, cache);
    }
    return prepared;
}

std::expected<void, PrepareError> TextRenderer::prepare_once(const LayoutBuffer& buffer, const PrepareArea& area,
                                                             FontSystem& fonts, GlyphCache& cache) {
    glyphs_.clear();
    float depth = 0.0f;
    bool seen_visible = false;
    std::optional<PrepareError> failure;
    const auto line_height = static_cast<std::int32_t>(buffer.metrics().line_height);
    buffer.for_each_run([&](const LayoutRun& run) {
        const auto top = static_cast<std::int32_t>(run.line_top + area.top);
        const bool visible = top <= area.bottom && top + line_height >= 0;
        if (!visible) return !seen_visible;
        seen_visible = true;
        const auto baseline = static_cast<std::int32_t>(std::round(run.line_y * area.scale));
        for (const auto& glyph : run.glyphs) {
            const PhysicalGlyph physical = physical_glyph(glyph, area.left, area.top, area.scale);
            const CachedGlyphDetails* details = cache.get(fonts, physical.key);
            if (details == nullptr || !details->image) {
                depth -= kGlyphDepthStep;
                continue;
            }
            AtlasPosition at;
            if (auto it = placements_.find(physical.key); it != placements_.end()) {
                at = it->second;
            } else {
                auto placed = place(details->width, details->height);
                if (!placed) {
                    failure = placed.error();
                    return false;
                }
                at = *placed;
                placements_.emplace(physical.key, at);
            }
            std::int32_t x = physical.x + details->left;
            std::int32_t y = baseline + physical.y - details->top;
            if (x > area.right || y > area.bottom) {
                failure = PrepareError::GlyphOutOfBounds;
                return false;
            }
            std::int32_t width = details->width;
            std::int32_t height = details->height;
            std::int32_t atlas_x = at.x;
            std::int32_t atlas_y = at.y;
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

void TextRenderer::build_sprite(std::uint32_t color, FontSystem& fonts, GlyphCache& cache) {
    const std::size_t side = atlas_size_;
    // A new sprite: the one handed out by the last export stays as it was.
    auto pixels = std::make_shared<std::vector<std::byte>>(side * side * 4, std::byte{0});
    const std::array<std::byte, 3> rgb{std::byte(color >> 16), std::byte(color >> 8), std::byte(color)};
    for (const auto& [key, at] : placements_) {
        const CachedGlyphDetails* details = cache.get(fonts, key);
        if (details == nullptr || !details->image) continue;
        const std::size_t w = details->width;
        const auto& image = *details->image;
        for (std::size_t y = 0; y < details->height; ++y) {
            std::byte* out = &(*pixels)[((at.y + y) * side + at.x) * 4];
            if (details->is_color) {
                std::memcpy(out, &image[y * w * 4], w * 4);
                continue;
            }
            for (std::size_t x = 0; x < w; ++x) {
                const std::uint8_t coverage = image[y * w + x];
                if (coverage == 0) continue;
                std::memcpy(out + x * 4, rgb.data(), 3);
                out[x * 4 + 3] = std::byte{coverage};
            }
        }
    }
    pixels_ = std::move(pixels);
}

}  // namespace text_renderer

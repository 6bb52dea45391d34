#pragma once

// Text layout: a text is split into paragraphs at line breaks, each
// paragraph into runs of one direction, script and face (falling back to
// another installed face for characters the chosen one lacks), shaped with
// HarfBuzz, wrapped at spaces to the layout width and put in visual order
// line by line.
//
// Threads: a buffer belongs to its text section; no lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_renderer/fonts.hpp"

namespace text_renderer {

struct Metrics {
    float font_size = 0.0f;
    // Never 0.
    float line_height = 0.0f;
};

// What the text is laid out with.
struct Attrs {
    std::string family = "Inter";
    int weight = 400;
    FontStyle style = FontStyle::Normal;
    FontStretch stretch = FontStretch::Normal;
    std::uint32_t color = 0xFF000000;

    bool operator==(const Attrs&) const = default;
};

// Identifies one glyph image: face, glyph, size and the quarter-pixel
// offsets it was rasterised at.
struct GlyphCacheKey {
    std::uint32_t face = 0;
    std::uint32_t glyph = 0;
    std::uint32_t font_size_bits = 0;
    std::uint8_t x_bin = 0;
    std::uint8_t y_bin = 0;

    bool operator==(const GlyphCacheKey&) const = default;
};

struct GlyphCacheKeyHash {
    std::size_t operator()(const GlyphCacheKey& k) const {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uint64_t v : {std::uint64_t{k.face}, std::uint64_t{k.glyph}, std::uint64_t{k.font_size_bits},
                                std::uint64_t{k.x_bin} << 8 | k.y_bin}) {
            h ^= v;
            h *= 0x100000001b3ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h);
    }
};

// One shaped glyph in its line, in pixels; y grows downwards from the
// baseline.
struct LayoutGlyph {
    std::uint32_t face = 0;
    std::uint32_t glyph = 0;
    float font_size = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    float advance = 0.0f;
};

// One laid-out line.
struct LayoutRun {
    float line_top = 0.0f;
    float line_y = 0.0f;  // baseline
    float line_width = 0.0f;
    bool rtl = false;
    std::vector<LayoutGlyph> glyphs;  // visual order, left to right
};

// The integer pen position and the cache key of a glyph placed at
// (offset_x, offset_y) with `scale`.
struct PhysicalGlyph {
    GlyphCacheKey key;
    std::int32_t x = 0;
    std::int32_t y = 0;
};
PhysicalGlyph physical_glyph(const LayoutGlyph& glyph, float offset_x, float offset_y, float scale);

class LayoutBuffer {
public:
    explicit LayoutBuffer(Metrics metrics) : metrics_(metrics) {}

    // Re-shapes with the new metrics.
    void set_metrics(FontSystem& fonts, Metrics metrics);
    // Lines wrap at `width`; `height` ends the visible lines. Takes effect
    // at the next `set_text` or `set_metrics`.
    void set_size(std::optional<float> width, std::optional<float> height);
    void set_text(FontSystem& fonts, std::string_view text, const Attrs& attrs);

    const Metrics& metrics() const { return metrics_; }
    std::optional<float> width() const { return width_; }
    std::optional<float> height() const { return height_; }
    const std::vector<LayoutRun>& lines() const { return lines_; }
    // Calls `visit` for each line whose baseline is not above the top, up to
    // the first one whose baseline lies below the layout height, or until
    // `visit` returns false.
    void for_each_run(const std::function<bool(const LayoutRun&)>& visit) const;

private:
    void relayout(FontSystem& fonts);

    Metrics metrics_;
    std::optional<float> width_;
    std::optional<float> height_;
    std::string text_;
    Attrs attrs_;
    std::vector<LayoutRun> lines_;
};

}  // namespace text_renderer

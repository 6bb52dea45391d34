#pragma once

// The text brush: lays out, rasterises and caches text sections by key, so
// that an unchanged text costs one lookup, with their glyphs in one glyph
// atlas that every section shares; measures texts and fits them into
// boxes; resolves font queries against the installed families. One brush
// serves the whole program.
//
// Threads: created on any thread, then used by the graphics engine's loop,
// one call at a time; no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "text_renderer/fonts.hpp"
#include "text_renderer/lru_map.hpp"
#include "text_renderer/section.hpp"
#include "text_renderer/text_render.hpp"

namespace text_renderer {

using shared_lib::AppResult;
using shared_lib::fonts::SectionSize;

inline constexpr std::string_view kBrushLogTarget = "glyphon_lite::brush";
// Font sizes above this would rasterise glyphs no atlas can hold.
inline constexpr float kMaxFontSize = 16384.0f;

struct SectionBuild {
    BuiltSectionData data;
    // "glyphs=N, atlas_size=N, text_len=N" for the logs.
    std::string info;
};

class Brush {
public:
    // Sections kept before the least recently used is dropped: enough for
    // every text source on every canvas at once.
    static constexpr std::size_t kSectionCapacity = 512;

    // Loads the installed fonts. The atlas's pages together hold at most
    // `atlas_budget` bytes beside the pages of the build under way.
    explicit Brush(std::size_t section_capacity = kSectionCapacity,
                   std::size_t glyph_capacity = GlyphCache::kDefaultCapacity,
                   std::size_t atlas_budget = GlyphAtlas::kDefaultBudget);

    // The query with its style, weight and stretch replaced by ones its
    // family has; nothing when the family is not installed.
    std::optional<FontQuery> sanitize_font_query(std::optional<FontQuery> query) const;

    // Finds or creates the section of `key` (a new random identifier without
    // one), applies the arguments and builds it when they changed. The font
    // size must be finite, above 0 and at most kMaxFontSize, the colour
    // finite.
    std::expected<SectionBuild, PrepareError> inner_build_section(std::optional<std::string> key, std::string_view text,
                                                                  float font_size, std::array<float, 4> color,
                                                                  std::optional<FontQuery> font_query,
                                                                  std::optional<Bounds> bounds,
                                                                  std::uint32_t max_atlas_size);

    // The size of `text` at `font_size`, unwrapped.
    AppResult<SectionSize> calculate_unbounded_text_size(std::optional<std::string> key, std::string_view text,
                                                         std::array<float, 4> color,
                                                         std::optional<FontQuery> font_query, float font_size,
                                                         std::uint32_t max_atlas_size);
    // The largest whole font size from 1 to 999 at which `text`, wrapped to
    // the box width, is drawn no higher than the box; 1 when nothing fits or
    // nothing is drawn.
    AppResult<SectionSize> calculate_adaptive_text_size(std::optional<std::string> key, std::string_view text,
                                                        std::array<float, 4> color, std::optional<FontQuery> font_query,
                                                        std::uint32_t box_width, std::uint32_t box_height,
                                                        std::uint32_t max_atlas_size);

    FontSystem& font_system() { return font_system_; }
    const FontSystem& font_system() const { return font_system_; }
    const LruMap<std::string, TextSection>& sections() const { return sections_; }
    // The section of `key`, if cached, becomes the first to be dropped.
    void demote_section(const std::string& key) { sections_.demote(key); }
    const GlyphCache& glyph_cache() const { return glyph_cache_; }
    // The glyph atlas every section places its glyphs in.
    const GlyphAtlas& atlas() const { return atlas_; }
    // Sections laid out and rasterised since creation.
    std::uint64_t builds() const { return builds_; }

private:
    // The section built drew from its page: past the budget the least
    // recently used other pages go, and their sections are built anew.
    void settle_atlas(const TextSection& built);

    FontSystem font_system_;
    GlyphCache glyph_cache_;
    GlyphAtlas atlas_;
    LruMap<std::string, TextSection> sections_;
    std::uint64_t builds_ = 0;
};

}  // namespace text_renderer

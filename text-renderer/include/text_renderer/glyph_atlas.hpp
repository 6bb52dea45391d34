#pragma once

// The glyph atlas every section of a brush shares: square pages of RGBA
// pixels, each glyph image painted once per page and colour and never moved,
// so that a page can be one GPU texture that glyphs are added to in place
// while the quads of earlier texts keep pointing at theirs.
//
// A page never grows and never forgets a glyph: a text that does not fit the
// current page goes to a fresh one, which becomes the page later texts go
// to. A page lives while a section (or a holder of its pixels) still draws
// from it; nothing else keeps it. The pages held together stay within a
// budget: past it the least recently used page is let go, and the sections
// on it place their glyphs anew at their next build.
//
// Threads: owned by the brush; used by the graphics engine's loop, one call
// at a time; no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "text_renderer/atlas_allocator.hpp"
#include "text_renderer/layout.hpp"

namespace text_renderer {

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

// A glyph image as painted: mask glyphs carry the red, green and blue of the
// text drawing them, so each colour has its own copy; colour glyphs have one.
struct AtlasKey {
    GlyphCacheKey glyph;
    // 0x00RRGGBB for a mask glyph, kColorGlyph for a colour glyph.
    std::uint32_t color = 0;

    static constexpr std::uint32_t kColorGlyph = 0xFF000000;
    bool operator==(const AtlasKey&) const = default;
};

struct AtlasKeyHash {
    std::size_t operator()(const AtlasKey& k) const {
        return GlyphCacheKeyHash{}(k.glyph) ^ (std::size_t{k.color} * 0x9E3779B97F4A7C15ull);
    }
};

// A rectangle of a page, in pixels.
struct AtlasRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class AtlasPage {
public:
    // A transparent side × side page; sides below 65,535.
    AtlasPage(std::uint64_t id, std::uint32_t side);

    // Unique among the pages of one atlas.
    std::uint64_t id() const { return id_; }
    std::uint32_t side() const { return side_; }
    // RGBA8, side × side, rows top to bottom: mask glyphs straight (not
    // premultiplied) with their coverage as alpha, colour glyphs as
    // rasterised, transparent black elsewhere.
    const std::vector<std::byte>& pixels() const { return pixels_; }

    // Where the glyph of `key` is painted: found when the page has it,
    // otherwise allocated and painted from `details` (which must have an
    // image); nothing when the page has no room for it.
    std::optional<AtlasPosition> place(const AtlasKey& key, const CachedGlyphDetails& details);
    std::optional<AtlasPosition> find(const AtlasKey& key) const;
    std::size_t glyph_count() const { return placements_.size(); }
    // Every rectangle painted, in painting order: a copy that holds the first
    // n has only the rest to take.
    const std::vector<AtlasRect>& painted() const { return painted_; }

private:
    std::uint64_t id_;
    std::uint32_t side_;
    std::vector<std::byte> pixels_;
    ShelfAllocator allocator_;
    std::unordered_map<AtlasKey, AtlasPosition, AtlasKeyHash> placements_;
    std::vector<AtlasRect> painted_;
};

class GlyphAtlas {
public:
    // The side of a page opened for ordinary texts: room for thousands of
    // glyphs at the usual sizes.
    static constexpr std::uint32_t kPageSize = 1024;
    // What the pages together may hold: sixteen pages of the usual side, or
    // one of the largest. A peer can send any number of texts; past this the
    // least recently used pages are let go.
    static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;

    explicit GlyphAtlas(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

    // The page texts go to; none before the first was opened.
    const std::shared_ptr<AtlasPage>& current() const { return current_; }
    // A fresh page of `side`, which becomes the current one.
    std::shared_ptr<AtlasPage> open_page(std::uint32_t side);
    // A build drew from `page`.
    void touch(const AtlasPage& page);
    // The pages to let go so that the pages still held fit the budget, least
    // recently used first, never `keep` nor the current page; the atlas
    // forgets them, and whoever draws from one is to place its glyphs anew.
    std::vector<std::uint64_t> over_budget(const AtlasPage* keep);

    std::size_t budget() const { return budget_; }
    // The pixels of the pages someone still holds, in bytes.
    std::size_t held_bytes() const;
    // Pages opened and let go since creation.
    std::uint64_t pages_opened() const { return next_id_ - 1; }
    std::uint64_t pages_evicted() const { return evicted_; }

private:
    struct Held {
        std::weak_ptr<AtlasPage> page;
        std::uint64_t id = 0;
        std::size_t bytes = 0;
        std::uint64_t last_use = 0;
    };
    std::size_t budget_;
    std::shared_ptr<AtlasPage> current_;
    std::vector<Held> pages_;
    std::uint64_t next_id_ = 1;
    std::uint64_t clock_ = 0;
    std::uint64_t evicted_ = 0;
};

}  // namespace text_renderer

/*
 * Packs glyph images into square RGBA pages and picks pages to drop once their total bytes pass a
 * budget. A page reserves a rectangle, paints the image into its own pixels and remembers the
 * position by key. The atlas owns only its current page and watches the others without owning
 * them, so an older page lives as long as something else holds it.
 */
#include "text_renderer/glyph_atlas.hpp"

#include <array>
#include <cassert>
#include <cstring>
#include <vector>

namespace text_renderer {

AtlasPage::AtlasPage(std::uint64_t id, std::uint32_t side)
    : id_(id), side_(side), pixels_(std::size_t{side} * side * 4), allocator_(side, side) {}

std::optional<AtlasPosition> AtlasPage::find(const AtlasKey& key) const {
    auto it = placements_.find(key);
    if (it == placements_.end()) return std::nullopt;
    return it->second;
}

// A key that is already placed returns its old position and paints nothing. When the allocator has
// no room, nullopt comes back before any pixel is written.
std::optional<AtlasPosition> AtlasPage::place(const AtlasKey& key, const CachedGlyphDetails& details) {
    if (auto it = placements_.find(key); it != placements_.end()) return it->second;
    assert(details.image);
    auto at = allocator_.allocate(details.width, details.height);
    if (!at) return std::nullopt;
    // Painted at once: a glyph the page lists is always there to draw.
    const std::size_t side = side_;
    const std::size_t w = details.width;
    const auto& image = *details.image;
    const std::array<std::byte, 3> rgb{std::byte(key.color >> 16), std::byte(key.color >> 8), std::byte(key.color)};
    for (std::size_t y = 0; y < details.height; ++y) {
        std::byte* out = &pixels_[((at->y + y) * side + at->x) * 4];
        if (details.is_color) {
            std::memcpy(out, &image[y * w * 4], w * 4);
            continue;
        }
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t coverage = image[y * w + x];
            if (coverage == 0) continue;
            // Mask glyphs keep the plain color and put coverage in alpha, without multiplying the
            // two.
            std::memcpy(out + x * 4, rgb.data(), 3);
            out[x * 4 + 3] = std::byte{coverage};
        }
    }
    placements_.emplace(key, *at);
    painted_.push_back({at->x, at->y, details.width, details.height});
    return at;
}

std::shared_ptr<AtlasPage> GlyphAtlas::open_page(std::uint32_t side) {
    std::erase_if(pages_, [](const Held& h) { return h.page.expired(); });
    // The previous current page loses the atlas's ownership here.
    current_ = std::make_shared<AtlasPage>(next_id_++, side);
    pages_.push_back({current_, current_->id(), current_->pixels().size(), ++clock_});
    return current_;
}

void GlyphAtlas::touch(const AtlasPage& page) {
    for (auto& h : pages_)
        if (h.id == page.id()) h.last_use = ++clock_;
}

std::size_t GlyphAtlas::held_bytes() const {
    std::size_t bytes = 0;
    for (const auto& h : pages_)
        if (!h.page.expired()) bytes += h.bytes;
    return bytes;
}

// Forgets the least recently used pages and returns their ids. `keep` and the current page are
// spared, so the total can stay above budget. With a budget of 90 and three 40-byte pages, one
// eviction takes 120 to 80 and the loop ends.
std::vector<std::uint64_t> GlyphAtlas::over_budget(const AtlasPage* keep) {
    std::erase_if(pages_, [](const Held& h) { return h.page.expired(); });
    std::vector<std::uint64_t> evicted;
    auto held = held_bytes();
    while (held > budget_) {
        auto oldest = pages_.end();
        for (auto it = pages_.begin(); it != pages_.end(); ++it) {
            if ((keep && it->id == keep->id()) || (current_ && it->id == current_->id())) continue;
            if (oldest == pages_.end() || it->last_use < oldest->last_use) oldest = it;
        }
        if (oldest == pages_.end()) break;
        held -= oldest->bytes;
        evicted.push_back(oldest->id);
        pages_.erase(oldest);
        ++evicted_;
    }
    return evicted;
}

}  // namespace text_renderer

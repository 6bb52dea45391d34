#include "text_renderer/glyph_atlas.hpp"

#include <array>
#include <cassert>
#include <cstring>

namespace text_renderer {

AtlasPage::AtlasPage(std::uint64_t id, std::uint32_t side)
    : id_(id), side_(side), pixels_(std::size_t{side} * side * 4), allocator_(side, side) {}

std::optional<AtlasPosition> AtlasPage::find(const AtlasKey& key) const {
    auto it = placements_.find(key);
    if (it == placements_.end()) return std::nullopt;
    return it->second;
}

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
            std::memcpy(out + x * 4, rgb.data(), 3);
            out[x * 4 + 3] = std::byte{coverage};
        }
    }
    placements_.emplace(key, *at);
    painted_.push_back({at->x, at->y, details.width, details.height});
    return at;
}

std::shared_ptr<AtlasPage> GlyphAtlas::open_page(std::uint32_t side) {
    current_ = std::make_shared<AtlasPage>(next_id_++, side);
    return current_;
}

}  // namespace text_renderer

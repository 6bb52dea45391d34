#include "text_renderer/atlas_allocator.hpp"

#include <algorithm>
#include <cassert>

namespace text_renderer {

namespace {

// Shelf heights are multiples of this, so a shelf serves every glyph up to
// a few pixels shorter than the one that opened it.
constexpr std::uint32_t kBucket = 8;

}  // namespace

ShelfAllocator::ShelfAllocator(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    assert(width < 65535 && height < 65535);
}

std::optional<AtlasPosition> ShelfAllocator::allocate(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > width_ || height > height_) return std::nullopt;
    Shelf* best = nullptr;
    for (auto& shelf : shelves_) {
        if (shelf.height < height || width_ - shelf.used < width) continue;
        // Only shelves no taller than one bucket above the glyph, tightest first.
        if (shelf.height >= height + kBucket) continue;
        if (best == nullptr || shelf.height < best->height) best = &shelf;
    }
    if (best == nullptr) {
        const std::uint32_t shelf_height = (height + kBucket - 1) / kBucket * kBucket;
        if (next_y_ + height > height_) return std::nullopt;
        // Near the bottom edge a shelf is cut to the room that is left.
        const std::uint32_t usable = std::min(shelf_height, height_ - next_y_);
        shelves_.push_back({.y = next_y_, .height = usable, .used = 0});
        next_y_ += usable;
        best = &shelves_.back();
    }
    const AtlasPosition at{static_cast<std::uint16_t>(best->used), static_cast<std::uint16_t>(best->y)};
    best->used += width;
    return at;
}

void ShelfAllocator::grow(std::uint32_t width, std::uint32_t height) {
    assert(width >= width_ && height >= height_ && width < 65535 && height < 65535);
    width_ = width;
    height_ = height;
}

void ShelfAllocator::clear() {
    shelves_.clear();
    next_y_ = 0;
}

}  // namespace text_renderer

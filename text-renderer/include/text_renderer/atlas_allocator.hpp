#pragma once

// Packs glyph rectangles of exact size into a square atlas on horizontal
// shelves whose heights are rounded up to buckets, so that glyphs of similar
// height share a shelf. Growing the atlas keeps every rectangle where it is.
//
// Threads: owned by one glyph atlas page; no lock.

#include <cstdint>
#include <optional>
#include <vector>

namespace text_renderer {

struct AtlasPosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

class ShelfAllocator {
public:
    // Sides below 65,535.
    ShelfAllocator(std::uint32_t width, std::uint32_t height);

    // The top-left corner of a free width × height rectangle, or nothing when
    // no shelf has room.
    std::optional<AtlasPosition> allocate(std::uint32_t width, std::uint32_t height);
    // Larger sides; existing rectangles keep their positions.
    void grow(std::uint32_t width, std::uint32_t height);
    // Forgets every rectangle; the size stays.
    void clear();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    struct Shelf {
        std::uint32_t y = 0;
        std::uint32_t height = 0;
        std::uint32_t used = 0;
    };
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t next_y_ = 0;
    std::vector<Shelf> shelves_;
};

}  // namespace text_renderer

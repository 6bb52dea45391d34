#pragma once

// The arrangement of one layout source's children at one moment: a few
// fixed slots plus, where the arrangement has one, a grid that hands out
// further camera cells. Rectangles are fractions of the layout's size.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "shared_lib/studio/node/crop.hpp"
#include "shared_lib/studio/source/layout.hpp"

namespace shared_lib::studio::source {

class Source;

struct LayoutSlot {
    node::Crop crop;
    std::array<float, 4> rect{};  // x, y, width, height
    bool operator==(const LayoutSlot&) const = default;
};

struct LayoutGrid {
    enum class Kind : std::uint8_t { Grid, Row, Column, None };
    Kind kind = Kind::None;
    bool spaced = false;     // Grid: equal square-ish cells with margins
    std::uint8_t align = 0;  // Column: 0 start, 1 centre, 2 end
};

class Layout {
public:
    // From the layout's name, size and the counts of active cameras (C) and
    // media children (M: screens and files) among its children.
    static Layout from_counts(LayoutName name, std::uint32_t width, std::uint32_t height, std::uint64_t cameras,
                              std::uint64_t media);
    static Layout solo(std::uint32_t width, std::uint32_t height, std::uint64_t cameras, std::uint64_t media);

    // One slot for the next visited child, or nothing when no place is left.
    std::optional<LayoutSlot> pop_slot(const Source& child);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    std::array<float, 4> grid_cell(std::uint64_t k) const;

    std::deque<LayoutSlot> camera_slots_;
    std::deque<LayoutSlot> media_slots_;
    std::uint64_t grid_cells_ = 0;
    std::uint64_t grid_used_ = 0;
    std::array<float, 4> grid_area_{0.0f, 0.0f, 1.0f, 1.0f};
    LayoutGrid grid_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace shared_lib::studio::source

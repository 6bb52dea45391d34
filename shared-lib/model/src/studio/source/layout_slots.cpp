/*
 * Decides where cameras and media go in a named layout. from_counts prepares fixed slots and, for
 * some layouts, a grid of camera cells. pop_slot then hands them out one child at a time, so the
 * order of the calls decides who gets which place. Rectangles are x, y, width and height as
 * fractions of the layout, so 1 is its full width or height. Grid cells are computed when they are
 * handed out.
 */
#include "shared_lib/studio/source/layout_slots.hpp"

#include <cmath>

#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::source {

namespace {

using node::CropFill;
using node::CropFit;
using Rect = std::array<float, 4>;

// Cameras get fill slots and media get fit slots throughout this code.
LayoutSlot fill(Rect r) { return {CropFill{}, r}; }
LayoutSlot fit(Rect r) { return {CropFit{}, r}; }

// The smaller of two values; a value that is not a number loses.
float min_number(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}

}  // namespace

Layout Layout::solo(std::uint32_t width, std::uint32_t height, std::uint64_t cameras, std::uint64_t media) {
    Layout l;
    l.width_ = width;
    l.height_ = height;
    // The media slot is given just when there is media and no camera. With both, or with neither,
    // the single slot is for a camera and media gets none.
    if (cameras == 0 && media > 0)
        l.media_slots_.push_back(fit({0, 0, 1, 1}));
    else
        l.camera_slots_.push_back(fill({0, 0, 1, 1}));
    return l;
}

// The counts must be those of the children later passed to pop_slot, as they fix the number and
// size of the cells.
Layout Layout::from_counts(LayoutName name, std::uint32_t width, std::uint32_t height, std::uint64_t c,
                           std::uint64_t m) {
    const bool cameras_only = c >= 1 && m == 0;
    const bool media_only = c == 0 && m >= 1;
    // Comes before the switch, so media without cameras fills the layout whatever its name.
    if (media_only) return solo(width, height, c, m);

    Layout l;
    l.width_ = width;
    l.height_ = height;
    auto squares = [&](bool spaced) {
        l.grid_ = {LayoutGrid::Kind::Grid, spaced, 0};
        l.grid_cells_ = c;
        l.grid_area_ = {0, 0, 1, 1};
    };
    auto column = [&](std::uint8_t align, Rect area, std::uint64_t cells) {
        l.grid_ = {LayoutGrid::Kind::Column, false, align};
        l.grid_area_ = area;
        l.grid_cells_ = cells;
    };
    // Cinema and the arrangements that behave like it with cameras only.
    auto cinema_cameras = [&]() -> Layout {
        if (c == 1) return solo(width, height, c, m);
        squares(true);
        return l;
    };

    switch (name) {
        case LayoutName::Solo: return solo(width, height, c, m);
        // 0.15 + 0.7 + 0.15 = 1, so the slot is centred with equal margins.
        case LayoutName::SoloMargin: l.camera_slots_.push_back(fill({0.15f, 0.15f, 0.7f, 0.7f})); return l;
        case LayoutName::Group:
            if (c <= 1) return solo(width, height, c, m);
            squares(true);
            return l;
        case LayoutName::Cropped:
            if (c <= 1) return solo(width, height, c, m);
            squares(false);
            return l;
        case LayoutName::Cinema:
            if (cameras_only) return cinema_cameras();
            // With media present, cameras get neither a slot nor a grid here, so pop_slot returns
            // nothing for them.
            l.media_slots_.push_back(fit({0, 0, 1, 1}));
            return l;
        case LayoutName::NewsLeft:
            if (cameras_only) return cinema_cameras();
            l.camera_slots_.push_back(fill({0, 0, 0.65f, 1}));
            // Spans 0.5 to 0.95 and so overlaps the camera, which ends at 0.65. NewsRight mirrors
            // both rectangles.
            l.media_slots_.push_back(fit({0.5f, 0.15f, 0.45f, 0.55f}));
            return l;
        case LayoutName::NewsRight:
            if (cameras_only) return cinema_cameras();
            l.camera_slots_.push_back(fill({0.35f, 0, 0.65f, 1}));
            l.media_slots_.push_back(fit({0.05f, 0.15f, 0.45f, 0.55f}));
            return l;
        case LayoutName::ScreenLeft:
            if (cameras_only) return cinema_cameras();
            l.media_slots_.push_back(fit({0, 0, 0.8f, 1}));
            // Align 2 pushes the cells against the right edge. ScreenRight passes 0 for the left
            // edge.
            column(2, {0.8f, 0, 0.2f, 1}, c);
            return l;
        case LayoutName::ScreenRight:
            if (cameras_only) return cinema_cameras();
            l.media_slots_.push_back(fit({0.2f, 0, 0.8f, 1}));
            column(0, {0, 0, 0.2f, 1}, c);
            return l;
        case LayoutName::SpotlightLeft:
            l.camera_slots_.push_back(fill({0, 0.1f, 0.8f, 0.8f}));
            // The first camera takes the large slot, so the column holds the rest. The test for 0
            // keeps the unsigned subtraction from wrapping to a huge count.
            column(2, {0.8f, 0, 0.2f, 1}, c == 0 ? 0 : c - 1);
            return l;
        case LayoutName::SpotlightRight:
            l.camera_slots_.push_back(fill({0.2f, 0.1f, 0.8f, 0.8f}));
            column(0, {0, 0, 0.2f, 1}, c == 0 ? 0 : c - 1);
            return l;
        case LayoutName::PipTop:
        case LayoutName::PipBottom:
            if (cameras_only) return cinema_cameras();
            l.media_slots_.push_back(fit({0, 0, 1, 1}));
            l.grid_ = {LayoutGrid::Kind::Row, false, 0};
            // The strip covers the top or bottom fifth and lies over the full-size media.
            l.grid_area_ = name == LayoutName::PipTop ? Rect{0, 0, 1, 0.2f} : Rect{0, 0.8f, 1, 0.2f};
            l.grid_cells_ = c;
            return l;
    }
    // Reached when name holds a value outside the cases above.
    return solo(width, height, c, m);
}

// Each successful call uses up a slot. An empty result means that no place is left for this kind
// of child.
std::optional<LayoutSlot> Layout::pop_slot(const Source& child) {
    if (child.is_camera()) {
        // Fixed slots go before grid cells, which is how the first camera gets the large spotlight
        // slot.
        if (!camera_slots_.empty()) {
            LayoutSlot s = camera_slots_.front();
            camera_slots_.pop_front();
            return s;
        }
        // Also guarantees that grid_cell sees at least one cell, since it divides by the cell
        // count.
        if (grid_.kind != LayoutGrid::Kind::None && grid_used_ < grid_cells_) {
            Rect cell = grid_cell(grid_used_);
            ++grid_used_;
            return fill(cell);
        }
        return std::nullopt;
    }
    if (child.is_media()) {
        if (media_slots_.empty()) return std::nullopt;
        LayoutSlot s = media_slots_.front();
        media_slots_.pop_front();
        return s;
    }
    return std::nullopt;
}

Rect Layout::grid_cell(std::uint64_t k) const {
    const float n = static_cast<float>(grid_cells_);
    const auto [ax, ay, aw, ah] = grid_area_;
    switch (grid_.kind) {
        case LayoutGrid::Kind::Grid: {
            const float gap = grid_.spaced ? 0.02f : 0.005f;
            const auto cells = grid_cells_;
            // The extra 1 makes spaced grids add rows sooner: 3 cells give 2 rows when spaced, but
            // 1 row when not.
            std::uint64_t rows = static_cast<std::uint64_t>(std::floor(std::sqrt(grid_.spaced ? n + 1.0f : n)));
            if (rows < 1) rows = 1;
            // Division rounded up: 5 cells in 2 rows need 3 columns.
            std::uint64_t cols = (cells + rows - 1) / rows;
            if (cols < 1) cols = 1;
            const std::uint64_t last = cells % rows != 0 ? cells / rows : cols;
            const std::uint64_t r = k / cols;
            std::uint64_t c = k % cols;
            // Odd rows run from right to left, so the order snakes. With 5 spaced cells, k = 3
            // lands in column 1 of the second row and k = 4 in column 0.
            if (r % 2 == 1) c = r == rows - 1 ? last - 1 - c : cols - 1 - c;
            const float B = static_cast<float>(rows), Q = static_cast<float>(cols), e = static_cast<float>(last);
            const float rf = static_cast<float>(r), cf = static_cast<float>(c);
            if (grid_.spaced) {
                const float E = aw - gap * (Q + 1.0f);
                const float F = ah - gap * (B + 1.0f);
                // One fraction serves as both width and height, so cells keep the layout's aspect
                // ratio. For 4 cells both candidates are (1 - 0.06) / 2 = 0.47.
                const float f = min_number(F / B, E / Q);
                // Centres a shorter last row. With 5 cells f is about 0.307, so that row starts
                // near 0.173.
                const float xo = r == rows - 1 ? (E - e * f) * 0.5f + gap : gap;
                const float yo = (F - B * f) * 0.5f + gap;
                return {ax + xo + cf * (f + gap), ay + yo + rf * (f + gap), f, f};
            }
            // No outer margin here, just gaps between cells: 2 cells are 0.4975 wide and the
            // second starts at 0.5025.
            const float sx = aw - gap * (Q - 1.0f);
            const float sy = ah - gap * (B - 1.0f);
            const float w = sx / Q, h = sy / B;
            const float xo = r == rows - 1 ? (sx - e * w) * 0.5f : 0.0f;
            return {ax + xo + cf * (w + gap), ay + rf * (h + gap), w, h};
        }
        case LayoutGrid::Kind::Row: {
            // In a strip 0.2 high, cells are 0.18 wide up to five of them. Six shrink to (1 -
            // 0.07) / 6 = 0.155, while the height stays 0.18.
            const float s = min_number(ah - 0.02f, (aw - 0.01f * (n + 1.0f)) / n);
            return {ax + 0.01f + static_cast<float>(k) * (s + 0.01f), ay + 0.01f, s, ah - 0.02f};
        }
        case LayoutGrid::Kind::Column: {
            // Width limits the height to 0.18 * 4 / 3 = 0.24 in a column 0.2 wide. From four cells
            // on, the column's height is the tighter limit: (1 - 0.05) / 4 = 0.2375.
            const float h = min_number((aw - 0.02f) * 4.0f / 3.0f, (ah - 0.01f * (n + 1.0f)) / n);
            const float w = h * 3.0f * 0.25f;
            // 0 is left, 2 is right and any other value centres the cell.
            const float xo = grid_.align == 0 ? 0.0f : grid_.align == 2 ? aw - 0.02f - w : (aw - 0.02f - w) * 0.5f;
            return {ax + 0.01f + xo, ay + 0.01f + static_cast<float>(k) * (h + 0.01f), w, h};
        }
        case LayoutGrid::Kind::None: break;
    }
    return {0, 0, 0, 0};
}

}  // namespace shared_lib::studio::source

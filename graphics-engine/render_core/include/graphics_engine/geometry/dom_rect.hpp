#pragma once

// The geometry the web interface reports for its canvas elements: a box as
// the page measures it (`DomRect`, page units), the page viewport it was
// measured in (`Size2D`), and the records that carry them on
// "graphics-input". Read from JSON as objects or as arrays of their fields.
//
// The reading takes the numbers unchanged; `check_canvas_box` is the guard
// that refuses a box no canvas may be placed at.
//
// Plain values; any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/utils/math/canvas_key.hpp"
#include "shared_lib/utils/math/dom_rect.hpp"

namespace graphics_engine::geometry {

using shared_lib::utils::math::CanvasKey;
using Instant = std::chrono::steady_clock::time_point;

// The page's measure of an element, in page units (the panels' events carry
// the same record).
using shared_lib::utils::math::DomRect;

struct Size2D {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size2D&) const = default;
};

struct CanvasCoordinates {
    Size2D viewport;
    DomRect canvas_box;
    // The visible part of the box as fractions of its size; the whole box
    // when read from JSON.
    std::array<float, 2> uv_start{0.0f, 0.0f};
    std::array<float, 2> uv_end{1.0f, 1.0f};
    Instant received_at{};

    // A 1 × 1 box at the origin of an 800 × 600 viewport, received now.
    static CanvasCoordinates defaults();
};

struct PanelElementCoordinates {
    CanvasKey key;
    DomRect canvas_box;
    Instant received_at{};
};

struct PanelCoordinates {
    std::string id;
    Size2D viewport;
    DomRect panel_box;
    std::vector<PanelElementCoordinates> elements;
};

// Largest side, in page units or pixels, that a canvas box may have.
inline constexpr double kMaxCanvasExtent = 65536.0;

// A box that can be placed: every member finite, width and height not
// negative, nothing beyond `kMaxCanvasExtent`, and a viewport without a zero
// side (the scale divides by it). The fault's text otherwise.
std::optional<std::string_view> canvas_box_fault(const DomRect& box, Size2D viewport);
// The same as an InvalidType graphics error.
shared_lib::AppResult<void> check_canvas_box(const DomRect& box, Size2D viewport);

const shared_lib::json::RecordSpec<Size2D>& json_record(std::type_identity<Size2D>);
const shared_lib::json::RecordSpec<CanvasCoordinates>& json_record(std::type_identity<CanvasCoordinates>);
const shared_lib::json::RecordSpec<PanelElementCoordinates>& json_record(std::type_identity<PanelElementCoordinates>);
const shared_lib::json::RecordSpec<PanelCoordinates>& json_record(std::type_identity<PanelCoordinates>);

}  // namespace graphics_engine::geometry

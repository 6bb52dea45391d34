/*
 * Supplies the default canvas placement, rejects boxes and viewports that cannot be used, and ties
 * the geometry types to their JSON keys. Each json_record overload is selected by its
 * std::type_identity argument and returns a spec that pairs member pointers with keys; two of the
 * specs also carry a hook for members that have no key. The specs do not call check_canvas_box, so
 * describing a record does not validate its box.
 */
#include "graphics_engine/geometry/dom_rect.hpp"

#include <cmath>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"

namespace graphics_engine::geometry {

namespace json = shared_lib::json;
using namespace shared_lib::errors;

// Members not named here, such as the box's top and left, fall back to their own default
// initialisers.
CanvasCoordinates CanvasCoordinates::defaults() {
    return {.viewport = {800, 600},
            .canvas_box = {.x = 0, .y = 0, .width = 1, .height = 1},
            .received_at = std::chrono::steady_clock::now()};
}

// Returns the first fault found, or nullopt when box and viewport pass. The messages are string
// literals, so the returned view stays valid after the call.
std::optional<std::string_view> canvas_box_fault(const DomRect& box, Size2D viewport) {
    const std::array<double, 8> members{box.x, box.y, box.width, box.height, box.top, box.right, box.bottom, box.left};
    // The isfinite test is needed beside the range test: NaN compares false with everything and
    // would slip through both this limit and the sign check below. Values exactly at the limit
    // pass.
    for (double v : members)
        if (!std::isfinite(v) || std::abs(v) > kMaxCanvasExtent)
            return "Canvas box must hold finite numbers within the window's reach";
    // Only negative sizes are refused; a box of zero width or height is accepted.
    if (box.width < 0 || box.height < 0) return "Canvas box must not have a negative size";
    if (viewport.width == 0 || viewport.height == 0 || viewport.width > kMaxCanvasExtent ||
        viewport.height > kMaxCanvasExtent)
        return "Canvas viewport must have a size between 1 and 65536";
    return std::nullopt;
}

shared_lib::AppResult<void> check_canvas_box(const DomRect& box, Size2D viewport) {
    if (auto fault = canvas_box_fault(box, viewport))
        return std::unexpected(application::create_graphics_error(ErrorCode::InvalidType, *fault));
    return {};
}

const json::RecordSpec<Size2D>& json_record(std::type_identity<Size2D>) {
    // Built once on the first call and kept for the life of the program, so callers may hold on to
    // the returned reference.
    static const json::RecordSpec<Size2D> spec{"Size2D",
                                               {
                                                   json::field<&Size2D::width>("width"),
                                                   json::field<&Size2D::height>("height"),
                                               }};
    return spec;
}

const json::RecordSpec<CanvasCoordinates>& json_record(std::type_identity<CanvasCoordinates>) {
    static const json::RecordSpec<CanvasCoordinates> spec{"CanvasCoordinates",
                                                          {
                                                              json::field<&CanvasCoordinates::viewport>("viewport"),
                                                              json::field<&CanvasCoordinates::canvas_box>("canvasBox"),
                                                          },
                                                          [](CanvasCoordinates& c) {
                                                              // These members have no key in the field list. The
                                                              // texture range is set to the full 0 to 1, and the
                                                              // time comes from the local monotonic clock, not
                                                              // from the sender.
                                                              c.uv_start = {0.0f, 0.0f};
                                                              c.uv_end = {1.0f, 1.0f};
                                                              c.received_at = std::chrono::steady_clock::now();
                                                          }};
    return spec;
}

const json::RecordSpec<PanelElementCoordinates>& json_record(std::type_identity<PanelElementCoordinates>) {
    static const json::RecordSpec<PanelElementCoordinates> spec{
        "PanelElementCoordinates",
        {
            json::field<&PanelElementCoordinates::key>("key"),
            json::field<&PanelElementCoordinates::canvas_box>("canvasBox"),
        },
        [](PanelElementCoordinates& e) { e.received_at = std::chrono::steady_clock::now(); }};
    return spec;
}

const json::RecordSpec<PanelCoordinates>& json_record(std::type_identity<PanelCoordinates>) {
    // No hook here: this spec covers the four keyed members and nothing else.
    static const json::RecordSpec<PanelCoordinates> spec{"PanelCoordinates",
                                                         {
                                                             json::field<&PanelCoordinates::id>("id"),
                                                             json::field<&PanelCoordinates::viewport>("viewport"),
                                                             json::field<&PanelCoordinates::panel_box>("panelBox"),
                                                             json::field<&PanelCoordinates::elements>("elements"),
                                                         }};
    return spec;
}

}  // namespace graphics_engine::geometry

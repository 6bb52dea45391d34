#pragma once

// One "graphics-input" report of the web interface about its canvas
// elements, tagged by "type": a box changed or appeared, an element went
// away, the elements panel scrolled, the inspector preview changed. The
// payload's members stand beside "type" in one object, or follow the tag in
// an array.
//
// Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "graphics_engine/geometry/dom_rect.hpp"
#include "shared_lib/json/read_error.hpp"

namespace graphics_engine::input_handler {

using geometry::CanvasCoordinates;
using geometry::CanvasKey;
using geometry::PanelCoordinates;

struct ElementResizedPayload {
    CanvasKey key;
    CanvasCoordinates coords;
};

// "elementCreated" carries the same record as "elementResized"; a type of
// its own keeps the two variants apart.
struct ElementCreatedPayload : ElementResizedPayload {};

struct ElementDestroyedPayload {
    CanvasKey key;
};

struct InspectorPreviewUpdatedPayload {
    std::string node_id;
    std::optional<CanvasCoordinates> coords;
};

using InputEvent = std::variant<ElementResizedPayload, ElementCreatedPayload, ElementDestroyedPayload, PanelCoordinates,
                                InspectorPreviewUpdatedPayload>;

// Reads the payload text of one event; the error is the JSON reader's text,
// or the fault of a box no canvas may be placed at (a negative or absurd
// size, a number out of reach, a viewport with a zero side).
shared_lib::json::ReadResult<InputEvent> read_input_event(std::string_view payload);

const shared_lib::json::RecordSpec<ElementResizedPayload>& json_record(std::type_identity<ElementResizedPayload>);
const shared_lib::json::RecordSpec<ElementCreatedPayload>& json_record(std::type_identity<ElementCreatedPayload>);
const shared_lib::json::RecordSpec<ElementDestroyedPayload>& json_record(std::type_identity<ElementDestroyedPayload>);
const shared_lib::json::RecordSpec<InspectorPreviewUpdatedPayload>& json_record(
    std::type_identity<InspectorPreviewUpdatedPayload>);
const shared_lib::json::UnionSpec<InputEvent>& json_union(std::type_identity<InputEvent>);

}  // namespace graphics_engine::input_handler

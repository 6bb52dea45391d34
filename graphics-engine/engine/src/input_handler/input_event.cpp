/*
 * Turns the JSON text of an input event into an InputEvent and refuses one with a box no canvas
 * may be placed at. The specs map JSON field names to struct members, and the union spec gives
 * each payload type its tag. read_input_event() parses with them first and then runs
 * geometry_fault() on the result, so its caller gets either an event that passed both steps or a
 * ReadError. A new event type needs a variant in the union spec and, if it carries boxes, a branch
 * in geometry_fault().
 */
#include "graphics_engine/input_handler/input_event.hpp"

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace graphics_engine::input_handler {

namespace json = shared_lib::json;
using geometry::json_record;

// The std::type_identity argument holds no data and only selects the overload for its type. The
// static is built on the first call, once even if threads race for it, so the returned reference
// stays valid.
const json::RecordSpec<ElementResizedPayload>& json_record(std::type_identity<ElementResizedPayload>) {
    static const json::RecordSpec<ElementResizedPayload> spec{"ElementResizedPayload",
                                                              {
                                                                  json::field<&ElementResizedPayload::key>("key"),
                                                                  json::field<&ElementResizedPayload::coords>("coords"),
                                                              }};
    return spec;
}

// The same fields: the created payload is the resized payload at offset 0.
const json::RecordSpec<ElementCreatedPayload>& json_record(std::type_identity<ElementCreatedPayload>) {
    // Takes over the field list of the resized payload, so a field added there is read for created
    // events too.
    static const json::RecordSpec<ElementCreatedPayload> spec{"ElementResizedPayload",
                                                              json::record_spec<ElementResizedPayload>().fields()};
    return spec;
}

const json::RecordSpec<ElementDestroyedPayload>& json_record(std::type_identity<ElementDestroyedPayload>) {
    static const json::RecordSpec<ElementDestroyedPayload> spec{"ElementDestroyedPayload",
                                                                {json::field<&ElementDestroyedPayload::key>("key")}};
    return spec;
}

const json::RecordSpec<InspectorPreviewUpdatedPayload>& json_record(
    std::type_identity<InspectorPreviewUpdatedPayload>) {
    static const json::RecordSpec<InspectorPreviewUpdatedPayload> spec{
        "InspectorPreviewUpdatedPayload",
        {
            json::field<&InspectorPreviewUpdatedPayload::node_id>("nodeId"),
            json::field<&InspectorPreviewUpdatedPayload::coords>("coords"),
        }};
    return spec;
}

const json::UnionSpec<InputEvent>& json_union(std::type_identity<InputEvent>) {
    using V = InputEvent;
    static const json::UnionSpec<V> spec{
        "InputEvent",
        {
            json::newtype_variant<V, ElementResizedPayload>("elementResized"),
            json::newtype_variant<V, ElementCreatedPayload>("elementCreated"),
            json::newtype_variant<V, ElementDestroyedPayload>("elementDestroyed"),
            json::newtype_variant<V, PanelCoordinates>("elementsPanelScrolled"),
            json::newtype_variant<V, InspectorPreviewUpdatedPayload>("inspectorPreviewUpdated"),
        }};
    return spec;
}

namespace {

// The first box of the event that no canvas may be placed at.
std::optional<std::string_view> geometry_fault(const InputEvent& event) {
    using geometry::canvas_box_fault;
    if (const auto* e = std::get_if<ElementResizedPayload>(&event))
        return canvas_box_fault(e->coords.canvas_box, e->coords.viewport);
    if (const auto* e = std::get_if<ElementCreatedPayload>(&event))
        return canvas_box_fault(e->coords.canvas_box, e->coords.viewport);
    // The coords are optional here: a preview report without them has no box to check and passes.
    if (const auto* e = std::get_if<InspectorPreviewUpdatedPayload>(&event); e && e->coords)
        return canvas_box_fault(e->coords->canvas_box, e->coords->viewport);
    if (const auto* panel = std::get_if<PanelCoordinates>(&event)) {
        if (auto fault = canvas_box_fault(panel->panel_box, panel->viewport)) return fault;
        // Elements are checked against the panel's viewport, the one clip_to_panel() later puts
        // into their coordinates.
        for (const auto& element : panel->elements)
            if (auto fault = canvas_box_fault(element.canvas_box, panel->viewport)) return fault;
    }
    // Destroyed events end here as well, since they carry a key and no box.
    return std::nullopt;
}

}  // namespace

json::ReadResult<InputEvent> read_input_event(std::string_view payload) {
    auto event = json::from_text<InputEvent>(payload);
    if (!event) return event;
    // A box fault is returned as a ReadError like a parse failure, so the caller has one error
    // path to handle.
    if (auto fault = geometry_fault(*event)) return std::unexpected(json::ReadError{.message = std::string(*fault)});
    return event;
}

}  // namespace graphics_engine::input_handler

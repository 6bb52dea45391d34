#include "graphics_engine/input_handler/input_event.hpp"

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace graphics_engine::input_handler {

namespace json = shared_lib::json;
using window::gpu::json_record;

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
    static const json::UnionSpec<V> spec{"InputEvent",
                                         {
                                             json::newtype_variant<V, ElementResizedPayload>("elementResized"),
                                             json::newtype_variant<V, ElementCreatedPayload>("elementCreated"),
                                             json::newtype_variant<V, ElementDestroyedPayload>("elementDestroyed"),
                                             json::newtype_variant<V, PanelCoordinates>("elementsPanelScrolled"),
                                             json::newtype_variant<V, InspectorPreviewUpdatedPayload>(
                                                 "inspectorPreviewUpdated"),
                                         }};
    return spec;
}

json::ReadResult<InputEvent> read_input_event(std::string_view payload) {
    return json::from_text<InputEvent>(payload);
}

}  // namespace graphics_engine::input_handler

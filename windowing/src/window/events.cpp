/*
 * Maps the JSON of window events to the C++ event types. `deserialize` hands the text to the JSON
 * library, for which the union spec pairs each "type" tag with a variant and the record specs pair
 * each key with a struct member. Each spec is a function-local static, built once on first use,
 * even with several threads calling, and then returned by reference. The key and tag strings are
 * the contract with the web interface, so renaming one here breaks the events it sends.
 */
#include "windowing/window/events.hpp"

namespace shared_lib::windowing::window::events {

namespace gpu_surface {
// Defined inside `gpu_surface` because the event type lives there: an unqualified call with
// `type_identity<GpuSurfaceEvent>` finds this overload through the type's own namespace.
const json::RecordSpec<GpuSurfaceEvent>& json_record(std::type_identity<GpuSurfaceEvent>) {
    static const json::RecordSpec<GpuSurfaceEvent> spec{"GpuSurfaceEvent",
                                                        {
                                                            json::field<&GpuSurfaceEvent::resource_id>("resourceId"),
                                                            json::field<&GpuSurfaceEvent::transform>("transform"),
                                                            json::field<&GpuSurfaceEvent::index>("index"),
                                                            json::field<&GpuSurfaceEvent::visible>("visible"),
                                                        }};
    return spec;
}
}  // namespace gpu_surface

// Has the same single key as the "gpuReady" record, so only the tag tells a destroy from a ready.
const json::RecordSpec<GpuDestroyEvent>& json_record(std::type_identity<GpuDestroyEvent>) {
    static const json::RecordSpec<GpuDestroyEvent> spec{"GpuDestroyEvent",
                                                        {
                                                            json::field<&GpuDestroyEvent::resource_id>("resourceId"),
                                                        }};
    return spec;
}

const json::RecordSpec<GpuReadyEvent>& json_record(std::type_identity<GpuReadyEvent>) {
    static const json::RecordSpec<GpuReadyEvent> spec{"GpuReadyEvent",
                                                      {
                                                          json::field<&GpuReadyEvent::resource_id>("resourceId"),
                                                      }};
    return spec;
}

// Same keys as the "transform" record; the two stay separate types so that a visitor can tell a
// page's first report from a later move by type alone.
const json::RecordSpec<ReadyEvent>& json_record(std::type_identity<ReadyEvent>) {
    static const json::RecordSpec<ReadyEvent> spec{"ReadyEvent",
                                                   {
                                                       json::field<&ReadyEvent::transform>("transform"),
                                                       json::field<&ReadyEvent::index>("index"),
                                                   }};
    return spec;
}

// The deltas are 32-bit integers in the struct while the index is 64-bit, so the two kinds of
// field differ in range.
const json::RecordSpec<ScrollEvent>& json_record(std::type_identity<ScrollEvent>) {
    static const json::RecordSpec<ScrollEvent> spec{"ScrollEvent",
                                                    {
                                                        json::field<&ScrollEvent::delta_x>("deltaX"),
                                                        json::field<&ScrollEvent::delta_y>("deltaY"),
                                                        json::field<&ScrollEvent::index>("index"),
                                                    }};
    return spec;
}

const json::RecordSpec<WindowTransformEvent>& json_record(std::type_identity<WindowTransformEvent>) {
    static const json::RecordSpec<WindowTransformEvent> spec{
        "WindowTransformEvent",
        {
            json::field<&WindowTransformEvent::transform>("transform"),
            json::field<&WindowTransformEvent::index>("index"),
        }};
    return spec;
}

// Show names the wodal to display, while hide below carries nothing but its index.
const json::RecordSpec<ShowEvent>& json_record(std::type_identity<ShowEvent>) {
    static const json::RecordSpec<ShowEvent> spec{"ShowEvent",
                                                  {
                                                      json::field<&ShowEvent::wodal_id>("wodalId"),
                                                      json::field<&ShowEvent::index>("index"),
                                                  }};
    return spec;
}

const json::RecordSpec<HideEvent>& json_record(std::type_identity<HideEvent>) {
    static const json::RecordSpec<HideEvent> spec{"HideEvent",
                                                  {
                                                      json::field<&HideEvent::index>("index"),
                                                  }};
    return spec;
}

// Ties tags to types: {"type": "gpuReady", "resourceId": "a"} becomes a GpuReadyEvent whose
// `resource_id` is "a". A new event needs an alternative in the variant, an entry here and, if it
// has fields, a record spec. "webviewReady" is a unit variant because its struct is empty, which
// is why it has no record spec.
const json::UnionSpec<ManagedWindowEvent>& json_union(std::type_identity<ManagedWindowEvent>) {
    using E = ManagedWindowEvent;
    static const json::UnionSpec<E> spec{"ManagedWindowEvent",
                                         {
                                             json::newtype_variant<E, GpuSurfaceEvent>("gpu"),
                                             json::newtype_variant<E, GpuDestroyEvent>("gpuDestroy"),
                                             json::newtype_variant<E, GpuReadyEvent>("gpuReady"),
                                             json::newtype_variant<E, ReadyEvent>("ready"),
                                             json::newtype_variant<E, ScrollEvent>("scroll"),
                                             json::newtype_variant<E, WindowTransformEvent>("transform"),
                                             json::newtype_variant<E, ShowEvent>("show"),
                                             json::newtype_variant<E, HideEvent>("hide"),
                                             json::unit_variant<E, WebviewReady>("webviewReady"),
                                         }};
    return spec;
}

json::ReadResult<ManagedWindowEvent> deserialize(std::string_view text) {
    return json::from_text<ManagedWindowEvent>(text);
}

// A show event with index 7 gives 7, and a "gpuDestroy" gives -1. The index is signed and comes
// from the payload, so a -1 can also be an event's own value.
std::int64_t event_index(const ManagedWindowEvent& event) {
    return std::visit(
        [](const auto& e) -> std::int64_t {
            // Decided at compile time for each alternative by whether it has an `index` member, so
            // a new event type needs no change here.
            if constexpr (requires { e.index; }) {
                return e.index;
            } else {
                // Reached by GpuDestroyEvent, GpuReadyEvent and WebviewReady.
                return -1;
            }
        },
        event);
}

}  // namespace shared_lib::windowing::window::events

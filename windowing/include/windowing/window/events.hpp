#pragma once

// The events that drive managed windows: the web interface emits them on
// "wodal-inbound-event" (a panel's own page) and on the event named by a
// panel's identifier (the main window), each payload one `ManagedWindowEvent`
// tagged by "type". The program only reads them.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "shared_lib/json/read_error.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/utils/math/dom_rect.hpp"

namespace shared_lib::windowing::window::events {

// The geometry of an element of the web interface, in CSS pixels.
using shared_lib::utils::math::DomRect;

namespace gpu_surface {
// Asks for (or moves) a GPU surface over an element of a panel's page.
struct GpuSurfaceEvent {
    std::string resource_id;
    DomRect transform;
    std::int64_t index = 0;
    bool visible = false;
    bool operator==(const GpuSurfaceEvent&) const = default;
};
}  // namespace gpu_surface
using gpu_surface::GpuSurfaceEvent;

struct GpuDestroyEvent {
    std::string resource_id;
    bool operator==(const GpuDestroyEvent&) const = default;
};
struct GpuReadyEvent {
    std::string resource_id;
    bool operator==(const GpuReadyEvent&) const = default;
};
struct ReadyEvent {
    DomRect transform;
    std::int64_t index = 0;
    bool operator==(const ReadyEvent&) const = default;
};
struct ScrollEvent {
    std::int32_t delta_x = 0;
    std::int32_t delta_y = 0;
    std::int64_t index = 0;
    bool operator==(const ScrollEvent&) const = default;
};
struct WindowTransformEvent {
    DomRect transform;
    std::int64_t index = 0;
    bool operator==(const WindowTransformEvent&) const = default;
};
struct ShowEvent {
    std::string wodal_id;
    std::int64_t index = 0;
    bool operator==(const ShowEvent&) const = default;
};
struct HideEvent {
    std::int64_t index = 0;
    bool operator==(const HideEvent&) const = default;
};
struct WebviewReady {
    bool operator==(const WebviewReady&) const = default;
};

// Tags, in this order: "gpu", "gpuDestroy", "gpuReady", "ready", "scroll",
// "transform", "show", "hide", "webviewReady".
using ManagedWindowEvent = std::variant<GpuSurfaceEvent, GpuDestroyEvent, GpuReadyEvent, ReadyEvent, ScrollEvent,
                                        WindowTransformEvent, ShowEvent, HideEvent, WebviewReady>;

// Reads one event from a payload's JSON text: one value and nothing after it
// but whitespace. Errors carry the reader's message and position.
json::ReadResult<ManagedWindowEvent> deserialize(std::string_view text);

// The event's "index"; -1 for the three variants that carry none.
std::int64_t event_index(const ManagedWindowEvent& event);

const json::RecordSpec<GpuDestroyEvent>& json_record(std::type_identity<GpuDestroyEvent>);
const json::RecordSpec<GpuReadyEvent>& json_record(std::type_identity<GpuReadyEvent>);
const json::RecordSpec<ReadyEvent>& json_record(std::type_identity<ReadyEvent>);
const json::RecordSpec<ScrollEvent>& json_record(std::type_identity<ScrollEvent>);
const json::RecordSpec<WindowTransformEvent>& json_record(std::type_identity<WindowTransformEvent>);
const json::RecordSpec<ShowEvent>& json_record(std::type_identity<ShowEvent>);
const json::RecordSpec<HideEvent>& json_record(std::type_identity<HideEvent>);
const json::UnionSpec<ManagedWindowEvent>& json_union(std::type_identity<ManagedWindowEvent>);

}  // namespace shared_lib::windowing::window::events

namespace shared_lib::windowing::window::events::gpu_surface {
const json::RecordSpec<GpuSurfaceEvent>& json_record(std::type_identity<GpuSurfaceEvent>);
}

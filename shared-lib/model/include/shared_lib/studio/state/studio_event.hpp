#pragma once

// The event "studio_event": the whole studio and the nodes of its active
// scene, handed to the web interface after every edit. There is no
// incremental form.
//
// Thread contract: the caller holds the studio state's lock (the write lock
// when called right after an edit) for the whole call.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace shared_lib::studio::state {

inline constexpr std::string_view kStudioEventName = "studio_event";

// Where events go: the webviews' listeners first, then the program's own
// native listeners. The shell implements it; tests capture what is emitted.
class EventBus {
public:
    virtual ~EventBus() = default;
    virtual AppResult<void> emit(std::string_view event, std::string payload) = 0;
};

struct StudioEvent {
    StudioState studio;  // the event's own copy
    std::vector<graph::SourceNode> active_source_nodes;
};

// Nodes of the active scene in walk order; banners, comments and nested
// scenes are listed but not entered. Overlay nodes are listed too.
std::vector<graph::SourceNode> active_source_nodes(const StudioState& studio);
// Every node below the active scene, nested scenes entered, unstarted. The
// walk borrows the studio's graph: iterate it while the studio is held.
graph::NodeIter<graph::SourceGraph> current_scene_nodes(const StudioState& studio);
graph::NodeIter<graph::SourceGraph> current_scene_nodes(const StudioState&& studio) = delete;
// Every node below the scene, nested scenes entered, with its quad; for the
// media of the scenes on both sides of a scene switch.
std::vector<graph::SourceNode> delta_scene_media_stream_source_nodes(const StudioState& studio,
                                                                     std::string_view scene_id);
// `InvalidType` "Active scene source is not a scene" when the id names another kind.
AppResult<const source::SceneSource*> active_scene(const StudioState& studio);

// {"type":"studioState","studio":{"banners","clients","graph":{"nodes","sources"},"settings"},
//  "activeSourceNodes":[{"node","source","rect"?}]}; non-finite numbers as null.
std::string to_json_text(const StudioEvent& event);
// The same members with keys sorted and f32 values widened to f64.
nlohmann::json to_json_value(const StudioEvent& event);

// Writes the event of the studio (as it stands under the caller's lock) and emits it as
// "studio_event". A refusal by the bus is logged ("Failed to emit studio event").
void emit_studio_state(EventBus& bus, const StudioState& studio);

}  // namespace shared_lib::studio::state

#pragma once

// The name tags over the participants' cameras: a box in the theme's colour
// with the display name and, below it when the studio shows headlines, a
// white box with the headline. Run-time sources and nodes hung under each
// camera (never written, never sent: every participant builds them from the
// shared studio); they slide in from below and out downwards.
//
// A camera carries a tag when it is a devices source that is not an extra
// camera and whose client is in the studio. A `Diff` of client ids narrows
// the work to the clients in its added and updated sets.
//
// Thread contract: coroutines on the app's runtime that take the studio lock
// themselves and wait on the graphics engine's text fitting with no lock
// held; a caller holds no studio lock. None emits the studio or sends.

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/devices.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app {
class AppState;
}

namespace app::studio_edit::utils::display_names {

inline constexpr std::string_view kLogTarget = "Quillmoor::studio_edit::utils::display_names";

using shared_lib::AppResult;
using shared_lib::studio::graph::Diff;
using shared_lib::studio::graph::SourceGraph;
using shared_lib::studio::state::NodeTransitions;

// The tag of one camera and the slides to play. A tag already in the graph
// is not built again: without `animate` nothing comes back, with it only
// the slides of its boxes (in or out as `displayNames` says). A camera
// without video fails (`InvalidType` "Failed to get video size, device
// source does not have video"), as does the engine's text fitting.
boost::asio::awaitable<AppResult<std::pair<SourceGraph, NodeTransitions>>> create_display_name_subgraph(
    AppState& state, shared_lib::studio::source::DevicesSource camera, shared_lib::studio::state::Client client,
    bool animate);

// Stores `displayNames` = `enabled`. Enabling, or animating, builds (or
// slides) the tags of the cameras; a camera whose tag cannot be made is
// skipped. Disabling without animation removes the tags of the changed
// clients (all without `changed`). The engines follow.
boost::asio::awaitable<AppResult<void>> toggle_display_names(AppState& state, std::optional<Diff> changed, bool enabled,
                                                             bool animate);

// Rebuilds the tags of the changed clients (all without `changed`) while
// the studio shows tags; an empty `changed` does nothing.
boost::asio::awaitable<AppResult<void>> recreate_display_names(AppState& state, std::optional<Diff> changed);

}  // namespace app::studio_edit::utils::display_names

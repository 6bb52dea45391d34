#pragma once

// The helpers every studio edit stands on: bringing the engines in line with
// an edit (`sync_resources`), merging a ready subgraph (`insert_subgraph`),
// releasing what a removal took out (`remove_graph_resources`), choosing a
// new node's parent and sort order, and the cycle test of edits that place a
// source inside another.
//
// Thread contract: coroutines on the app's runtime. Each takes the studio
// lock itself, for as short a time as it can, and never holds it while it
// waits on an engine: a caller must hold no lock on the studio when it calls
// them (the cycle test excepted, which works on the studio it is given).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace app {
class AppState;
}

namespace app::studio_edit::utils {

inline constexpr std::string_view kLogTarget = "Quillmoor::studio_edit::utils";

// Whose change a synchronisation follows. Only this participant's own
// removals delete their images locally and on the service; a peer's change,
// or a release of the whole studio (logout), leaves them to their owners.
enum class EditOrigin { Own, Other };

using shared_lib::AppResult;
using shared_lib::studio::graph::SourceGraph;
using shared_lib::studio::node::Node;
using shared_lib::studio::source::Source;
using shared_lib::studio::state::NodeTransitions;
using shared_lib::studio::state::StudioStateDiff;

// Hands the engines what the diff names (looked up now; ids gone since are
// skipped) with the removed records and the two transition lists. The media
// stream manager is awaited and its error returned before anything else is
// told; the graphics engine's and the audio engine's answers are not
// awaited. New browser and file sources, and every remote participant's
// media, join the monitored set, removed sources leave it; a failure to
// store the set is returned (the graphics engine has been told by then).
boost::asio::awaitable<AppResult<void>> sync_resources(AppState& state, const StudioStateDiff& diff,
                                                       std::vector<Source> removed_sources,
                                                       std::vector<Node> removed_nodes, NodeTransitions first,
                                                       NodeTransitions second, EditOrigin origin);

// Merges the subgraph under the write lock, then (with `sync`) brings the
// engines in line, the insertion's layout moves before `transitions`, and
// (with `send`, when the subgraph's persisted maps hold anything) hands an
// "addSubgraph" change to the other participants. Refuses, before anything
// is inserted, a subgraph holding a number that peers could not read. A
// failure of the engines' synchronisation is logged and not returned: the
// insertion stands and is sent. Publishes nothing: the caller emits. The
// insertion is this participant's own edit.
boost::asio::awaitable<AppResult<void>> insert_subgraph(NodeTransitions transitions, AppState& state,
                                                        SourceGraph subgraph, bool sync, bool send);

// The engines let go of what the caller has just removed from the studio
// (and released the lock on). `transitions` play as the second list.
boost::asio::awaitable<AppResult<void>> remove_graph_resources(NodeTransitions transitions, AppState& state,
                                                               const SourceGraph& removed, EditOrigin origin);

// The parent of a new node (the active scene, or with `find_layout` the
// first layout met walking it) and the next sort order under it.
boost::asio::awaitable<AppResult<std::pair<std::string, std::uint32_t>>> get_parent_source_id_and_next_sort_order(
    AppState& state, bool find_layout);
// Below every child of the parent. When the parent is full, its children
// are re-spaced first (and "rebalanceNodeSortOrder" sent before that); still
// full: the graph error "Cannot get next node sort order, graph might be full".
boost::asio::awaitable<AppResult<std::uint32_t>> get_next_node_sort_order(AppState& state,
                                                                          std::string parent_source_id);
// Above every scene. When the top of the range is reached the scenes are
// re-spaced (and "rebalanceSceneSortOrder" sent first); still no room: the
// graph error "Cannot get next scene sort order, graph might be full".
boost::asio::awaitable<AppResult<std::uint32_t>> get_next_scene_sort_order(AppState& state);

// Refuses ("Cycle detected", code Error) placing a node that shows
// `source_id` inside `parent_source_id` when the parent is that source or
// lies anywhere inside it, in `graph` together with `addition`.
AppResult<void> refuse_cycle(const SourceGraph& graph, const SourceGraph& addition, std::string_view source_id,
                             std::string_view parent_source_id);

}  // namespace app::studio_edit::utils

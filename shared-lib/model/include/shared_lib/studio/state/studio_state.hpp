#pragma once

// The studio document: banners, participants, the scene graph and the
// settings. Edited locally through its operations and the graph's setters,
// remotely through `apply_change`.
//
// Thread contract: plain data without a lock of its own. The application's
// studio lives behind an async read-write lock (edits hold the write lock for
// the whole edit); the multiplayer copy behind the multiplayer worker's lock.
// A studio handed to another task is handed over as a copy (copies are deep).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/id_source.hpp"
#include "shared_lib/studio/state/settings.hpp"

namespace shared_lib::studio::state {

struct StateChange;
struct LowerThirdProps;

inline constexpr std::string_view kStudioLogTarget = "shared_lib::studio";

using BannerMap = graph::IdMap<source::BannerSource>;
using ClientMap = graph::IdMap<Client>;
using NodeTransitions = std::vector<graph::NodeTransition>;

struct IdKeyPair {
    std::string id;
    std::string key;
    bool operator==(const IdKeyPair&) const = default;
};

struct LayoutChange {
    std::string id;
    std::string key;
    source::LayoutName layout_name{};
    bool operator==(const LayoutChange&) const = default;
};

// Where a node stood before an edit, for the move transitions after it.
struct TransitionBuilder {
    std::pair<float, float> position;
    std::pair<float, float> scale;
    bool active = true;
};
// By source id (scene switches) or node id (layouts).
using PlacementMap = graph::IdMap<TransitionBuilder>;

struct SceneSwitch {
    std::string previous_scene_id;
    NodeTransitions scene_transitions;  // keyed by scene id: the old fades out, the new fades in
    NodeTransitions node_transitions;   // moves of sources placed in both scenes
};

struct SetActiveCommentPayload {
    std::string id;
    graph::SourceGraph subgraph;
};

// A placeholder that takes over a node of an unassigned source.
struct NewPlaceholder {
    std::string node_id;
    std::string node_key;       // the key the sender gave the node
    std::string prev_node_key;  // the node's key as the sender saw it before
    source::Source source;
};

struct AssignSourceResult {
    std::vector<std::string> node_ids;  // re-pointed, in processing order
    graph::SourceGraph removed_graph;
};

struct UnassignSourceResult {
    std::vector<NewPlaceholder> placeholders;  // one per re-pointed node
    graph::SourceGraph removed_graph;
};

class StudioState {
public:
    BannerMap banners;
    ClientMap clients;
    graph::SourceGraph graph;
    StudioSettings settings;

    // One 1920x1080 dynamic scene "Dynamic Scene" holding a solo layout; six
    // ids drawn from `ids` (scene id and key, layout id and key, node id and key).
    static StudioState with_default_scene(IdSource& ids);
    static StudioState with_default_scene();
    // One 270x200 scene "Preview Scene" and nothing else.
    static StudioState with_preview_scene(IdSource& ids);
    static StudioState with_preview_scene();

    // Ids of the participants whose role is guest.
    graph::GuestClients guest_ids() const;

    // ---- scenes, layouts, nodes ------------------------------------------------
    // `NotFound` "Scene not found".
    AppResult<SceneSwitch> select_scene(std::string scene_id);
    // The moves of the layout's children into their new slots.
    AppResult<NodeTransitions> set_layout(std::string_view layout_source_id, std::string key, source::LayoutName name);
    // The layout's moves, then the node's own show (or hide) transition when it has graphics data.
    AppResult<NodeTransitions> set_node_active(std::string_view node_id, std::string key, bool active);
    // Taken before an edit, built after it against the same studio.
    PlacementMap init_scene_transitions() const;
    std::pair<NodeTransitions, NodeTransitions> build_scene_transitions(std::string_view previous_scene_id,
                                                                        const PlacementMap& before) const;
    PlacementMap init_layout_transitions() const;
    NodeTransitions build_layout_transitions(const PlacementMap& before) const;

    // ---- subgraphs ---------------------------------------------------------------
    // Merges the subgraph; a media or camera arriving in the active scene's
    // layout may switch that layout (fresh key from `ids`). The layout as it
    // then stands, when the scene has one, and the inserted nodes' transitions.
    std::pair<std::optional<LayoutChange>, NodeTransitions> insert_subgraph(graph::SourceGraph subgraph, IdSource& ids);
    std::pair<std::optional<LayoutChange>, NodeTransitions> insert_subgraph(graph::SourceGraph subgraph);
    // Refuses sources only a cascade may remove, and remote participants'
    // media while they are connected; a refused removal changes nothing.
    AppResult<graph::SourceGraph> remove_source(std::string_view source_id, std::string_view local_client_id);
    // What was removed, and the moves of the active layout's remaining children.
    std::pair<graph::SourceGraph, NodeTransitions> remove_source_subgraph(std::string_view source_id);
    std::pair<graph::SourceGraph, NodeTransitions> remove_node_subgraph(std::string_view node_id);
    // The pairs whose source's error changed (those sources take the pair's key).
    std::vector<IdKeyPair> set_sources_error(std::optional<source::SourceError> error,
                                             const std::vector<IdKeyPair>& sources);
    AppResult<void> update_file_sources_playback_state(const std::vector<IdKeyPair>& sources,
                                                       source::PlaybackState state,
                                                       const std::vector<IdKeyPair>& hidden_nodes);

    // ---- placeholders and assignment ----------------------------------------------
    // Nodes directly inside a layout keep their source; re-pointed nodes keep
    // their displayed size. Without a scene id every node of the source is
    // taken. Only a missing source fails ("No source found"), changing nothing.
    AppResult<AssignSourceResult> assign_source(std::string_view prev_source_id, std::string_view next_source_id,
                                                bool swap, const std::optional<std::string>& scene_id);
    AppResult<AssignSourceResult> assign_source_to_new_placeholder(std::string_view prev_source_id,
                                                                   source::Source placeholder,
                                                                   const std::optional<std::string>& scene_id);
    // `given` (a peer's placeholders) are reused for the nodes they name: the
    // peer's node key when the node's key is still the one the peer saw.
    AppResult<UnassignSourceResult> unassign_source(std::string_view source_id,
                                                    const std::optional<std::string>& scene_id,
                                                    std::vector<NewPlaceholder> given, IdSource& ids);
    AppResult<UnassignSourceResult> unassign_source(std::string_view source_id,
                                                    const std::optional<std::string>& scene_id,
                                                    std::vector<NewPlaceholder> given);

    // ---- banners ---------------------------------------------------------------------
    void upsert_banner(source::BannerSource banner);
    AppResult<source::BannerSource*> banner_mut(std::string_view id);
    AppResult<void> set_banner_sort_order(std::string_view id, std::uint32_t sort_order);
    void rebalance_banner_sort_order();
    std::optional<source::BannerSource> remove_banner(std::string_view id);
    void set_active_banner(source::BannerType type, std::string_view scene_id,
                           std::optional<graph::SourceGraph> subgraph);

    // ---- clients ---------------------------------------------------------------------
    void upsert_client(Client client);
    AppResult<void> rename_client(std::string_view id, std::string key, std::string name,
                                  std::optional<std::string> headline);
    AppResult<void> set_client_avatar(std::string_view id, std::string key, std::optional<std::string> url);
    // A guest leaves with their media, except cameras placed in a scene that
    // is not dynamic.
    std::optional<std::pair<Client, graph::SourceGraph>> remove_client(std::string_view id);
    // Whether a camera, screen, file or page belongs to a participant who is
    // not among the clients while the studio names some: an owner who left
    // keeps their media in the studio, but its picture no longer comes and
    // layouts give it no place. A studio that names nobody (not shared)
    // counts every owner as present. The test reads `clients` as they are
    // when it is called: it lives no longer than the studio.
    std::function<bool(const source::Source&)> absent_owner() const;

    // ---- comments and lower thirds ---------------------------------------------------
    // The comment `settings.active_comment_id` names, a view into the graph.
    // Nothing when the id is unset, names no source or names another kind;
    // the last two leave their error line in the log.
    const source::CommentSource* active_comment() const;
    // The active comment, banner and ticker of the active scene as the
    // lower-thirds page shows them (lower_third_props.hpp).
    LowerThirdProps lower_third_props() const;
    std::optional<graph::SourceGraph> remove_comment();
    void set_active_comment(std::optional<SetActiveCommentPayload> comment);

    // ---- remote changes --------------------------------------------------------------
    // Applies a peer's change. Checked before anything is written: a change
    // that fails, carries a non-finite number, would make the graph cyclic,
    // would replace this participant's own camera or screen sources or would
    // give its pipelines a page, device, file, screen or picture to open
    // (a media source with its client id created, or pointed elsewhere)
    // leaves the studio as it was and answers the error.
    AppResult<void> apply_change(StateChange change, std::string_view local_client_id);
    // The service's side of that rule: a change from `sender` that would give
    // another participant's pipelines something to open, or take a media
    // source from its owner, is refused.
    AppResult<void> check_sender(const StateChange& change, std::string_view sender) const;
    // A whole studio from the service, before this participant takes it: each
    // media source with its client id must be one that `held` (what this
    // participant holds) holds opening the same things, or, when `held` has
    // no such source, one that `made_before` knows (what an earlier run of
    // this participant made). One held with other things to open is put back
    // as held; one not held that `put_back` points back at what an earlier
    // run made it open (true when it did) stays so; any other goes with the
    // nodes that show it. The ids refused; those put back (as held or by
    // `put_back`) are also added to `restored`, for this participant to
    // send as its own.
    std::vector<std::string> keep_held_media(const graph::SourceGraph& held, std::string_view local_client_id,
                                             const std::function<bool(const source::Source&)>& made_before = {},
                                             const std::function<bool(source::Source&)>& put_back = {},
                                             std::vector<std::string>* restored = nullptr);

    debug::DebugForm debug_form() const;
};

// Value equality of two studios: every map entry by id (sources compared by
// their complete debug form), the graph's run-time maps included.
bool same_studio(const StudioState& a, const StudioState& b);

}  // namespace shared_lib::studio::state

/*
 * Holds the operations that change a studio: its scenes, layout, nodes, banners, clients and
 * active comment. Operations that report transitions follow one pattern: take a placement
 * snapshot, change the graph, then build the transitions from the snapshot, so the snapshot must
 * come first. Banners and clients live in maps beside the graph, and removals pass the current
 * guest ids to the graph. Overloads without an `IdSource` use the system one, while the others let
 * the caller decide the ids. Comparison and debug output at the end cover the same state.
 */
#include "shared_lib/studio/state/studio_state.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>

#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/media_owner.hpp"

namespace shared_lib::studio::state {

using errors::ErrorCode;
using errors::application::create_graph_error;
using graph::SourceGraph;
using source::Source;
using source::SourceKind;

namespace {

// This is 0xFFFFFFFF less 0x100000, the same value `rebalance_banner_sort_order` gives its first
// banner while its step is at the cap.
constexpr std::uint32_t kFirstChildSortOrder = 0xFFEFFFFF;
constexpr std::uint32_t kSceneSortOrder = 2;

// Whether any source of the subgraph, or any node's source (studio first,
// then subgraph), passes `test`.
template <typename Test>
bool subgraph_shows(const SourceGraph& studio, const SourceGraph& sub, Test test) {
    // The visitor has no way to stop the loop, so `hit ||` keeps the test from running again once
    // something has matched.
    bool hit = false;
    sub.for_each_source([&](const Source& s) { hit = hit || std::invoke(test, s); });
    if (hit) return true;
    sub.for_each_node_entry([&](const std::string&, const node::Node& n) {
        if (hit) return;
        const Source* s = studio.source_opt(n.source_id);
        if (!s) s = sub.source_opt(n.source_id);
        if (s && std::invoke(test, *s)) hit = true;
    });
    return hit;
}

// Chooses the layout after an insert, or nothing to keep the current one. `camera` and `media` say
// what came in, while the counts cover what the layout now holds. For example, media arriving in
// Solo with 2 cameras and 1 media gives ScreenLeft, and with 0 cameras and 1 media gives Cinema. A
// camera arriving in Solo changes nothing.
std::optional<source::LayoutName> layout_after_insert(source::LayoutName current, bool camera, bool media,
                                                      std::size_t cameras, std::size_t medias) {
    using source::LayoutName;
    const bool media_switch = media && (current == LayoutName::Solo || current == LayoutName::SoloMargin ||
                                        current == LayoutName::Group || current == LayoutName::Cropped ||
                                        current == LayoutName::SpotlightLeft || current == LayoutName::SpotlightRight);
    const bool camera_switch = camera && current == LayoutName::Cinema;
    if (!media_switch && !camera_switch) return std::nullopt;
    if (cameras > 0 && medias == 0) return LayoutName::Group;
    if (cameras == 0 && medias > 0) return LayoutName::Cinema;
    // Reached with both kinds present, and also when both counts are zero, as when the inserted
    // nodes hang under some other parent.
    return LayoutName::ScreenLeft;
}

}  // namespace

// ---- construction -----------------------------------------------------------------

namespace {
// The id is drawn before the key. With a caller's `IdSource` that yields a fixed sequence,
// swapping the draws would change which value lands where.
source::SceneSource new_scene(IdSource& ids, std::string name, bool dynamic, std::uint32_t width,
                              std::uint32_t height) {
    source::SceneSource scene;
    scene.id = ids.next_id();
    scene.key = ids.next_id();
    scene.name = std::move(name);
    scene.dynamic = dynamic;
    scene.width = width;
    scene.height = height;
    scene.sort_order = kSceneSortOrder;
    return scene;
}
}  // namespace

// Builds a dynamic 1920 x 1080 scene holding one Solo layout, joined by a node whose parent is the
// scene. Ids are drawn for the scene, then the layout, then the node, and that order is part of
// the result for a predictable `IdSource`.
StudioState StudioState::with_default_scene(IdSource& ids) {
    source::SceneSource scene = new_scene(ids, "Dynamic Scene", true, 1920, 1080);

    source::LayoutSource layout;
    layout.id = ids.next_id();
    layout.key = ids.next_id();
    layout.name = source::LayoutName::Solo;
    layout.width = 1920;
    layout.height = 1080;

    StudioState studio;
    // Must come before the scene is moved into the graph, since its id is read here.
    studio.settings = StudioSettings::make(scene.id);

    const Source layout_source(layout);
    auto builder = node::NodeBuilder::from_source(layout_source, scene.id, kFirstChildSortOrder);
    builder.with_graphics(node::GraphicsNodeBuilder::defaults());
    node::Node n = builder.build();
    n.id = ids.next_node_id(layout.id);
    n.key = ids.next_id();

    studio.graph.upsert_node(std::move(n));
    studio.graph.upsert_source(Source(std::move(scene)));
    studio.graph.upsert_source(layout_source);
    return studio;
}

StudioState StudioState::with_default_scene() {
    auto ids = IdSource::system();
    return with_default_scene(ids);
}

// The scene gets no layout and no nodes. It is not dynamic, so `shown_in_static_scene` counts it
// as a static scene.
StudioState StudioState::with_preview_scene(IdSource& ids) {
    source::SceneSource scene = new_scene(ids, "Preview Scene", false, 270, 200);
    StudioState studio;
    studio.settings = StudioSettings::make(scene.id);
    studio.graph.upsert_source(Source(std::move(scene)));
    return studio;
}

StudioState StudioState::with_preview_scene() {
    auto ids = IdSource::system();
    return with_preview_scene(ids);
}

// Built afresh from the current clients on each call, so a client already erased from the map is
// no longer among the guests.
graph::GuestClients StudioState::guest_ids() const {
    graph::GuestClients guests;
    for (const auto& [id, c] : clients)
        if (c.role == Role::Guest) guests.insert(id);
    return guests;
}

// ---- scenes, layouts, nodes -----------------------------------------------------------

AppResult<SceneSwitch> StudioState::select_scene(std::string scene_id) {
    // An unknown id is rejected before anything changes, leaving the active scene as it was.
    if (auto scene = graph.scene(scene_id); !scene) return std::unexpected(std::move(scene.error()));
    const PlacementMap before = init_scene_transitions();
    SceneSwitch result;
    // The exchange stores the new id and hands back the old one, which the transition builder
    // needs along with the snapshot taken while the old scene was active.
    result.previous_scene_id = std::exchange(settings.active_scene_id, std::move(scene_id));
    std::tie(result.scene_transitions, result.node_transitions) =
        build_scene_transitions(result.previous_scene_id, before);
    return result;
}

// The previous layout returned by the graph is used just to detect failure; callers receive the
// movement of the nodes instead.
AppResult<NodeTransitions> StudioState::set_layout(std::string_view layout_source_id, std::string key,
                                                   source::LayoutName name) {
    const PlacementMap before = init_layout_transitions();
    auto previous = graph.set_layout(layout_source_id, std::move(key), name);
    if (!previous) return std::unexpected(std::move(previous.error()));
    return build_layout_transitions(before);
}

AppResult<NodeTransitions> StudioState::set_node_active(std::string_view node_id, std::string key, bool active) {
    const PlacementMap before = init_layout_transitions();
    auto own = graph.set_node_active(node_id, std::move(key), active);
    if (!own) return std::unexpected(std::move(own.error()));
    NodeTransitions out = build_layout_transitions(before);
    // The node's own transition, if the graph gave one, goes after those of the layout around it.
    if (*own) out.push_back(std::move(**own));
    return out;
}

// ---- subgraphs ------------------------------------------------------------------------------

std::pair<std::optional<LayoutChange>, NodeTransitions> StudioState::insert_subgraph(SourceGraph subgraph,
                                                                                     IdSource& ids) {
    const PlacementMap before = init_layout_transitions();
    // Both questions must be asked before the subgraph is moved into the graph. They look at nodes
    // too, because an incoming node may show a source the studio already has.
    const bool camera = subgraph_shows(graph, subgraph, &Source::is_camera);
    const bool media = subgraph_shows(graph, subgraph, &Source::is_media);
    NodeTransitions transitions = graph.insert_subgraph(std::move(subgraph));

    auto layout = graph.layout(settings.active_scene_id);
    // With no layout in the active scene there is nothing to switch, but the transitions of the
    // insert are still reported.
    if (!layout) {
        for (auto& t : build_layout_transitions(before)) transitions.push_back(std::move(t));
        return {std::nullopt, std::move(transitions)};
    }

    std::size_t cameras = 0;
    std::size_t medias = 0;
    // Counting happens after the insert, so the new nodes are included. Only direct children of
    // the layout count, whether active or not, and a source shown by two such nodes counts twice.
    graph.for_each_node_entry([&](const std::string&, const node::Node& n) {
        if (n.parent_source_id != layout->id) return;
        if (const Source* s = graph.source_opt(n.source_id)) {
            cameras += s->is_camera() ? 1 : 0;
            medias += s->is_media() ? 1 : 0;
        }
    });
    if (auto next = layout_after_insert(layout->name, camera, media, cameras, medias)) {
        // The layout exists (just found), so the setter cannot fail.
        (void)graph.set_layout(layout->id, ids.next_id(), *next);
        // Looked up again so that the returned change carries the key and name just set.
        layout = graph.layout(settings.active_scene_id);
    }
    for (auto& t : build_layout_transitions(before)) transitions.push_back(std::move(t));
    // The layout is reported even when it did not switch, so a present `LayoutChange` does not by
    // itself mean a new layout.
    return {LayoutChange{layout->id, layout->key, layout->name}, std::move(transitions)};
}

std::pair<std::optional<LayoutChange>, NodeTransitions> StudioState::insert_subgraph(SourceGraph subgraph) {
    auto ids = IdSource::system();
    return insert_subgraph(std::move(subgraph), ids);
}

// Removes a source on request, after two checks that leave the graph untouched when they fail. The
// transitions are dropped; a caller that needs them uses `remove_source_subgraph`.
AppResult<SourceGraph> StudioState::remove_source(std::string_view source_id, std::string_view local_client_id) {
    auto found = graph.source(source_id);
    if (!found) return std::unexpected(std::move(found.error()));
    const Source& s = **found;
    if (!graph::requires_explicit_removal(s, guest_ids()))
        return std::unexpected(create_graph_error(ErrorCode::InvalidType, "Source does not require explicit removal",
                                                  std::string(source_id)));
    // A source owned by somebody else is held while that owner is connected. If "a" owns it and
    // "b" asks, the request fails while "a" is in `clients` and passes once "a" has left; "a"
    // itself may ask at any time.
    if (const std::string* owner = media_owner(s);
        owner && !clients.empty() && clients.contains(*owner) && *owner != local_client_id)
        return std::unexpected(create_graph_error(ErrorCode::Error,
                                                  "Cannot remove a remote client source while the client is connected",
                                                  std::string(source_id)));
    return remove_source_subgraph(source_id).first;
}

std::pair<SourceGraph, NodeTransitions> StudioState::remove_source_subgraph(std::string_view source_id) {
    const PlacementMap before = init_layout_transitions();
    SourceGraph removed = graph.remove_source_subgraph(source_id, guest_ids());
    return {std::move(removed), build_layout_transitions(before)};
}

std::pair<SourceGraph, NodeTransitions> StudioState::remove_node_subgraph(std::string_view node_id) {
    const PlacementMap before = init_layout_transitions();
    SourceGraph removed = graph.remove_node_subgraph(node_id, guest_ids());
    return {std::move(removed), build_layout_transitions(before)};
}

// Returns the pairs that took effect. Unknown ids are skipped, and a source whose `set_error`
// reports no change keeps its old key and stays out of the result.
std::vector<IdKeyPair> StudioState::set_sources_error(std::optional<source::SourceError> error,
                                                      const std::vector<IdKeyPair>& sources) {
    std::vector<IdKeyPair> changed;
    for (const auto& pair : sources) {
        auto s = graph.source_mut(pair.id);
        if (!s) continue;
        if ((*s)->set_error(error)) {
            (*s)->set_key(pair.key);
            changed.push_back(pair);
        }
    }
    return changed;
}

// Updates the sources first, then hides the nodes. A node that fails to hide ends the call with an
// error, but the playback states and the nodes handled before it stay changed.
AppResult<void> StudioState::update_file_sources_playback_state(const std::vector<IdKeyPair>& sources,
                                                                source::PlaybackState state,
                                                                const std::vector<IdKeyPair>& hidden_nodes) {
    for (const auto& pair : sources) {
        // A source may sit in either of two maps; the regular one is searched first, and an id
        // found in neither is skipped.
        Source* s = nullptr;
        if (auto it = graph.sources.find(pair.id); it != graph.sources.end())
            s = &it->second;
        else if (auto dit = graph.dynamic_sources.find(pair.id); dit != graph.dynamic_sources.end())
            s = &dit->second;
        if (!s) continue;
        if (auto* file = s->as<source::FileSource>()) file->playback_state = state;
        // The key is replaced even when the source is not a file and so has no playback state to
        // change.
        s->set_key(pair.key);
    }
    for (const auto& pair : hidden_nodes) {
        // Goes to the graph directly rather than through this class's `set_node_active`, so no
        // layout transitions are worked out.
        auto t = graph.set_node_active(pair.id, pair.key, false);
        if (!t) return std::unexpected(std::move(t.error()));
    }
    return {};
}

// ---- banners ----------------------------------------------------------------------------------

void StudioState::upsert_banner(source::BannerSource banner) {
    // The id is copied first because the banner is moved in the same call that needs the key.
    std::string id = banner.id;
    banners.insert_or_assign(std::move(id), std::move(banner));
}

AppResult<source::BannerSource*> StudioState::banner_mut(std::string_view id) {
    auto it = banners.find(id);
    if (it == banners.end())
        return std::unexpected(create_graph_error(ErrorCode::NotFound, "Banner not found", std::string(id)));
    return &it->second;
}

namespace {
// A banner's order is kept twice, in `banners` and in its graph source, and this updates the graph
// side. A banner that is not in the graph is no error, and a source of another type under the id
// is left alone.
void set_graph_banner_sort_order(SourceGraph& graph, std::string_view id, std::uint32_t sort_order) {
    if (auto it = graph.sources.find(id); it != graph.sources.end()) {
        if (auto* b = it->second.as<source::BannerSource>()) b->sort_order = sort_order;
    } else if (auto dit = graph.dynamic_sources.find(id); dit != graph.dynamic_sources.end()) {
        if (auto* b = dit->second.as<source::BannerSource>()) b->sort_order = sort_order;
    }
}
}  // namespace

AppResult<void> StudioState::set_banner_sort_order(std::string_view id, std::uint32_t sort_order) {
    auto banner = banner_mut(id);
    // An unknown banner stops here, before the graph copy is touched.
    if (!banner) return std::unexpected(std::move(banner.error()));
    (*banner)->sort_order = sort_order;
    set_graph_banner_sort_order(graph, id, sort_order);
    return {};
}

// Spreads the banners evenly downwards from the top of the 32-bit range while keeping their order,
// highest first, to leave gaps between neighbours. Three banners get 0xFFEFFFFF, 0xFFDFFFFF and
// 0xFFCFFFFF.
void StudioState::rebalance_banner_sort_order() {
    std::vector<source::BannerSource*> order;
    order.reserve(banners.size());
    for (auto& [id, b] : banners) order.push_back(&b);
    // The sort is stable, so banners with equal orders keep the sequence in which the map lists
    // them.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->sort_order > b->sort_order; });
    const auto n = static_cast<std::uint64_t>(order.size());
    // Dividing by n + 1 also keeps an empty list from dividing by zero. The cap of 0x100000 holds
    // up to 4094 banners; from 4095 on the quotient is smaller and the gaps shrink.
    const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(0xFFFFFFFDull / (n + 1), 0x100000));
    std::uint32_t value = 0xFFFFFFFF;
    for (auto* b : order) {
        value -= step;  // never wraps: step × n stays below 0xFFFFFFFD
        b->sort_order = value;
        set_graph_banner_sort_order(graph, b->id, value);
    }
}

// Takes the banner out of `banners` and leaves the graph as it is. The entry is moved out before
// the erase destroys it.
std::optional<source::BannerSource> StudioState::remove_banner(std::string_view id) {
    auto it = banners.find(id);
    if (it == banners.end()) return std::nullopt;
    source::BannerSource b = std::move(it->second);
    banners.erase(it);
    return b;
}

// Replaces the active banner or ticker of a scene; without a subgraph it just clears the current
// one. The two types are looked up separately, so showing a ticker leaves the banner in place.
void StudioState::set_active_banner(source::BannerType type, std::string_view scene_id,
                                    std::optional<SourceGraph> subgraph) {
    auto active = type == source::BannerType::Banner ? graph.active_banner(scene_id) : graph.active_ticker(scene_id);
    if (active) {
        // Copied, because the removal may destroy the node this id is read from.
        const std::string node_id = active->first->id;
        remove_node_subgraph(node_id);
    }
    if (!subgraph) return;
    // Inserted straight into the graph, so a banner does not set off the layout switch that
    // `insert_subgraph` of this class can make.
    graph.insert_subgraph(std::move(*subgraph));
    // A newly shown banner displaces the active comment, while a ticker or a plain clearing leaves
    // it.
    if (type == source::BannerType::Banner) remove_comment();
}

// ---- clients -------------------------------------------------------------------------------------

void StudioState::upsert_client(Client client) {
    std::string id = client.id;
    clients.insert_or_assign(std::move(id), std::move(client));
}

// The headline is overwritten along with the name, so passing none clears the old one rather than
// keeping it.
AppResult<void> StudioState::rename_client(std::string_view id, std::string key, std::string name,
                                           std::optional<std::string> headline) {
    auto it = clients.find(id);
    if (it == clients.end())
        return std::unexpected(create_graph_error(ErrorCode::NotFound, "Client not found", std::string(id)));
    it->second.key = std::move(key);
    it->second.display_name = std::move(name);
    it->second.display_name_headline = std::move(headline);
    return {};
}

// Passing no url clears the avatar. An unknown client is an error and changes nothing.
AppResult<void> StudioState::set_client_avatar(std::string_view id, std::string key, std::optional<std::string> url) {
    auto it = clients.find(id);
    if (it == clients.end())
        return std::unexpected(create_graph_error(ErrorCode::NotFound, "Client not found", std::string(id)));
    it->second.key = std::move(key);
    it->second.avatar_url = std::move(url);
    return {};
}

namespace {

// Whether a scene that is not dynamic shows the source, directly or through
// the sources that contain it. Each source is entered once, so a cyclic graph
// ends the walk instead of looping.
bool shown_in_static_scene(const SourceGraph& graph, const std::string& source_id) {
    // The walk goes upwards: from a source to the nodes showing it, to their parent sources, then
    // to the nodes showing those. A camera in a layout in a static scene is found in two rounds.
    std::deque<std::string> queue;
    graph::IdSet entered{source_id};
    auto enqueue_nodes_showing = [&](const std::string& id) {
        for (auto& n : graph.node_ids_by([&](const node::Node& n) { return n.source_id == id; }))
            queue.push_back(std::move(n));
    };
    enqueue_nodes_showing(source_id);
    while (!queue.empty()) {
        const node::Node* n = graph.node_opt(queue.front());
        queue.pop_front();
        if (!n) continue;
        const Source* parent = graph.source_opt(n->parent_source_id);
        if (!parent) continue;
        if (const auto* scene = parent->as<source::SceneSource>(); scene && !scene->dynamic) return true;
        // `second` is true just the first time a parent is met, which is what enforces the single
        // entry.
        if (entered.insert(n->parent_source_id).second) enqueue_nodes_showing(n->parent_source_id);
    }
    return false;
}

}  // namespace

// The returned function keeps `this` and reads `clients` when called, so it must not outlive the
// state and it sees later joins and departures. With no clients at all, nobody counts as absent; a
// source without an owner is never absent.
std::function<bool(const Source&)> StudioState::absent_owner() const {
    return [this](const Source& s) {
        if (clients.empty()) return false;
        const std::string* owner = media_owner(s);
        return owner && !clients.contains(*owner);
    };
}

// Returns the client with the parts of the graph removed along with it, or nothing for an unknown
// id. An owner's departure removes the client alone and leaves its sources in the graph.
std::optional<std::pair<Client, SourceGraph>> StudioState::remove_client(std::string_view id) {
    auto it = clients.find(id);
    if (it == clients.end()) return std::nullopt;
    Client client = std::move(it->second);
    clients.erase(it);
    SourceGraph removed;
    if (client.role == Role::Owner) return std::pair{std::move(client), std::move(removed)};

    // Ids are gathered first, because removing sources inside the visit would change the maps
    // being walked.
    std::vector<std::string> owned;
    graph.for_each_source([&](const Source& s) {
        if (const std::string* owner = media_owner(s); owner && *owner == client.id) owned.push_back(s.id());
    });
    const auto guests = guest_ids();
    for (const auto& source_id : owned) {
        // The lookup can come back null when an earlier removal in this loop has already taken the
        // source.
        const Source* s = graph.source_opt(source_id);
        // Devices placed in a static scene stay in the graph after their client leaves; other
        // sources of the client go.
        if (s && s->kind() == SourceKind::Devices && shown_in_static_scene(graph, source_id)) continue;
        removed.extend(graph.remove_source_subgraph(source_id, guests));
    }
    return std::pair{std::move(client), std::move(removed)};
}

// ---- comments ---------------------------------------------------------------------------------------

std::optional<SourceGraph> StudioState::remove_comment() {
    if (!settings.active_comment_id) return std::nullopt;
    const std::string id = std::move(*settings.active_comment_id);
    // Moving the string out leaves the optional engaged, so it must be reset or the studio would
    // still claim an active comment.
    settings.active_comment_id.reset();
    return remove_source_subgraph(id).first;
}

// The old comment goes first, even when no new one follows. The insert is this class's own, so it
// can switch the layout, but the layout change and transitions are dropped here.
void StudioState::set_active_comment(std::optional<SetActiveCommentPayload> comment) {
    remove_comment();
    if (!comment) return;
    insert_subgraph(std::move(comment->subgraph));
    settings.active_comment_id = std::move(comment->id);
}

// ---- debug form and equality --------------------------------------------------------------------------

debug::DebugForm StudioState::debug_form() const {
    auto b = debug::DebugForm::map();
    for (const auto& [id, banner] : banners) b.entry(debug::DebugForm::str(id), banner.debug_form());
    auto c = debug::DebugForm::map();
    for (const auto& [id, client] : clients) c.entry(debug::DebugForm::str(id), client.debug_form());
    auto f = debug::DebugForm::record("StudioState");
    f.field("banners", std::move(b));
    f.field("clients", std::move(c));
    f.field("graph", graph.debug_form());
    f.field("settings", settings.debug_form());
    return f;
}

namespace {

// Equal sizes plus a matching entry for each key of `a` are enough to prove equality, so iteration
// order plays no part.
template <typename Map, typename Same>
bool same_map(const Map& a, const Map& b, Same same) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || !same(v, it->second)) return false;
    }
    return true;
}

// Compares the debug text, so a field left out of a source's debug form would go unnoticed here.
// The kind is checked first, which spares building the text for sources of different kinds.
bool same_source(const Source& a, const Source& b) {
    return a.kind() == b.kind() && a.debug_form().compact() == b.debug_form().compact();
}

bool same_banner(const source::BannerSource& a, const source::BannerSource& b) {
    return a.debug_form().compact() == b.debug_form().compact();
}

}  // namespace

// The regular and dynamic maps are compared separately, so the same node or source held in the
// other map makes two studios differ.
bool same_studio(const StudioState& a, const StudioState& b) {
    const auto eq = [](const auto& x, const auto& y) { return x == y; };
    return same_map(a.banners, b.banners, same_banner) && same_map(a.clients, b.clients, eq) &&
           same_map(a.graph.nodes, b.graph.nodes, eq) && same_map(a.graph.dynamic_nodes, b.graph.dynamic_nodes, eq) &&
           same_map(a.graph.sources, b.graph.sources, same_source) &&
           same_map(a.graph.dynamic_sources, b.graph.dynamic_sources, same_source) && a.settings == b.settings;
}

}  // namespace shared_lib::studio::state

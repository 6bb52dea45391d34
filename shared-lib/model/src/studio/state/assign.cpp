/*
 * Moves nodes from one source to another: to an existing source, optionally swapping the two, to a
 * given placeholder, or to one placeholder per node. Each operation selects the nodes first, then
 * repoints them with their graphics rescaled to the new source's size. Pruning comes last, because
 * a source can be judged unneeded only once its nodes have moved away. Results report the touched
 * nodes and whatever was pruned.
 */
#include <algorithm>

#include "shared_lib/studio/state/studio_state.hpp"
#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::state {

using graph::SourceGraph;
using source::Source;

namespace {

// An empty result means the source has no known size, and repoint then leaves the graphics
// unscaled.
std::optional<std::pair<float, float>> size_of(const Source& s) {
    auto size = s.size_f();
    if (!size) return std::nullopt;
    return *size;
}

// The nodes of the source that an assignment moves: in the scene's walk, or
// every node showing it; nodes directly inside a layout keep their source.
std::vector<std::string> selected_nodes(const SourceGraph& g, const std::string& source_id,
                                        const std::optional<std::string>& scene_id) {
    std::vector<std::string> ids = scene_id
                                       ? g.source_node_ids_within_scene(source_id, *scene_id)
                                       : g.node_ids_by([&](const node::Node& n) { return n.source_id == source_id; });
    // Ids without a node are dropped too, which is why callers may dereference node_in without a
    // test.
    std::erase_if(ids, [&](const std::string& id) {
        const node::Node* n = g.node_opt(id);
        if (!n) return true;
        const Source* parent = g.source_opt(n->parent_source_id);
        return parent && parent->kind() == source::SourceKind::Layout;
    });
    return ids;
}

// Searches the plain nodes first and then the dynamic ones, as a node may live in either map.
node::Node* node_in(SourceGraph& g, std::string_view id) {
    if (auto it = g.nodes.find(id); it != g.nodes.end()) return &it->second;
    if (auto it = g.dynamic_nodes.find(id); it != g.dynamic_nodes.end()) return &it->second;
    return nullptr;
}

// Rescales only when both sizes are known and the node has graphics; otherwise just the source id
// changes.
void repoint(node::Node& n, const std::string& new_source_id, std::optional<std::pair<float, float>> old_size,
             std::optional<std::pair<float, float>> new_size) {
    n.source_id = new_source_id;
    if (old_size && new_size && n.graphics) graph::support::rescale_for_size(*n.graphics, *old_size, *new_size);
}

// Removes the source only if the graph calls it prunable, and gathers what was taken out in
// `removed`.
void prune(StudioState& s, const std::string& source_id, SourceGraph& removed) {
    if (s.graph.is_prunable(source_id, s.guest_ids())) removed.extend(s.remove_source_subgraph(source_id).first);
}

}  // namespace

AppResult<AssignSourceResult> StudioState::assign_source(std::string_view prev_source_id,
                                                         std::string_view next_source_id, bool swap,
                                                         const std::optional<std::string>& scene_id) {
    auto prev = graph.source(prev_source_id);
    if (!prev) return std::unexpected(std::move(prev.error()));
    auto next = graph.source(next_source_id);
    if (!next) return std::unexpected(std::move(next.error()));
    // Ids and sizes are copied out before anything changes, so later steps do not depend on the
    // looked-up records, which pruning may remove.
    const std::string p((*prev)->id());
    const std::string n((*next)->id());
    const auto p_size = size_of(**prev);
    const auto n_size = size_of(**next);
    const auto p_nodes = selected_nodes(graph, p, scene_id);
    // Both lists are taken before any node moves. Were this one taken after the first loop, a swap
    // would pick up the nodes just given to n and send them straight back to p.
    const auto n_nodes = swap ? selected_nodes(graph, n, scene_id) : std::vector<std::string>{};

    AssignSourceResult result;
    for (const auto& id : p_nodes) {
        repoint(*node_in(graph, id), n, p_size, n_size);
        result.node_ids.push_back(id);
    }
    for (const auto& id : n_nodes) {
        repoint(*node_in(graph, id), p, n_size, p_size);
        result.node_ids.push_back(id);
    }
    // Without a swap n has gained p's nodes, but if p had none to move, n may be unused as well,
    // so both are tested.
    prune(*this, p, result.removed_graph);
    prune(*this, n, result.removed_graph);
    return result;
}

AppResult<AssignSourceResult> StudioState::assign_source_to_new_placeholder(
    std::string_view prev_source_id, Source placeholder, const std::optional<std::string>& scene_id) {
    auto prev = graph.source(prev_source_id);
    if (!prev) return std::unexpected(std::move(prev.error()));
    const std::string p((*prev)->id());
    const auto p_size = size_of(**prev);
    const auto s_size = size_of(placeholder);
    AssignSourceResult result;
    for (const auto& id : selected_nodes(graph, p, scene_id)) {
        // The placeholder's id is read here, before the placeholder is moved into the graph below.
        repoint(*node_in(graph, id), placeholder.id(), p_size, s_size);
        result.node_ids.push_back(id);
    }
    graph.upsert_source(std::move(placeholder));
    prune(*this, p, result.removed_graph);
    return result;
}

AppResult<UnassignSourceResult> StudioState::unassign_source(std::string_view source_id,
                                                             const std::optional<std::string>& scene_id,
                                                             std::vector<NewPlaceholder> given, IdSource& ids) {
    auto found = graph.source(source_id);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::string u((*found)->id());
    const auto u_size = size_of(**found);
    UnassignSourceResult result;
    // Each node gets its own placeholder, so a source shown by three selected nodes leaves three.
    for (const auto& id : selected_nodes(graph, u, scene_id)) {
        node::Node& n = *node_in(graph, id);
        std::string new_key;
        std::optional<Source> placeholder;
        if (auto it = std::find_if(given.begin(), given.end(), [&](const auto& p) { return p.node_id == id; });
            it != given.end()) {
            // The given key is used only if the node still has the key the sender saw; otherwise
            // the node changed in between and gets a fresh one.
            new_key = n.key == it->prev_node_key ? std::move(it->node_key) : ids.next_id();
            placeholder = std::move(it->source);
            // Erased once used, so an entry serves one node.
            given.erase(it);
        } else {
            // No placeholder was given for this node, so one is made up, drawing four ids: its id,
            // key and link_id, then the node's new key.
            source::PlaceholderSource fresh;
            fresh.id = ids.next_id();
            fresh.key = ids.next_id();
            fresh.name = "Placeholder";
            fresh.link_id = ids.next_id();
            fresh.assigned = false;
            placeholder = Source(std::move(fresh));
            new_key = ids.next_id();
        }
        repoint(n, placeholder->id(), u_size, size_of(*placeholder));
        // The node receives a copy of the new key, leaving new_key itself to be moved into the
        // result beside the key it replaced.
        std::string prev_key = std::exchange(n.key, new_key);
        graph.upsert_source(*placeholder);
        result.placeholders.push_back(
            NewPlaceholder{id, std::move(new_key), std::move(prev_key), std::move(*placeholder)});
    }
    prune(*this, u, result.removed_graph);
    return result;
}

// Same operation with ids drawn from the system source.
AppResult<UnassignSourceResult> StudioState::unassign_source(std::string_view source_id,
                                                             const std::optional<std::string>& scene_id,
                                                             std::vector<NewPlaceholder> given) {
    auto ids = IdSource::system();
    return unassign_source(source_id, scene_id, std::move(given), ids);
}

}  // namespace shared_lib::studio::state

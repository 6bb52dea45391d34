/*
 * Removes sources and nodes from a source graph together with what they leave orphaned, and hands
 * the removed entries back as a separate graph. A removal starts from one source or one node and
 * spreads through a work queue: down to the sources that child nodes showed, and up to Group
 * parents left without children. Sources that need explicit removal are not queued on the way
 * down, though they do go when named directly. Each test for remaining users scans the graph after
 * the entry in hand has been taken out, so that order must be kept.
 */
#include <deque>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::graph {

namespace {

bool owned_by_guest(const std::string& client_id, const GuestClients& guests) { return guests.contains(client_id); }

// Takes the entry out of the persisted map, else the run-time one.
template <typename T>
std::optional<T> take(EditCountedMap<T>& persisted, EditCountedMap<T>& dynamic, std::string_view id) {
    // An id present in both maps loses only its persisted entry; the run-time one stays.
    for (auto* map : {&persisted, &dynamic}) {
        auto it = map->find(id);
        if (it != map->end()) {
            // The value is moved out before the erase, which destroys the element the iterator
            // points at.
            T value = std::move(it->second);
            map->erase(it);
            return value;
        }
    }
    return std::nullopt;
}

bool any_node(const SourceGraph& g, auto&& test) {
    bool found = false;
    g.for_each_node_entry([&](const std::string&, const Node& n) { found = found || test(n); });
    return found;
}

bool has_children(const SourceGraph& g, std::string_view parent) {
    return any_node(g, [&](const Node& n) { return n.parent_source_id == parent; });
}

}  // namespace

bool requires_explicit_removal(const Source& source, const GuestClients& guests) {
    using source::SourceKind;
    switch (source.kind()) {
        case SourceKind::Scene: return true;
        case SourceKind::Placeholder: return source.as<source::PlaceholderSource>()->assigned;
        case SourceKind::Devices: {
            const auto* d = source.as<source::DevicesSource>();
            // An absent is_extra counts as false, so such a device source needs explicit removal
            // whoever owns it.
            if (!d->is_extra.value_or(false)) return true;
            return owned_by_guest(d->client_id, guests);
        }
        default: {
            const auto media = source.media();
            return media && owned_by_guest(media->client_id, guests);
        }
    }
}

bool SourceGraph::is_prunable(std::string_view source_id, const GuestClients& guests) const {
    const Source* s = source_opt(source_id);
    // An unknown source id counts as prunable, so nodes that still refer to it can be cleaned up.
    if (!s) return true;
    if (requires_explicit_removal(*s, guests)) return false;
    return !any_node(*this, [&](const Node& n) { return n.source_id == source_id; });
}

SourceGraph SourceGraph::remove_source_subgraph(std::string_view source_id, const GuestClients& guests) {
    SourceGraph removed;
    std::deque<std::string> queue{std::string(source_id)};
    // Every turn removes at least the nodes it queues for, so the queue runs dry
    // even on a cyclic graph.
    while (!queue.empty()) {
        const std::string x = std::move(queue.front());
        queue.pop_front();
        if (auto s = take(sources, dynamic_sources, x)) removed.sources.insert_or_assign(x, std::move(*s));

        for (const auto& id : child_node_ids(x)) {
            auto n = take(nodes, dynamic_nodes, id);
            if (!n) continue;
            const Source* shown = source_opt(n->source_id);
            // The node is already out of the maps, so the scan sees only other users. If two
            // children show the same source, the first leaves it alone and the second queues it.
            if (!shown || (!requires_explicit_removal(*shown, guests) &&
                           !any_node(*this, [&](const Node& o) { return o.source_id == n->source_id; })))
                queue.push_back(n->source_id);
            removed.nodes.insert_or_assign(id, std::move(*n));
        }

        for (const auto& id : source_node_ids(x)) {
            auto n = take(nodes, dynamic_nodes, id);
            if (!n) continue;
            if (auto parent = source(n->parent_source_id);
                parent && (*parent)->kind() == source::SourceKind::Group && !has_children(*this, n->parent_source_id))
                queue.push_back(n->parent_source_id);
            removed.nodes.insert_or_assign(id, std::move(*n));
        }
    }
    return removed;
}

SourceGraph SourceGraph::remove_node_subgraph(std::string_view node_id, const GuestClients& guests) {
    SourceGraph removed;
    auto n = take(nodes, dynamic_nodes, node_id);
    if (!n) return removed;
    // This node was taken out above, so it does not count as a user of its own source.
    if (is_prunable(n->source_id, guests)) removed.extend(remove_source_subgraph(n->source_id, guests));
    if (auto parent = source(n->parent_source_id);
        parent && (*parent)->kind() == source::SourceKind::Group && !has_children(*this, n->parent_source_id))
        removed.extend(remove_source_subgraph(n->parent_source_id, guests));
    // Moved into the result last, because the steps above still read its source and parent ids.
    removed.nodes.insert_or_assign(std::string(node_id), std::move(*n));
    return removed;
}

SourceGraph SourceGraph::remove_display_names(const IdSet& clients, const GuestClients& guests) {
    // Ids are collected first and removed after the walk, so the source maps do not change while
    // being iterated.
    std::vector<std::string> display_names;
    std::vector<std::string> headlines;
    for_each_source([&](const Source& s) {
        const auto* d = s.as<source::DevicesSource>();
        if (d && clients.contains(d->client_id)) {
            display_names.push_back("display_name_" + d->client_id);
            headlines.push_back("name_headline_" + d->client_id);
        }
    });
    SourceGraph removed;
    for (const auto* list : {&display_names, &headlines})
        for (const auto& id : *list) removed.extend(remove_source_subgraph(id, guests));
    return removed;
}

}  // namespace shared_lib::studio::graph

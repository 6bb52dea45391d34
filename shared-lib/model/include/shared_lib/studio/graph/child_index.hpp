#pragma once

// The children of every source as the node walk visits them, and the sibling
// order it visits them in. Children are gathered from the node maps (the
// persisted map, then the run-time one, each in its own order) and kept
// sorted in the walk's order, ties in gathering order; each node's own matrix
// is computed once. Sources are named by handles, so a walk looks children up
// and guards against cycles without comparing ids.
//
// Thread contract: immutable once built, except `refresh_placement`, which the
// graph calls under its write lock. Valid while the graph it was built from is
// unchanged; the graph keeps one (`SourceGraph::child_index`).

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared_lib/studio/graph/edit_counted_map.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::graph {

using node::Mat4;
using node::Node;
using source::Source;

// ---- sibling order --------------------------------------------------------------

using ChildOrder = bool (*)(const Node&, const Source&, const Node&, const Source&);

// Highest sort order first.
bool by_sort_order(const Node& a, const Source&, const Node& b, const Source&);
// Anything but files and screens first, then files and screens.
bool media_last(const Node& a, const Source& sa, const Node& b, const Source& sb);
bool media_first(const Node& a, const Source& sa, const Node& b, const Source& sb);
// The order for the children of `parent`: layouts by their name, else by sort order.
ChildOrder child_order_for(const Source& parent);

class SourceGraph;

class ChildIndex {
public:
    using Handle = std::uint32_t;
    static constexpr Handle kNoHandle = std::numeric_limits<Handle>::max();

    // A node's own matrix and placement in its parent; the identity for a node
    // without graphics data.
    struct Placement {
        Mat4 transform{1.0f};
        float x = 0.0f;
        float y = 0.0f;
        float scale_x = 1.0f;
        float scale_y = 1.0f;
        float width = 0.0f;  // the source size
        float height = 0.0f;
        float rotation = 0.0f;
        bool sized = true;  // false for graphics data over a source without a size
    };

    struct Child {
        const Node* node;
        const Source* source;
        Handle source_handle;  // the node's source, as a parent
        std::uint32_t placement;
    };

    struct Parent {
        std::vector<Child> sorted;                // children whose source exists, in walk order
        std::vector<const Node*> gathered;        // every child in gathering order
        std::vector<const Node*> missing_source;  // children whose source is missing
        std::vector<const Node*> entries;         // the map entries naming this parent
    };

    // Every graph a walk reads: lookups and (key, entry) visits of the node maps.
    template <typename Graph>
    explicit ChildIndex(const Graph& graph) {
        auto add = [&](const Node& entry, const Node* resolved) {
            if (!resolved) return;
            add_child(entry, *resolved, graph.source_opt(resolved->source_id));
        };
        if constexpr (std::is_same_v<Graph, SourceGraph>) {
            reserve(graph.nodes.size() + graph.dynamic_nodes.size());
            // A persisted entry is what a lookup of its own key finds.
            for (const auto& [key, n] : graph.nodes) add(n, &n);
            for (const auto& [key, n] : graph.dynamic_nodes) add(n, graph.node_opt(key));
        } else {
            graph.for_each_node_entry(
                [&](const std::string& key, const Node& entry) { add(entry, graph.node_opt(key)); });
        }
        for (Handle h = 0; h < parents_.size(); ++h) {
            if (parents_[h].sorted.size() < 2) continue;  // most sources have no children
            if (const Source* parent = graph.source_opt(ids_[h])) sort_children(parents_[h], child_order_for(*parent));
        }
    }

    // The handle of a source id that is a parent or shown by a node; else kNoHandle.
    Handle handle_of(std::string_view source_id) const {
        auto it = handles_.find(source_id);
        return it == handles_.end() ? kNoHandle : it->second;
    }
    // Null for kNoHandle.
    const Parent* parent(Handle h) const { return h == kNoHandle ? nullptr : &parents_[h]; }
    // The children with a source, in walk order.
    std::span<const Child> children_of(std::string_view parent_id) const {
        const Parent* p = parent(handle_of(parent_id));
        return p ? std::span<const Child>(p->sorted) : std::span<const Child>();
    }
    const Placement& placement(const Child& child) const { return placements_[child.placement]; }

    // The node's placement (its matrix built from the source size and the
    // node's crop and placement, in the one order `GraphicsNodeData::transform` uses).
    static Placement placement_of(const Node& node, const Source& source);
    // Recomputes the placement of a node after an edit of its graphics data;
    // nothing when the node is not in the index.
    void refresh_placement(const Node& node);

private:
    void reserve(std::size_t nodes);
    Handle intern(std::string_view id);
    void add_child(const Node& entry, const Node& child, const Source* source);
    static void sort_children(Parent& parent, ChildOrder order);

    std::unordered_map<std::string_view, Handle, StringHash, std::equal_to<>> handles_;
    std::vector<std::string_view> ids_;  // by handle
    std::vector<Parent> parents_;        // by handle
    std::vector<Placement> placements_;
    std::vector<const Source*> placement_sources_;  // by placement
    std::unordered_map<const Node*, std::uint32_t> placement_index_;
};

}  // namespace shared_lib::studio::graph

#pragma once

// The one depth-first, pre-order walk over the studio graph. From a root
// source it visits the nodes placed in it, then the nodes inside each visited
// node's source, each level in a fixed sibling order, carrying the product of
// the node matrices down the tree.
//
// A walk borrows its graph: the graph must not change while the walk or its
// items live. Every walk is guarded against cycles (a group inside itself, a
// scene nested in itself, a cyclic graph from a peer): a node whose source is
// already on its own path is yielded but not entered, the walk logs it and
// `cycle_detected` says so afterwards.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/child_index.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/node/path.hpp"
#include "shared_lib/utils/math/vector2.hpp"

namespace shared_lib::studio::graph {

inline constexpr std::string_view kIterLogTarget = "shared_lib::studio::graph::iter";

using node::Mat4;
using node::NodePath;

// The extension of the walks that carry nothing more.
struct NoExt {};

template <typename Ext>
struct IterAccumulator {
    Mat4 transform{1.0f};  // start matrix x node matrices of the path, nearest last
    float x = 0.0f;        // the node's own placement (not accumulated)
    float y = 0.0f;
    float scale_x = 1.0f;
    float scale_y = 1.0f;
    float width = 0.0f;  // the node's source size
    float height = 0.0f;
    float rotation = 0.0f;
    Ext ext{};

    static IterAccumulator identity() { return {}; }
};

enum class FilterDecision : std::uint8_t { YieldAndDescend = 0, Skip = 1, YieldOnly = 2 };

struct SourceNodeRect {
    utils::math::Vector2 top_left;
    utils::math::Vector2 top_right;
    utils::math::Vector2 bottom_left;
    utils::math::Vector2 bottom_right;
    float width = 0.0f;
    float height = 0.0f;
    float rotation = 0.0f;
};

// An owned copy of a walked node with its quad on the walk's canvas.
struct SourceNode {
    Node node;
    Source source;
    std::optional<SourceNodeRect> rect;
};

// The corner quad of a node's source mapped by `transform`; absent without
// graphics data or when the source has no size.
std::optional<SourceNodeRect> source_node_rect(const Node& node, const Source& source, const Mat4& transform);

// {"topLeft", "topRight", "bottomLeft", "bottomRight", "width", "height", "rotation"}.
const json::RecordSpec<SourceNodeRect>& json_record(std::type_identity<SourceNodeRect>);
// {"node", "source", "rect"}; "rect" is left out when there is none.
const json::RecordSpec<SourceNode>& json_record(std::type_identity<SourceNode>);

// The chain of nodes a walk took to each item, from which an item's path is
// built when asked. Shared by a walk and the items it yields.
struct PathLinks {
    static constexpr std::uint32_t kNoLink = std::numeric_limits<std::uint32_t>::max();
    struct Link {
        const std::string* node_id;  // null: the base path itself
        std::uint32_t parent;        // kNoLink: directly under the base path
    };
    NodePath base;
    std::vector<Link> links;

    NodePath path(std::uint32_t link) const;
};

template <typename Ext>
struct IterNode {
    const Node* node = nullptr;
    const Source* source = nullptr;
    IterAccumulator<Ext> accumulator;
    // Where `path` reads from; set by the walk when it yields the item.
    std::shared_ptr<const PathLinks> path_links;
    std::uint32_t path_link = PathLinks::kNoLink;

    // The node ids from the walk's root to this node. Reads the walk's links:
    // ask on the walk's thread (the items may outlive the walk).
    NodePath path() const { return path_links ? path_links->path(path_link) : NodePath{}; }

    SourceNode to_source_node() const {
        return SourceNode{*node, *source, source_node_rect(*node, *source, accumulator.transform)};
    }
};

// ---- graphs a walk reads -------------------------------------------------------

// Several graphs read as one: a lookup asks each in turn, the first hit wins;
// children are gathered from every graph in list order.
class GraphList {
public:
    explicit GraphList(std::vector<const SourceGraph*> graphs) : graphs_(std::move(graphs)) {}

    const Node* node_opt(std::string_view id) const;
    const Source* source_opt(std::string_view id) const;
    AppResult<const Node*> node(std::string_view id) const;
    AppResult<const Source*> source(std::string_view id) const;
    template <typename F>
    void for_each_node_entry(F&& f) const {
        for (const auto* g : graphs_) g->for_each_node_entry(f);
    }

private:
    std::vector<const SourceGraph*> graphs_;
};

// ---- filters ----------------------------------------------------------------------

struct NoFilter {
    template <typename Ext>
    FilterDecision operator()(const IterNode<Ext>&) const {
        return FilterDecision::YieldAndDescend;
    }
};

// Skips the nodes whose id the caller's set holds and adds every other one, so
// a later walk with the same set passes over them too.
struct VisitedFilter {
    IdSet* visited;
    template <typename Ext>
    FilterDecision operator()(const IterNode<Ext>& item) const {
        if (visited->contains(item.node->id)) return FilterDecision::Skip;
        visited->insert(item.node->id);
        return FilterDecision::YieldAndDescend;
    }
};

template <typename Ext>
class NodeFilter {
public:
    using Fn = std::function<FilterDecision(const IterNode<Ext>&)>;
    explicit NodeFilter(Fn fn) : fn_(std::move(fn)) {}

    // Only the root's direct children.
    static NodeFilter direct_children() {
        return NodeFilter([](const IterNode<Ext>&) { return FilterDecision::YieldOnly; });
    }
    // Nested scenes are yielded, not entered.
    static NodeFilter exclude_scene_children() {
        return NodeFilter([](const IterNode<Ext>& item) {
            return item.source->kind() == source::SourceKind::Scene ? FilterDecision::YieldOnly
                                                                    : FilterDecision::YieldAndDescend;
        });
    }
    // Direct children, and the children of devices sources (their overlays).
    static NodeFilter direct_children_and_device_children() {
        return NodeFilter([](const IterNode<Ext>& item) {
            return item.source->kind() == source::SourceKind::Devices ? FilterDecision::YieldAndDescend
                                                                      : FilterDecision::YieldOnly;
        });
    }

    FilterDecision operator()(const IterNode<Ext>& item) const { return fn_(item); }

private:
    Fn fn_;
};

// ---- the walk -----------------------------------------------------------------------

namespace detail {

template <typename Ext, typename Context>
std::optional<Ext> extension_for(const Node& node, const Source& source, const Mat4& matrix, const Context* ctx) {
    if constexpr (std::is_same_v<Ext, NoExt>)
        return NoExt{};
    else
        return Ext::from(node, source, matrix, ctx);
}

}  // namespace detail

// A child's own accumulator from its placement: the node's matrix and
// placement, or the identity for a node without graphics data. Absent when the
// source has no size (the size error is logged where it is made) or the
// extension declines the child.
template <typename Ext, typename Context = void>
std::optional<IterAccumulator<Ext>> own_accumulator(const Node& node, const Source& source,
                                                    const ChildIndex::Placement& placement,
                                                    const Context* ctx = nullptr) {
    IterAccumulator<Ext> acc;
    if (!placement.sized) {
        (void)source.size();  // made (and logged) as a failed lookup
        return std::nullopt;
    }
    acc.transform = placement.transform;
    acc.x = placement.x;
    acc.y = placement.y;
    acc.scale_x = placement.scale_x;
    acc.scale_y = placement.scale_y;
    acc.rotation = placement.rotation;
    acc.width = placement.width;
    acc.height = placement.height;
    auto ext = detail::extension_for<Ext>(node, source, acc.transform, ctx);
    if (!ext) return std::nullopt;
    acc.ext = std::move(*ext);
    return acc;
}

template <typename Ext, typename Context = void>
std::optional<IterAccumulator<Ext>> own_accumulator(const Node& node, const Source& source,
                                                    const Context* ctx = nullptr) {
    return own_accumulator<Ext, Context>(node, source, ChildIndex::placement_of(node, source), ctx);
}

// One queued child with the filter's decision.
template <typename Ext>
struct QueueItem {
    IterNode<Ext> item;
    FilterDecision decision = FilterDecision::YieldAndDescend;
    std::uint32_t depth = 0;  // sources above it on its path
    ChildIndex::Handle source_handle = ChildIndex::kNoHandle;
};

// A filter may arrange a parent's children itself (the render walk does):
//   void arrange(const Graph&, const Source& parent, std::span<const Node* const> ids,
//                const IterAccumulator<Ext>& parent_acc, std::span<QueueItem<Ext>> children);
// It then owns the decisions and the accumulation. Other filters are asked one
// child at a time, with the child's own accumulator, before the parent's
// matrix is applied.
template <typename Filter, typename Graph, typename Ext>
concept ArrangingFilter = requires(Filter& f, const Graph& g, const Source& s, std::span<const Node* const> ids,
                                   const IterAccumulator<Ext>& pa, std::span<QueueItem<Ext>> children) {
    f.arrange(g, s, ids, pa, children);
};

template <typename Graph, typename Ext = NoExt, typename Filter = NoFilter, typename Context = void>
class NodeIter {
public:
    using Item = IterNode<Ext>;

    // The root's children first; the root itself is not yielded.
    static NodeIter from_source(const Graph& graph, std::string_view root_source_id,
                                std::optional<IterAccumulator<Ext>> start, Filter filter,
                                const Context* ext_context = nullptr) {
        NodeIter it(graph, std::move(filter), ext_context, NodePath{});
        const ChildIndex::Handle root = it.index().handle_of(root_source_id);
        if (!root_source_id.empty()) it.root_ = root;
        it.enqueue(root, root_source_id, nullptr, start ? *start : IterAccumulator<Ext>::identity(), PathLinks::kNoLink,
                   0);
        return it;
    }

    // The start node itself first (its own matrix not applied), then its
    // subtree. A missing node or source gives an empty walk.
    static NodeIter from_node(const Graph& graph, std::string_view node_id,
                              std::optional<IterAccumulator<Ext>> start = std::nullopt,
                              std::optional<NodePath> path = std::nullopt) requires std::is_same_v<Filter, NoFilter> {
        NodeIter it(graph, NoFilter{}, nullptr, path ? std::move(*path) : NodePath::root_node(node_id));
        auto n = graph.node(node_id);
        if (!n) return it;
        auto s = graph.source((*n)->source_id);
        if (!s) return it;
        QueueItem<Ext> q;
        q.item.node = *n;
        q.item.source = *s;
        q.item.accumulator = start ? *start : IterAccumulator<Ext>::identity();
        q.item.path_link = it.link(nullptr, PathLinks::kNoLink);
        q.source_handle = it.index().handle_of((*n)->source_id);
        it.stack_.push_back(std::move(q));
        return it;
    }

    std::optional<Item> next() {
        while (!stack_.empty()) {
            QueueItem<Ext> q = std::move(stack_.back());
            stack_.pop_back();
            if (q.decision == FilterDecision::Skip) continue;
            if (q.decision == FilterDecision::YieldAndDescend) descend(q);
            q.item.path_links = links_;
            return std::move(q.item);
        }
        return std::nullopt;
    }

    // Whether the walk met a node whose source was already on its path.
    bool cycle_detected() const { return cycle_detected_; }
    Filter& filter() { return filter_; }

    // Range support: `for (auto& item : walk)`.
    class iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(NodeIter* walk) : walk_(walk) { ++*this; }
        Item& operator*() { return *current_; }
        Item* operator->() { return &*current_; }
        iterator& operator++() {
            current_ = walk_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !current_; }

    private:
        NodeIter* walk_ = nullptr;
        std::optional<Item> current_;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    NodeIter(const Graph& graph, Filter filter, const Context* ctx, NodePath base)
        : graph_(&graph), filter_(std::move(filter)), ext_context_(ctx), links_(std::make_shared<PathLinks>()) {
        links_->base = std::move(base);
        // Room for a scene's children and a few levels below them.
        stack_.reserve(64);
        links_->links.reserve(64);
    }

    std::uint32_t link(const std::string* node_id, std::uint32_t parent) {
        links_->links.push_back(PathLinks::Link{node_id, parent});
        return static_cast<std::uint32_t>(links_->links.size() - 1);
    }

    bool on_path(ChildIndex::Handle source, std::uint32_t depth) const {
        if (source == ChildIndex::kNoHandle) return false;
        if (source == root_) return true;
        for (std::uint32_t i = 0; i < depth && i < ancestors_.size(); ++i)
            if (ancestors_[i] == source) return true;
        return false;
    }

    void descend(const QueueItem<Ext>& q) {
        const Node& n = *q.item.node;
        ancestors_.resize(q.depth);
        if (on_path(q.source_handle, q.depth)) {
            cycle_detected_ = true;
            logging::warn(kIterLogTarget,
                          "Cycle detected: node '{}' shows source '{}' that contains it, not entering it", n.id,
                          n.source_id);
            return;
        }
        ancestors_.push_back(q.source_handle);
        enqueue(q.source_handle, n.source_id, q.item.source, q.item.accumulator, q.item.path_link, q.depth + 1);
    }

    // `parent` is the parent's source when the caller has it (every source but
    // the root's). The children go onto the stack in reverse, so the first is
    // taken next.
    void enqueue(ChildIndex::Handle parent_handle, std::string_view parent_id, const Source* parent,
                 const IterAccumulator<Ext>& parent_acc, std::uint32_t parent_link, std::uint32_t depth) {
        const ChildIndex& ix = index();
        const ChildIndex::Parent* children = ix.parent(parent_handle);
        const bool none = !children || children->gathered.empty();
        if (none && parent) return;
        const std::size_t first = stack_.size();
        if (children) {
            for (const Node* n : children->missing_source) (void)graph_->source(n->source_id);  // logged as a miss
            for (const auto& child : children->sorted) {
                auto acc = own_accumulator<Ext, Context>(*child.node, *child.source, ix.placement(child), ext_context_);
                if (!acc) continue;
                QueueItem<Ext>& q = stack_.emplace_back();
                q.item.node = child.node;
                q.item.source = child.source;
                q.item.accumulator = std::move(*acc);
                q.item.path_link = link(&child.node->id, parent_link);
                q.depth = depth;
                q.source_handle = child.source_handle;
            }
        }
        if (!parent) {
            auto found = graph_->source(parent_id);
            if (!found) {
                logging::debug(kIterLogTarget, "Source '{}' not found during graph iteration, skipping children: {}",
                               parent_id, found.error().debug_form().compact());
                stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(first), stack_.end());
                return;
            }
            parent = *found;
        }
        const auto queued = std::span<QueueItem<Ext>>(stack_).subspan(first);
        if constexpr (ArrangingFilter<Filter, Graph, Ext>) {
            const auto ids =
                children ? std::span<const Node* const>(children->gathered) : std::span<const Node* const>();
            filter_.arrange(*graph_, *parent, ids, parent_acc, queued);
        } else {
            for (auto& c : queued) {
                c.decision = filter_(c.item);
                c.item.accumulator.transform = parent_acc.transform * c.item.accumulator.transform;
            }
        }
        std::reverse(queued.begin(), queued.end());
    }

    // The graph's own index where it keeps one, else one built on first use.
    const ChildIndex& index() {
        if (!index_) {
            if constexpr (requires { graph_->child_index(); })
                index_ = graph_->child_index();
            else
                index_ = std::make_shared<const ChildIndex>(*graph_);
        }
        return *index_;
    }

    const Graph* graph_;
    Filter filter_;
    const Context* ext_context_;
    std::vector<QueueItem<Ext>> stack_;  // the next item last
    std::shared_ptr<const ChildIndex> index_;
    std::shared_ptr<PathLinks> links_;
    ChildIndex::Handle root_ = ChildIndex::kNoHandle;
    std::vector<ChildIndex::Handle> ancestors_;  // sources above the entry being taken
    bool cycle_detected_ = false;
};

// The walks of the graph queries: from a root source, with a filter.
template <typename Ext = NoExt, typename Graph, typename Filter = NoFilter>
NodeIter<Graph, Ext, Filter> iterate_from_source(const Graph& graph, std::string_view root_source_id,
                                                 std::optional<IterAccumulator<Ext>> start = std::nullopt,
                                                 Filter filter = {}) {
    return NodeIter<Graph, Ext, Filter>::from_source(graph, root_source_id, std::move(start), std::move(filter));
}

// ---- special children of a devices source ------------------------------------------

template <typename Ext>
struct ExoticChildrenNodes {
    std::optional<std::string> display_name;   // shows "display_name_" + client id
    std::optional<std::string> name_headline;  // shows "name_headline_" + client id
    std::optional<std::string> bg_avatar;      // shows "bg_avatar_" + the source's id
    bool headline_placed = false;
    float headline_y = 0.0f;
    const IterAccumulator<Ext>* parent = nullptr;
};

template <typename Ext, typename Graph>
ExoticChildrenNodes<Ext> find_exotic_children(const Graph& graph, std::span<const Node* const> children,
                                              const Source& parent, const IterAccumulator<Ext>& parent_acc) {
    ExoticChildrenNodes<Ext> e;
    e.parent = &parent_acc;
    const auto* devices = parent.as<source::DevicesSource>();
    if (!devices) return e;
    const std::string display_name = "display_name_" + devices->client_id;
    const std::string headline = "name_headline_" + devices->client_id;
    const std::string avatar = "bg_avatar_" + devices->id;
    for (const Node* n : children) {
        if (!e.display_name && n->source_id == display_name) e.display_name = n->id;
        if (!e.bg_avatar && n->source_id == avatar) e.bg_avatar = n->id;
        if (!e.name_headline && n->source_id == headline) e.name_headline = n->id;
    }
    return e;
}

}  // namespace shared_lib::studio::graph

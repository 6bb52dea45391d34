/*
 * Groups nodes under the source they hang from and caches where each one is placed. `add_child`
 * fills the index, turning source ids into dense handles and computing a placement once per node;
 * `sort_children` then orders one parent's children with the rule that `child_order_for` picks.
 * The index keeps plain pointers to nodes and sources, so these must stay alive and in place while
 * it is used.
 */
#include "shared_lib/studio/graph/child_index.hpp"

#include <algorithm>

namespace shared_lib::studio::graph {

using source::LayoutName;

// Higher sort orders come first. Equal ones compare false both ways, which sorting requires and
// which lets the stable sort keep their insertion order.
bool by_sort_order(const Node& a, const Source&, const Node& b, const Source&) { return a.sort_order > b.sort_order; }

// Being media outweighs the sort order: a media child with order 9 still follows a text with order
// 1.
bool media_last(const Node& a, const Source& sa, const Node& b, const Source& sb) {
    const bool ma = sa.is_media();
    const bool mb = sb.is_media();
    if (ma != mb) return !ma;
    return a.sort_order > b.sort_order;
}

bool media_first(const Node& a, const Source& sa, const Node& b, const Source& sb) {
    const bool ma = sa.is_media();
    const bool mb = sb.is_media();
    if (ma != mb) return ma;
    return a.sort_order > b.sort_order;
}

ChildOrder child_order_for(const Source& parent) {
    const auto* layout = parent.as<source::LayoutSource>();
    if (!layout) return &by_sort_order;
    switch (layout->name) {
        case LayoutName::Cinema:
        case LayoutName::ScreenLeft:
        case LayoutName::ScreenRight:
        case LayoutName::PipTop:
        case LayoutName::PipBottom: return &media_first;
        // Layout names not listed above, including any added later, get their media last.
        default: return &media_last;
    }
}

ChildIndex::Placement ChildIndex::placement_of(const Node& node, const Source& source) {
    Placement p;
    if (!node.graphics) return p;
    auto size = source.picture_size();
    if (!size) {
        // Tells a node whose source has no known size apart from one without graphics, which
        // returns the untouched default.
        p.sized = false;
        return p;
    }
    const auto& g = *node.graphics;
    p.transform = g.transform(size->first, size->second);
    p.x = g.x;
    p.y = g.y;
    p.scale_x = g.scale_x;
    p.scale_y = g.scale_y;
    p.rotation = g.rotation;
    p.width = static_cast<float>(size->first);
    p.height = static_cast<float>(size->second);
    return p;
}

// Overwrites the slot in place, so the indices held by sorted children stay valid. A node that was
// never indexed is ignored.
void ChildIndex::refresh_placement(const Node& node) {
    auto it = placement_index_.find(&node);
    if (it == placement_index_.end()) return;
    placements_[it->second] = placement_of(node, *placement_sources_[it->second]);
}

void ChildIndex::reserve(std::size_t nodes) {
    // Each node names its parent and its source; most sources are shown once.
    handles_.reserve(nodes + nodes / 4);
    ids_.reserve(nodes + nodes / 4);
    parents_.reserve(nodes + nodes / 4);
    placements_.reserve(nodes);
    placement_sources_.reserve(nodes);
    placement_index_.reserve(nodes);
}

ChildIndex::Handle ChildIndex::intern(std::string_view id) {
    // The handle is the current length of `ids_`, so it is also the position in `ids_` and
    // `parents_`; both must grow together.
    auto [it, added] = handles_.try_emplace(id, static_cast<Handle>(ids_.size()));
    if (added) {
        ids_.push_back(id);
        parents_.emplace_back();
    }
    return it->second;
}

void ChildIndex::add_child(const Node& entry, const Node& child, const Source* source) {
    const Handle parent = intern(entry.parent_source_id);
    const Handle shown = intern(child.source_id);
    // Taken only after both `intern` calls, since either may grow `parents_` and leave an earlier
    // reference dangling.
    Parent& p = parents_[parent];
    p.entries.push_back(&entry);
    p.gathered.push_back(&child);
    // A child without a source is recorded but never enters `sorted`, whose comparator
    // dereferences the source.
    if (!source) {
        p.missing_source.push_back(&child);
        return;
    }
    // A child added under several parents shares one placement, so a single refresh reaches them
    // all.
    auto [it, added] = placement_index_.try_emplace(&child, static_cast<std::uint32_t>(placements_.size()));
    if (added) {
        placements_.push_back(placement_of(child, *source));
        placement_sources_.push_back(source);
    }
    p.sorted.push_back(Child{&child, source, shown, it->second});
}

void ChildIndex::sort_children(Parent& parent, ChildOrder order) {
    std::stable_sort(parent.sorted.begin(), parent.sorted.end(),
                     [order](const Child& a, const Child& b) { return order(*a.node, *a.source, *b.node, *b.source); });
}

}  // namespace shared_lib::studio::graph

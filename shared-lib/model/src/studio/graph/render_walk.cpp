/*
 * Picks the layout for a layout source by counting the cameras and media items among its active
 * child nodes that have graphics, then passing both counts to Layout::from_counts.
 */
#include "shared_lib/studio/graph/render_walk.hpp"

namespace shared_lib::studio::graph {

source::Layout layout_for(const SourceGraph& graph, const source::LayoutSource& layout, const AbsentOwner& absent) {
    std::uint64_t cameras = 0;
    std::uint64_t media = 0;
    const auto index = graph.child_index();
    const ChildIndex::Parent* children = index->parent(index->handle_of(layout.id));
    for (const Node* entry : children ? children->entries : std::vector<const Node*>{}) {
        const Node& n = *entry;
        auto s = graph.source(n.source_id);  // a miss is logged where it is made
        if (!s || !n.active || !n.graphics || (absent && absent(**s))) continue;
        if (const auto* d = (*s)->as<source::DevicesSource>()) {
            // A device source without video adds to neither count, because the outer branch has
            // already claimed it.
            if (d->video) ++cameras;
        } else if ((*s)->kind() == source::SourceKind::File || (*s)->kind() == source::SourceKind::Screen) {
            ++media;
        }
    }
    return source::Layout::from_counts(layout.name, layout.width, layout.height, cameras, media);
}

}  // namespace shared_lib::studio::graph

/*
 * Orders the children of a node, works out where a source lands on the canvas, and looks up nodes
 * and sources across several graphs. child_order_for picks one of three comparators from the
 * parent's layout. The comparators share one pattern: media may be grouped at one end, and
 * sort_order decides the rest. The lookups come in pairs, one giving null for an unknown id and
 * one turning that null into a NotFound error.
 */
#include "shared_lib/studio/graph/iter.hpp"

#include <cmath>

#include <glm/vec4.hpp>

#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;
using source::LayoutName;
using source::SourceKind;

namespace {

// Only File and Screen sources count as media for the two grouping comparators.
bool is_media(const Source& s) { return s.kind() == SourceKind::File || s.kind() == SourceKind::Screen; }

}  // namespace

// The higher sort_order comes first, so 5 precedes 2. Equal values compare false both ways, as a
// strict ordering for sorting must.
bool by_sort_order(const Node& a, const Source&, const Node& b, const Source&) { return a.sort_order > b.sort_order; }

bool media_last(const Node& a, const Source& sa, const Node& b, const Source& sb) {
    const bool ma = is_media(sa);
    const bool mb = is_media(sb);
    // When just one of the two is media, the other goes first: with a media and b not, this
    // returns false.
    if (ma != mb) return !ma;
    return a.sort_order > b.sort_order;
}

bool media_first(const Node& a, const Source& sa, const Node& b, const Source& sb) {
    const bool ma = is_media(sa);
    const bool mb = is_media(sb);
    // The mirror of media_last: the media node goes first, even with the lower sort_order.
    if (ma != mb) return ma;
    return a.sort_order > b.sort_order;
}

ChildOrder child_order_for(const Source& parent) {
    const auto* layout = parent.as<source::LayoutSource>();
    // A parent that is not a layout does not group media at all.
    if (!layout) return &by_sort_order;
    switch (layout->name) {
        case LayoutName::Cinema:
        case LayoutName::ScreenLeft:
        case LayoutName::ScreenRight:
        case LayoutName::PipTop:
        case LayoutName::PipBottom: return &media_first;
        // Any layout not listed above, a newly added one included, puts media last.
        default: return &media_last;
    }
}

std::optional<SourceNodeRect> source_node_rect(const Node& node, const Source& source, const Mat4& m) {
    // A node without graphics or a source without a size has no rectangle, which is not an error.
    if (!node.graphics) return std::nullopt;
    auto size = source.size();
    if (!size) return std::nullopt;
    const float w = static_cast<float>(size->first);
    const float h = static_cast<float>(size->second);
    auto map = [&](float px, float py) {
        // Corners lie in the source's own pixels at z 0. Dividing by v.w, the fourth component and
        // not the width, keeps the result right when m holds a perspective.
        glm::vec4 v = m * glm::vec4(px, py, 0.0f, 1.0f);
        return utils::math::Vector2{v.x / v.w, v.y / v.w};
    };
    SourceNodeRect r;
    r.top_left = map(0.0f, 0.0f);
    r.top_right = map(w, 0.0f);
    r.bottom_left = map(0.0f, h);
    r.bottom_right = map(w, h);
    auto length = [](utils::math::Vector2 a, utils::math::Vector2 b) {
        const float dx = b.x - a.x;
        const float dy = b.y - a.y;
        return std::sqrt(dx * dx + dy * dy);
    };
    // The sides are measured after the transform, so a source 1920 wide under a scale of 0.5 gives
    // 960, and rotating it does not change that. Only the top and left edges are measured.
    r.width = length(r.top_left, r.top_right);
    r.height = length(r.top_left, r.bottom_left);
    // The rotation is the node's own setting; it is not worked out from m.
    r.rotation = node.graphics->rotation;
    return r;
}

const json::RecordSpec<SourceNodeRect>& json_record(std::type_identity<SourceNodeRect>) {
    using R = SourceNodeRect;
    static const json::RecordSpec<R> spec{"SourceNodeRect",
                                          {
                                              json::field<&R::top_left>("topLeft"),
                                              json::field<&R::top_right>("topRight"),
                                              json::field<&R::bottom_left>("bottomLeft"),
                                              json::field<&R::bottom_right>("bottomRight"),
                                              json::field<&R::width>("width"),
                                              json::field<&R::height>("height"),
                                              json::field<&R::rotation>("rotation"),
                                          }};
    return spec;
}

const json::RecordSpec<SourceNode>& json_record(std::type_identity<SourceNode>) {
    static const json::RecordSpec<SourceNode> spec{"SourceNode",
                                                   {
                                                       json::field<&SourceNode::node>("node"),
                                                       json::field<&SourceNode::source>("source"),
                                                       json::field<&SourceNode::rect>("rect"),
                                                   }};
    return spec;
}

// Graphs are searched in list order, so when an id occurs in more than one, the first graph
// holding it wins.
const Node* GraphList::node_opt(std::string_view id) const {
    for (const auto* g : graphs_)
        if (const Node* n = g->node_opt(id)) return n;
    return nullptr;
}

const Source* GraphList::source_opt(std::string_view id) const {
    for (const auto* g : graphs_)
        if (const Source* s = g->source_opt(id)) return s;
    return nullptr;
}

// A successful result never holds null. The id is copied into the error, which may outlive the
// caller's view.
AppResult<const Node*> GraphList::node(std::string_view id) const {
    if (const Node* n = node_opt(id)) return n;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No node found", std::string(id)));
}

AppResult<const Source*> GraphList::source(std::string_view id) const {
    if (const Source* s = source_opt(id)) return s;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source found", std::string(id)));
}

}  // namespace shared_lib::studio::graph

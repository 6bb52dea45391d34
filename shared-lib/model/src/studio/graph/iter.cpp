/*
 * Holds the parts of graph walking that need no templates. `PathLinks` rebuilds a node's path from
 * parent links, `source_node_rect` turns a matrix into the corners of the shown picture, and the
 * two record specs give the JSON form of the results. `GraphList` answers lookups over several
 * graphs, in list order.
 */
#include "shared_lib/studio/graph/iter.hpp"

#include <cmath>

#include <glm/vec4.hpp>

#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;

// The links run from child to parent, so the ids are collected upwards and appended in reverse:
// collecting C, B, A yields the base path followed by A, B, C. Links without a node id add
// nothing.
NodePath PathLinks::path(std::uint32_t link) const {
    std::vector<const std::string*> ids;
    for (std::uint32_t l = link; l != kNoLink; l = links[l].parent)
        if (links[l].node_id) ids.push_back(links[l].node_id);
    NodePath p = base;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) p = p.append_node(**it);
    return p;
}

// Yields nothing for a node without graphics or a source without a size; the size error itself is
// discarded.
std::optional<SourceNodeRect> source_node_rect(const Node& node, const Source& source, const Mat4& m) {
    if (!node.graphics) return std::nullopt;
    auto size = source.size();
    if (!size) return std::nullopt;
    const float w = static_cast<float>(size->first);
    const float h = static_cast<float>(size->second);
    auto map = [&](float px, float py) {
        glm::vec4 v = m * glm::vec4(px, py, 0.0f, 1.0f);
        // Dividing by `w` turns the homogeneous result back into plane coordinates, which matters
        // if the matrix has a perspective part.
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
    // Measured between mapped corners, so the sides include all scaling in the matrix: a source
    // 200 wide under a scale of 0.5 gives 100, also when rotated.
    r.width = length(r.top_left, r.top_right);
    r.height = length(r.top_left, r.bottom_left);
    // This is the node's own rotation; any turn that the matrix takes from elsewhere shows in the
    // corners but not here.
    r.rotation = node.graphics->rotation;
    return r;
}

const json::RecordSpec<SourceNodeRect>& json_record(std::type_identity<SourceNodeRect>) {
    using R = SourceNodeRect;
    // The strings are the keys in the JSON and differ from the member names, so renaming a member
    // leaves the format unchanged.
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

// When several graphs hold the same id, the earliest in the list wins.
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

// Same search as `node_opt`, but a miss becomes a `NotFound` error, so a successful result is
// never null.
AppResult<const Node*> GraphList::node(std::string_view id) const {
    if (const Node* n = node_opt(id)) return n;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No node found", std::string(id)));
}

AppResult<const Source*> GraphList::source(std::string_view id) const {
    if (const Source* s = source_opt(id)) return s;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source found", std::string(id)));
}

}  // namespace shared_lib::studio::graph

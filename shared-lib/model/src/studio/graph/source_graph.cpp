/*
 * Stores sources and nodes in two pairs of id-keyed maps, static and dynamic, and provides lookup,
 * merging, draining and a cached child index over them. General lookups search both maps of a
 * pair, while the static_ variants see only the static one. The maps count their edits, and
 * child_index compares those counts with the ones it was built at to decide whether to rebuild.
 * Edits made through node_for_local_edit bypass the counts, so a change of placement made that way
 * has to be passed to placement_changed.
 */
#include "shared_lib/studio/graph/source_graph.hpp"

#include <cmath>

#include "shared_lib/studio/graph/child_index.hpp"

#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;

namespace support {

// Gives the pixel size of a source, or nullopt when it has none, such as a device or file source
// without video. No error is raised, so callers must handle the empty case.
std::optional<std::pair<float, float>> quiet_size(const Source& source) {
    auto pair_of = [](std::uint32_t w, std::uint32_t h) {
        return std::optional<std::pair<float, float>>{{static_cast<float>(w), static_cast<float>(h)}};
    };
    if (const auto* d = source.as<source::DevicesSource>()) {
        if (!d->video) return std::nullopt;
        return pair_of(d->video->width, d->video->height);
    }
    if (const auto* f = source.as<source::FileSource>()) {
        if (!f->video) return std::nullopt;
        return pair_of(f->video->width, f->video->height);
    }
    if (const auto* b = source.as<source::BrowserSource>()) return pair_of(b->video.width, b->video.height);
    if (const auto* s = source.as<source::ScreenSource>()) return pair_of(s->video.width, s->video.height);
    if (source.as<source::PlaceholderSource>()) return pair_of(1920, 1080);
    // The remaining kinds are sorted at compile time: a type with width and height members reports
    // them, and the others yield nullopt.
    return std::visit(
        [&](const auto& r) -> std::optional<std::pair<float, float>> {
            if constexpr (requires {
                              r.width;
                              r.height;
                          })
                return pair_of(r.width, r.height);
            else
                return std::nullopt;
        },
        source.variant());
}

// Adjusts scale and x so that a node keeps its displayed height when its source changes size. With
// equal scales the aspect ratio follows the new source and x moves to hold the horizontal centre:
// at scale 1, going from 1920x1080 to 720x720 gives scale 1.5, a width of 1080 and x + 420. With
// unequal scales the displayed width is kept too and x stays. A false result leaves g untouched.
bool rescale_for_size(node::GraphicsNodeData& g, std::pair<float, float> old_size, std::pair<float, float> new_size) {
    const auto [ow, oh] = old_size;
    const auto [nw, nh] = new_size;
    if (nw == 0.0f || nh == 0.0f) return false;
    const float scale_y = g.scale_y * (oh / nh);
    float scale_x = 0.0f;
    float x = g.x;
    if (g.scale_x == g.scale_y) {
        scale_x = scale_y;
        x = g.x + (g.scale_x * ow - scale_y * nw) * 0.5f;
    } else {
        scale_x = g.scale_x * (ow / nw);
    }
    // A scale that was NaN stays NaN by the rule above; only a result made
    // infinite or NaN here is refused.
    if ((std::isfinite(g.scale_y) && !std::isfinite(scale_y)) ||
        (std::isfinite(g.scale_x) && !std::isfinite(scale_x)) || (std::isfinite(g.x) && !std::isfinite(x)))
        return false;
    // Written only after the checks have passed, so a refused rescale never leaves g half changed.
    g.scale_x = scale_x;
    g.scale_y = scale_y;
    g.x = x;
    return true;
}

}  // namespace support

// When an id occurs twice in the input, the later entry replaces the earlier one.
SourceGraph SourceGraph::from_iter(std::vector<Source> sources, std::vector<Node> nodes) {
    SourceGraph g;
    for (auto& s : sources) {
        // The id is copied before the move, since the key must not be read from a moved-from
        // source.
        std::string id = s.id();
        g.sources.insert_or_assign(std::move(id), std::move(s));
    }
    for (auto& n : nodes) {
        std::string id = n.id;
        g.nodes.insert_or_assign(std::move(id), std::move(n));
    }
    return g;
}

SourceGraph SourceGraph::from(Source source) {
    std::vector<Source> sources;
    sources.push_back(std::move(source));
    return from_iter(std::move(sources), {});
}

// Fills the static maps through from_iter and then swaps them with the still empty dynamic ones,
// so duplicates resolve in the same way.
SourceGraph SourceGraph::from_dynamic(std::vector<Source> sources, std::vector<Node> nodes) {
    SourceGraph g = from_iter(std::move(sources), std::move(nodes));
    std::swap(g.nodes, g.dynamic_nodes);
    std::swap(g.sources, g.dynamic_sources);
    return g;
}

const Source* SourceGraph::source_opt(std::string_view id) const {
    return support::find_in(sources, dynamic_sources, id);
}

const Node* SourceGraph::node_opt(std::string_view id) const { return support::find_in(nodes, dynamic_nodes, id); }

const Source* SourceGraph::static_source_opt(std::string_view id) const {
    auto it = sources.find(id);
    return it == sources.end() ? nullptr : &it->second;
}

const Node* SourceGraph::static_node_opt(std::string_view id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
}

AppResult<const Source*> SourceGraph::source(std::string_view id) const {
    if (const Source* s = source_opt(id)) return s;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source found", std::string(id)));
}

AppResult<const Node*> SourceGraph::node(std::string_view id) const {
    if (const Node* n = node_opt(id)) return n;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No node found", std::string(id)));
}

// Goes through the non-const maps, unlike node_for_local_edit, so the lookup itself can count as
// an edit and make child_index rebuild.
AppResult<Node*> SourceGraph::node_mut(std::string_view id) {
    if (Node* n = support::find_in(nodes, dynamic_nodes, id)) return n;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No node found", std::string(id)));
}

AppResult<Source*> SourceGraph::source_mut(std::string_view id) {
    if (Source* s = support::find_in(sources, dynamic_sources, id)) return s;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source found", std::string(id)));
}

// Writes to the static map even if the dynamic map already holds a node with this id.
void SourceGraph::upsert_node(Node node) {
    std::string id = node.id;
    nodes.insert_or_assign(std::move(id), std::move(node));
}

// Merges each map into its counterpart, with entries of other winning on equal ids. No transitions
// are reported; insert_subgraph does the same merge and returns them.
void SourceGraph::extend(SourceGraph other) {
    for (auto& [k, v] : other.nodes) nodes.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : other.sources) sources.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : other.dynamic_nodes) dynamic_nodes.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : other.dynamic_sources) dynamic_sources.insert_or_assign(k, std::move(v));
}

std::vector<NodeTransition> SourceGraph::insert_subgraph(SourceGraph other) {
    for (auto& [k, v] : other.sources) sources.insert_or_assign(k, std::move(v));
    for (auto& [k, v] : other.dynamic_sources) dynamic_sources.insert_or_assign(k, std::move(v));
    std::vector<NodeTransition> transitions;
    insert_nodes(nodes, transitions, std::move(other.nodes));
    insert_nodes(dynamic_nodes, transitions, std::move(other.dynamic_nodes));
    return transitions;
}

// Moves entries into target and records one transition for each node that has graphics: the show
// transition if it is active, otherwise the hide transition. The transition is read before the
// node is moved away.
void SourceGraph::insert_nodes(NodeMap& target, std::vector<NodeTransition>& transitions, NodeMap entries) {
    for (auto& [key, node] : entries) {
        if (node.graphics) {
            if (node.active) {
                transitions.emplace_back(key, node.graphics->show_transition);
            } else {
                // Only this copy gets a last_progress of 1; the stored node keeps its own value.
                state::Transition hide = node.graphics->hide_transition;
                hide.last_progress = 1.0f;
                transitions.emplace_back(key, hide);
            }
        }
        target.insert_or_assign(key, std::move(node));
    }
}

std::vector<Node> SourceGraph::drain_nodes() {
    std::vector<Node> out;
    out.reserve(nodes.size() + dynamic_nodes.size());
    for (auto& [k, v] : nodes) out.push_back(std::move(v));
    for (auto& [k, v] : dynamic_nodes) out.push_back(std::move(v));
    // The loops leave moved-from nodes behind in the maps, so these must be emptied before further
    // use.
    nodes.clear();
    dynamic_nodes.clear();
    return out;
}

std::vector<Source> SourceGraph::drain_sources() {
    std::vector<Source> out;
    out.reserve(sources.size() + dynamic_sources.size());
    for (auto& [k, v] : sources) out.push_back(std::move(v));
    for (auto& [k, v] : dynamic_sources) out.push_back(std::move(v));
    sources.clear();
    dynamic_sources.clear();
    return out;
}

// Source ids come first in the pair and node ids second, static before dynamic in both. An id
// present in both maps of a pair is listed twice.
std::pair<std::vector<std::string>, std::vector<std::string>> SourceGraph::ids() const {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& [k, v] : sources) out.first.push_back(k);
    for (const auto& [k, v] : dynamic_sources) out.first.push_back(k);
    for (const auto& [k, v] : nodes) out.second.push_back(k);
    for (const auto& [k, v] : dynamic_nodes) out.second.push_back(k);
    return out;
}

std::array<std::uint64_t, 4> SourceGraph::edit_counts() const {
    return {nodes.edits(), sources.edits(), dynamic_nodes.edits(), dynamic_sources.edits()};
}

// Returns the cached index, rebuilding it under the lock when any of the four counts has moved.
// The shared pointer keeps an index alive for its holder after a rebuild has replaced it in the
// cache.
std::shared_ptr<const ChildIndex> SourceGraph::child_index() const {
    std::lock_guard lock(index_cache_.mutex);
    const auto counts = edit_counts();
    if (!index_cache_.index || index_cache_.built_at != counts) {
        index_cache_.index = std::make_shared<ChildIndex>(*this);
        index_cache_.built_at = counts;
    }
    return index_cache_.index;
}

Node* SourceGraph::node_for_local_edit(std::string_view id) {
    // Found through the const lookup, which the maps do not count; the node
    // itself is ours to change.
    return const_cast<Node*>(std::as_const(*this).node_opt(id));
}

void SourceGraph::placement_changed(const Node& node) {
    std::lock_guard lock(index_cache_.mutex);
    // Only an index that is still current is patched in place; a stale one is left alone, because
    // the next child_index call rebuilds it.
    if (index_cache_.index && index_cache_.built_at == edit_counts()) index_cache_.index->refresh_placement(node);
}

debug::DebugForm SourceGraph::debug_form() const {
    using debug::DebugForm;
    auto map_of = [](const auto& m) {
        auto f = DebugForm::map();
        for (const auto& [k, v] : m) f.entry(DebugForm::str(k), v.debug_form());
        return f;
    };
    auto f = DebugForm::record("SourceGraph");
    f.field("nodes", map_of(nodes));
    f.field("sources", map_of(sources));
    f.field("dynamic_nodes", map_of(dynamic_nodes));
    f.field("dynamic_sources", map_of(dynamic_sources));
    return f;
}

}  // namespace shared_lib::studio::graph

/*
 * Read-only questions about a source graph, plus the creation of a node that fits a video into its
 * parent. Simple lookups go through the maps, persisted before run-time, while questions about
 * what lies beneath a source walk the graph with a filter and take the first item or collect them
 * all. The pointers returned point into the graph, so they hold only as long as the entries they
 * refer to.
 */
#include <cmath>

#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "studio/graph/graph_support.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;
using source::SourceKind;

// Compares the parent's source id, so a source shown in several places has one shared set of
// children.
std::vector<std::string> SourceGraph::child_node_ids(std::string_view source_id) const {
    return node_ids_by([&](const Node& n) { return n.parent_source_id == source_id; });
}

std::vector<std::string> SourceGraph::source_node_ids(std::string_view source_id) const {
    return node_ids_by([&](const Node& n) { return n.source_id == source_id; });
}

namespace {

// Works for const and mutable sources: the constness of `S` carries over to the returned pointer.
// The result is null both for kinds that have no audio field and for those whose audio is unset.
template <typename S>
auto* audio_of(S& source) {
    using Audio = std::conditional_t<std::is_const_v<S>, const source::AudioSourceData, source::AudioSourceData>;
    return std::visit(
        [](auto& r) -> Audio* {
            using R = std::remove_cvref_t<decltype(r)>;
            // The test has to be `if constexpr`, because the other source types need not have an
            // `audio` member and would not compile.
            if constexpr (std::is_same_v<R, source::BrowserSource> || std::is_same_v<R, source::DevicesSource> ||
                          std::is_same_v<R, source::FileSource> || std::is_same_v<R, source::ScreenSource>)
                return r.audio ? &*r.audio : nullptr;
            else
                return nullptr;
        },
        source.variant());
}

// Takes just the first match of the walk, so further banners of the same type are ignored.
std::optional<std::pair<const Node*, const Source*>> first_banner(const SourceGraph& g, std::string_view source_id,
                                                                  source::BannerType type) {
    auto walk = iterate_from_source<NoExt>(
        g, source_id, std::nullopt, NodeFilter<NoExt>([type](const IterNode<NoExt>& item) {
            const auto* b = item.source->as<source::BannerSource>();
            return b && b->banner_type == type ? FilterDecision::YieldAndDescend : FilterDecision::Skip;
        }));
    if (auto item = walk.next()) return std::pair{item->node, item->source};
    return std::nullopt;
}

}  // namespace

AppResult<std::pair<const Source*, const source::AudioSourceData*>> SourceGraph::audio_source(
    std::string_view id) const {
    // A missing source and a source without audio end in the same `NotFound` error, so callers
    // cannot tell them apart.
    if (const Source* s = source_opt(id))
        if (const auto* audio = audio_of(*s)) return std::pair{s, audio};
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "No source audio found", std::string(id)));
}

// An unknown id passes on the error from `node`, while a node that exists without graphics gives
// `InvalidType`.
AppResult<std::pair<const Node*, const node::GraphicsNodeData*>> SourceGraph::graphics_node(std::string_view id) const {
    auto n = node(id);
    if (!n) return std::unexpected(n.error());
    if (!(*n)->graphics)
        return std::unexpected(
            create_graph_error(ErrorCode::InvalidType, "Node is not a graphics node", std::string(id)));
    return std::pair{*n, &*(*n)->graphics};
}

AppResult<const source::TextSource*> SourceGraph::text(std::string_view id) const {
    auto s = source(id);
    if (!s) return std::unexpected(s.error());
    if (const auto* t = (*s)->as<source::TextSource>()) return t;
    return std::unexpected(create_graph_error(ErrorCode::InvalidType, "Source is not a text", std::string(id)));
}

// Scans the values and compares the scene's own id instead of using the map key, so the cost grows
// with the number of sources.
AppResult<const source::SceneSource*> SourceGraph::scene(std::string_view id) const {
    const source::SceneSource* found = nullptr;
    auto visit = [&](const SourceMap& map) {
        for (const auto& [k, s] : map) {
            const auto* scene = s.as<source::SceneSource>();
            if (scene && scene->id == id) {
                found = scene;
                // Leaves only the lambda; the check on `found` below then keeps the run-time map
                // from being searched.
                return;
            }
        }
    };
    visit(sources);
    if (!found) visit(dynamic_sources);
    if (found) return found;
    return std::unexpected(create_graph_error(ErrorCode::NotFound, "Scene not found", std::string(id)));
}

IdMap<source::SceneSource> SourceGraph::scene_map() const {
    IdMap<source::SceneSource> out;
    for_each_source([&](const Source& s) {
        // Scenes are copied into the result, and one visited later replaces an earlier one with
        // the same id.
        if (const auto* scene = s.as<source::SceneSource>()) out.insert_or_assign(scene->id, *scene);
    });
    return out;
}

std::optional<source::LayoutSource> SourceGraph::layout(std::string_view scene_id) const {
    auto walk =
        iterate_from_source<NoExt>(*this, scene_id, std::nullopt, NodeFilter<NoExt>([](const IterNode<NoExt>& item) {
            return item.source->kind() == SourceKind::Layout ? FilterDecision::YieldAndDescend : FilterDecision::Skip;
        }));
    // The filter yields nothing but layouts, so the cast cannot be null here. The layout is
    // returned as a copy.
    if (auto item = walk.next()) return *item->source->as<source::LayoutSource>();
    return std::nullopt;
}

std::optional<std::pair<const Node*, const Source*>> SourceGraph::active_banner(std::string_view source_id) const {
    return first_banner(*this, source_id, source::BannerType::Banner);
}

std::optional<std::pair<const Node*, const Source*>> SourceGraph::active_ticker(std::string_view source_id) const {
    return first_banner(*this, source_id, source::BannerType::Ticker);
}

// Narrower than `source_node_ids`: it lists only nodes met on a walk from the scene that applies
// the `exclude_scene_children` filter.
std::vector<std::string> SourceGraph::source_node_ids_within_scene(std::string_view source_id,
                                                                   std::string_view scene_id) const {
    std::vector<std::string> ids;
    for (auto& item :
         iterate_from_source<NoExt>(*this, scene_id, std::nullopt, NodeFilter<NoExt>::exclude_scene_children()))
        if (item.node->source_id == source_id) ids.push_back(item.node->id);
    return ids;
}

const source::DevicesSource* SourceGraph::find_same_devices_source(
    std::string_view client_id, std::optional<bool> is_extra, std::optional<std::string_view> video_device_name,
    std::optional<std::string_view> audio_device_name) const {
    auto matches = [&](const source::DevicesSource& d) {
        // `is_extra` is compared as an optional, so an unset value matches only an unset one, not
        // false.
        if (d.client_id != client_id || d.is_extra != is_extra) return false;
        auto same = [](const auto& record, std::optional<std::string_view> name) {
            // Absence has to match absence: asking without an audio name rejects a source that has
            // an audio device, and asking with a name rejects one that has none.
            if (!record) return !name.has_value();
            return name.has_value() && record->device_name == *name;
        };
        return same(d.video, video_device_name) && same(d.audio, audio_device_name);
    };
    const source::DevicesSource* found = nullptr;
    auto visit = [&](const SourceMap& map) {
        for (const auto& [k, s] : map) {
            const auto* d = s.as<source::DevicesSource>();
            if (d && matches(*d)) {
                found = d;
                return;
            }
        }
    };
    visit(sources);
    if (!found) visit(dynamic_sources);
    return found;
}

// Scales the source evenly to the largest size that fits inside the parent and centres it. Errors
// from looking up the parent or reading either size are passed on unchanged.
AppResult<Node> SourceGraph::create_video_media_stream_node(const Source& src, std::string parent_source_id,
                                                            std::uint32_t sort_order) const {
    auto parent = source(parent_source_id);
    if (!parent) return std::unexpected(parent.error());
    auto parent_size = (*parent)->size_f();
    if (!parent_size) return std::unexpected(parent_size.error());
    auto size = src.size_f();
    if (!size) return std::unexpected(size.error());
    const auto [pw, ph] = *parent_size;
    const auto [sw, sh] = *size;
    // The ratios below divide by these sides, so a zero would give an infinite or NaN scale.
    if (sw == 0.0f || sh == 0.0f || pw == 0.0f || ph == 0.0f)
        return std::unexpected(create_graph_error(ErrorCode::Error, "Cannot fit a source of zero size", src.id()));
    // A source relatively wider than its parent is limited by width, any other by height.
    // 1920x1080 in 1000x1000 gets m = 1000/1920, shows as 1000x562.5 and starts at y = 218.75;
    // 500x1000 in 1920x1080 gets 1.08, shows as 540x1080 and starts at x = 690.
    const float m = sw / sh > pw / ph ? pw / sw : ph / sh;
    node::GraphicsNodeBuilder builder;
    builder.values.x = (pw - sw * m) * 0.5f;
    builder.values.y = (ph - sh * m) * 0.5f;
    builder.values.scale_x = m;
    builder.values.scale_y = m;
    builder.values.overflow = node::NodeOverflow::Hidden;
    auto graphics = builder.build();
    if (!graphics) return std::unexpected(graphics.error());
    return node::NodeBuilder::from_source(src, std::move(parent_source_id), sort_order)
        .with_graphics(std::move(*graphics))
        .build();
}

// Each start gets its own walk and the results are simply joined, so a node reached from two
// starts is listed twice.
std::vector<std::string> SourceGraph::subtree_node_ids(const std::vector<std::string>& start_node_ids) const {
    std::vector<std::string> ids;
    for (const auto& start : start_node_ids)
        for (auto& item : NodeIter<SourceGraph>::from_node(*this, start)) ids.push_back(item.node->id);
    return ids;
}

}  // namespace shared_lib::studio::graph

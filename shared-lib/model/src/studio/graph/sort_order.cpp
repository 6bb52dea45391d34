/*
 * Picks and re-spaces the 32-bit sort values of the nodes under one parent and of the scenes. A
 * new node goes below its lowest sibling and a new scene above the highest one, so the two grow
 * from opposite ends of the range. When the next value would leave the range the getters return
 * nullopt, and the rebalance methods can then spread the existing entries out again in their
 * current order.
 */
#include <algorithm>

#include "shared_lib/studio/graph/iter.hpp"

namespace shared_lib::studio::graph {

using errors::application::create_graph_error;

namespace {

constexpr std::uint32_t kStep = 0x100000;
constexpr std::uint32_t kTop = 0xFFFFFFFF;
constexpr std::uint32_t kFirstChild = kTop - kStep;
constexpr std::uint32_t kFirstScene = 0x100002;
constexpr std::uint32_t kRebalanceDividend = kTop - 2;

// The value of position i when n entries are re-spaced down from the top; the
// step shrinks once n entries no longer fit 0x100000 apart above 2.
std::uint32_t spaced_value(std::size_t n, std::size_t i) {
    // Up to 4094 entries keep the full step; with 4095 the division 0xFFFFFFFD / 4096 gives
    // 0xFFFFF. For n = 3 the values are 0xFFEFFFFF, 0xFFDFFFFF and 0xFFCFFFFF.
    const std::uint64_t step = std::min<std::uint64_t>(kRebalanceDividend / (static_cast<std::uint64_t>(n) + 1), kStep);
    return static_cast<std::uint32_t>(kTop - step * (static_cast<std::uint64_t>(i) + 1));
}

}  // namespace

std::optional<std::uint32_t> SourceGraph::get_next_node_sort_order(std::string_view parent_source_id) const {
    std::optional<std::uint32_t> lowest;
    for_each_node_entry([&](const std::string&, const Node& n) {
        // Values 0 and 1 are passed over, so a sibling holding one of them does not count as the
        // lowest.
        if (n.parent_source_id != parent_source_id || n.sort_order <= 1) return;
        if (!lowest || n.sort_order < *lowest) lowest = n.sort_order;
    });
    if (!lowest) return kFirstChild;
    // Keeps the result at 2 or more: a lowest value of 0x100002 yields 2, while 0x100001 yields
    // nullopt.
    if (*lowest >= kStep + 2) return *lowest - kStep;
    return std::nullopt;
}

std::optional<std::uint32_t> SourceGraph::get_next_scene_sort_order() const {
    std::optional<std::uint32_t> highest;
    for_each_source([&](const Source& s) {
        if (const auto* scene = s.as<source::SceneSource>())
            if (!highest || scene->sort_order > *highest) highest = scene->sort_order;
    });
    if (!highest) return kFirstScene;
    // Past this bound the sum below would wrap; a highest value of 0xFFEFFFFF still yields
    // 0xFFFFFFFF.
    if (*highest > kTop - kStep) return std::nullopt;
    return *highest + kStep;
}

AppResult<void> SourceGraph::set_scene_sort_order(std::string_view scene_id, std::uint32_t sort_order) {
    auto s = source_mut(scene_id);
    if (!s) return std::unexpected(s.error());
    auto* scene = (*s)->as<source::SceneSource>();
    if (!scene)
        return std::unexpected(
            create_graph_error(ErrorCode::InvalidType, "Source is not a scene", std::string(scene_id)));
    scene->sort_order = sort_order;
    return {};
}

void SourceGraph::rebalance_node_sort_order(std::string_view parent_source_id) {
    // Ids and values are copied out first, so the iteration is over before node_mut starts
    // changing nodes.
    std::vector<std::pair<std::string, std::uint32_t>> children;
    for (auto& item :
         iterate_from_source<NoExt>(*this, parent_source_id, std::nullopt, NodeFilter<NoExt>::direct_children()))
        children.emplace_back(item.node->id, item.node->sort_order);
    // Highest first, because spaced_value falls as i grows; the stable sort leaves equal values in
    // the order the iteration gave them.
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < children.size(); ++i)
        if (auto n = node_mut(children[i].first)) (*n)->sort_order = spaced_value(children.size(), i);
}

void SourceGraph::rebalance_scene_sort_order() {
    std::vector<std::pair<std::string, std::uint32_t>> scenes;
    for_each_source([&](const Source& s) {
        if (const auto* scene = s.as<source::SceneSource>()) scenes.emplace_back(scene->id, scene->sort_order);
    });
    std::stable_sort(scenes.begin(), scenes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < scenes.size(); ++i)
        (void)set_scene_sort_order(scenes[i].first, spaced_value(scenes.size(), i));
}

}  // namespace shared_lib::studio::graph

/*
 * Changes the sort orders of nodes, scenes and banners, either one item at a time or by
 * rebalancing a whole group. Each handler wraps its mutation in an edit that returns the change
 * describing it, and a shared frame runs that edit on the studio. Scene and banner edits go
 * through one helper that also captures the scene map for the reply, while node edits answer
 * without it. Only the single-node edit has an engine step, fed with transitions its edit worked
 * out.
 */
#include "app/commands/studio/sort_orders.hpp"

#include <array>
#include <map>

#include "app/app_state.hpp"
#include "app/studio_edit/engines.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::commands::studio {

namespace {

// Every scene source of the studio, as the reply of the scene commands.
AppResult<std::string> scene_map_text(const StudioState& studio) {
    // Keyed by id, so the entries run in id order and not in sort order; a reader who wants the
    // latter has to sort by it.
    std::map<std::string, src::Source> scenes;
    for (auto& [id, scene] : studio.graph.scene_map()) scenes.emplace(id, src::Source(std::move(scene)));
    return shared_lib::json::to_text(scenes);
}

// Edits the scenes under the write lock and answers the scene map as the
// edit left it.
asio::awaitable<Reply> edit_scenes(Call& call, StudioEdit& edit) {
    AppResult<std::string> scenes;
    // The map is turned into text inside the edit. Read after the await instead, the studio could
    // already hold somebody else's edit.
    StudioEdit with_map = [&](StudioState& studio) -> AppResult<StateChange> {
        auto change = edit(studio);
        // A failure to write the text does not undo the edit: the change is still returned, and
        // the error waits in `scenes` for the end.
        if (change) scenes = scene_map_text(studio);
        return change;
    };
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::HoldSendFirst, with_map);
    if (!done) co_return Reply::error(done.error());
    if (!scenes) co_return Reply::error(scenes.error());
    co_return Reply::value(std::move(*scenes));
}

}  // namespace

// The edit fills `transitions` and the engine step empties it, so the two lambdas share that
// variable and the edit has to run first.
asio::awaitable<Reply> set_node_sort_order(Call& call) {
    auto args = read_args<std::string, std::uint32_t>(call, "id", "sortOrder");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& sort_order = std::get<1>(*args);
    auto& state = *call.state;
    shared_lib::studio::state::NodeTransitions transitions;
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        // Taken before the order changes, because the transitions are built from the difference to
        // these placements.
        const auto placements = studio.init_layout_transitions();
        auto node = studio.graph.node_mut(id);
        if (!node) return std::unexpected(std::move(node.error()));
        (*node)->sort_order = sort_order;
        transitions = studio.build_layout_transitions(placements);
        return StateChange(change::SetNodeSortOrder{.id = id, .sort_order = sort_order});
    };
    // Queued without waiting: the order stands whatever the engine makes of it.
    EngineStep engine = [&]() -> asio::awaitable<AppResult<void>> {
        engines::graphics_add_transitions(state, std::move(transitions));
        co_return AppResult<void>{};
    };
    auto done = co_await edit_then_engine(call.app, state, false, edit, engine);
    co_return answer(done);
}

asio::awaitable<Reply> set_scene_sort_order(Call& call) {
    auto args = read_args<std::string, std::uint32_t>(call, "id", "sortOrder");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& sort_order = std::get<1>(*args);
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        if (auto ok = studio.graph.set_scene_sort_order(id, sort_order); !ok) return std::unexpected(ok.error());
        return StateChange(change::SetSceneSortOrder{.id = id, .sort_order = sort_order});
    };
    co_return co_await edit_scenes(call, edit);
}

// A banner can live in two places, the studio's own collection and the graph, and both must carry
// the same order.
asio::awaitable<Reply> set_banner_sort_order(Call& call) {
    auto args = read_args<std::string, std::uint32_t>(call, "id", "sortOrder");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& sort_order = std::get<1>(*args);
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        // A banner the studio does not know ends the edit here, before the graph's copy is looked
        // at.
        auto banner = studio.banner_mut(id);
        if (!banner) return std::unexpected(std::move(banner.error()));
        (*banner)->sort_order = sort_order;
        // The graph's copy of the banner, when it holds one, keeps the same order.
        if (const auto* shown = studio.graph.source_opt(id); shown && shown->as<src::BannerSource>()) {
            (*studio.graph.source_mut(id))->as<src::BannerSource>()->sort_order = sort_order;
        }
        return StateChange(change::SetBannerSortOrder{.id = id, .sort_order = sort_order});
    };
    co_return co_await edit_scenes(call, edit);
}

// The change names only the parent and none of the new numbers, so whoever applies it has to work
// them out by the same rebalancing. The result must therefore depend on nothing but the graph.
asio::awaitable<Reply> rebalance_node_sort_order(Call& call) {
    auto args = read_args<std::string>(call, "parentSourceId");
    if (!args) co_return Reply::text(args.error());
    const auto& parent_source_id = std::get<0>(*args);
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        studio.graph.rebalance_node_sort_order(parent_source_id);
        return StateChange(change::RebalanceNodeSortOrder{.parent_source_id = parent_source_id});
    };
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::HoldSendFirst, edit);
    co_return answer(done);
}

// Here too the change carries no numbers, only the request to rebalance.
asio::awaitable<Reply> rebalance_scene_sort_order(Call& call) {
    StudioEdit edit = [](StudioState& studio) -> AppResult<StateChange> {
        studio.graph.rebalance_scene_sort_order();
        return StateChange(change::RebalanceSceneSortOrder{});
    };
    co_return co_await edit_scenes(call, edit);
}

CommandSlice sort_orders_commands() {
    // Static, so the table outlives the call and a slice that refers to it stays valid.
    static constexpr std::array kCommands{
        task("set_node_sort_order", &set_node_sort_order),
        task("set_scene_sort_order", &set_scene_sort_order),
        task("set_banner_sort_order", &set_banner_sort_order),
        task("rebalance_node_sort_order", &rebalance_node_sort_order),
        task("rebalance_scene_sort_order", &rebalance_scene_sort_order),
    };
    return kCommands;
}

}  // namespace app::commands::studio

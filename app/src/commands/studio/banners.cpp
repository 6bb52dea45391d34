/*
 * Keeps the studio's list of banners and puts a banner or ticker on air in a scene, or takes it
 * off. The list commands edit the state under one write hold, queue the matching change for the
 * other participants and publish before the hold ends. Going on air takes several holds: the
 * subgraph is built under a read hold, inserted, the previous node is removed and its resources
 * released, and only then is the change sent. The helpers at the end build the nodes and take the
 * active banner or ticker of a scene away.
 */
#include "app/commands/studio/banners.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "app/app_state.hpp"
#include "app/commands/studio/comments.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::source::BannerSource;
using shared_lib::studio::source::BannerType;

namespace {

// Distance between the highest banner and a newly added one. The first banner gets 0x100002 and
// the second 0x200002, if no other sort orders are in use.
constexpr std::uint32_t kBannerStep = 0x100000;
constexpr std::uint32_t kFirstBannerSortOrder = 0x100002;

// Above every banner of the studio; none when that passes the top of the range.
std::optional<std::uint32_t> next_banner_sort_order(const StudioState& studio) {
    // Without this case an empty list would count as highest 0 and the first banner would get
    // 0x100000.
    if (studio.banners.empty()) return kFirstBannerSortOrder;
    std::uint32_t highest = 0;
    // The map is keyed by id, not by sort order, so each banner has to be looked at.
    for (const auto& [id, banner] : studio.banners) highest = std::max(highest, banner.sort_order);
    // The limit is tested by subtraction because the sum itself could wrap round to a small
    // number. A highest of 0xFFEFFFFF still gives 0xFFFFFFFF; one more gives none.
    if (highest > std::numeric_limits<std::uint32_t>::max() - kBannerStep) return std::nullopt;
    return highest + kBannerStep;
}

}  // namespace

// ---- the list of banners ---------------------------------------------------------------------

asio::awaitable<Reply> add_banner(Call& call) {
    auto args = read_args<std::string, BannerType>(call, "content", "bannerType");
    if (!args) co_return Reply::text(args.error());
    auto& [content, type] = *args;
    // The sort order 0 is only a placeholder: the real one depends on the other banners and is
    // filled in under the write hold below.
    BannerSource banner{.id = random_id(),
                        .key = random_id(),
                        .content = std::move(content),
                        .width = 1920,
                        .height = 1080,
                        .sort_order = 0,
                        .banner_type = type};
    auto& state = *call.state;
    // One hold from choosing the sort order to storing the banner: two
    // banners added at once never share a sort order.
    auto studio = co_await state.studio_state->write();
    auto sort_order = next_banner_sort_order(*studio);
    if (!sort_order) {
        // The top of the range is reached: the banners are re-spaced here and,
        // told first, at the other participants.
        studio->rebalance_banner_sort_order();
        send_change(state, studio, StateChange(change::RebalanceBannerSortOrder{}));
        // Asked a second time, now on the re-spaced banners.
        sort_order = next_banner_sort_order(*studio);
    }
    // The re-spacing has been made and sent even when the banner is refused, so the state is
    // published before the error is returned.
    if (!sort_order) {
        emit_studio_state(call.app, *studio);
        co_return Reply::error(
            create_graph_error(ErrorCode::Error, "Cannot get next banner sort order, banners might be full"));
    }
    banner.sort_order = *sort_order;
    // Stored before the change is built, because building it moves the banner away.
    studio->upsert_banner(banner);
    send_change(state, studio, StateChange(change::AddBanner{.banner = std::move(banner)}));
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

asio::awaitable<Reply> remove_banner(Call& call) {
    auto id = call.arg<std::string>("id");
    if (!id) co_return Reply::text(id.error());
    auto& state = *call.state;
    auto studio = co_await state.studio_state->write();
    // Nodes that show the banner in a scene stay where they are.
    (void)studio->remove_banner(*id);
    // Sent whatever the removal found: an id that is not in the list ends like a successful
    // removal, with a null reply. The id is moved only here, after its last other use.
    send_change(state, studio, StateChange(change::RemoveBanner{.id = std::move(*id)}));
    emit_studio_state(call.app, *studio);
    co_return Reply::null();
}

// Replies with the whole re-spaced map as JSON, so the caller sees the new sort orders at once.
asio::awaitable<Reply> rebalance_banner_sort_order(Call& call) {
    auto& state = *call.state;
    shared_lib::studio::state::BannerMap banners;
    {
        auto studio = co_await state.studio_state->write();
        studio->rebalance_banner_sort_order();
        send_change(state, studio, StateChange(change::RebalanceBannerSortOrder{}));
        emit_studio_state(call.app, *studio);
        // Copied under the hold, so that turning the map into text does not keep the studio
        // locked.
        banners = studio->banners;
    }
    auto text = shared_lib::json::to_text(banners);
    if (!text) co_return Reply::error(text.error());
    co_return Reply::value(std::move(*text));
}

// ---- on air ----------------------------------------------------------------------------------

asio::awaitable<Reply> set_active_banner(Call& call) {
    // A null `bannerId` means that the active banner or ticker of the scene is to be taken off.
    auto args =
        read_args<std::optional<std::string>, BannerType, std::string>(call, "bannerId", "bannerType", "sceneId");
    if (!args) co_return Reply::text(args.error());
    auto& [banner_id, type, scene_id] = *args;
    auto& state = *call.state;

    // The helper removes the node, sends the change and publishes by itself, so nothing is left to
    // do here but reply.
    if (!banner_id) {
        auto removed = co_await utils::remove_banner_by_type(call.app, state, type, std::move(scene_id));
        co_return removed ? Reply::null() : Reply::error(removed.error());
    }
    // A banner takes the place of the comment on air, while a ticker leaves it there.
    const bool comment_goes = type == BannerType::Banner;

    std::optional<std::string> previous_node;
    SourceGraph subgraph;
    {
        auto studio = co_await state.studio_state->read();
        const auto found = studio->banners.find(*banner_id);
        if (found == studio->banners.end()) {
            co_return Reply::error(create_graph_error(ErrorCode::NotFound, "Banner not found", *banner_id));
        }
        const auto& graph = studio->graph;
        // Looked up before the insertion, which adds another node of this kind to the scene. The
        // id is copied because the pointer into the graph must not be used after the hold.
        const auto previous =
            type == BannerType::Ticker ? graph.active_ticker(scene_id) : graph.active_banner(scene_id);
        if (previous) previous_node = previous->first->id;
        // A banner whose source is already in the graph gets only a new node. The subgraph then
        // carries no source, and the source in the graph, not the entry in the list, decides
        // between ticker (sort order 0) and banner (1).
        if (const Source* placed = graph.source_opt(found->second.id)) {
            const auto* shown = placed->as<BannerSource>();
            const bool ticker = shown && shown->banner_type == BannerType::Ticker;
            auto node = utils::banner_or_ticker_node(*placed, scene_id, ticker ? 0 : 1);
            subgraph = SourceGraph::from_iter({}, {std::move(node)});
        } else {
            subgraph = found->second.banner_type == BannerType::Ticker
                           ? utils::create_ticker_subgraph(found->second, scene_id)
                           : utils::create_banner_subgraph(found->second, scene_id);
        }
        // Both branches above put exactly one node into the subgraph, so `begin()` has a node to
        // point to. The check runs before anything is inserted, so a refusal leaves the studio as
        // it was.
        if (auto acyclic = utils::refuse_cycle(graph, subgraph, subgraph.nodes.begin()->second.source_id, scene_id);
            !acyclic) {
            co_return Reply::error(acyclic.error());
        }
    }

    shared_lib::studio::state::NodeTransitions none;
    // The insertion consumes its graph, and the same subgraph is needed again for the change at
    // the end.
    SourceGraph inserting = subgraph;
    // The last flag is false because the peers learn of this edit from `SetActiveBanner` below,
    // not from the insertion.
    auto inserted = co_await utils::insert_subgraph(std::move(none), state, std::move(inserting), true, false);
    if (!inserted) co_return Reply::error(inserted.error());

    // The new banner is in the graph before the previous node leaves, so a failed insertion leaves
    // the previous one on air.
    if (previous_node) {
        SourceGraph removed;
        {
            auto studio = co_await state.studio_state->write();
            removed = studio->remove_node_subgraph(*previous_node).first;
        }
        shared_lib::studio::state::NodeTransitions no_moves;
        auto released =
            co_await utils::remove_graph_resources(std::move(no_moves), state, removed, utils::EditOrigin::Own);
        if (!released) co_return Reply::error(released.error());
    }
    if (comment_goes) {
        auto cleared = co_await utils::remove_comment(state);
        if (!cleared) co_return Reply::error(cleared.error());
    }
    {
        // The edit took several holds; its change takes its place once the
        // studio holds all of it.
        auto studio = co_await state.studio_state->write();
        send_change(state, studio,
                    StateChange(change::SetActiveBanner{
                        .banner_type = type, .scene_id = std::move(scene_id), .subgraph = std::move(subgraph)}));
        // The write hold becomes a read hold for the publication, and the temporary lasts until
        // the end of this statement.
        emit_studio_state(call.app, *std::move(studio).downgrade());
    }
    co_return Reply::null();
}

CommandSlice banners_commands() {
    // Static, so that a slice over the array stays valid after the return.
    static constexpr std::array kCommands{
        task("add_banner", &add_banner),
        task("remove_banner", &remove_banner),
        task("rebalance_banner_sort_order", &rebalance_banner_sort_order),
        task("set_active_banner", &set_active_banner),
    };
    return kCommands;
}

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

namespace change = shared_lib::studio::state::change;
using shared_lib::studio::source::BannerType;

// Both ways of showing a banner end here, for a source already in the graph and for a new one, so
// their nodes get the same transition durations. The caller picks the sort order.
Node banner_or_ticker_node(const Source& banner, std::string parent_source_id, std::uint32_t sort_order) {
    auto graphics = shared_lib::studio::node::GraphicsNodeBuilder::defaults();
    graphics.show_transition.duration = 1;
    graphics.hide_transition.duration = 1;
    return shared_lib::studio::node::NodeBuilder::from_source(banner, std::move(parent_source_id), sort_order)
        .with_graphics(std::move(graphics))
        .build();
}

Node banner_node(const BannerSource& banner, std::string parent_source_id) {
    return banner_or_ticker_node(Source(banner), std::move(parent_source_id), 1);
}

Node ticker_node(const BannerSource& banner, std::string parent_source_id) {
    return banner_or_ticker_node(Source(banner), std::move(parent_source_id), 0);
}

SourceGraph create_banner_subgraph(const BannerSource& banner, std::string parent_source_id) {
    // Source and node are made from the same banner, so the node refers to the id of the source
    // that travels with it.
    return SourceGraph::from_iter({Source(banner)}, {banner_node(banner, std::move(parent_source_id))});
}

SourceGraph create_ticker_subgraph(const BannerSource& banner, std::string parent_source_id) {
    return SourceGraph::from_iter({Source(banner)}, {ticker_node(banner, std::move(parent_source_id))});
}

// Works in two holds: the first removes the active node, the second sends the change, with the
// resources released in between. The change goes out without a subgraph, also when nothing was
// active in the scene.
boost::asio::awaitable<AppResult<void>> remove_banner_by_type(const AppHandle& app, AppState& state, BannerType type,
                                                              std::string scene_id) {
    SourceGraph removed;
    bool found = false;
    {
        auto studio = co_await state.studio_state->write();
        const auto active =
            type == BannerType::Ticker ? studio->graph.active_ticker(scene_id) : studio->graph.active_banner(scene_id);
        if (active) {
            // Copied, since the removal takes away the node that `active` points to.
            const std::string node_id = active->first->id;
            removed = studio->remove_node_subgraph(node_id).first;
            found = true;
        }
    }
    if (found) {
        shared_lib::studio::state::NodeTransitions none;
        auto released = co_await remove_graph_resources(std::move(none), state, removed, EditOrigin::Own);
        if (!released) co_return std::unexpected(std::move(released.error()));
    }
    auto studio = co_await state.studio_state->write();
    send_change(state, studio,
                StateChange(change::SetActiveBanner{
                    .banner_type = type, .scene_id = std::move(scene_id), .subgraph = std::nullopt}));
    emit_studio_state(app, *std::move(studio).downgrade());
    co_return AppResult<void>{};
}

}  // namespace app::studio_edit::utils

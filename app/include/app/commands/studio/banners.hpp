#pragma once

// Banners and tickers: the studio's list of prepared texts (add, remove,
// re-space), and putting one of them on air in a scene or taking it off.
// A scene shows at most one banner and one ticker; putting a banner on air
// also takes the active comment off.
//
// Thread contract: the command bodies and `remove_banner_by_type` are
// coroutines on the app's runtime that take the studio lock themselves; the
// node and subgraph builders are pure.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/banner.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> add_banner(Call& call);
boost::asio::awaitable<Reply> remove_banner(Call& call);
boost::asio::awaitable<Reply> rebalance_banner_sort_order(Call& call);
boost::asio::awaitable<Reply> set_active_banner(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice banners_commands();

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

using shared_lib::studio::graph::SourceGraph;
using shared_lib::studio::node::Node;
using shared_lib::studio::source::BannerSource;

// The node that shows a banner (sort order 1) or a ticker (sort order 0) at
// the parent's origin, unscaled, with fades of 1 ms.
Node banner_node(const BannerSource& banner, std::string parent_source_id);
Node ticker_node(const BannerSource& banner, std::string parent_source_id);
// A copy of the banner with its node, in the persisted maps.
SourceGraph create_banner_subgraph(const BannerSource& banner, std::string parent_source_id);
SourceGraph create_ticker_subgraph(const BannerSource& banner, std::string parent_source_id);
// The node of either kind for a source already in the graph.
Node banner_or_ticker_node(const shared_lib::studio::source::Source& banner, std::string parent_source_id,
                           std::uint32_t sort_order);

// Takes the scene's banner (or ticker) off the air, tells the engines and
// the other participants ("setActiveBanner" without a subgraph) and
// publishes the studio. A release the engines refuse is answered and
// nothing is sent or published.
boost::asio::awaitable<shared_lib::AppResult<void>> remove_banner_by_type(const AppHandle& app, AppState& state,
                                                                          shared_lib::studio::source::BannerType type,
                                                                          std::string scene_id);

}  // namespace app::studio_edit::utils

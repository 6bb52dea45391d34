#pragma once

// The commands that order siblings: a node among its parent's children, a
// scene among the scenes, a banner among the banners, and the re-spacing of
// a parent's children or of every scene. Sort orders carry no change key.
// The scene and banner commands and the scene re-spacing answer the map of
// every scene source (id to the source's JSON); the others answer null.
// Moving a node of the active scene's layout plays its move to its new slot.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_node_sort_order(Call& call);
boost::asio::awaitable<Reply> set_scene_sort_order(Call& call);
boost::asio::awaitable<Reply> set_banner_sort_order(Call& call);
boost::asio::awaitable<Reply> rebalance_node_sort_order(Call& call);
boost::asio::awaitable<Reply> rebalance_scene_sort_order(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice sort_orders_commands();

}  // namespace app::commands::studio

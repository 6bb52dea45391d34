#pragma once

// The commands that change where and how a node is drawn: position,
// rotation, scale, the whole transform, opacity, aspect lock, border, corner
// radii, crop and effects. Each stores a fresh change key in the node and
// answers null or the AppError object.
//
// Position, rotation and scale take "finished": the edit happens on every
// call, the studio event and the change only on the last call of a gesture.
// The last scale of a text node becomes its font size (measured by the
// graphics engine) and leaves the node at scale 1. Borders, corner radii and
// effects are sent only once the graphics engine has followed them.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_node_position(Call& call);
boost::asio::awaitable<Reply> set_node_rotation(Call& call);
boost::asio::awaitable<Reply> set_node_scale(Call& call);
boost::asio::awaitable<Reply> set_node_transform(Call& call);
boost::asio::awaitable<Reply> set_node_alpha(Call& call);
boost::asio::awaitable<Reply> set_node_lock_aspect_ratio(Call& call);
boost::asio::awaitable<Reply> set_node_border(Call& call);
boost::asio::awaitable<Reply> set_node_corner_radius(Call& call);
boost::asio::awaitable<Reply> set_node_crop(Call& call);
boost::asio::awaitable<Reply> set_node_effects(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice node_properties_commands();

}  // namespace app::commands::studio

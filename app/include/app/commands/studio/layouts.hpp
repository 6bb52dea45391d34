#pragma once

// The commands that arrange the programme: the active scene's layout (its
// children glide from their old slots to the new ones), the list of layouts
// offered to the web interface, and the effect played when the active scene
// changes. Each edits through the frame of edit_frame.hpp, sends its change
// to the other participants, publishes the studio under a read lock and
// answers null or the AppError object.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_layout(Call& call);
boost::asio::awaitable<Reply> set_layout_settings(Call& call);
boost::asio::awaitable<Reply> set_scene_transition(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice layouts_commands();

}  // namespace app::commands::studio

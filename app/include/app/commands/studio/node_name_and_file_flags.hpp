#pragma once

// Three small edits that touch no engine: a node's name, and the two
// playback flags of a file source (hide when done, restart when shown). Each
// writes a fresh change key, publishes the studio and sends its change; the
// value is stored as it comes (an empty name too, and a flag already set).
// "No node found", "No source found" and "Source is not a file" change,
// publish and send nothing.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_node_name(Call& call);
boost::asio::awaitable<Reply> set_file_hide_when_done(Call& call);
boost::asio::awaitable<Reply> set_file_restart_when_shown(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice node_name_and_file_flags_commands();

}  // namespace app::commands::studio

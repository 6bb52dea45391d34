#pragma once

// The recorder's state as the web interface and the local controller read
// it: {"currentState": {...}, "completedOutputs": [...]}.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::recorder {

boost::asio::awaitable<Reply> get_recorder_state(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice recorder_state_commands();

}  // namespace app::commands::recorder

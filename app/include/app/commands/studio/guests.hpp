#pragma once

// How the participants are presented: a participant's avatar picture, their
// display name and headline, and whether name and headline captions are
// shown at all. Each edit stores its value, rebuilds the overlays that show
// it (audio avatars, name captions) and brings the engines in line; the
// change goes to the other participants and the studio is published even
// when a rebuild fails (the edit stands), and the failure is the answer.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

// Answer null; "Client not found" changes nothing.
boost::asio::awaitable<Reply> set_client_avatar(Call& call);
boost::asio::awaitable<Reply> rename_client(Call& call);
// Answer the studio settings as published after the change.
boost::asio::awaitable<Reply> set_display_names(Call& call);
boost::asio::awaitable<Reply> set_display_name_headlines(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice guests_commands();

}  // namespace app::commands::studio

#pragma once

// The commands that act on the other participants only through the
// multiplayer link: a private chat message, the removal of a participant and
// a remote command. Each reads its arguments, hands one message to the
// manager and answers null at once; none reads or changes the local studio
// (a removal shows once the service's own change comes back). With no link
// running the manager logs and drops the message and the command still
// answers null.

#include "app/commands/shell_commands.hpp"
#include "app/multiplayer/manager.hpp"

namespace app::commands {

// "payload": {"displayName", "id", "text"} (other members ignored).
Reply create_private_chat_message(const Call& call, const multiplayer::MultiplayerManager& multiplayer);
// "id": the participant's client id.
Reply remove_client(const Call& call, const multiplayer::MultiplayerManager& multiplayer);
// "command": {"type":"unmute","audio","video"}; "toClientId": the target.
// Sent from `from_client_id`, this participant's id.
Reply send_remote_command(const Call& call, const multiplayer::MultiplayerManager& multiplayer,
                          std::string from_client_id);

// The dispatcher's bodies: the application state's manager, and for a remote
// command the session's client id as the sender.
boost::asio::awaitable<Reply> create_private_chat_message(Call& call);
boost::asio::awaitable<Reply> remove_client(Call& call);
Reply send_remote_command(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice multiplayer_commands();

}  // namespace app::commands

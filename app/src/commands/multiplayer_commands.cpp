/*
 * Sends a page's multiplayer requests to the other participants through the multiplayer manager.
 * Each command has a core function that takes the manager explicitly and a thin handler that
 * fetches it from the app state. Arguments are read in full before anything is sent, so a
 * malformed one sends nothing.
 */
#include "app/commands/multiplayer_commands.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/settings/session.hpp"

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace app::commands {

using multiplayer::OutgoingMessage;
namespace messages = multiplayer::messages;

Reply create_private_chat_message(const Call& call, const multiplayer::MultiplayerManager& multiplayer) {
    auto payload = call.arg<messages::CreatePrivateChatMessagePayload>("payload");
    if (!payload) return Reply::text(payload.error());
    // Nothing comes back from send here, so the null answer means that the message was handed
    // over, not that somebody received it.
    multiplayer.send(OutgoingMessage::create_private_chat_message(std::move(*payload)));
    return Reply::null();
}

Reply remove_client(const Call& call, const multiplayer::MultiplayerManager& multiplayer) {
    auto id = call.arg<std::string>("id");
    if (!id) return Reply::text(id.error());
    // The removal goes out as a studio state change. This function does not edit the local studio.
    multiplayer.send(
        OutgoingMessage::append_state_change(shared_lib::studio::state::change::RemoveClient{std::move(*id)}));
    return Reply::null();
}

// The sender's id is a parameter and not read from the page's arguments, so a page cannot name
// another client as the sender.
Reply send_remote_command(const Call& call, const multiplayer::MultiplayerManager& multiplayer,
                          std::string from_client_id) {
    auto command = call.arg<messages::remote_command::RemoteCommand>("command");
    if (!command) return Reply::text(command.error());
    // The recipient is optional, and an empty one is passed on in the message as it is.
    auto to = call.arg<std::optional<std::string>>("toClientId");
    if (!to) return Reply::text(to.error());
    multiplayer.send(OutgoingMessage::remote_command({std::move(from_client_id), std::move(*to), std::move(*command)}));
    return Reply::null();
}

boost::asio::awaitable<Reply> create_private_chat_message(Call& call) {
    co_return create_private_chat_message(call, *call.state->multiplayer);
}

boost::asio::awaitable<Reply> remove_client(Call& call) { co_return remove_client(call, *call.state->multiplayer); }

Reply send_remote_command(Call& call) {
    return send_remote_command(call, *call.state->multiplayer, call.state->session->client_ids().client_id);
}

// The handler names are overloaded. The function type that task and inline_command expect picks
// the overload taking only a Call.
CommandSlice multiplayer_commands() {
    static constexpr std::array kCommands{
        task("create_private_chat_message", &create_private_chat_message),
        task("remove_client", &remove_client),
        inline_command("send_remote_command", &send_remote_command),
    };
    return kCommands;
}

}  // namespace app::commands

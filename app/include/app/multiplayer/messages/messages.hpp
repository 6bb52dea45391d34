#pragma once

// The bodies of the multiplayer websocket's messages: what the service pushes
// (`IncomingMessage`, only ever read) and what this program sends
// (`OutgoingMessage`, only ever written). Both are adjacently tagged:
// {"type": kind tag, "data": payload}. When read, the two members may come in
// either order and other members are skipped; a "data" met before its "type"
// is kept as the parsed value and read once the tag is known.
//
// Plain values: built on one task, moved through channels, copied (deeply)
// wherever a second holder needs one.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "app/multiplayer/messages/private_chat.hpp"
#include "app/multiplayer/messages/remote_command.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::multiplayer::messages {

using private_chat::CreatePrivateChatMessagePayload;
using private_chat::PrivateChatMessage;
using remote_command::RemoteCommandMessage;
using shared_lib::studio::state::StateChange;
using shared_lib::studio::state::StudioState;

// Tags in declaration order: "studioState", "stateChanged",
// "privateChatMessageCreated", "remoteCommand".
struct IncomingMessage {
    std::variant<StudioState, StateChange, PrivateChatMessage, RemoteCommandMessage> value;
};

// Tags in declaration order: "appendStateChange", "createPrivateChatMessage",
// "remoteCommand".
struct OutgoingMessage {
    std::variant<StateChange, CreatePrivateChatMessagePayload, RemoteCommandMessage> value;

    static OutgoingMessage append_state_change(StateChange change) { return {std::move(change)}; }
    static OutgoingMessage create_private_chat_message(CreatePrivateChatMessagePayload payload) {
        return {std::move(payload)};
    }
    static OutgoingMessage remote_command(RemoteCommandMessage message) { return {std::move(message)}; }

    // "AppendStateChange", "CreatePrivateChatMessage", "RemoteCommand"
    std::string_view kind_name() const;
    std::string_view tag() const;
    OutgoingMessage clone() const { return *this; }
    // The kind name with the payload's form in parentheses: log lines only.
    shared_lib::debug::DebugForm debug_form() const;
};

}  // namespace app::multiplayer::messages

namespace shared_lib::json {

// Reads the body of an inbound "msg" envelope; writing it is not offered.
template <>
struct Codec<app::multiplayer::messages::IncomingMessage> {
    static ReadStatus read(const ReadContext& ctx, Value v, app::multiplayer::messages::IncomingMessage& out);
    // The service's side of the wire, for loopback stand-ins of it.
    static void write(Writer& w, const app::multiplayer::messages::IncomingMessage& v);
};

// Written straight into the envelope's buffer; a non-finite number in a
// change fails the whole envelope. Read back only by stand-ins of the service.
template <>
struct Codec<app::multiplayer::messages::OutgoingMessage> {
    static ReadStatus read(const ReadContext& ctx, Value v, app::multiplayer::messages::OutgoingMessage& out);
    static void write(Writer& w, const app::multiplayer::messages::OutgoingMessage& v);
};

}  // namespace shared_lib::json

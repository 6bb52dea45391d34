#pragma once

// Private chat between participants: the message as the service announces
// it, and the payload this program sends to create one.
//
// Plain values; safe to copy and write on any thread.

#include <cstdint>
#include <string>
#include <type_traits>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"

namespace app::multiplayer::messages::private_chat {

struct PrivateChatMessage {
    std::string client_id;
    std::uint64_t created_at = 0;  // the service's number, passed on untouched
    std::string display_name;
    std::string id;
    std::string text;
    bool operator==(const PrivateChatMessage&) const = default;
};

struct CreatePrivateChatMessagePayload {
    std::string display_name;
    std::string id;  // chosen by the web interface
    std::string text;
    bool operator==(const CreatePrivateChatMessagePayload&) const = default;
};

// {"clientId", "createdAt", "displayName", "id", "text"}
const shared_lib::json::RecordSpec<PrivateChatMessage>& json_record(std::type_identity<PrivateChatMessage>);
// {"displayName", "id", "text"}
const shared_lib::json::RecordSpec<CreatePrivateChatMessagePayload>& json_record(
    std::type_identity<CreatePrivateChatMessagePayload>);

// The payload of the web-interface event "private_chat_message_created".
std::string to_json_text(const PrivateChatMessage& message);

// `CreatePrivateChatMessagePayload { display_name: "..", id: "..", text: ".." }`
shared_lib::debug::DebugForm debug_form_of(const CreatePrivateChatMessagePayload& payload);

}  // namespace app::multiplayer::messages::private_chat

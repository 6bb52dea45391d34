#pragma once

// A command one participant sends another (today only: unmute), as the
// service relays it and as the web interface receives it.
//
// Plain values; safe to copy and write on any thread.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"

namespace app::multiplayer::messages::remote_command {

struct Unmute {
    bool audio = false;
    bool video = false;
    bool operator==(const Unmute&) const = default;
};

// Internally tagged: {"type":"unmute","audio":…,"video":…}; "type" may stand
// anywhere when read.
using RemoteCommand = std::variant<Unmute>;

struct RemoteCommandMessage {
    std::string from_client_id;
    std::optional<std::string> to_client_id;  // none: written as null, never left out
    RemoteCommand command;
    bool operator==(const RemoteCommandMessage&) const = default;

    // The record's compact JSON appended to `out`.
    void serialize(std::string& out) const;
};

const shared_lib::json::RecordSpec<Unmute>& json_record(std::type_identity<Unmute>);
const shared_lib::json::UnionSpec<RemoteCommand>& json_union(std::type_identity<RemoteCommand>);
// {"fromClientId", "toClientId", "command"}
const shared_lib::json::RecordSpec<RemoteCommandMessage>& json_record(std::type_identity<RemoteCommandMessage>);

// `RemoteCommandMessage { from_client_id: "a", to_client_id: None, command: Unmute { audio: true, video: false } }`
shared_lib::debug::DebugForm debug_form_of(const RemoteCommandMessage& message);

}  // namespace app::multiplayer::messages::remote_command

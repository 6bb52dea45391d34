#pragma once

// Where a local studio edit hands its change for the other participants of
// the studio. The collaboration link implements it; until a session is
// joined the application state holds the "not connected" sink, which sends
// nothing.
//
// Thread contract: `send` is called from command tasks on any thread, with
// or without a studio lock held; it never waits (no network, no lock that a
// studio edit could hold).

#include <memory>
#include <string_view>

#include "shared_lib/studio/state/state_change.hpp"

namespace app::commands::studio {

inline constexpr std::string_view kMultiplayerLogTarget = "Quillmoor::multiplayer";

class MultiplayerSink {
public:
    virtual ~MultiplayerSink() = default;
    // Hands the change on to be sent and kept until acknowledged. A change
    // that cannot be handed on is logged at error level, target
    // "Quillmoor::multiplayer", as "MultiplayerManager.sendError: " and the
    // reason, and dropped; the caller is never told.
    virtual void send(shared_lib::studio::state::StateChange change) = 0;
};

// No session: every change is logged as not sent (naming its kind and
// target) and dropped.
std::shared_ptr<MultiplayerSink> not_connected_sink();

}  // namespace app::commands::studio

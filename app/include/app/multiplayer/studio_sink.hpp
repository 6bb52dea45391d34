#pragma once

// Where a local studio edit hands its change for the other participants of
// the studio. The collaboration link implements it; until a session is
// joined the application state holds the "not connected" sink, which sends
// nothing.
//
// Changes leave in the order their edits were applied to the studio, not in
// the order the edits' tasks get round to sending them: an edit takes its
// change's place in line (`reserve`) while it holds the studio's write lock,
// and the sink hands a change on only once every earlier place has been
// filled or given up. An edit that must wait for an engine before it sends
// keeps its place across the wait without holding back the studio.
//
// Thread contract: `reserve` is called from command and listener tasks on
// any thread with the studio's write lock held; a `ChangeTicket` may be used
// or dropped on any thread, with or without that lock. Neither ever waits
// (no network, no lock that a studio edit could hold).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "shared_lib/async/lock_guards.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::multiplayer {

inline constexpr std::string_view kMultiplayerLogTarget = "Quillmoor::multiplayer";

// The studio's write access: what an edit shows to take its place in line.
using StudioWriteGuard = shared_lib::async::WriteGuard<shared_lib::studio::state::StudioState>;

class MultiplayerSink;

// One change's place in the order of the studio's edits. Move-only; used at
// most once. A place let go without a change (the edit failed after all)
// holds back nothing.
class ChangeTicket {
public:
    ChangeTicket(ChangeTicket&& other) noexcept;
    ChangeTicket& operator=(ChangeTicket&& other) noexcept;
    ChangeTicket(const ChangeTicket&) = delete;
    ChangeTicket& operator=(const ChangeTicket&) = delete;
    ~ChangeTicket();

    // Hands the change on in its place.
    void send(shared_lib::studio::state::StateChange change) &&;

private:
    friend class MultiplayerSink;
    ChangeTicket(std::shared_ptr<MultiplayerSink> sink, std::uint64_t place) : sink_(std::move(sink)), place_(place) {}
    void settle(std::optional<shared_lib::studio::state::StateChange> change);

    std::shared_ptr<MultiplayerSink> sink_;
    std::uint64_t place_ = 0;
};

// Always made by `std::make_shared` (a ticket keeps its sink alive).
class MultiplayerSink : public std::enable_shared_from_this<MultiplayerSink> {
public:
    virtual ~MultiplayerSink() = default;

    // The next place in line, taken under the studio's write lock.
    ChangeTicket reserve(const StudioWriteGuard& studio);
    // A change whose edit is being applied under `studio`, handed on in its place.
    void send(const StudioWriteGuard& studio, shared_lib::studio::state::StateChange change) {
        reserve(studio).send(std::move(change));
    }

protected:
    // A place was taken (under the studio's write lock and the sink's own).
    virtual void reserved() {}
    // Hands the change on to be sent and kept until acknowledged, in line:
    // called one change at a time, in the order of the places. A change that
    // cannot be handed on is logged at error level, target
    // "Quillmoor::multiplayer", as "MultiplayerManager.sendError: " and the
    // reason, and dropped; the edit is never told.
    virtual void deliver(shared_lib::studio::state::StateChange change) = 0;
    // A place let go without a change, in the order of the places as `deliver`.
    virtual void given_up() {}

private:
    friend class ChangeTicket;
    void settle(std::uint64_t place, std::optional<shared_lib::studio::state::StateChange> change);

    std::mutex mutex_;
    std::uint64_t next_place_ = 0;
    // The first place not yet handed on.
    std::uint64_t next_out_ = 0;
    // Settled places behind an unsettled one: their change, or none.
    std::map<std::uint64_t, std::optional<shared_lib::studio::state::StateChange>> settled_;
};

// No session: every change is logged as not sent (naming its kind and
// target) and dropped.
std::shared_ptr<MultiplayerSink> not_connected_sink();

}  // namespace app::multiplayer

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
// An edit whose answer is the service's (a participant renamed, given an
// avatar: the service alone knows who is in the shared studio now) hands its
// change on with a `ChangeAnswerSlot` and waits on the other end for what
// the service made of it.
//
// Thread contract: `reserve` is called from command and listener tasks on
// any thread with the studio's write lock held; a `ChangeTicket` may be used
// or dropped on any thread, with or without that lock. Neither ever waits
// (no network, no lock that a studio edit could hold); nor does answering a
// slot.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "shared_lib/async/lock_guards.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::multiplayer {

inline constexpr std::string_view kMultiplayerLogTarget = "Quillmoor::multiplayer";

// The studio's write access: what an edit shows to take its place in line.
using StudioWriteGuard = shared_lib::async::WriteGuard<shared_lib::studio::state::StudioState>;

class MultiplayerSink;

// How long an edit waits for the service's answer to its change: the link's
// resend interval, after which a change still unanswered is written again
// (and the edit answers as for a link that is down).
inline constexpr std::chrono::milliseconds kChangeAnswerLimit{10000};

// What the service made of one change.
struct ChangeAnswer {
    enum class Kind {
        // Acknowledged: the shared studio holds it.
        Taken,
        // Acknowledged as refused: the shared studio does not hold it, and
        // the next sync takes it out of this one. `reason` says why (always
        // there).
        Refused,
        // No service decided: no session, no whole studio on this start of
        // the link yet, or the link down. Where there is a link the change
        // stays on its way to the service.
        Unanswered,
    };
    Kind kind = Kind::Unanswered;
    std::optional<shared_lib::AppError> reason;
};

// Where the answer to one change goes: the first answer is kept, from
// whichever thread learns it first, and later ones are dropped. A slot that
// goes unanswered leaves its receiver `Closed`, read as `Unanswered`.
class ChangeAnswerSlot {
public:
    explicit ChangeAnswerSlot(shared_lib::async::OneShotSender<ChangeAnswer> sender) : sender_(std::move(sender)) {}

    void answer(ChangeAnswer answer);

private:
    std::mutex mutex_;
    std::optional<shared_lib::async::OneShotSender<ChangeAnswer>> sender_;
};

using ChangeAnswerReceiver = shared_lib::async::OneShotReceiver<ChangeAnswer>;
std::pair<std::shared_ptr<ChangeAnswerSlot>, ChangeAnswerReceiver> change_answer_channel();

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

    // Hands the change on in its place; with a slot, the service's answer
    // to it goes there.
    void send(shared_lib::studio::state::StateChange change, std::shared_ptr<ChangeAnswerSlot> answer = {}) &&;

private:
    friend class MultiplayerSink;
    ChangeTicket(std::shared_ptr<MultiplayerSink> sink, std::uint64_t place) : sink_(std::move(sink)), place_(place) {}
    void settle(std::optional<shared_lib::studio::state::StateChange> change, std::shared_ptr<ChangeAnswerSlot> answer);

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
    // The same, for an edit that waits on the receiver for the service's
    // answer to its change.
    ChangeAnswerReceiver send_for_answer(const StudioWriteGuard& studio, shared_lib::studio::state::StateChange change);

protected:
    // A place was taken (under the studio's write lock and the sink's own).
    virtual void reserved() {}
    // Hands the change on to be sent and kept until acknowledged, in line:
    // called one change at a time, in the order of the places. A change that
    // cannot be handed on is logged at error level, target
    // "Quillmoor::multiplayer", as "MultiplayerManager.sendError: " and the
    // reason, and dropped; the edit is never told.
    virtual void deliver(shared_lib::studio::state::StateChange change) = 0;
    // As `deliver`, for a change whose answer goes to `answer`. A sink with
    // no service behind it delivers the change and answers `Unanswered`.
    virtual void deliver_for_answer(shared_lib::studio::state::StateChange change,
                                    std::shared_ptr<ChangeAnswerSlot> answer);
    // A place let go without a change, in the order of the places as `deliver`.
    virtual void given_up() {}

private:
    friend class ChangeTicket;
    // A settled place: its change and where the change's answer goes (none:
    // nobody waits for it).
    struct Settled {
        shared_lib::studio::state::StateChange change;
        std::shared_ptr<ChangeAnswerSlot> answer;
    };
    void settle(std::uint64_t place, std::optional<Settled> settled);

    std::mutex mutex_;
    std::uint64_t next_place_ = 0;
    // The first place not yet handed on.
    std::uint64_t next_out_ = 0;
    // Settled places behind an unsettled one: their change, or none.
    std::map<std::uint64_t, std::optional<Settled>> settled_;
};

// No session: every change is logged as not sent (naming its kind and
// target) and dropped.
std::shared_ptr<MultiplayerSink> not_connected_sink();

}  // namespace app::multiplayer

#pragma once

// What every studio edit shares, the commands' and the studio listeners':
// the frame of a property edit (`edit_studio`, `edit_then_engine`),
// publishing the studio to the web interface, handing the change to the
// other participants, and the placement of a new node in its parent.
//
// An edit runs in this order: read its arguments and build new records
// outside any lock; take the studio's write lock, edit, and take the
// change's place in line (so that changes leave in the order their edits
// were applied, whenever each is sent); emit "studio_event" while a lock is
// held; release it before waiting on any engine; bring the engines in line
// (utils.hpp); send the change in its place; answer. A change is built
// (and checked for numbers a peer cannot read) before the edit is applied, so that an edit is never applied and published
// without its change, or sent without being applied.
//
// Thread contract: `emit_studio_state` is called with a lock on the studio
// held by the caller; the frames and `publish` take the
// studio's lock themselves (the caller holds none); the rest take no lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app {
class AppState;
}

namespace app::studio_edit {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::studio";

using multiplayer::ChangeTicket;
using multiplayer::StudioWriteGuard;
using shared_lib::AppResult;
using shared_lib::studio::state::StateChange;
using shared_lib::studio::state::StudioState;

// Sends the event of the studio as the caller holds it ("studio_event") to
// every window; a refusal is logged ("Failed to emit studio event").
void emit_studio_state(const AppHandle& app, const StudioState& studio);

// Emits the studio as it stands under a fresh read lock (the caller holds none).
boost::asio::awaitable<void> publish(const AppHandle& app, AppState& state);

// The change of a local edit; refuses one holding a NaN or an infinity.
template <typename Kind>
AppResult<StateChange> build_change(Kind&& kind) {
    return StateChange::build(std::forward<Kind>(kind));
}

// The place in line of the change of the edit being applied under
// `studio`, for an edit that sends after it let the lock go.
ChangeTicket reserve_change(AppState& state, const StudioWriteGuard& studio);
// Hands the change of the edit being applied under `studio` to the
// application state's multiplayer sink.
void send_change(AppState& state, const StudioWriteGuard& studio, StateChange change);
// The same, for an edit whose answer is the service's: `service_answer`
// waits on the receiver.
multiplayer::ChangeAnswerReceiver send_change_for_answer(AppState& state, const StudioWriteGuard& studio,
                                                         StateChange change);
// What the service made of a change handed on by `send_change_for_answer`,
// waited for at most `multiplayer::kChangeAnswerLimit` (the caller holds no
// studio lock): its refusal, with the reason, as the error; nothing for a
// change it took, and nothing either where no service answers in that time
// (no session, the link down, or no answer yet: the change stays on its way
// and the local studio decided).
boost::asio::awaitable<AppResult<void>> service_answer(multiplayer::ChangeAnswerReceiver answer,
                                                       std::string_view change_name);

// One studio edit: called under the write lock, it changes the studio and
// returns the change that describes the edit (through `build_change`), or
// the error that ends the call. It checks every value before it writes, so
// a refused edit leaves the studio as it was.
using StudioEdit = std::function<AppResult<StateChange>(StudioState&)>;

// An edit whose change is known before it is applied: the change is built
// (and so checked) first, then `apply` (StudioState& -> AppResult<void>) runs.
template <typename Kind, typename Apply>
StudioEdit checked_edit(Kind kind, Apply apply) {
    return [kind = std::move(kind), apply = std::move(apply)](StudioState& studio) -> AppResult<StateChange> {
        auto built = build_change(kind);
        if (!built) return built;
        if (auto applied = apply(studio); !applied) return std::unexpected(std::move(applied.error()));
        return built;
    };
}

// When the lock of an edit is let go, relative to its studio event and its
// change. Either way the event shows exactly the state the edit produced,
// and the change keeps the place in line the edit took under the write lock.
enum class LockPattern {
    // Emit under the write lock, release it, then send.
    ReleaseThenSend,
    // Downgrade to a read hold (readers may enter, no writer), emit and send
    // under it, release.
    Downgrade,
    // Emit, then send, under the write lock; release last.
    Hold,
    // Send, then emit, under the write lock; release last.
    HoldSendFirst,
};

// The edit and the engine step are the caller's named objects: GCC 12
// destroys a temporary of a co_await expression twice.
//
// The frame of a property edit: write lock, `edit`, then the event and the
// change as `pattern` orders them. With `publish` false the edit only
// changes the studio: the intermediate calls of a continuous gesture emit
// and send nothing. An error of `edit` is answered with nothing emitted or
// sent.
boost::asio::awaitable<AppResult<void>> edit_studio(const AppHandle& app, AppState& state, LockPattern pattern,
                                                    StudioEdit& edit, bool publish = true);

// An engine request an edit waits for, made with no studio lock held (the
// graphics engine reads the studio under its own read lock).
using EngineStep = std::function<boost::asio::awaitable<AppResult<void>>()>;

// An edit that the engines follow before the other participants hear of
// it: `edit` under the write lock (with `emit_with_edit` the event is
// emitted there too), release, await `engine`; only when it succeeds is the
// change sent and then (unless emitted already) the studio published under
// a read lock. The engine's error is answered: the edit stays, unsent.
boost::asio::awaitable<AppResult<void>> edit_then_engine(const AppHandle& app, AppState& state, bool emit_with_edit,
                                                         StudioEdit& edit, EngineStep& engine);

// This participant's client id (the session's).
const std::string& local_client_id(const AppState& state);

// Where a new node stands: the content scaled by `scale` on both axes.
struct Placement {
    float x = 0.0f;
    float y = 0.0f;
    float scale = 1.0f;
};

// Fits content of `content` size into a box of `box` size, aspect kept, and
// centres it in a parent of `parent` size (all in f32). An empty content or
// box has no such scale: refused (`InvalidType` graph error naming `id`)
// before anything is divided.
AppResult<Placement> fit_and_centre(std::pair<std::uint32_t, std::uint32_t> content,
                                    std::pair<std::uint32_t, std::uint32_t> box,
                                    std::pair<std::uint32_t, std::uint32_t> parent, std::string_view id);
// Centres content of its own size (scale 1).
Placement centre(std::pair<std::uint32_t, std::uint32_t> content, std::pair<std::uint32_t, std::uint32_t> parent);

}  // namespace app::studio_edit

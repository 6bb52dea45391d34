#pragma once

// What every studio edit of the commands shares: publishing the studio to
// the web interface, handing the change to the other participants, and the
// placement of a new node in its parent.
//
// An edit runs in this order: read the arguments and build new records
// outside any lock; take the studio's write lock and edit; emit
// "studio_event" while a lock is held; release it before waiting on any
// engine; bring the engines in line (utils.hpp); send the change with no
// studio lock held (or under the lock when the order of changes matters);
// answer. A change is built (and checked for numbers a peer cannot read)
// before the edit is applied, so that an edit is never applied and published
// without its change, or sent without being applied.
//
// Thread contract: the functions here take no lock (`publish` takes its own
// read lock); `emit_studio_state` is called with a lock on the studio held by
// the caller.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app {
class AppState;
}

namespace app::commands::studio {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::studio";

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

// Hands the change to the application state's multiplayer sink.
void send_change(AppState& state, StateChange change);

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

}  // namespace app::commands::studio

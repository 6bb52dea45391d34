/*
 * Changes the layout of the active scene, the layout settings and the scene transition, and passes
 * each edit on to the other participants. Every command edits under the write hold and reserves
 * its change ticket before letting go, which fixes the place of the change among other edits. The
 * sending and publishing follow in `send_and_publish` once the hold has ended. A change is built
 * before its edit, so one that cannot be built leaves the studio as it was.
 */
#include "app/commands/studio/layouts.hpp"

#include <array>
#include <optional>

#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/engines.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

using shared_lib::studio::state::LayoutSettings;
using shared_lib::studio::state::SceneTransition;

namespace {

// Sends the change in the place its edit took, then publishes the studio as
// it stands by then (another edit may have come in between; the event then
// shows both).
asio::awaitable<Reply> send_and_publish(Call& call, ChangeTicket& ticket, StateChange change) {
    // Sending uses up the ticket, hence the move; a ticket is good for one change.
    std::move(ticket).send(std::move(change));
    {
        // Takes a read hold, so the caller must have released its write hold by now or this would
        // wait on it.
        auto studio = co_await call.state->studio_state->read();
        emit_studio_state(call.app, *studio);
    }
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> set_layout(Call& call) {
    auto name = call.arg<src::LayoutName>("layoutName");
    if (!name) co_return Reply::text(name.error());
    auto& state = *call.state;
    // One key goes into both the sent change and the local edit, so both sides record the edit
    // under the same key.
    std::string key = shared_lib::utils::rand::random_id();
    std::optional<StateChange> sent;
    NodeTransitions moves;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // The request names no scene: the layout is looked up through the scene that is active at
        // the moment of the edit, under the same hold that changes it.
        auto layout = studio->graph.layout(studio->settings.active_scene_id);
        if (!layout) {
            co_return Reply::error(create_graph_error(shared_lib::ErrorCode::NotFound, "Layout not found"));
        }
        // Copies `key`, which the edit below moves away. Swapping the two steps would send an
        // empty key.
        auto built = build_change(change::SetLayout{.source_id = layout->id, .key = key, .layout_name = *name});
        if (!built) co_return Reply::error(built.error());
        sent = std::move(*built);
        auto moved = studio->set_layout(layout->id, std::move(key), *name);
        if (!moved) co_return Reply::error(moved.error());
        moves = std::move(*moved);
        // Reserved while the write hold lasts. After its release another edit could slip in and
        // take the earlier place.
        ticket.emplace(reserve_change(state, studio));
    }
    // Passed to the graphics engine after the hold has ended, and before the change is sent and
    // the studio published.
    engines::graphics_add_transitions(state, std::move(moves));
    co_return co_await send_and_publish(call, *ticket, std::move(*sent));
}

asio::awaitable<Reply> set_layout_settings(Call& call) {
    auto layouts = call.arg<LayoutSettings>("layouts");
    if (!layouts) co_return Reply::text(layouts.error());
    // Depends on the arguments alone, so it is built before the lock is taken. It copies the
    // settings, which are moved into the studio afterwards.
    auto sent = build_change(change::SetLayoutSettings{.layouts = *layouts});
    if (!sent) co_return Reply::error(sent.error());
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await call.state->studio_state->write();
        studio->settings.layouts = std::move(*layouts);
        ticket.emplace(reserve_change(*call.state, studio));
    }
    co_return co_await send_and_publish(call, *ticket, std::move(*sent));
}

asio::awaitable<Reply> set_scene_transition(Call& call) {
    auto transition = call.arg<SceneTransition>("sceneTransition");
    if (!transition) co_return Reply::text(transition.error());
    auto sent = build_change(change::SetSceneTransition{.scene_transition = *transition});
    if (!sent) co_return Reply::error(sent.error());
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await call.state->studio_state->write();
        // Replaces the whole transition; nothing of the earlier one is merged in.
        studio->settings.scene_transition = *transition;
        ticket.emplace(reserve_change(*call.state, studio));
    }
    co_return co_await send_and_publish(call, *ticket, std::move(*sent));
}

CommandSlice layouts_commands() {
    static constexpr std::array kCommands{
        task("set_layout", &set_layout),
        task("set_layout_settings", &set_layout_settings),
        task("set_scene_transition", &set_scene_transition),
    };
    return kCommands;
}

}  // namespace app::commands::studio

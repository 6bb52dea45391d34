/*
 * Connects the studio listeners to the running application by forwarding their requests to the
 * subsystems held in AppState and to the event functions of the app handle. The one object is both
 * the listeners' host and the event bus they publish on, so state events raised by a sync leave
 * through the same handle that delivers media events. Avatar, resource and display name work goes
 * to the studio command utilities with the state passed along. The AppState is held by reference
 * and has to outlive the host.
 */
#include "app/studio_listener/app_host.hpp"

#include <set>

#include "app/app_state.hpp"
#include "app/studio_edit/audio_avatars.hpp"
#include "app/studio_edit/display_names.hpp"
#include "app/studio_edit/utils.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

namespace app::studio_listener {

namespace {

using shared_lib::AppResult;
using shared_lib::studio::graph::Diff;

class AppListenerHost final : public ListenerHost, public shared_lib::studio::state::EventBus {
public:
    AppListenerHost(AppHandle app, AppState& state) : app_(std::move(app)), state_(state) {}

    StudioStateLock& studio_state() override { return *state_.studio_state; }
    const multiplayer::MultiplayerManager& multiplayer() override { return *state_.multiplayer; }
    commands::studio::MultiplayerSink& multiplayer_sink() override { return *state_.multiplayer_sink; }
    // Returning this object ties the bus to the host's lifetime: a weak pointer that shares
    // ownership with the host expires together with it.
    shared_lib::studio::state::EventBus& events() override { return *this; }
    AppResult<void> emit(std::string_view event, std::string payload) override { return app_.emit(event, payload); }

    boost::asio::awaitable<AppResult<AvatarRebuild>> recreate_avatars(std::optional<Diff> sources) override {
        co_return co_await commands::studio::utils::recreate_avatars(state_, std::move(sources));
    }

    boost::asio::awaitable<AppResult<void>> sync_resources(
        std::vector<shared_lib::studio::source::Source> removed_sources,
        std::vector<shared_lib::studio::node::Node> removed_nodes, NodeTransitions scene_transitions,
        NodeTransitions node_transitions, StudioStateDiff diff) override {
        // The diff is handed on as an lvalue, which works because the parameter lives in this
        // coroutine's frame until the awaited call has finished.
        co_return co_await commands::studio::utils::sync_resources(
            state_, diff, std::move(removed_sources), std::move(removed_nodes), std::move(scene_transitions),
            std::move(node_transitions), commands::studio::utils::EditOrigin::Other);
    }

    boost::asio::awaitable<AppResult<void>> recreate_display_names(std::optional<Diff> clients) override {
        co_return co_await commands::studio::utils::display_names::recreate_display_names(state_, std::move(clients));
    }

    boost::asio::awaitable<AppResult<void>> switch_display_names(bool enabled) override {
        // The empty optional sets no client filter, so the switch applies to everyone rather than
        // to the clients named in a diff.
        std::optional<Diff> everyone;
        co_return co_await commands::studio::utils::display_names::toggle_display_names(state_, std::move(everyone),
                                                                                        enabled, true);
    }

    // The engine's result is dropped because the interface returns nothing, so a caller can't
    // learn here whether the transitions were taken.
    void add_transitions(NodeTransitions scene_transitions, NodeTransitions node_transitions) override {
        (void)state_.graphics_engine->add_transitions(std::move(scene_transitions), std::move(node_transitions));
    }

    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> media_emitter() override {
        return state_.media_stream_manager->emitter();
    }
    // The id returned here is the one unlisten_media_events expects later.
    std::uint64_t listen_media_events(std::function<void(std::string_view payload)> listener) override {
        return app_.listen(std::string(shared_lib::media_stream::events::kMediaEventName), std::move(listener));
    }
    void unlisten_media_events(std::uint64_t id) override { app_.unlisten(id); }
    void emit_positions(const shared_lib::media_stream::events::FileSourcePlaybackUpdateEvent& update) override {
        state_.media_stream_manager->emitter()->emit_positions(update);
    }

private:
    AppHandle app_;
    AppState& state_;
};

}  // namespace

std::unique_ptr<ListenerHost> app_listener_host(AppHandle app, AppState& state) {
    return std::make_unique<AppListenerHost>(std::move(app), state);
}

}  // namespace app::studio_listener

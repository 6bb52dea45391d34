/*
 * Connects the studio listeners to the application state and carries out the joining of a studio.
 * An adapter answers the listeners' requests by passing them to the state's members, the
 * studio_edit helpers or the application handle. The join resolves the service, takes the host
 * from the listeners' slot, gathers its callbacks into one options value and starts the listeners.
 * If the studio differs from the one held before, the shared studio is also brought in before the
 * result is returned. The state must be fully built by then, since its members are dereferenced
 * directly.
 */
#include "app/app_host/app_host.hpp"

#include <set>

#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/settings/session.hpp"
#include "app/studio_edit/audio_avatars.hpp"
#include "app/studio_edit/display_names.hpp"
#include "app/studio_edit/utils.hpp"
#include "app/studio_listener/join.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::app_host {

namespace {

using shared_lib::AppResult;
using shared_lib::studio::graph::Diff;
using studio_listener::AvatarRebuild;
using studio_listener::JoinOptions;
using studio_listener::ListenerHost;
using studio_listener::NodeTransitions;
using studio_listener::StudioListenerEvent;
using studio_listener::StudioStateDiff;
using studio_listener::StudioStateLock;

// Host and event bus in one object, which is why events() can return the object itself and emit()
// serves both interfaces.
class AppListenerHost final : public ListenerHost, public shared_lib::studio::state::EventBus {
public:
    AppListenerHost(AppHandle app, AppState& state) : app_(std::move(app)), state_(state) {}

    StudioStateLock& studio_state() override { return *state_.studio_state; }
    const multiplayer::MultiplayerManager& multiplayer() override { return *state_.multiplayer; }
    multiplayer::MultiplayerSink& multiplayer_sink() override { return *state_.multiplayer_sink; }
    shared_lib::studio::state::EventBus& events() override { return *this; }
    AppResult<void> emit(std::string_view event, std::string payload) override { return app_.emit(event, payload); }

    boost::asio::awaitable<AppResult<AvatarRebuild>> recreate_avatars(std::optional<Diff> sources) override {
        co_return co_await studio_edit::utils::recreate_avatars(state_, std::move(sources));
    }

    boost::asio::awaitable<AppResult<void>> sync_resources(
        std::vector<shared_lib::studio::source::Source> removed_sources,
        std::vector<shared_lib::studio::node::Node> removed_nodes, NodeTransitions scene_transitions,
        NodeTransitions node_transitions, StudioStateDiff diff) override {
        // The helper takes the diff right after the state, ahead of the removed items, so the
        // order differs from this method's own. The two transition arguments share one type:
        // swapping them would still compile.
        co_return co_await studio_edit::utils::sync_resources(
            state_, diff, std::move(removed_sources), std::move(removed_nodes), std::move(scene_transitions),
            std::move(node_transitions), studio_edit::utils::EditOrigin::Other);
    }

    boost::asio::awaitable<AppResult<void>> recreate_display_names(std::optional<Diff> clients) override {
        co_return co_await studio_edit::utils::display_names::recreate_display_names(state_, std::move(clients));
    }

    boost::asio::awaitable<AppResult<void>> switch_display_names(bool enabled) override {
        // Stays unset, so the switch goes out without a diff naming particular clients.
        std::optional<Diff> everyone;
        co_return co_await studio_edit::utils::display_names::toggle_display_names(state_, std::move(everyone), enabled,
                                                                                   true);
    }

    // The interface returns nothing, so the engine's result ends here and callers cannot learn
    // from it.
    void add_transitions(NodeTransitions scene_transitions, NodeTransitions node_transitions) override {
        (void)state_.graphics_engine->add_transitions(std::move(scene_transitions), std::move(node_transitions));
    }

    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> media_emitter() override {
        return state_.media_stream_manager->emitter();
    }
    // The caller has to keep the returned id: unlisten_media_events has nothing else to find the
    // listener by.
    std::uint64_t listen_media_events(std::function<void(std::string_view payload)> listener) override {
        return app_.listen(std::string(shared_lib::media_stream::events::kMediaEventName), std::move(listener));
    }
    void unlisten_media_events(std::uint64_t id) override { app_.unlisten(id); }
    void emit_positions(const shared_lib::media_stream::events::FileSourcePlaybackUpdateEvent& update) override {
        state_.media_stream_manager->emitter()->emit_positions(update);
    }

private:
    AppHandle app_;
    // A plain reference does not prolong the state's life, so this object must not be used once
    // the state is gone.
    AppState& state_;
};

}  // namespace

// The adapter's class is local to this source, so callers get it through the ListenerHost
// interface alone.
std::unique_ptr<ListenerHost> app_listener_host(AppHandle app, AppState& state) {
    return std::make_unique<AppListenerHost>(std::move(app), state);
}

boost::asio::awaitable<AppResult<void>> join_studio(AppHandle app, std::shared_ptr<AppState> state,
                                                    std::string studio_id) {
    // Resolved first, so that a missing service ends the join before the listeners are touched.
    auto service = app.service();
    if (!service) co_return std::unexpected(std::move(service.error()));
    // The host stands for the state: the listeners keep the state alive while they handle an item.
    auto host = state->studio_listeners->host(state, [&] { return app_listener_host(app, *state); });
    // Asked before every token request, by the multiplayer link and the SFU socket alike.
    std::function<AppResult<std::string>()> auth_token =
        [self = std::weak_ptr<AppState>(state)]() -> AppResult<std::string> {
        // The state owns the listeners' slot, so a strong pointer kept in these callbacks could
        // form a cycle that never frees the state. The weak one is locked for the length of a
        // call, and a late caller gets an error.
        auto state = self.lock();
        if (!state) {
            return std::unexpected(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error,
                                                                                         "Application state is gone"));
        }
        // Asked of the session at each call instead of captured once at the join, so a later
        // request gets what the session holds by then.
        return state->session->auth_token();
    };
    JoinOptions options{
        .executor = app.runtime()->executor(),
        .service = std::move(*service),
        .client_id_private_key = state->session->client_ids().client_id_private_key,
        .auth_token = auth_token,
        // The manager lives as long as the state, which the join holds.
        .init_webrtc = [manager = state->media_stream_manager.get(),
                        auth_token](std::string id) { return manager->init_webrtc_manager(std::move(id), auth_token); },
        .adjust_config = {},
        .names = {
            .current =
                [self = std::weak_ptr<AppState>(state)] {
                    // Passed to the session as a function, so a name is drawn only where the
                    // function is called. It captures nothing and therefore also works without the
                    // state.
                    const auto draw = [] {
                        return session::ParticipantName{multiplayer::random_display_name(),
                                                        multiplayer::random_headline()};
                    };
                    auto state = self.lock();
                    return state ? state->session->participant_name(draw) : draw();
                },
            .keep =
                [self = std::weak_ptr<AppState>(state)](const session::ParticipantName& name) {
                    // Once the state is gone there is no session to keep the name in, and the call
                    // does nothing.
                    if (auto state = self.lock()) state->session->keep_participant_name(name);
                },
        },
    };
    // Both this read and the comparison must come before the join: the join may change the stored
    // id, and studio_id is moved away below. With no studio or "a" held before, joining "b" counts
    // as new; joining "b" again does not.
    auto was = co_await state->studio_listeners->studio_id();
    const bool newly_joined = was != studio_id;
    auto joining = state->studio_listeners->init_studio_listeners(host, std::move(studio_id), std::move(options));
    auto joined = co_await std::move(joining);
    // A failure goes back as it is, and rejoining the same studio skips the sync below.
    if (!joined || !newly_joined) co_return joined;
    // The listeners bring the shared studio into this one on their own task;
    // whoever joined reads the studio next and must find the shared one.
    co_await StudioListenerEvent::sync_multiplayer_state(*host, StudioListenerEvent::OwnEdits::Ignore);
    co_return joined;
}

}  // namespace app::app_host

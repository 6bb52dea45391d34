#include "studio_listener/app_host.hpp"

#include <set>

#include "app/app_state.hpp"
#include "app/commands/studio/utils.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"

namespace app::studio_listener {

namespace {

using shared_lib::AppResult;
using shared_lib::studio::graph::Diff;
using shared_lib::studio::source::DevicesSource;
using shared_lib::studio::source::Source;

shared_lib::AppError not_in_build(std::string_view what) {
    return shared_lib::errors::application::create_generic_error(
        shared_lib::ErrorCode::NotImplemented, fmt::format("{} are not available in this build", what));
}

// Whether a devices source matching `wanted` is in the studio.
template <typename Wanted>
bool any_devices_source(const StudioState& studio, Wanted&& wanted) {
    bool found = false;
    studio.graph.for_each_source([&](const Source& source) {
        if (const auto* devices = source.as<DevicesSource>(); devices && wanted(source, *devices)) found = true;
    });
    return found;
}

class AppListenerHost final : public ListenerHost, public shared_lib::studio::state::EventBus {
public:
    AppListenerHost(AppHandle app, AppState& state) : app_(std::move(app)), state_(state) {}

    StudioStateLock& studio_state() override { return *state_.studio_state; }
    const multiplayer::MultiplayerManager& multiplayer() override { return *state_.multiplayer; }
    shared_lib::studio::state::EventBus& events() override { return *this; }
    AppResult<void> emit(std::string_view event, std::string payload) override { return app_.emit(event, payload); }

    // The overlays themselves are not built here: a change that needs one
    // rebuilt is answered with that, and one that needs none succeeds.
    boost::asio::awaitable<AppResult<AvatarRebuild>> recreate_avatars(std::optional<Diff> sources) override {
        bool needed = false;
        {
            auto studio = co_await state_.studio_state->read();
            needed = any_devices_source(*studio, [&](const Source& source, const DevicesSource&) {
                return !sources || sources->updated.contains(source.id());
            });
        }
        if (needed) co_return std::unexpected(not_in_build("Audio avatars"));
        co_return AvatarRebuild{};
    }

    boost::asio::awaitable<AppResult<void>> sync_resources(std::vector<shared_lib::studio::source::Source> removed_sources,
                                                           std::vector<shared_lib::studio::node::Node> removed_nodes,
                                                           NodeTransitions scene_transitions,
                                                           NodeTransitions node_transitions,
                                                           StudioStateDiff diff) override {
        co_return co_await commands::studio::utils::sync_resources(state_, diff, std::move(removed_sources),
                                                                   std::move(removed_nodes),
                                                                   std::move(scene_transitions),
                                                                   std::move(node_transitions),
                                                                   commands::studio::utils::EditOrigin::Other);
    }

    boost::asio::awaitable<AppResult<void>> recreate_display_names(std::optional<Diff> clients) override {
        bool needed = false;
        {
            auto studio = co_await state_.studio_state->read();
            needed = studio->settings.display_names &&
                     any_devices_source(*studio, [&](const Source&, const DevicesSource& devices) {
                         return !clients || clients->added.contains(devices.client_id) ||
                                clients->updated.contains(devices.client_id);
                     });
        }
        if (needed) co_return std::unexpected(not_in_build("Display-name overlays"));
        co_return AppResult<void>{};
    }

    void add_transitions(NodeTransitions scene_transitions, NodeTransitions node_transitions) override {
        (void)state_.graphics_engine->add_transitions(std::move(scene_transitions), std::move(node_transitions));
    }

    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> media_emitter() override {
        return state_.media_stream_manager->emitter();
    }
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

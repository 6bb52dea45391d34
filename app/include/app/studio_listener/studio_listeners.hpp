#pragma once

// The background part of a joined studio: one task that keeps the
// application's studio in line with the multiplayer copy (a sync per request
// of the multiplayer handler) and turns the media stream manager's events
// into studio edits shared with the other participants. Syncs and events are
// handled strictly one at a time, each to its end; the first channel tried
// is picked at random on every turn so that neither starves the other. A
// sync takes no media with this client's id that the application's studio
// does not hold opening the same things, unless an earlier run made it so
// (see `StudioState::keep_held_media` and `OwnMediaRecord`).
//
// Thread contract: the task runs on the executor given to `create`; the media
// event listener only queues (never blocks). Destroying `StudioListeners`
// removes the listener, then cancels the task at its next suspension point.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/multiplayer/manager.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_listener/avatar_rebuild.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/studio/graph/diffable.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace shared_lib::media_stream::events {
class MediaStreamEmitter;
}

namespace app::studio_listener {

inline constexpr std::string_view kLogTarget = "Quillmoor::app::studio_listener";

using shared_lib::studio::state::NodeTransitions;
using shared_lib::studio::state::StudioState;
using shared_lib::studio::state::StudioStateDiff;
using StudioStateLock = shared_lib::async::RwLock<StudioState>;

// What the listeners use of the application: its studio, its multiplayer
// link and event bus, the composition helpers that rebuild the overlays and
// bring the engines in line, the graphics engine's transitions, and the
// media stream manager's events. Each helper takes the studio lock itself;
// the listeners never hold it while they call one.
class ListenerHost {
public:
    virtual ~ListenerHost() = default;

    virtual StudioStateLock& studio_state() = 0;
    virtual const multiplayer::MultiplayerManager& multiplayer() = 0;
    // Where the listeners' own edits hand their changes: the commands' sink,
    // so that both keep to the one order of the studio's edits.
    virtual multiplayer::MultiplayerSink& multiplayer_sink() = 0;
    virtual shared_lib::studio::state::EventBus& events() = 0;

    // Audio avatars of the diff's updated devices sources (all without a diff).
    virtual boost::asio::awaitable<shared_lib::AppResult<AvatarRebuild>> recreate_avatars(
        std::optional<shared_lib::studio::graph::Diff> sources) = 0;
    virtual boost::asio::awaitable<shared_lib::AppResult<void>> sync_resources(
        std::vector<shared_lib::studio::source::Source> removed_sources,
        std::vector<shared_lib::studio::node::Node> removed_nodes, NodeTransitions scene_transitions,
        NodeTransitions node_transitions, StudioStateDiff diff) = 0;
    virtual boost::asio::awaitable<shared_lib::AppResult<void>> recreate_display_names(
        std::optional<shared_lib::studio::graph::Diff> clients) = 0;
    // The name tags after they were switched on or off, by the user or by
    // another participant: they slide in or out (by default, every tag is
    // rebuilt).
    virtual boost::asio::awaitable<shared_lib::AppResult<void>> switch_display_names(bool enabled) {
        (void)enabled;
        std::optional<shared_lib::studio::graph::Diff> everyone;
        co_return co_await recreate_display_names(std::move(everyone));
    }
    // Hands the transitions to the graphics engine without waiting.
    virtual void add_transitions(NodeTransitions scene_transitions, NodeTransitions node_transitions) = 0;

    // The emitter of internal media events (texture size, node activation).
    virtual std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> media_emitter() = 0;
    // Calls `listener` with the payload text of every
    // "internal-media-stream-events" event until `unlisten_media_events`.
    virtual std::uint64_t listen_media_events(std::function<void(std::string_view payload)> listener) = 0;
    virtual void unlisten_media_events(std::uint64_t id) = 0;
    // Emits the position events of a file playback update.
    virtual void emit_positions(const shared_lib::media_stream::events::FileSourcePlaybackUpdateEvent& update) = 0;
};

// One message of the event channel.
struct StudioListenerEvent {
    shared_lib::media_stream::events::AppMediaStreamEvent event;
    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> emitter;

    boost::asio::awaitable<void> consume_and_handle(ListenerHost& host);
    // Never fails: every failure is logged.
    static boost::asio::awaitable<void> handle_app_media_stream(
        shared_lib::media_stream::events::AppMediaStreamEvent event,
        std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> emitter, ListenerHost& host);
    // Never waits: a studio held by a writer drops the reading.
    static void handle_audio_level_event(const shared_lib::media_types::AudioLevel& level, ListenerHost& host);
    // Copies the multiplayer copy into the application's studio, keeping the
    // run-time overlays, emits the studio and brings overlays and engines in
    // line. `Wait`: not while an edit's change is still on its way to the
    // service (the copy lacks it); the link asks again once it is through.
    enum class OwnEdits { Wait, Ignore };
    static boost::asio::awaitable<void> sync_multiplayer_state(ListenerHost& host, OwnEdits own = OwnEdits::Wait);
};

class StudioListeners {
public:
    // The task holds the host only while it handles one item, and ends when
    // the host is gone.
    static std::unique_ptr<StudioListeners> create(std::shared_ptr<ListenerHost> host, std::string studio_id,
                                                   multiplayer::SyncReceiver sync,
                                                   boost::asio::any_io_executor executor);
    ~StudioListeners();
    StudioListeners(const StudioListeners&) = delete;
    StudioListeners& operator=(const StudioListeners&) = delete;

    const std::string& studio_id() const { return studio_id_; }

private:
    StudioListeners(std::weak_ptr<ListenerHost> host, std::string studio_id)
        : host_(std::move(host)), studio_id_(std::move(studio_id)) {}

    // Not owned: whoever owns the host usually owns the listeners' slot too.
    std::weak_ptr<ListenerHost> host_;
    std::vector<std::uint64_t> listener_ids_;
    std::string studio_id_;
    shared_lib::async::CancellationToken task_;
};

}  // namespace app::studio_listener

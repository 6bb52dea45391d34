/*
 * Turns media stream events into changes of the shared studio: texture sizes, device loss and
 * return, file playback and speaking levels. Apart from audio levels, a handler takes the studio
 * write lock, edits the graph and sends the matching state change before letting go of the lock.
 * Avatar rebuilds, resource syncs and added transitions come after the lock is released. Sources
 * whose error or playback state changes get fresh random keys, and the same id and key pairs go
 * into the message, so the local studio and the other participants agree. Audio levels leave the
 * studio as it is and just animate the speaker's avatar.
 */
#include <string>
#include <vector>

#include "app/studio_listener/studio_listeners.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/audio_avatars.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/theme_style.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::studio_listener {

namespace logging = shared_lib::logging;
namespace events = shared_lib::media_stream::events;
namespace source = shared_lib::studio::source;
namespace change = shared_lib::studio::state::change;
using shared_lib::studio::state::IdKeyPair;
using shared_lib::studio::state::StateChange;
using shared_lib::utils::rand::random_id;

namespace {

// Sent while the edit still holds the studio, so that it leaves in the
// order the edits were applied.
void send_change(ListenerHost& host, const multiplayer::StudioWriteGuard& studio, StateChange change) {
    host.multiplayer_sink().send(studio, std::move(change));
}

// An empty list gives "[]"; otherwise the quoted ids are joined by a comma and a space, with no
// separator before the first.
std::string debug_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += shared_lib::debug::quote(ids[i]);
    }
    return out + "]";
}

// Avatars and resources of sources whose device state changed.
boost::asio::awaitable<void> resync_after_error_change(ListenerHost& host, const std::vector<IdKeyPair>& changed,
                                                       std::string_view label) {
    // The sources still exist and have just changed state, so they go in as updated, not as added
    // or removed.
    auto diff = StudioStateDiff::empty();
    for (const auto& pair : changed) diff.sources.updated.insert(pair.id);
    // This is a copy, because the same diff is extended and handed to the resource sync further
    // down.
    std::optional<shared_lib::studio::graph::Diff> sources = diff.sources;
    auto avatars = co_await host.recreate_avatars(std::move(sources));
    // Stays empty when the avatar rebuild fails, so the sources themselves are still synced, just
    // without avatar changes.
    AvatarRebuild rebuild;
    if (avatars)
        rebuild = std::move(*avatars);
    else
        logging::error(kLogTarget, "Failed to recreate avatars: {}", avatars.error().display());
    diff.extend(std::move(rebuild.diff));
    NodeTransitions no_scene_transitions;
    NodeTransitions no_node_transitions;
    auto synced =
        co_await host.sync_resources(std::move(rebuild.removed_sources), std::move(rebuild.removed_nodes),
                                     std::move(no_scene_transitions), std::move(no_node_transitions), std::move(diff));
    if (!synced) logging::error(kLogTarget, "Failed to sync resources for {} {}", label, synced.error().display());
}

// The new size is stored and sent under the lock, and the texture event follows once the lock is
// released. If the graph refuses the size, neither goes out, so nobody is told of a size the
// studio does not hold.
boost::asio::awaitable<void> source_resized(const events::SourceTextureUpdate& update,
                                            const std::shared_ptr<events::MediaStreamEmitter>& emitter,
                                            ListenerHost& host) {
    {
        auto guard = co_await host.studio_state().write();
        auto resized = guard->graph.set_video_source_size(update.id.source_id, update.key, update.width, update.height);
        if (!resized) {
            logging::error(kLogTarget, "Failed to resize source {}", resized.error().value_debug_form().compact());
            co_return;
        }
        send_change(host, guard,
                    change::SetVideoDimensions{update.id.source_id, update.key, update.width, update.height});
    }
    if (emitter) emitter->internal_send(events::VideoTextureUpdatedEvent{update.id});
}

// The event's flag picks between two cases: with it set, the sources are marked with
// DeviceRemovedError; without it, an empty error is applied to them. The resync runs after the
// lock is released, and is skipped when no source changed.
boost::asio::awaitable<void> device_removed(const events::DeviceRemovedEvent& removed, ListenerHost& host) {
    std::vector<std::string> ids(removed.source_ids.begin(), removed.source_ids.end());
    logging::debug(kLogTarget, "DeviceRemoved: {} error for sources {}", removed.error ? "setting" : "removing",
                   debug_list(ids));
    std::vector<IdKeyPair> pairs;
    // Each source gets its key before the lock is taken. The pairs that set_sources_error hands
    // back are the ones used for the message and the resync.
    for (auto& id : ids) pairs.push_back(IdKeyPair{id, random_id()});
    std::optional<source::SourceError> error;
    if (removed.error) error = source::SourceError::DeviceRemovedError;
    std::vector<IdKeyPair> changed;
    {
        auto guard = co_await host.studio_state().write();
        changed = guard->set_sources_error(error, pairs);
        shared_lib::studio::state::emit_studio_state(host.events(), *guard);
        send_change(host, guard, change::SetSourcesError{changed, error});
    }
    const std::string_view label = "DeviceRemoved";
    if (!changed.empty()) co_await resync_after_error_change(host, changed, label);
}

// Finds the sources waiting for a device by its name within its class and clears their error. An
// audio device named "Mic" matches sources whose audio device is "Mic", but not one whose video
// device has that name. For a device of another class no source is matched, yet the state is still
// emitted and a change with an empty list is sent.
boost::asio::awaitable<void> device_added(const shared_lib::media_types::SerializableMediaDevice& device,
                                          ListenerHost& host) {
    using shared_lib::media_types::DeviceClass;
    std::vector<IdKeyPair> changed;
    {
        auto guard = co_await host.studio_state().write();
        auto& graph = guard->graph;
        // The ids are gathered in a pass of their own, so that sources are not altered while the
        // graph is being walked.
        std::vector<std::string> ids;
        if (device.type == DeviceClass::AudioSource || device.type == DeviceClass::VideoSource) {
            const bool audio = device.type == DeviceClass::AudioSource;
            graph.for_each_source([&](const source::Source& s) {
                const auto* devices = s.as<source::DevicesSource>();
                if (!devices) return;
                if (audio ? devices->audio && devices->audio->device_name == device.name
                          : devices->video && devices->video->device_name == device.name)
                    ids.push_back(devices->id);
            });
        }
        std::optional<shared_lib::AppError> failed;
        for (const auto& id : ids) {
            auto found = graph.source_mut(id);
            if (!found) {
                failed = std::move(found.error());
                changed.clear();
                break;
            }
            // Where set_error returns false, the source keeps its key and stays out of the list,
            // so it is neither sent nor resynced.
            if ((*found)->set_error(std::nullopt)) {
                auto key = random_id();
                (*found)->set_key(key);
                // The key was copied into the source above and is moved here, so both hold the
                // same value.
                changed.push_back(IdKeyPair{id, std::move(key)});
            }
        }
        if (!ids.empty() && !failed)
            logging::debug(shared_lib::studio::state::kStudioLogTarget,
                           "{} sources recovered after re-adding device {}", ids.size(), device.name);
        shared_lib::studio::state::emit_studio_state(host.events(), *guard);
        if (failed) logging::error(kLogTarget, "Failed to re-add device: {}", failed->display());
        send_change(host, guard, change::SetSourcesError{changed, std::nullopt});
    }
    const std::string_view label = "DeviceAdded";
    if (!changed.empty()) co_await resync_after_error_change(host, changed, label);
}

// Applies a playback report to its file sources and, when playback has stopped, hides the nodes of
// those that ask for it. The other participants get both lists in one change, so the new state and
// the hiding arrive together.
boost::asio::awaitable<void> file_playback(const events::FileSourcePlaybackUpdateEvent& update,
                                           const std::shared_ptr<events::MediaStreamEmitter>& emitter,
                                           ListenerHost& host) {
    // Positions go out before the wait for the write lock and whether or not the playback state
    // changed, so progress does not depend on the edit below.
    host.emit_positions(update);
    std::vector<IdKeyPair> changed;
    std::vector<IdKeyPair> hidden;
    NodeTransitions transitions;
    {
        auto guard = co_await host.studio_state().write();
        auto& graph = guard->graph;
        for (const auto& id : update.source_ids) {
            auto key = random_id();
            auto found = graph.source_mut(id);
            if (!found) {
                logging::warn(kLogTarget, "Failed to find source {} for playback update", id);
                continue;
            }
            auto* file = (*found)->as<source::FileSource>();
            // Reports that repeat the known state end here. If a and b are reported as playing and
            // a already was, b alone gets a new key and is sent.
            if (!file || file->playback_state == update.state) continue;
            file->playback_state = update.state;
            (*found)->set_key(key);
            changed.push_back(IdKeyPair{id, std::move(key)});
        }
        // Walks the sources that have just changed to stopped, so a repeated stop report does not
        // hide a node that was shown again since.
        if (update.state == source::PlaybackState::Stopped) {
            for (const auto& pair : changed) {
                const auto* s = graph.source_opt(pair.id);
                if (!s) {
                    logging::warn(kLogTarget, "Failed to find source {} for playback update", pair.id);
                    continue;
                }
                const auto* file = s->as<source::FileSource>();
                if (!file || !file->hide_when_done) continue;
                // Copied after the state and key were set above, so the activation events carry
                // the source as stopped and with its new key.
                const source::Source file_copy = *s;
                // The active nodes are copied out first, because set_node_active changes the graph
                // that is being walked.
                std::vector<shared_lib::studio::node::Node> shown;
                graph.for_each_node_entry([&](const std::string&, const shared_lib::studio::node::Node& n) {
                    if (n.source_id == pair.id && n.active) shown.push_back(n);
                });
                for (auto& node : shown) {
                    // The node takes the key of its source. The result has two layers: the outer
                    // one tells whether the call worked, the inner one whether it came with a
                    // transition. A node hidden without a transition is still recorded and sent.
                    auto hidden_now = graph.set_node_active(node.id, pair.key, false);
                    if (!hidden_now) continue;
                    if (*hidden_now) transitions.push_back(**hidden_now);
                    hidden.push_back(IdKeyPair{node.id, pair.key});
                    // The copy dates from before the hiding and is brought up to date for the
                    // event. The node's id has to be read before the move below.
                    node.active = false;
                    node.key = pair.key;
                    if (emitter) emitter->internal_send(events::NodeActivationEvent{std::move(node), file_copy});
                }
            }
        }
        // Leaving here also skips the transitions, which loses nothing: one is added only together
        // with an entry in the hidden list.
        if (changed.empty() && hidden.empty()) co_return;
        shared_lib::studio::state::emit_studio_state(host.events(), *guard);
        send_change(host, guard, change::UpdateFileSourcesPlaybackState{changed, hidden, update.state});
    }
    host.add_transitions({}, std::move(transitions));
}

}  // namespace

// Reads what the animation needs from the avatar's source and its node under a short read lock,
// and computes the pulse without it. A level whose avatar, shape, node or graphics can't be found
// is dropped silently.
void StudioListenerEvent::handle_audio_level_event(const shared_lib::media_types::AudioLevel& level,
                                                   ListenerHost& host) {
    const std::string avatar_id = shared_lib::studio::audio_avatars::voice_id(level.source_id);
    std::string node_id;
    std::optional<shared_lib::studio::node::GraphicsNodeData> graphics;
    float width = 0;
    float height = 0;
    {
        // Does not wait for the lock: if a writer holds the studio, this level is skipped. The
        // function is no coroutine and could not await the lock.
        auto guard = host.studio_state().try_read();
        if (!guard) return;
        const auto& graph = (*guard)->graph;
        const auto* avatar = graph.source_opt(avatar_id);
        if (!avatar) return;
        auto node_ids =
            graph.node_ids_by([&](const shared_lib::studio::node::Node& n) { return n.source_id == avatar_id; });
        if (node_ids.empty()) return;
        const auto* shape = avatar->as<source::ShapeSource>();
        if (!shape) return;
        // If several nodes show the avatar, the first one found is animated.
        const auto* node = graph.node_opt(node_ids.front());
        if (!node || !node->graphics) return;
        node_id = node->id;
        graphics = node->graphics;
        width = static_cast<float>(shape->width);
        height = static_cast<float>(shape->height);
    }
    auto pulse = shared_lib::studio::state::animate_avatar_speaker(std::move(node_id), std::move(*graphics), level.rms,
                                                                   width, height);
    host.add_transitions({}, std::move(pulse));
}

// Dispatches on the position of the alternative in the event variant, so the case numbers must
// follow the order in which the variant lists its types. The event is a by-value parameter and
// lives in this coroutine's frame, which keeps the references below valid across the awaits.
boost::asio::awaitable<void> StudioListenerEvent::handle_app_media_stream(
    events::AppMediaStreamEvent event, std::shared_ptr<events::MediaStreamEmitter> emitter, ListenerHost& host) {
    switch (event.index()) {
        case 0: {
            const auto& update = std::get<0>(event);
            co_await source_resized(update, emitter, host);
            break;
        }
        case 1: {
            const auto& removed = std::get<1>(event);
            co_await device_removed(removed, host);
            break;
        }
        case 2: {
            const auto& device = std::get<2>(event);
            co_await device_added(device, host);
            break;
        }
        case 3: {
            const auto& update = std::get<3>(event);
            co_await file_playback(update, emitter, host);
            break;
        }
        // std::get<4> throws std::bad_variant_access for a variant that holds anything else, so a
        // further alternative needs a case of its own above.
        default: handle_audio_level_event(std::get<4>(event), host); break;
    }
}

}  // namespace app::studio_listener

/*
 * Keeps the local studio in step with the shared one and feeds media events to their handlers.
 * Creating the listeners registers a callback that parses media events into a channel, and starts
 * one task that serves this channel and the channel of sync requests, one message at a time. A
 * sync request replaces the local settings, clients, nodes and sources with a copy of the shared
 * studio, then works out from the difference which resources, transitions, avatars and display
 * names need work. The task holds the host weakly and ends when the host is gone, the token is
 * cancelled or both channels are closed.
 */
#include "app/studio_listener/studio_listeners.hpp"

#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "app/multiplayer/manager.hpp"
#include "app/multiplayer/messages/messages.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::studio_listener {

namespace logging = shared_lib::logging;
namespace async = shared_lib::async;
namespace graph = shared_lib::studio::graph;
namespace events = shared_lib::media_stream::events;
using shared_lib::studio::node::Node;
using shared_lib::studio::source::Source;

namespace {

using Walk = graph::NodeIter<graph::SourceGraph, graph::NoExt, graph::NodeFilter<graph::NoExt>>;

// Used before and after a sync with the same filter, so that the two walks can be compared node by
// node.
Walk scene_walk(const StudioState& studio) {
    return Walk::from_source(studio.graph, studio.settings.active_scene_id, std::nullopt,
                             graph::NodeFilter<graph::NoExt>::exclude_scene_children());
}

// Moves the entries with these ids out of the maps without copying them. The persisted map is
// tried first and the dynamic one serves as fallback; an id found in neither is skipped.
template <typename Map, typename T>
void take_removed(Map& persisted, Map& dynamic, const std::unordered_set<std::string>& ids, std::vector<T>& out) {
    for (const auto& id : ids) {
        auto entry = persisted.extract(id);
        if (entry.empty()) entry = dynamic.extract(id);
        if (!entry.empty()) out.push_back(std::move(entry.mapped()));
    }
}

// Polls both channels without blocking, handles at most one message per round and sleeps when
// neither has one. Messages are thus handled strictly one after another, and cancellation is
// looked at between them, not in the middle of a handler.
boost::asio::awaitable<void> listener_task(std::weak_ptr<ListenerHost> weak_host, multiplayer::SyncReceiver sync,
                                           async::UnboundedReceiver<StudioListenerEvent> events,
                                           async::CancellationToken cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    bool sync_open = true;
    bool events_open = true;
    shared_lib::utils::rand::Random random;
    while (!cancel.is_cancelled()) {
        bool handled = false;
        // The channel polled first is drawn anew each round. With a fixed order, a channel that
        // always had a message would keep the other from being polled, since the inner loop stops
        // after one handled message.
        const bool sync_first = random.next_u32() % 2 == 0;
        for (int turn = 0; turn < 2 && !handled; ++turn) {
            // With sync_first true, turn 0 polls sync and turn 1 events; with it false, turn 0
            // compares true with false and polls events, and turn 1 polls sync.
            if ((turn == 0) == sync_first) {
                if (!sync_open) continue;
                auto request = sync.try_receive();
                if (request) {
                    // The strong pointer is held just while the message is handled, so an idle
                    // task does not keep the host alive.
                    auto host = weak_host.lock();
                    if (!host) co_return;
                    co_await StudioListenerEvent::sync_multiplayer_state(*host);
                    handled = true;
                } else if (request.error() == async::RecvError::Closed) {
                    // A closed channel is left out of later polls and waits, while the other one
                    // is still served.
                    sync_open = false;
                }
            } else {
                if (!events_open) continue;
                auto event = events.try_receive();
                if (event) {
                    auto host = weak_host.lock();
                    if (!host) co_return;
                    co_await event->consume_and_handle(*host);
                    handled = true;
                } else if (event.error() == async::RecvError::Closed) {
                    events_open = false;
                }
            }
        }
        if (handled) continue;
        if (!sync_open && !events_open) {
            logging::info(kLogTarget, "StudioListeners sync task exiting (all channels closed)");
            co_return;
        }
        // The wait ends with whichever comes first and takes no message itself; the next round's
        // try_receive does that. Cancellation is part of each wait, so an idle task wakes up for
        // it.
        auto cancelled = cancel.cancelled();
        if (sync_open && events_open) {
            auto sync_ready = sync.ready();
            auto events_ready = events.ready();
            auto any = std::move(sync_ready) || std::move(events_ready) || std::move(cancelled);
            co_await std::move(any);
        } else if (sync_open) {
            auto sync_ready = sync.ready();
            auto any = std::move(sync_ready) || std::move(cancelled);
            co_await std::move(any);
        } else {
            auto events_ready = events.ready();
            auto any = std::move(events_ready) || std::move(cancelled);
            co_await std::move(any);
        }
    }
}

}  // namespace

// Sets up the callback before the task starts; events that arrive in between wait in the unbounded
// channel. The task gets its own receiver, sync channel and copy of the token, and does not refer
// to the returned object, which may therefore be destroyed while the task is still running.
std::unique_ptr<StudioListeners> StudioListeners::create(std::shared_ptr<ListenerHost> host, std::string studio_id,
                                                         multiplayer::SyncReceiver sync,
                                                         boost::asio::any_io_executor executor) {
    std::unique_ptr<StudioListeners> listeners(
        new StudioListeners(std::weak_ptr<ListenerHost>(host), std::move(studio_id)));
    auto channel = async::unbounded_channel<StudioListenerEvent>();
    auto emitter = host->media_emitter();
    listeners->listener_ids_.push_back(
        host->listen_media_events([tx = channel.first, emitter](std::string_view payload) {
            // A payload that can't be parsed is logged and dropped, and the listener stays
            // registered for the next one.
            auto event = events::app_media_stream_event_from_json(payload);
            if (!event) {
                logging::error(kLogTarget, "Failed to parse AppMediaStreamEvent: {}", event.error().text());
                return;
            }
            // Sending fails once the task has ended and its receiver is gone. The event takes a
            // copy of the emitter along for its handler.
            if (!tx.send(StudioListenerEvent{std::move(*event), emitter}))
                logging::error(kLogTarget, "Failed to send AppMediaStreamEvent: channel closed");
        }));
    // A strand: the waits on the two channels complete and cancel one another
    // from the runtime's threads, which asio's wait-for-either does not survive
    // without one.
    boost::asio::co_spawn(
        boost::asio::make_strand(executor),
        listener_task(std::weak_ptr<ListenerHost>(host), std::move(sync), std::move(channel.second), listeners->task_),
        boost::asio::detached);
    return listeners;
}

// Stops new events first and then cancels the task. The destructor does not wait: a handler that
// is already running finishes before the task sees the token. If the host is already gone, there
// is nothing left to unregister from.
StudioListeners::~StudioListeners() {
    if (auto host = host_.lock())
        for (auto id : listener_ids_) host->unlisten_media_events(id);
    task_.cancel();
}

// Moves the event and emitter into this coroutine's frame, so the object is spent afterwards and
// must not be handled twice.
boost::asio::awaitable<void> StudioListenerEvent::consume_and_handle(ListenerHost& host) {
    auto taken_event = std::move(event);
    auto taken_emitter = std::move(emitter);
    co_await handle_app_media_stream(std::move(taken_event), std::move(taken_emitter), host);
}

// Copies the shared studio, settles which media may stay, swaps the result in under the write lock
// and then updates resources, avatars and names without it. What is derived from the old local
// state has to be read before the moves that overwrite it. With OwnEdits::Wait the sync can be put
// off; otherwise it goes ahead even while own changes are outstanding.
boost::asio::awaitable<void> StudioListenerEvent::sync_multiplayer_state(ListenerHost& host, OwnEdits own) {
    logging::debug(kLogTarget, "Syncing multiplayer state");
    auto copy = host.multiplayer().clone_state();
    if (!copy) {
        // The local studio stays as it is; the next request (after the next
        // whole studio or change) syncs again.
        logging::error(kLogTarget, "Failed to clone multiplayer state: {}", copy.error().display());
        co_return;
    }
    const std::string client_id = host.multiplayer().client_id();
    std::vector<Source> removed_sources;
    std::vector<Node> removed_nodes;
    NodeTransitions scene_transitions;
    NodeTransitions node_transitions;
    StudioStateDiff diff;
    graph::Diff avatar_diff;
    // What of the settings the overlays are drawn from the change touched.
    bool names_switched = false;
    bool restyled = false;
    bool names_on = false;
    graph::Diff names_diff;
    {
        auto guard = co_await host.studio_state().write();
        // An edit may have come in since the sync was asked for: while its
        // change has not reached the service, the copy lacks it. The sync is
        // asked for again once it is through.
        if (own == OwnEdits::Wait && host.multiplayer().defer_sync()) {
            logging::debug(kLogTarget, "Own changes outstanding, putting the sync off");
            co_return;
        }
        StudioState& local = *guard;
        // A whole studio from the service is checked here, where the copy meets
        // what this program holds: media with this client's id that the
        // program never opened, or that now opens something else, came from
        // elsewhere (a peer the service let through). What an earlier run
        // made, as the record of own media keeps it, is this program's too.
        const auto made_here = [&](const Source& s) { return host.multiplayer().made_here(s); };
        // One that a peer pointed elsewhere is put back as this participant
        // had it, and sent back as its own change, so that the service and
        // the others show it as it plays here.
        const auto put_back = [&](Source& s) { return host.multiplayer().point_back_here(s); };
        // Filled by keep_held_media with the ids that were put back, while its return value lists
        // the refused ones.
        std::vector<std::string> restored;
        for (const auto& id : copy->keep_held_media(local.graph, client_id, made_here, put_back, &restored))
            logging::warn(kLogTarget, "Refusing media for this participant to open from the shared studio: {}", id);
        for (const auto& id : restored) {
            const Source* back = copy->graph.source_opt(id);
            if (!back) continue;
            logging::info(kLogTarget, "Putting back this participant's own {} in the shared studio", id);
            // Sent from the corrected copy while the write lock is held, before that copy's
            // sources are moved into the local graph.
            host.multiplayer().send(
                multiplayer::OutgoingMessage::append_state_change(shared_lib::studio::state::StateChange(
                    shared_lib::studio::state::change::UpdateSource{.source = *back})));
        }
        // Has to come after the media check, which may have altered the copy, and before anything
        // is moved out of either side. An id counts as removed when the local studio has it and
        // the copy does not.
        diff = StudioStateDiff::between(local, *copy);

        // From here to the layout and scene snapshots, the old state is recorded for the
        // transitions built further down, since the local studio is about to be overwritten.
        const std::string previous_scene = local.settings.active_scene_id;
        std::unordered_map<std::string, bool> was_active;
        for (auto& item : scene_walk(local)) was_active.emplace(item.node->id, item.node->active);
        const auto layout_before = local.init_layout_transitions();
        const auto scene_before = local.init_scene_transitions();

        // Taken out before the maps are replaced, because the resource sync needs the removed
        // objects themselves and the assignment below would destroy them.
        take_removed(local.graph.sources, local.graph.dynamic_sources, diff.sources.removed, removed_sources);
        take_removed(local.graph.nodes, local.graph.dynamic_nodes, diff.nodes.removed, removed_nodes);

        // The settings are compared here because the copy's are moved away a few lines below.
        names_switched = local.settings.display_names != copy->settings.display_names;
        restyled = local.settings.display_name_headlines != copy->settings.display_name_headlines ||
                   !(local.settings.theme == copy->settings.theme);
        names_on = copy->settings.display_names;
        local.settings = std::move(copy->settings);
        local.banners = std::move(copy->banners);
        local.clients = std::move(copy->clients);
        // The dynamic maps are not replaced: the overlays in them, such as nodes with a parent
        // source, are kept unless the change removed what they belong to.
        local.graph.nodes = std::move(copy->graph.nodes);
        local.graph.sources = std::move(copy->graph.sources);

        // Overlays whose parent went with the change go with it.
        std::vector<std::string> orphans;
        // Ids are collected first, because removing a subgraph changes the map this loop walks.
        for (const auto& [id, node] : local.graph.dynamic_nodes)
            if (!local.graph.source_opt(node.parent_source_id)) orphans.push_back(id);
        graph::SourceGraph gathered;
        const auto guests = local.guest_ids();
        for (const auto& id : orphans) gathered.extend(local.graph.remove_node_subgraph(id, guests));
        for (auto& source : gathered.drain_sources()) {
            // The id is copied into the diff before the source is moved away. An orphan goes into
            // both the diff and the removed list, just like what the copy itself dropped.
            diff.sources.removed.insert(std::string(source.id()));
            removed_sources.push_back(std::move(source));
        }
        for (auto& node : gathered.drain_nodes()) {
            diff.nodes.removed.insert(node.id);
            removed_nodes.push_back(std::move(node));
        }

        // The write lock stays held through the emit: no writer comes in
        // between, as a downgrade would ensure.
        for (auto& item : scene_walk(local)) {
            const Node& node = *item.node;
            if (!node.graphics) continue;
            auto before = was_active.find(node.id);
            // A node that was active and still is gets skipped; one that went from active to
            // inactive gets its hide transition. A node the earlier walk did not meet gets the
            // transition for its present state.
            if (!was_active.empty() && before != was_active.end() && before->second == node.active) continue;
            node_transitions.emplace_back(
                node.id, node.active ? node.graphics->show_transition : node.graphics->hide_transition);
        }
        // Layout moves are built against the snapshot taken before the swap. They are appended
        // after the show and hide transitions, and those of the scene switch come last.
        auto layout_moves = local.build_layout_transitions(layout_before);
        auto scene_switch = local.build_scene_transitions(previous_scene, scene_before);
        scene_transitions = std::move(scene_switch.first);
        node_transitions.insert(node_transitions.end(), layout_moves.begin(), layout_moves.end());
        node_transitions.insert(node_transitions.end(), scene_switch.second.begin(), scene_switch.second.end());

        avatar_diff.added = diff.sources.added;
        avatar_diff.removed = diff.sources.removed;
        avatar_diff.updated = diff.sources.updated;
        names_diff = diff.clients;
        local.graph.for_each_source([&](const Source& source) {
            const auto* devices = source.as<shared_lib::studio::source::DevicesSource>();
            if (!devices) return;
            // A changed client affects its avatar even when its devices source did not change: if
            // client c is updated and owns source d, d is marked as updated here.
            if (diff.clients.added.contains(devices->client_id) || diff.clients.updated.contains(devices->client_id))
                avatar_diff.updated.insert(devices->id);
            // A participant's new camera takes its tag.
            if (diff.sources.added.contains(devices->id)) names_diff.updated.insert(devices->client_id);
        });
        shared_lib::studio::state::emit_studio_state(host.events(), local);
    }

    // A new theme recolours every avatar.
    std::optional<graph::Diff> avatar_sources;
    // An empty optional asks for a full rebuild, while a diff limits it to the sources named in
    // it. The display names below follow the same rule.
    if (!restyled) avatar_sources = std::move(avatar_diff);
    auto avatars = co_await host.recreate_avatars(std::move(avatar_sources));
    if (avatars) {
        // Merged into the studio's own diff and removed lists, so that a single resource sync
        // covers both. If the avatars fail, the sync still runs with the studio's part.
        diff.extend(std::move(avatars->diff));
        for (auto& s : avatars->removed_sources) removed_sources.push_back(std::move(s));
        for (auto& n : avatars->removed_nodes) removed_nodes.push_back(std::move(n));
    } else {
        logging::error(kLogTarget, "Failed to recreate avatars {}", avatars.error().display());
    }
    std::optional<graph::Diff> clients;
    if (!restyled) clients = std::move(names_diff);
    auto synced =
        co_await host.sync_resources(std::move(removed_sources), std::move(removed_nodes), std::move(scene_transitions),
                                     std::move(node_transitions), std::move(diff));
    (void)synced;
    shared_lib::AppResult<void> names;
    // Switching names on or off applies to everyone, so the diff of clients is needed just when
    // the setting stayed the same.
    if (names_switched) {
        names = co_await host.switch_display_names(names_on);
    } else {
        names = co_await host.recreate_display_names(std::move(clients));
    }
    if (!names)
        logging::error(kLogTarget, "sync_multiplayer_state: Failed to recreate display names. {}",
                       names.error().display());
    logging::debug(kLogTarget, "Syncing multiplayer state done");
}

}  // namespace app::studio_listener

/*
 * Keeps a client's media connections to an SFU in step with its signalling socket: a publisher
 * peer sends tracks, a subscriber peer receives them. Socket messages create and steer the peers,
 * tick runs the reattachment countdowns, and post_tick updates the peers and then drains the
 * queued commands. Known tracks and ICE servers live in state_, which the peers share and a mutex
 * guards. Published resources also stay in cache_, from which a new publisher is filled. Losing
 * the publisher empties publisher_ and schedules a countdown in tick that leads back to
 * create_publisher.
 */
#include "shared_lib/webrtc/webrtc_manager.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::webrtc::webrtc_manager {

using errors::application::create_generic_error;
using media_stream::events::PublisherResources;
using messages::IncomingKind;
using messages::OutgoingKind;
namespace ev = media_stream::events;
using media_stream::MediaStreamKind;

// The socket and the publisher counter are built from the member options_, since the parameter has
// been moved from. Members initialise in declaration order, so options_ must stay declared before
// them.
WebRTCManager::WebRTCManager(WebRTCManagerOptions options, async::UnboundedReceiver<ev::WebRTCCommandMessage> commands)
    : options_(std::move(options)),
      socket_(options_.client_id_private_key, options_.client_id, options_.socket_config, options_.clock),
      peer_connection_id_(utils::rand::random_id()),
      state_(std::make_shared<types::SharedWebRTCState>()),
      publisher_counter_(options_.monotonic),
      commands_(std::move(commands)) {
    state_->state.local_client_id = options_.client_id;
}

WebRTCManager::~WebRTCManager() = default;

// The handle is only stored here and reaches the socket with WebRtcStart, so registration has to
// come before that command.
void WebRTCManager::on_register(async::RuntimeHandle runtime) { runtime_ = std::move(runtime); }

// Both callers hold the state mutex, so this must not lock it. A request made while the socket is
// down is dropped, not queued; the next join asks for every known track again.
void WebRTCManager::send_subscription(const messages::TrackState& track, bool subscribed) {
    if (!socket_.is_running()) {
        logging::warn(kLogTarget, "Socket is not ready, cannot send subscription message for track: {}", track.id);
        return;
    }
    socket::send(*socket_.connection(), messages::outgoing<OutgoingKind::SetSubscribed>({track.id, subscribed}));
}

// Peers need the polling even without a socket, so they are tested first. A pending close timer
// also keeps the ticks coming, because post_tick is what checks for the soft close. With neither,
// nothing means that no tick is needed.
std::optional<std::chrono::milliseconds> WebRTCManager::tick_within() const {
    if (publisher_ || subscriber_) return kPeerPollInterval;
    if (socket_.is_running() || socket_.close_timer()) return kSocketPollInterval;
    return std::nullopt;
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::handle_socket_messages() {
    if (!socket_.has_receiver()) co_return AppResult<void>{};
    // Messages are handled one at a time in order of arrival. The first failure ends the loop, and
    // those behind it stay with the receiver for a later call.
    while (auto message = socket_.try_recv()) {
        messages::IncomingSFUMessage next = std::move(*message);
        auto handled = co_await handle_message(std::move(next));
        if (!handled) co_return handled;
    }
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::handle_message(messages::IncomingSFUMessage message) {
    switch (messages::kind_of(message)) {
        case IncomingKind::Joined: {
            auto& joined = std::get<0>(message);
            // The first join after a reset finds joined_ false and keeps the peers as they are; a
            // further one replaces them. start_fresh_peers locks the state mutex itself, so it has
            // to finish before the block below takes it.
            if (std::exchange(joined_, true)) start_fresh_peers();
            {
                std::unique_lock lock(state_->mutex);
                for (auto& track : joined.subscriber_tracks) state_->state.tracks.insert_or_assign(track.id, track);
                logging::info(kLogTarget, "Received join message, current state: {}",
                              state_->state.debug_form().compact());
                // Walks the whole table, not just the tracks of this message, so that tracks known
                // from before a rejoin are subscribed again on the new connection.
                for (const auto& [id, track] : state_->state.tracks) send_subscription(track, true);
            }
            co_return co_await create_publisher();
        }
        case IncomingKind::IceServers: {
            {
                // The lock ends with this block, before the peers that share the state are told of
                // the new servers.
                std::unique_lock lock(state_->mutex);
                state_->state.ice_servers = std::move(std::get<1>(message).ice_servers);
                state_->state.ice_servers_known = true;
                logging::info(kLogTarget, "Received ice servers message, current state: {}",
                              state_->state.debug_form().compact());
            }
            if (publisher_) {
                publisher_->update_ice_servers();
                auto& peer = publisher_->peer_connection();
                // Waiting tracks are handed on once the publisher has its servers, no negotiation
                // is under way and the socket is connected.
                if (!peer.awaiting_ice_servers() && !peer.is_negotiating() && socket_.connection() &&
                    socket::is_connected(*socket_.connection()))
                    publisher_->handle_pending_tracks();
            }
            if (subscriber_) {
                logging::debug(subscriber::kLogTarget, "Updating ICE servers for subscriber");
                subscriber_->update_ice_servers();
                subscriber_->events().send(webrtc::events::NegotiationNeeded{});
            }
            co_return AppResult<void>{};
        }
        case IncomingKind::Answer: {
            auto& answer = std::get<2>(message);
            // drop_peers draws a new id, so a late answer meant for an earlier publisher fails
            // this test and cannot reach the present one.
            if (answer.peer_connection_id != peer_connection_id_) {
                logging::error(kLogTarget, "Received answer for a different peer connection id, ignoring");
                co_return AppResult<void>{};
            }
            logging::info(kLogTarget, "Received answer for own peer connection id");
            if (publisher_) publisher_->on_answer(answer.jsep);
            co_return AppResult<void>{};
        }
        case IncomingKind::Offer: {
            auto& offer = std::get<3>(message);
            if (offer.peer_connection_id == peer_connection_id_) {
                logging::error(kLogTarget, "Received offer for own peer connection id, ignoring");
                co_return AppResult<void>{};
            }
            // The subscriber is made on the first offer, since the offer brings its peer
            // connection id. Later offers go to the same object until drop_peers lets it go.
            if (!subscriber_) {
                auto created = subscriber::WebRTCSubscriber::create(
                    socket_.is_running() ? socket_.connection() : nullptr, state_, offer.peer_connection_id,
                    {options_.stun_host, options_.clock});
                if (!created) co_return std::unexpected(created.error());
                subscriber_ = std::move(*created);
            }
            subscriber_->on_offer(std::move(offer));
            co_return AppResult<void>{};
        }
        case IncomingKind::Slowlink:
            if (std::get<4>(message).peer_connection_id == peer_connection_id_)
                logging::info(kLogTarget, "Received slowlink message for own peer connection id");
            else
                logging::error(kLogTarget, "Received slowlink message for a different peer connection id");
            co_return AppResult<void>{};
        case IncomingKind::TrackUpdated: {
            auto& track = std::get<5>(message).track;
            {
                std::unique_lock lock(state_->mutex);
                auto& tracks = state_->state.tracks;
                // Has to be read before insert_or_assign below, after which every id would count
                // as known.
                const bool known = tracks.contains(track.id);
                // A known track of another client marked subscribed needs no request; the same
                // track with the mark missing or false does. An unknown one is requested even if
                // marked subscribed, and the client's own tracks are not.
                const bool needs_subscription = track.publisher_client_id != state_->state.local_client_id &&
                                                !(known && track.subscribed.value_or(false));
                logging::info(kLogTarget, "Track updated: {}, needs subscription: {}", track.debug_form().compact(),
                              needs_subscription);
                auto [stored, inserted] = tracks.insert_or_assign(track.id, std::move(track));
                // Uses the stored record, because track has just been moved from.
                if (needs_subscription) send_subscription(stored->second, true);
            }
            // A stream that came before its track's record waits for it.
            if (subscriber_) subscriber_->route_waiting_pads();
            co_return AppResult<void>{};
        }
        case IncomingKind::TrackDeleted: {
            const auto& track = std::get<6>(message).track;
            std::unique_lock lock(state_->mutex);
            // Extracting keeps the record alive for the log line after it has left the table. An
            // unknown id gives an empty node and changes nothing.
            auto node = state_->state.tracks.extract(track.id);
            if (!node.empty()) {
                if (subscriber_) subscriber_->track_map().remove(track.id);
                logging::info(kLogTarget, "Track deleted: {}", node.mapped().debug_form().compact());
            }
            co_return AppResult<void>{};
        }
        case IncomingKind::Detached: {
            if (std::get<7>(message).peer_connection_id != peer_connection_id_) {
                logging::warn(kLogTarget, "Received detached message for subscriber");
                co_return AppResult<void>{};
            }
            logging::info(kLogTarget, "Received detached message for own peer connection id");
            // publisher_ has to be empty for the reattachment to work: create_publisher returns at
            // once while one is present. The countdown scheduled here runs in tick.
            if (auto old = std::move(publisher_)) {
                publisher_counter_.schedule_reattachment();
                old.reset();
            } else {
                logging::warn(kLogTarget, "Publisher is not initialized, cannot handle detached message");
            }
            co_return AppResult<void>{};
        }
        // Logged and reported as handled, so the peers stay and the message loop goes on.
        case IncomingKind::FatalError:
            logging::error(kLogTarget, "Received fatal error message: {}",
                           messages::debug_name(std::get<8>(message).reason));
            co_return AppResult<void>{};
    }
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::create_publisher() {
    // Makes repeated calls harmless: a join and an expired countdown may both ask for a publisher.
    if (publisher_) co_return AppResult<void>{};
    if (!socket_.connection())
        co_return std::unexpected(
            create_generic_error(ErrorCode::Error, "Cannot create WebRTC publisher: SFU socket is not available"));
    auto created = publisher::WebRTCPublisher::create(peer_connection_id_, socket_.connection(), state_,
                                                      {options_.stun_host, options_.clock});
    if (!created) co_return std::unexpected(created.error());
    publisher_ = std::move(*created);
    logging::debug(kLogTarget, "Publisher created with peer connection id: {}", peer_connection_id_);
    logging::debug(kLogTarget, "Replaying cached publisher events");
    std::vector<PublisherResources> replay;
    // The resources are copied out first, so that no iterator into cache_ is held while the loop
    // below is suspended in co_await.
    for (const auto& cached : cache_) replay.push_back(cached.resources);
    for (auto& resources : replay) {
        PublisherResources next = std::move(resources);
        auto added = co_await on_add_publisher_track(std::move(next));
        if (!added) {
            logging::error(kLogTarget, "Failed to replay cached publisher event: {}", added.error().display());
            co_return added;
        }
    }
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::on_add_publisher_track(PublisherResources resources) {
    logging::info(kLogTarget, "Adding publisher track: {}", resources.key.debug_form().compact());
    // Without a running socket this counts as success: handle_command has already cached the
    // resources, and create_publisher replays them after the join.
    if (!socket_.is_running()) co_return AppResult<void>{};
    if (!publisher_) {
        logging::warn(kLogTarget, "Publisher is not initialized, cannot add video track");
        co_return AppResult<void>{};
    }
    // The audio chain reads its channel by name: the channel must produce.
    if (resources.audio &&
        !publisher_->track_map().get_track(publisher::publisher_key(resources, MediaStreamKind::Audio))) {
        // A local handle of its own keeps the channel alive while activate is awaited. A track the
        // publisher already has skips this step.
        auto channel = resources.audio;
        auto active = co_await channel->activate();
        if (!active) co_return active;
    }
    co_return publisher_->add_track(resources, 0);
}

// Keeps the newest video and the newest audio event of a stream side by side. New video for a
// stream evicts its cached video and leaves an audio-only entry alone. An event with both counts
// as video, and one with neither evicts nothing. Appending keeps the replay in order of
// publishing.
void WebRTCManager::cache_publisher_event(const PublisherResources& resources) {
    const bool video = resources.video.has_value();
    const bool audio = !video && resources.audio;
    std::erase_if(cache_, [&](const CachedPublisherEvent& cached) {
        if (cached.resources.stream_id != resources.stream_id) return false;
        if (video) return cached.resources.video.has_value();
        if (audio) return cached.resources.audio != nullptr;
        return false;
    });
    logging::debug(kCacheLogTarget, "Caching publisher event: {}", resources.key.debug_form().compact());
    cache_.push_back({resources, next_sequence_++});
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::handle_command(ev::WebRTCCommandMessage command) {
    if (auto* start = std::get_if<ev::WebRtcStart>(&command)) {
        socket_.set_studio_id(start->studio_id);
        socket_.set_auth_fn(start->auth);
        socket_.set_runtime(runtime_);
        // Start only configures the socket; the reply does not mean that a connection exists.
        std::move(start->reply).send(AppResult<void>{});
        co_return AppResult<void>{};
    }
    if (auto* stop = std::get_if<ev::WebRtcStop>(&command)) {
        socket_.close();
        // Reset comes before the reply, so whoever waits for it finds the old peers and tracks
        // gone.
        reset_webrtc_state();
        std::move(stop->reply).send(AppResult<void>{});
        co_return AppResult<void>{};
    }
    if (auto* sync = std::get_if<ev::SyncClients>(&command)) {
        auto& guests = socket_.guests();
        // Clients are added to the guests already known, not put in their place, and the client's
        // own id is skipped. Removals follow, so an id in both lists ends up absent.
        if (sync->clients)
            for (const auto& client : *sync->clients)
                if (client.id != socket_.client_id()) guests.insert(client.id);
        if (sync->source_ids)
            for (const auto& id : *sync->source_ids) guests.erase(id);
        co_return socket_.apply_guest_rule();
    }
    if (auto* publish = std::get_if<ev::PublishResources>(&command)) {
        // Cached before the attempt to add, so that a publisher created later still gets the
        // resources.
        cache_publisher_event(publish->resources);
        PublisherResources resources = publish->resources;
        co_return co_await on_add_publisher_track(std::move(resources));
    }
    const auto& remove = std::get<ev::RemoveStream>(command);
    logging::debug(kCacheLogTarget, "Removing cached events for stream ID: {}", remove.stream_id);
    // The cache is cleared even without a publisher; otherwise the next replay would bring the
    // removed stream back.
    std::erase_if(cache_, [&](const CachedPublisherEvent& c) { return c.resources.stream_id == remove.stream_id; });
    if (publisher_) publisher_->remove_stream(remove.stream_id);
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::tick(std::uint32_t elapsed_ms) {
    // The countdown runs whether or not there is a connection. If it yields a peer id while there
    // is none, no reattach message is sent.
    if (auto peer_id = subscriber_counter_.countdown(elapsed_ms); peer_id && socket_.connection())
        socket::send(*socket_.connection(), messages::outgoing<OutgoingKind::Reattach>({*peer_id}));
    const auto& connection = socket_.connection();
    publisher::reattachment_counter::SocketView view;
    if (connection) {
        view.present = true;
        view.connected = socket::is_connected(*connection);
        view.heartbeat_alive = socket::heartbeat_alive(*connection, options_.clock());
    }
    // The counter is updated on every tick, with a default view when there is no connection, and
    // decides when a new publisher is due.
    if (publisher_counter_.update_reattachment(elapsed_ms, view)) co_return co_await create_publisher();
    co_return AppResult<void>{};
}

boost::asio::awaitable<AppResult<void>> WebRTCManager::post_tick() {
    if (subscriber_) {
        auto updated = subscriber_->update(subscriber_counter_);
        // Failures are collected before the result is checked, because the early return would
        // leave them unreported in this pass. The publisher below follows the same order.
        for (const auto& failure : subscriber_->take_link_failures()) report_link_failure(failure);
        if (!updated) co_return updated;
    }
    if (publisher_) {
        auto outcome = publisher_->update();
        if (auto failure = publisher_->take_link_failure()) report_link_failure(*failure);
        if (!outcome) co_return std::unexpected(outcome.error());
        // A lost publisher is dropped at once and replaced only when the countdown in tick ends.
        // Reaching Connected clears the counter.
        if (*outcome == publisher::UpdateOutcome::Lost) {
            publisher_.reset();
            publisher_counter_.schedule_reattachment();
        } else if (*outcome == publisher::UpdateOutcome::Connected) {
            publisher_counter_.reset();
        }
    }
    // Commands run after the peers' updates. One that fails ends the pass, with the rest still
    // queued and the soft close check below not reached.
    while (true) {
        auto next = commands_.try_receive();
        if (!next) break;
        ev::WebRTCCommandMessage command = std::move(*next);
        auto handled = co_await handle_command(std::move(command));
        if (!handled) co_return handled;
    }
    if (socket_.soft_close_check()) reset_webrtc_state();
    co_return AppResult<void>{};
}

// The log line is written in any case. The emitter is optional, and an event that cannot be
// emitted is logged, not passed on, so reporting cannot fail the caller.
void WebRTCManager::report_link_failure(const LinkFailure& failure) const {
    logging::warn(kLogTarget, "Media link of {} for participant {} given up: {}; tracks not carried: {}", failure.peer,
                  failure.participant_id, failure.error.message(), describe_tracks(failure.tracks));
    if (!options_.emitter) return;
    if (auto emitted = options_.emitter->emit(std::string(kMediaLinkErrorEvent), link_failure_payload(failure));
        !emitted)
        logging::error(kLogTarget, "Failed to tell the page of a media link given up: {}",
                       emitted.error().debug_form().compact());
}

// Clears both counters along with the peers, so that no countdown begun for an old peer fires for
// a new one. Does not touch the shared state; each caller adjusts that under the lock afterwards.
void WebRTCManager::drop_peers() {
    peer_connection_id_ = utils::rand::random_id();
    logging::debug(kLogTarget, "Generated new peer connection ID: {}", peer_connection_id_);
    publisher_.reset();
    subscriber_.reset();
    publisher_counter_.reset();
    subscriber_counter_.reset();
}

// Joined again on a new socket connection, the SFU holds none of the peer
// connections of the earlier one: it let them go with that connection, or it
// was started anew and never knew them. Nothing tells the peers themselves:
// an SFU that ended sends them nothing, and webrtcbin goes on calling their
// connections connected. So they start afresh, the publisher under a new id
// (a "detached" for the old one then concerns nobody), the subscriber with
// the SFU's next offer. The tracks stay known, to be subscribed again, but
// not the mids the dropped subscriber received them on: a new offer could
// give those mids to other tracks.
void WebRTCManager::start_fresh_peers() {
    logging::debug(kLogTarget, "Joined again: starting fresh peer connections");
    drop_peers();
    std::unique_lock lock(state_->mutex);
    for (auto& [id, track] : state_->state.tracks) track.subscriber_mid.reset();
}

// Forgets the session: the next join counts as a first one, and tracks and servers must be learnt
// anew. cache_ is left alone, so published resources outlast a stop and are replayed into the next
// publisher.
void WebRTCManager::reset_webrtc_state() {
    logging::debug(kLogTarget, "Resetting WebRTC state for fresh connections");
    joined_ = false;
    drop_peers();
    std::unique_lock lock(state_->mutex);
    state_->state.ice_servers.clear();
    state_->state.ice_servers_known = false;
    state_->state.local_client_id = options_.client_id;
    state_->state.tracks.clear();
}

}  // namespace shared_lib::webrtc::webrtc_manager

#pragma once

// The one owner of the link to the SFU: the signalling socket, the
// publishing and the subscribing peer, the room's shared state, the two
// reattachment counters and the cache of outputs to publish (replayed into
// every new publisher). It runs as an object of the media stream manager's
// loop: pre-tick applies the SFU's messages, tick runs the reattachment
// countdowns, post-tick updates both peers, drains the commands and runs the
// socket's soft-close check. A peer whose link is given up (it did not
// connect in time, or failed) is reported: a warning and an event to the page.
//
// Thread contract: every member runs on that loop, one stage at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_stream/events/commands.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "shared_lib/webrtc/link_failure.hpp"
#include "shared_lib/webrtc/publisher/publisher.hpp"
#include "shared_lib/webrtc/publisher/reattachment_counter.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/subscriber/reattachment_counter.hpp"
#include "shared_lib/webrtc/subscriber/subscriber.hpp"
#include "shared_lib/webrtc/types.hpp"

namespace shared_lib::webrtc::webrtc_manager {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::webrtc_manager";
inline constexpr std::string_view kCacheLogTarget = "shared_lib::webrtc::messages::cache";

inline constexpr std::chrono::milliseconds kPeerPollInterval{50};
inline constexpr std::chrono::milliseconds kSocketPollInterval{250};

struct WebRTCManagerOptions {
    std::string client_id;
    std::string client_id_private_key;  // never logged
    ws::config::WebSocketConfig socket_config;
    std::optional<std::string> stun_host;
    types::WallClock clock = types::system_wall_ms;
    publisher::reattachment_counter::MonotonicClock monotonic = std::chrono::steady_clock::now;
    // Where a media link that was given up is told to the page; without
    // one it is only logged.
    std::shared_ptr<media_stream::events::MediaStreamEmitter> emitter;
};

struct CachedPublisherEvent {
    media_stream::events::PublisherResources resources;
    std::uint32_t sequence = 0;
};

class WebRTCManager {
public:
    WebRTCManager(WebRTCManagerOptions options,
                  async::UnboundedReceiver<media_stream::events::WebRTCCommandMessage> commands);
    ~WebRTCManager();
    WebRTCManager(const WebRTCManager&) = delete;
    WebRTCManager& operator=(const WebRTCManager&) = delete;

    static std::string id() { return "webrtc_manager"; }
    void on_register(async::RuntimeHandle runtime);
    // What wakes the manager's loop: every message from the service.
    void set_wake(std::function<void()> wake) { socket_.set_wake(std::move(wake)); }
    // How long the manager may go without a tick: its peers' events and
    // retries are polled (kPeerPollInterval), the socket's heartbeat, close
    // timer and the reattachment countdowns count seconds
    // (kSocketPollInterval); with neither it needs no tick.
    std::optional<std::chrono::milliseconds> tick_within() const;

    // Applies every SFU message queued since the last call.
    boost::asio::awaitable<AppResult<void>> handle_socket_messages();
    boost::asio::awaitable<AppResult<void>> tick(std::uint32_t elapsed_ms);
    boost::asio::awaitable<AppResult<void>> post_tick();

    boost::asio::awaitable<AppResult<void>> create_publisher();
    boost::asio::awaitable<AppResult<void>> on_add_publisher_track(media_stream::events::PublisherResources resources);
    void send_subscription(const messages::TrackState& track, bool subscribed);
    void reset_webrtc_state();

    const std::string& peer_connection_id() const { return peer_connection_id_; }
    socket::WebRTCSocket& socket() { return socket_; }
    publisher::WebRTCPublisher* publisher() { return publisher_.get(); }
    subscriber::WebRTCSubscriber* subscriber() { return subscriber_.get(); }
    const types::SharedState& webrtc_state() const { return state_; }
    const std::vector<CachedPublisherEvent>& message_cache() const { return cache_; }
    publisher::reattachment_counter::PublisherReattachmentCounter& publisher_counter() { return publisher_counter_; }
    subscriber::reattachment_counter::SubscriberReattachmentCounter& subscriber_counter() {
        return subscriber_counter_;
    }

private:
    boost::asio::awaitable<AppResult<void>> handle_message(messages::IncomingSFUMessage message);
    boost::asio::awaitable<AppResult<void>> handle_command(media_stream::events::WebRTCCommandMessage command);
    void cache_publisher_event(const media_stream::events::PublisherResources& resources);
    // A new peer connection id; publisher and subscriber dropped, their
    // reattachment counters reset.
    void drop_peers();
    void start_fresh_peers();
    // The warning and the page's "media_link_error".
    void report_link_failure(const LinkFailure& failure) const;

    WebRTCManagerOptions options_;
    socket::WebRTCSocket socket_;
    std::unique_ptr<subscriber::WebRTCSubscriber> subscriber_;
    async::RuntimeHandle runtime_;
    std::string peer_connection_id_;
    std::unique_ptr<publisher::WebRTCPublisher> publisher_;
    types::SharedState state_;
    subscriber::reattachment_counter::SubscriberReattachmentCounter subscriber_counter_;
    publisher::reattachment_counter::PublisherReattachmentCounter publisher_counter_;
    async::UnboundedReceiver<media_stream::events::WebRTCCommandMessage> commands_;
    std::vector<CachedPublisherEvent> cache_;
    std::uint32_t next_sequence_ = 0;
    // The SFU has joined this client since the last reset.
    bool joined_ = false;
};

}  // namespace shared_lib::webrtc::webrtc_manager

#pragma once

// The SFU signalling socket: the websocket client of "/ws/sfu" wrapped with
// the rule that opens it only while the studio has guests, the soft close
// that shuts it 30 s after the last guest left, and the channel on which the
// client's task queues every SFU message for the manager's pre-tick.
//
// Thread contract: `WebRTCSocket` lives on the WebRTC manager's loop. The
// client's task runs on the socket's runtime and only puts messages on the
// channel. The websocket client stays out of this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"
#include "shared_lib/webrtc/types.hpp"
#include "shared_lib/ws/config.hpp"

namespace shared_lib::ws {
template <typename In, typename Out>
class WebSocket;
}

namespace shared_lib::webrtc::socket {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::socket";
// More than this long without a guest closes the socket.
inline constexpr std::uint64_t kSoftCloseMs = 30000;

using SfuWebSocket = ws::WebSocket<messages::IncomingSFUMessage, messages::OutgoingSFUMessage>;
using SfuConnection = std::shared_ptr<SfuWebSocket>;
// The authorization of the token request (a bearer token).
using AuthFn = std::function<AppResult<std::string>()>;

// The SFU client's settings on `service`: "wss://" + host + "/ws/sfu", ping
// every 10 s, heartbeat time-out 25 s, resends every 10 s, reconnect backoff
// 500 ms to 2.5 s.
ws::config::WebSocketConfig sfu_config(const ws::config::ServiceAddress& service);

// Queues a body on the client (never waits; a closed client logs the loss).
void send(const SfuWebSocket& connection, messages::OutgoingSFUMessage body);
// The client's status is Connected.
bool is_connected(const SfuWebSocket& connection);
// The client has heard from the SFU within its heartbeat time-out: the last
// inbound frame (or connect) is at most `heartbeat_timeout_ms` before `now_ms`.
bool heartbeat_alive(const SfuWebSocket& connection, std::uint64_t now_ms);

class WebRTCSocket {
public:
    // `client_key` is this client's private key (never logged); `client_id`
    // its public id, which is not a guest.
    WebRTCSocket(std::string client_key, std::string client_id, ws::config::WebSocketConfig config,
                 types::WallClock clock = types::system_wall_ms);
    ~WebRTCSocket();
    WebRTCSocket(const WebRTCSocket&) = delete;
    WebRTCSocket& operator=(const WebRTCSocket&) = delete;

    // The client, its channel and a runtime are all present.
    bool is_running() const { return connection_ && receiver_ && runtime_; }
    const SfuConnection& connection() const { return connection_; }

    // Armed by the manager's Start command.
    void set_studio_id(std::string studio_id) { studio_id_ = std::move(studio_id); }
    void set_auth_fn(AuthFn auth_fn) { auth_fn_ = std::move(auth_fn); }
    void set_runtime(async::RuntimeHandle runtime) { runtime_ = std::move(runtime); }
    // Called (from the socket's executor) after each message it queues: the
    // loop that takes them sleeps until it has work. Takes effect at `start`.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
    const std::string& client_id() const { return client_id_; }
    std::set<std::string>& guests() { return guests_; }
    std::optional<std::uint64_t> close_timer() const { return close_timer_; }

    // After a change of `guests`: with a guest, cancels a soft close and
    // starts a socket that is not running (its error returned); without one,
    // starts the soft-close timer of a running socket.
    AppResult<void> apply_guest_rule();
    // Once per post-tick: closes a running socket whose soft-close timer is
    // more than 30 s old (true: the caller resets its WebRTC state); a
    // socket that is not running loses its timer.
    bool soft_close_check();

    // Fails without a studio id ("Cannot start webrtc socket. Studio ID is
    // not set.") or an authorization function; changes nothing then.
    AppResult<void> start();
    // Ends the client (the websocket closes) and drops queued messages; the
    // arming (studio id, authorization, runtime, guests) stays.
    void close();

    // The next SFU message without waiting.
    std::optional<messages::IncomingSFUMessage> try_recv();
    bool has_receiver() const { return receiver_.has_value(); }

private:
    void cancel_close_timer();

    SfuConnection connection_;
    std::optional<async::UnboundedReceiver<messages::IncomingSFUMessage>> receiver_;
    std::optional<std::string> studio_id_;
    AuthFn auth_fn_;
    std::function<void()> wake_;
    std::string client_key_;
    async::RuntimeHandle runtime_;
    std::string client_id_;
    std::set<std::string> guests_;
    std::optional<std::uint64_t> close_timer_;
    ws::config::WebSocketConfig config_;
    types::WallClock clock_;
};

}  // namespace shared_lib::webrtc::socket

#pragma once

// What outlives a single connection state of a websocket client: identity,
// settings, the unacknowledged messages, the received ids, the reconnect
// attempts and the two cells shared with the owner's handle. Owned by the
// client's task; only the two cells are touched by other threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/utils/rand.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/state/received_ids.hpp"
#include "shared_lib/ws/types.hpp"

namespace shared_lib::ws::state {

inline constexpr std::string_view kLogTarget = "shared_lib::ws::state";

// Called synchronously on the client's task; the user's auth token or why
// there is none.
using AuthTokenFn = std::function<AppResult<std::string>()>;

using StatusCell = std::shared_ptr<std::atomic<std::uint64_t>>;
using HeartbeatCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// Wall-clock milliseconds since 1970 (0 before 1970).
std::uint64_t epoch_millis_now();

class ContextBase {
public:
    ContextBase(config::WebSocketConfig config, std::string client_id_private_key, std::string resource_id,
                AuthTokenFn get_auth_token, async::CancellationToken cancel);
    virtual ~ContextBase() = default;
    ContextBase(const ContextBase&) = delete;
    ContextBase& operator=(const ContextBase&) = delete;

    std::string name;
    std::string client_id_private_key;
    std::string client_session_id_salt;  // 16 characters, new for every client
    std::string resource_id;
    std::string url;
    config::WebSocketConfig config;
    ReceivedIds received_ids;
    // Its length is the attempt number of the reconnect backoff.
    std::vector<std::chrono::steady_clock::time_point> connect_attempts;
    http::Client http_client;
    AuthTokenFn get_auth_token;
    async::CancellationToken cancel;
    HeartbeatCell last_heartbeat;
    StatusCell status;
    // Failed token steps in a row: paces a token step that fails at once.
    std::uint32_t token_failures = 0;
    // Connects refused (401, 403) since the last that got through, and
    // whether the next connect goes without a backoff wait.
    std::uint32_t refusals_in_a_row = 0;
    bool connect_at_once = false;
    // Picks the start source of each connected wait.
    utils::rand::Random rng;

    // Stores a status, logs a change and keeps `connect_attempts` (`now` is
    // the monotonic instant of the call).
    void update_status(types::WebSocketStatus next,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    types::WebSocketStatus current_status() const;
    // Stamps `last_heartbeat` with the wall clock.
    void on_heartbeat();

protected:
    // A stored change of status, for the owner's handler.
    virtual void status_changed(types::WebSocketStatus) {}
};

template <typename In, typename Out>
class Context : public ContextBase {
public:
    Context(config::WebSocketConfig config, std::string client_id_private_key, std::string resource_id,
            AuthTokenFn get_auth_token, async::CancellationToken cancel, std::unique_ptr<types::Handler<In>> handler,
            async::UnboundedReceiver<types::Message<Out>> outbound, async::UnboundedReceiver<types::Message<Out>> first)
        : ContextBase(std::move(config), std::move(client_id_private_key), std::move(resource_id),
                      std::move(get_auth_token), std::move(cancel)),
          handler(std::move(handler)),
          outbound(std::move(outbound)),
          first(std::move(first)) {}

    // Written and not yet acknowledged, oldest first; survives reconnects.
    std::vector<types::Message<Out>> unacked;
    std::unique_ptr<types::Handler<In>> handler;
    async::UnboundedReceiver<types::Message<Out>> outbound;
    // Written as a connection opens, before `outbound` and the resends.
    async::UnboundedReceiver<types::Message<Out>> first;

protected:
    void status_changed(types::WebSocketStatus status) override { handler->on_status(status); }
};

}  // namespace shared_lib::ws::state

/*
 * Holds what a websocket client keeps across reconnects: its identity, settings, HTTP client,
 * current status and last heartbeat. The connection states report their progress through
 * update_status, which also maintains the list of attempts whose length sets the reconnect
 * backoff.
 */
#include "shared_lib/ws/state/context.hpp"

#include <chrono>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::ws::state {

using types::WebSocketStatus;

namespace {

// The HTTP client of every websocket client: three attempts, 1 s base, 60 s cap.
http::ClientConfig http_retries(const async::Sleep& sleep) { return {3, 1000, 60000, sleep}; }
constexpr std::size_t kSaltLength = 16;

}  // namespace

std::uint64_t epoch_millis_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The status starts as Connecting, so the first update to Connecting counts as a repeat and
// records an attempt. The heartbeat starts at the present time, so a new client does not look long
// silent.
ContextBase::ContextBase(config::WebSocketConfig cfg, std::string private_key, std::string resource, AuthTokenFn auth,
                         async::CancellationToken token)
    : name(cfg.name),
      client_id_private_key(std::move(private_key)),
      client_session_id_salt(utils::rand::random_alphanumeric(kSaltLength)),
      resource_id(std::move(resource)),
      url(cfg.url),
      config(cfg),
      http_client(http_retries(cfg.sleep), http::TransportOptions{cfg.ca_file}),
      get_auth_token(std::move(auth)),
      cancel(std::move(token)),
      last_heartbeat(std::make_shared<std::atomic<std::uint64_t>>(epoch_millis_now())),
      status(std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(WebSocketStatus::Connecting))) {}

WebSocketStatus ContextBase::current_status() const { return static_cast<WebSocketStatus>(status->load()); }

void ContextBase::update_status(WebSocketStatus next, std::chrono::steady_clock::time_point now) {
    WebSocketStatus current = current_status();
    if (current == next) {
        // Staying in Connecting means another try, so the list grows and the next backoff with it.
        if (next == WebSocketStatus::Connecting) connect_attempts.push_back(now);
        return;
    }
    status->exchange(static_cast<std::uint64_t>(next));
    logging::debug(kLogTarget, "WebSocket {} status updated to {}", name, types::debug_text(next));
    switch (next) {
        case WebSocketStatus::Disconnected: break;
        case WebSocketStatus::Connected: connect_attempts.push_back(now); break;
        case WebSocketStatus::Connecting: {
            // Coming from another status, the list is cleared if its newest entry is older than
            // the backoff cap. With a cap of 60000 ms, an entry 61 s old resets the count to 0,
            // while one 5 s old keeps it.
            if (connect_attempts.empty() || connect_attempts.back() > now) break;
            auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - connect_attempts.back());
            if (age.count() > static_cast<std::int64_t>(config.backoff_max_ms)) connect_attempts.clear();
            break;
        }
    }
    status_changed(next);
}

void ContextBase::on_heartbeat() {
    // A clock before the epoch keeps the previous heartbeat instead of storing 0.
    if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
        logging::error(kLogTarget, "Failed to get current time while setting last heartbeat");
        return;
    }
    last_heartbeat->exchange(epoch_millis_now());
}

}  // namespace shared_lib::ws::state

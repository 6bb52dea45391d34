#pragma once

// Joining a studio: the application's studio-listener slot and the start of
// what keeps this client in step with a shared studio (the WebRTC manager,
// the multiplayer link and the studio listeners), once per studio.
//
// Thread contract: any task may call `init_studio_listeners`; the slot's
// async write lock is held for the whole start, so concurrent starts queue
// and only the first for a studio does the work. `host` may be called from
// any thread; it never waits on the slot's lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/multiplayer/manager.hpp"
#include "app/studio_listener/studio_listeners.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace app::studio_listener {

// How long a join waits for the edits applied to the studio held before it
// to hand their changes on (an edit opening a camera on a busy machine takes
// a fraction of a second).
inline constexpr std::chrono::milliseconds kEditsOnTheirWayLimit{5000};

struct JoinOptions {
    boost::asio::any_io_executor executor;
    shared_lib::ws::config::ServiceAddress service;
    std::string client_id_private_key;
    // The session's auth token (or why there is none), asked before each token request.
    std::function<shared_lib::AppResult<std::string>()> auth_token;
    // Starts the media stream manager's WebRTC manager for the studio.
    std::function<boost::asio::awaitable<shared_lib::AppResult<void>>(std::string studio_id)> init_webrtc;
    std::function<void(shared_lib::ws::config::WebSocketConfig&)> adjust_config;
    // The longest wait for the service's whole studio when the link starts.
    std::chrono::milliseconds first_studio_limit = multiplayer::kFirstStudioLimit;
    // The name the link announces this participant under, and where the
    // names the studio gives it are kept.
    multiplayer::ParticipantNames names;
};

class StudioListenerSlot {
public:
    // Success at once when the slot holds listeners of this studio; otherwise
    // drops the listeners of another studio, starts the WebRTC manager (its
    // error comes back and the slot stays empty), starts the multiplayer link
    // and waits for the service's whole studio, hands over what was made here
    // meanwhile (edits whose changes are still on their way included, waited
    // for up to `kEditsOnTheirWayLimit`), then stores new listeners.
    boost::asio::awaitable<shared_lib::AppResult<void>> init_studio_listeners(std::shared_ptr<ListenerHost> host,
                                                                              std::string studio_id,
                                                                              JoinOptions options);
    // Empties the slot (logout), destroying the listeners.
    boost::asio::awaitable<void> clear();
    // The studio the slot's listeners serve, if any.
    boost::asio::awaitable<std::optional<std::string>> studio_id();

    // The application's host of the listeners, made by `make` on the first
    // call and kept as long as the slot: the listeners refer to it without
    // owning it. The pointer shares the ownership of `owner` (what holds the
    // slot and what the host refers to), which a listener keeps alive while
    // it handles an item.
    std::shared_ptr<ListenerHost> host(const std::shared_ptr<void>& owner,
                                       const std::function<std::unique_ptr<ListenerHost>()>& make);

private:
    std::mutex host_mutex_;
    std::unique_ptr<ListenerHost> host_;
    shared_lib::async::RwLock<std::unique_ptr<StudioListeners>> slot_;
};

}  // namespace app::studio_listener

#pragma once

// The application state as the studio listeners see it: its studio, its
// multiplayer link, the windows' event bus, the composition helpers and the
// engines.
//
// Thread contract: as `ListenerHost`; the host belongs to the state (its
// studio-listener slot) and only refers to it, so it lives as long as the
// state does. Any task may join a studio.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/studio_listener/studio_listeners.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace app {
class AppState;
}

namespace app::app_host {

std::unique_ptr<studio_listener::ListenerHost> app_listener_host(AppHandle app, AppState& state);

// Joins the studio once, on the state's studio-listener slot: at once when
// its listeners already run; otherwise starts the multiplayer link at the
// handle's service address, waits for the service's whole studio (no time
// limit) and starts the studio listeners.
boost::asio::awaitable<shared_lib::AppResult<void>> join_studio(AppHandle app, std::shared_ptr<AppState> state,
                                                                std::string studio_id);

}  // namespace app::app_host

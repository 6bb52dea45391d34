#pragma once

// The application state as the studio listeners see it: its studio, its
// multiplayer link, the windows' event bus, the composition helpers and the
// engines.
//
// Thread contract: as `ListenerHost`; the host belongs to the state and only
// refers to it, so it lives exactly as long as the state does.

#include <memory>

#include "app/app_handle.hpp"
#include "app/studio_listener/studio_listeners.hpp"

namespace app {
class AppState;
}

namespace app::studio_listener {

std::unique_ptr<ListenerHost> app_listener_host(AppHandle app, AppState& state);

}  // namespace app::studio_listener

#pragma once

// The program's side of the controller server: the actions run the routines
// of the IPC commands `select_scene`, `set_node_active` and
// `get_recorder_state` on the managed application state, a status change is
// announced to the web interface on the program's event bus, and the server
// hears the studio events the program emits and the state updates the web
// interface emits.
//
// Thread contract: any thread; before the application state is managed
// every action answers "Application state is not ready".

#include <memory>

#include "app/app_handle.hpp"
#include "app/commands/controller/server.hpp"

namespace app::commands::controller {

struct AppController {
    std::shared_ptr<ControllerHost> host;
    std::shared_ptr<ControllerEvents> events;
};

AppController app_controller(AppHandle app);

}  // namespace app::commands::controller

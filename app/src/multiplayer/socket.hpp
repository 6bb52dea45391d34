#pragma once

// The websocket client of the multiplayer link, kept out of the public
// headers (it brings the client's whole state machine with it).

#include <memory>

#include "app/multiplayer/manager.hpp"
#include "shared_lib/ws/websocket.hpp"

namespace app::multiplayer {

using MultiplayerWebSocket = shared_lib::ws::WebSocket<messages::IncomingMessage, messages::OutgoingMessage>;

class MultiplayerSocket {
public:
    explicit MultiplayerSocket(std::unique_ptr<MultiplayerWebSocket> socket) : socket(std::move(socket)) {}
    std::unique_ptr<MultiplayerWebSocket> socket;
};

}  // namespace app::multiplayer

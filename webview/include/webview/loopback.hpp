#pragma once

// The loopback transport: the same IPC dispatcher, event bus and access
// checks that pages reach, over a websocket on 127.0.0.1, so that the web
// interface can run in a browser outside the program (browser tests) against
// the real program. Off unless `LoopbackOptions::enabled` or the environment
// variable QUILLMOOR_LOOPBACK_TRANSPORT ("1", "true" or "on") turns it on.
//
// A client connects to ws://127.0.0.1:<port>/?token=<token>[&label=<label>].
// The token is drawn at random each time the application starts
// (`Application::loopback_endpoint`). The handshake is refused with 401 when
// the token is missing or wrong, 403 when it carries a browser Origin other
// than the app's own or an allowed one, and 404 when it names a label that no
// window has. Without a label the client calls as the window "main".
//
// Every frame is JSON text. A call is [id, command, argumentsJsonText], `id`
// an unsigned integer of the client's choosing; its answer is
// {"id": id, "ok": true, "value": V} or {"id": id, "ok": false, "error": E},
// in the reply forms pages get. Events the client listens to (through
// "plugin:event|listen") arrive as {"event": name, "payload": P}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webview {

inline constexpr std::string_view kLoopbackEnvironmentVariable = "QUILLMOOR_LOOPBACK_TRANSPORT";
inline constexpr std::uint16_t kDefaultLoopbackPort = 9738;

struct LoopbackOptions {
    bool enabled = false;
    // 0 lets the system choose a free port.
    std::uint16_t port = kDefaultLoopbackPort;
    // Browser origins allowed besides the app's own ("http://localhost:1420").
    std::vector<std::string> allowed_origins;
    // A client whose unsent frames pass either bound is disconnected (close
    // code 1008) rather than left to grow without limit.
    std::size_t max_queued_frames = 1024;
    std::size_t max_queued_bytes = std::size_t{64} << 20;
    // Larger incoming frames close the connection.
    std::size_t max_frame_bytes = std::size_t{16} << 20;
};

struct LoopbackEndpoint {
    std::uint16_t port = 0;
    // A secret: hand it to the one client that needs it, never to a log.
    std::string token;
};

// Whether QUILLMOOR_LOOPBACK_TRANSPORT turns the transport on.
bool loopback_enabled_by_environment();

}  // namespace webview

#pragma once

// The local controller websocket server: other programs on this machine
// connect to 127.0.0.1 (port a setting, 9737 by default), send requests of
// the controller protocol and receive one response per request, plus a push
// of every studio event and of the web interface's state updates.
//
// Only loopback peers are served, and a handshake that carries a browser
// Origin is refused: any web page could otherwise drive the studio. Each
// connection's outgoing queue is bounded; a client that stops reading is
// dropped once it is full.
//
// Thread contract: `start` may be called from any thread; connections run on
// strands of the given executor. Destroying the server stops accepting and
// removes its event listeners; open connections end with the executor's
// runtime.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/controller/protocol.hpp"

namespace app::commands::controller {

inline constexpr std::uint16_t kDefaultControllerPort = 9737;
inline constexpr std::string_view kStartLogTarget = "Quillmoor";

struct ControllerOptions {
    std::uint16_t port = kDefaultControllerPort;
    // Responses and pushes a connection may have waiting before it is dropped.
    std::size_t max_queued = 1024;
};

// A push to every client: {"type_": kind, "data": value}.
struct StateUpdateMessage {
    std::string type_;
    nlohmann::json data;

    std::string to_json_text() const;
};

// The "controller_state_update" payload: both members required, "type_" a
// string, others skipped; a member given twice or text after it refused.
std::expected<StateUpdateMessage, std::string> parse_state_update(std::string_view text);

// Where the server hears the events it relays: "studio_event" (emitted by
// the program after every edit), "controller_state_update" and
// "frontend_state_update" (emitted by the web interface).
class ControllerEvents {
public:
    virtual ~ControllerEvents() = default;
    virtual std::uint64_t listen(std::string event, std::function<void(std::string payload)> handler) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
};

class ControllerServer {
public:
    // Binds 127.0.0.1:<port> and starts accepting. "Failed to parse address: "
    // or "Failed to bind to address: " followed by the system's text;
    // "Controller server already running" while a server started for the
    // same host lives (that one carries on).
    static std::expected<std::shared_ptr<ControllerServer>, std::string> start(std::shared_ptr<ControllerHost> host,
                                                                               std::shared_ptr<ControllerEvents> events,
                                                                               ControllerOptions options,
                                                                               boost::asio::any_io_executor executor);
    ~ControllerServer();
    ControllerServer(const ControllerServer&) = delete;
    ControllerServer& operator=(const ControllerServer&) = delete;

    // The bound port (the given one, or the system's pick for 0).
    std::uint16_t port() const;
    // The ids of the open connections ("client_1", ...), without waiting; none
    // while a connection is being added or removed.
    std::vector<std::string> client_ids() const;
    // Queues the message on every client; the caller holds nothing.
    void broadcast_state(const StateUpdateMessage& message) const;

    struct Impl;

private:
    explicit ControllerServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The start task of the program: starts the server and logs
// "Failed to start controller server: " (target "Quillmoor") when it cannot.
std::shared_ptr<ControllerServer> start_controller(std::shared_ptr<ControllerHost> host,
                                                   std::shared_ptr<ControllerEvents> events, ControllerOptions options,
                                                   boost::asio::any_io_executor executor);

}  // namespace app::commands::controller

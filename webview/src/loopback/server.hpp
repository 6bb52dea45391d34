#pragma once

// The loopback transport's websocket server: listens on 127.0.0.1, checks
// each handshake (token, Origin, label), reads calls and writes frames with a
// bounded queue per client. What a call does is the hooks' business; the
// websocket library stays inside server.cpp.
//
// Thread contract: the server runs one thread of its own; the hooks are
// called there and must only hand work on (post it). `Client::send` may be
// called from any thread. Destroying the server closes every connection and
// joins its thread; hooks are not called after that.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "webview/loopback.hpp"

namespace webview::loopback {

class Client {
public:
    virtual ~Client() = default;
    // Unique per server.
    std::uint64_t id() const { return id_; }
    const std::string& label() const { return label_; }
    // Queues one text frame. A client whose queue passes its bounds is
    // disconnected instead.
    virtual void send(std::shared_ptr<const std::string> text) = 0;

protected:
    Client(std::uint64_t id, std::string label) : id_(id), label_(std::move(label)) {}

private:
    std::uint64_t id_;
    std::string label_;
};

struct Call {
    std::uint64_t id = 0;
    std::string command;
    // A JSON text, not yet checked.
    std::string args;
};

struct ServerHooks {
    // Whether a window with this label exists.
    std::function<bool(std::string_view label)> label_exists;
    std::function<void(std::weak_ptr<Client>)> opened;
    std::function<void(std::weak_ptr<Client>, Call)> called;
    std::function<void(std::uint64_t client_id)> closed;
};

// {"id": id, …the members of `reply`}; `reply` is one JSON object.
std::string reply_frame(std::uint64_t id, std::string_view reply);

// True when both are equal, in a time that depends on `expected`'s length
// only.
bool tokens_equal(std::string_view expected, std::string_view given);

class Server {
public:
    // Fails when the port cannot be bound.
    static shared_lib::AppResult<std::unique_ptr<Server>> start(const LoopbackOptions& options, ServerHooks hooks);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    LoopbackEndpoint endpoint() const;

    struct State;

private:
    explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace webview::loopback

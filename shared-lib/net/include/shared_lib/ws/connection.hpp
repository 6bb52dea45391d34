#pragma once

// One websocket connection over TLS, as the client's states use it: connect,
// write text frames, take inbound items one at a time, close. The websocket
// library stays inside connection.cpp.
//
// Thread contract: made and used by one coroutine chain on one executor (the
// client's strand); every completion runs there. One write at a time; reads
// are the connection's own: at most one is in flight, and none starts while
// an inbound item waits to be taken, so a busy owner holds back reading.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/async/cancellation_token.hpp"

namespace shared_lib::ws {

struct ConnectOptions {
    std::optional<std::filesystem::path> ca_file;  // beside the system trust store
    std::chrono::milliseconds timeout{15000};      // lookup, TCP, TLS and handshake together
};

struct ConnectFailure {
    std::string display;             // never holds the address's query
    std::optional<unsigned> status;  // the upgrade was answered with this HTTP status
    bool cancelled = false;          // the token was cancelled while connecting
};

struct InboundItem {
    enum class Kind {
        Text,
        Binary,
        Ping,   // protocol-level; the pong is sent by the websocket layer
        Pong,   // protocol-level
        Close,  // a close frame from the peer
        End,    // the stream ended without a close frame
        Error,  // a read error
    };
    Kind kind = Kind::Text;
    std::string data;  // text, bytes, control payload, close reason or error text
    std::optional<std::uint16_t> close_code;

    // "Text(\"…\")", "Binary([1, 2])", "Ping([])", "Some(CloseFrame { code: 1000, reason: \"\" })", …
    std::string debug() const;
};

class Connection {
public:
    // `url` is "wss://host[:port]/path?query"; the failure texts leave out
    // the query.
    static boost::asio::awaitable<std::expected<std::unique_ptr<Connection>, ConnectFailure>> connect(
        std::string url, ConnectOptions options, async::CancellationToken cancel);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Whether an inbound item waits (starts a read when none is in flight).
    bool has_inbound();
    InboundItem take_inbound();

    // Each writes and completes once the frames were handed to the socket;
    // the failure's display text otherwise.
    boost::asio::awaitable<std::optional<std::string>> write_text(std::string text);
    boost::asio::awaitable<std::optional<std::string>> write_texts(std::vector<std::string> texts);
    // A close frame with code 1000 and an empty reason.
    boost::asio::awaitable<std::optional<std::string>> close_normal();

    // Waits until an inbound item arrives, a watched event completes or
    // `deadline` passes, whichever is first (spurious returns are allowed).
    boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline);
    // Runs `event` (a wait that takes nothing) in the background unless slot
    // `slot` already runs one, and wakes `wait` when it completes. Abandoned
    // when the connection goes.
    void watch(std::size_t slot, std::function<boost::asio::awaitable<void>()> event);

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace shared_lib::ws

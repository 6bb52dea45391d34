#pragma once

// What a websocket client and its owner exchange: the message envelope (one
// JSON text frame each), the owner's handler, the connection status and the
// client identity.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"

namespace shared_lib::ws {

inline constexpr std::string_view kLogTarget = "shared_lib::ws";

}  // namespace shared_lib::ws

namespace shared_lib::ws::types {

// The identity of this program instance towards the service. The websocket
// clients use only `client_id_private_key`, a secret that is never logged.
struct ClientIds {
    std::string client_id;
    std::string client_session_id;
    std::string client_id_private_key;
    std::string client_session_id_salt;

    ClientIds clone() const { return *this; }
};
const json::RecordSpec<ClientIds>& json_record(std::type_identity<ClientIds>);

// The unit a client sends and receives. Outbound ids are made by the sender;
// inbound ids are whatever the service sends.
template <typename Body>
struct Message {
    std::string id;
    Body body{};

    Message clone() const { return *this; }
};

template <typename Body>
const json::RecordSpec<Message<Body>>& json_record(std::type_identity<Message<Body>>) {
    static const json::RecordSpec<Message<Body>> spec{"Message",
                                                      {
                                                          json::field<&Message<Body>::id>("id"),
                                                          json::field<&Message<Body>::body>("body"),
                                                      }};
    return spec;
}

// The acknowledgement this client writes for every received message.
struct OutgoingAck {
    std::string id;
};
const json::RecordSpec<OutgoingAck>& json_record(std::type_identity<OutgoingAck>);

// The service's acknowledgement of a message this client wrote.
struct IncomingAck {
    std::string id;
    bool success = false;
};
const json::RecordSpec<IncomingAck>& json_record(std::type_identity<IncomingAck>);

// Tagged by "kind": "msg" (the message's own members beside the tag) or "ack".
template <typename Out>
using Outgoing = std::variant<Message<Out>, OutgoingAck>;
template <typename In>
using Incoming = std::variant<Message<In>, IncomingAck>;

template <typename Out>
const json::UnionSpec<Outgoing<Out>>& json_union(std::type_identity<std::variant<Message<Out>, OutgoingAck>>) {
    static const json::UnionSpec<Outgoing<Out>> spec{"Outgoing",
                                                     {
                                                         json::newtype_variant<Outgoing<Out>, Message<Out>>("msg"),
                                                         json::struct_variant<Outgoing<Out>, OutgoingAck>("ack", "Ack"),
                                                     },
                                                     "kind"};
    return spec;
}

template <typename In>
const json::UnionSpec<Incoming<In>>& json_union(std::type_identity<std::variant<Message<In>, IncomingAck>>) {
    static const json::UnionSpec<Incoming<In>> spec{"Incoming",
                                                    {
                                                        json::newtype_variant<Incoming<In>, Message<In>>("msg"),
                                                        json::struct_variant<Incoming<In>, IncomingAck>("ack", "Ack"),
                                                    },
                                                    "kind"};
    return spec;
}

// Stored in an atomic 64-bit cell shared by the client and its owner.
enum class WebSocketStatus : std::uint64_t { Disconnected = 0, Connected = 1, Connecting = 2 };

// "Disconnected", "Connected", "Connecting"
std::string_view debug_text(WebSocketStatus status);

// The owner's side of a connection. The client awaits each call on its own
// task, one at a time, before it reads or writes anything else.
template <typename In>
class Handler {
public:
    virtual ~Handler() = default;

    // Once per session token, before the first connect.
    virtual boost::asio::awaitable<void> on_client_id(std::string client_id) { co_return; }
    // After every successful connect, before the connection is used.
    virtual boost::asio::awaitable<void> on_connect() { co_return; }
    // Every inbound message whose id is not among the last 100 received.
    virtual boost::asio::awaitable<void> on_message(Message<In> message) = 0;
    // Every inbound acknowledgement, known id or not.
    virtual boost::asio::awaitable<void> on_ack(std::string id, bool success) { co_return; }
    // Every change of the client's status, right after it is stored (a new
    // client starts as `Connecting`, which is no change): the owner learns
    // that the link went down and came back without polling. Runs on the
    // client's task and must not wait.
    virtual void on_status(WebSocketStatus status) {}
};

}  // namespace shared_lib::ws::types

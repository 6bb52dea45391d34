/*
 * Serves controller clients over WebSocket on the loopback address. An accept loop gives each
 * connection a strand and a coroutine that does the handshake, enters the client in a shared
 * registry and then answers its requests one after another. Replies and broadcast state updates go
 * into the client's bounded queue, which a separate writer coroutine empties into the socket. App
 * events reach the clients through listeners that parse the payload and broadcast it. Running
 * coroutines share ownership of the server's inner state, while listeners and queue callbacks hold
 * it weakly.
 */
#include "app/commands/controller/server.hpp"

#include <atomic>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/close_on_exec.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/logging/rate_limit.hpp"

namespace app::commands::controller {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace json = shared_lib::json;
namespace logging = shared_lib::logging;
using logging::Level;
namespace async = shared_lib::async;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;
// Awaiting with this token yields the error code as part of the result instead of throwing, so
// each operation below has to check it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string StateUpdateMessage::to_json_text() const {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type_");
    w.string(type_);
    w.key("data");
    json::write_generic(w, data);
    w.end_object();
    return out;
}

// Both members must be present once, though data may be null: {"type_":"x","data":null} parses,
// while {"type_":"x"} fails with "missing field `data`". Other members are ignored.
std::expected<StateUpdateMessage, std::string> parse_state_update(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::unexpected(doc.error().text());
    const auto root = doc->root();
    if (!root.is_object()) return std::unexpected("expected struct StateUpdateMessage");
    StateUpdateMessage message;
    bool has_type = false;
    bool has_data = false;
    for (json::Value member : root.children()) {
        if (member.key() == "type_") {
            if (has_type) return std::unexpected("duplicate field `type_`");
            if (!member.is_string()) return std::unexpected("invalid type for `type_`, expected a string");
            message.type_ = std::string(member.as_string());
            has_type = true;
        } else if (member.key() == "data") {
            if (has_data) return std::unexpected("duplicate field `data`");
            message.data = json::to_generic(member);
            has_data = true;
        }
    }
    if (!has_type) return std::unexpected("missing field `type_`");
    if (!has_data) return std::unexpected("missing field `data`");
    return message;
}

namespace {

// What is logged of connections: a burst of 50, then 5 a second.
constexpr double kConnectionRecordsBurst = 50;
constexpr double kConnectionRecordsPerSecond = 5;

// One connection's outgoing texts (responses and pushes), bounded: a client
// that lets `limit` texts pile up is dropped.
struct ClientQueue {
    ClientQueue(async::UnboundedSender<std::string> tx, std::size_t limit, std::function<void()> drop)
        : tx(std::move(tx)), limit(limit), drop(std::move(drop)) {}

    enum class Push { Queued, Closed, Full };

    // Counts a text before sending it, so the writer cannot subtract it before it was added. With
    // a limit of 2 the first two pushes see 0 and 1 and are queued; a third, with nothing written
    // yet, sees 2 and drops the client. Being dropped is final: the count is not lowered again,
    // and later pushes return Full at once.
    Push push(std::string text) {
        if (dropped) return Push::Full;
        if (queued.fetch_add(1) >= limit) {
            // The exchange lets only one of several pushes that reach the limit together call
            // drop.
            if (!dropped.exchange(true)) drop();
            return Push::Full;
        }
        if (!tx.send(std::move(text))) {
            // Nothing was queued, so the writer will never subtract this one.
            queued.fetch_sub(1);
            return Push::Closed;
        }
        return Push::Queued;
    }

    async::UnboundedSender<std::string> tx;
    // Texts not yet fully written; the one being written still counts, because the writer
    // subtracts only after its write succeeds.
    std::atomic<std::size_t> queued = 0;
    std::size_t limit;
    // Runs inside push, on the pusher's thread, and broadcast pushes with the registry locked. It
    // must therefore not wait for the registry or touch the socket directly.
    std::function<void()> drop;
    std::atomic<bool> dropped = false;
};

// Clients by connection id. A connection enters itself once its WebSocket handshake is done and
// removes itself when its read loop ends.
struct Registry {
    std::map<std::string, std::shared_ptr<ClientQueue>> clients;
    std::uint16_t port = kDefaultControllerPort;
    bool running = false;
};

// Meant for results other than Queued, which would also read as "channel closed".
std::string_view push_failure(ClientQueue::Push result) {
    return result == ClientQueue::Push::Full ? "the client is not reading (queue full)" : "channel closed";
}

}  // namespace

struct ControllerServer::Impl {
    Impl(std::shared_ptr<ControllerHost> host, std::shared_ptr<ControllerEvents> events, ControllerOptions options,
         asio::any_io_executor executor)
        : host(std::move(host)),
          events(std::move(events)),
          options(options),
          executor(executor),
          acceptor(asio::make_strand(executor)) {}

    std::shared_ptr<ControllerHost> host;
    std::shared_ptr<ControllerEvents> events;
    ControllerOptions options;
    asio::any_io_executor executor;
    // Has a strand of its own, on which the accept loop runs and the destructor posts its close,
    // so the two never overlap.
    tcp::acceptor acceptor;
    async::RwLock<Registry> registry;
    std::vector<std::uint64_t> listener_ids;
    // A client may open and close connections as fast as it likes: what is
    // logged of each connection is held to a rate, so that a burst of them
    // cannot push the rest of the log out of its files.
    logging::RateLimit connection_records{kConnectionRecordsPerSecond, kConnectionRecordsBurst};

    // The caller must hold the registry lock for as long as this runs. The text is built once for
    // all clients, and a client that cannot take it is logged without stopping the rest.
    void broadcast(const StateUpdateMessage& message, const Registry& clients) const {
        const auto text = message.to_json_text();
        for (const auto& [id, client] : clients.clients) {
            auto pushed = client->push(text);
            if (pushed != ClientQueue::Push::Queued)
                logging::error(kLogTarget, "Failed to send state update to client {}: {}", id, push_failure(pushed));
        }
    }

    // A controller_state_update payload already names its own type_; the other events are wrapped
    // under the event's name. So a studio_event with payload {"a":1} goes out as
    // {"type_":"studio_event","data":{"a":1}}. Arguments are taken by value because the coroutine
    // is spawned detached and outlives the listener call that started it.
    static asio::awaitable<void> relay(std::shared_ptr<Impl> self, std::string event, std::string payload) {
        auto clients = self->registry.try_read();
        if (!clients) co_return;
        std::optional<StateUpdateMessage> message;
        if (event == "controller_state_update") {
            auto parsed = parse_state_update(payload);
            if (!parsed) {
                logging::error(kLogTarget, "Failed to parse controller state update: {}", parsed.error());
                co_return;
            }
            message = std::move(*parsed);
        } else {
            auto doc = json::Document::parse(payload);
            if (!doc) {
                logging::error(kLogTarget, "{}{}",
                               event == "studio_event" ? "Failed to parse studio event payload: "
                                                       : "Failed to parse frontend state update: ",
                               doc.error().text());
                co_return;
            }
            message = StateUpdateMessage{event, json::to_generic(doc->root())};
        }
        self->broadcast(*message, **clients);
    }

    // The one place that writes messages to the socket: Beast allows a single outstanding write
    // per stream, so replies and broadcasts must both come through the queue. The first failed
    // write ends it.
    static asio::awaitable<void> writer(std::shared_ptr<WsStream> ws, async::UnboundedReceiver<std::string> rx,
                                        std::shared_ptr<ClientQueue> queue) {
        while (auto text = co_await rx.receive()) {
            ws->text(true);
            auto [ec, n] = co_await ws->async_write(asio::buffer(*text), kTuple);
            if (ec) {
                logging::error(kLogTarget, "WebSocket send error: {}", ec.message());
                co_return;
            }
            queue->queued.fetch_sub(1);
        }
    }

    static void fail_handshake(Impl& self, const std::string& id, std::string_view why) {
        // One admission covers both records below, so a failed handshake logs the pair or nothing.
        const auto held_back = self.connection_records.admit();
        if (!held_back) return;
        logging::error(kLogTarget, "Failed to accept WebSocket connection for {}: {}{}", id, why,
                       logging::held_back_note(*held_back));
        auto error = shared_lib::errors::application::create_generic_error(shared_lib::errors::ErrorCode::Error,
                                                                           "Failed to accept WebSocket connection");
        logging::error(kLogTarget, "Error handling connection: {}", error.display());
    }

    // Runs one client from handshake to removal. Requests are awaited in turn, so replies are
    // queued in the order of the requests, though broadcasts may come between them. Returns before
    // the registry entry is made need no cleanup beyond the socket, which closes with its stream.
    static asio::awaitable<void> connection(std::shared_ptr<Impl> self, tcp::socket socket, std::string id) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        // Covers reading the request and also writing either refusal, so a silent peer cannot hold
        // the coroutine for longer.
        stream.expires_after(std::chrono::seconds(10));
        auto [rec, rn] = co_await bhttp::async_read(stream, buffer, request, kTuple);
        if (rec) {
            fail_handshake(*self, id, rec.message());
            co_return;
        }
        // Checked before the origin, so an ordinary HTTP request gets 426 whether or not it has an
        // Origin, and only a real upgrade can get 403.
        if (!websocket::is_upgrade(request)) {
            fail_handshake(*self, id, "the request is not a websocket upgrade");
            bhttp::response<bhttp::string_body> refusal{bhttp::status::upgrade_required, request.version()};
            refusal.keep_alive(false);
            refusal.prepare_payload();
            co_await bhttp::async_write(stream, refusal, kTuple);
            co_return;
        }
        // Browsers send an Origin with a WebSocket handshake, so the mere presence of the header
        // refuses the connection, whatever its value.
        if (request.find(bhttp::field::origin) != request.end()) {
            fail_handshake(*self, id, "a browser's Origin is refused");
            bhttp::response<bhttp::string_body> refusal{bhttp::status::forbidden, request.version()};
            refusal.keep_alive(false);
            refusal.prepare_payload();
            co_await bhttp::async_write(stream, refusal, kTuple);
            co_return;
        }
        // The WebSocket stream brings its own timeouts, set just below; the deadline set for the
        // handshake would otherwise still run and cut off a healthy connection.
        stream.expires_never();
        auto ws = std::make_shared<WsStream>(std::move(stream));
        ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto [aec] = co_await ws->async_accept(request, kTuple);
        if (aec) {
            fail_handshake(*self, id, aec.message());
            co_return;
        }
        auto& records = self->connection_records;
        logging::log_limited(records, kLogTarget, Level::info, "New controller connection established: {}", id);

        auto channel = async::unbounded_channel<std::string>();
        auto strand = ws->get_executor();
        // Weak, because the queue keeps the drop callback: strong pointers there would let a queue
        // hold its stream and the server's state alive.
        std::weak_ptr<WsStream> weak_ws = ws;
        std::weak_ptr<Impl> weak_self = self;
        auto queue =
            std::make_shared<ClientQueue>(channel.first, self->options.max_queued, [weak_self, weak_ws, strand, id] {
                if (auto server = weak_self.lock()) {
                    logging::log_limited(server->connection_records, kLogTarget, Level::err,
                                         "Controller client {} is not reading; dropping it", id);
                }
                // Push may be called from outside this connection's strand, so the socket is
                // closed from there. The close makes the pending read fail, and the read loop then
                // does the removal.
                asio::post(strand, [weak_ws] {
                    if (auto ws = weak_ws.lock()) {
                        boost::system::error_code ignored;
                        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                        beast::get_lowest_layer(*ws).close();
                    }
                });
            });
        {
            // Held just for the insertion; pushes that arrive before the writer starts wait in the
            // channel.
            auto registry = co_await self->registry.write();
            registry->clients.insert_or_assign(id, queue);
        }
        ActionHandler handler(self->host);
        asio::co_spawn(strand, writer(ws, std::move(channel.second), queue), asio::detached);

        beast::flat_buffer frames;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(frames, kTuple);
            if (ec) {
                // A regular WebSocket close also arrives as an error, and is not worth a record.
                if (ec != websocket::error::closed)
                    logging::log_limited(records, kLogTarget, Level::err, "WebSocket error for {}: {}", id,
                                         ec.message());
                break;
            }
            const bool text = ws->got_text();
            // Copied out before the buffer is emptied for the next message. Binary messages are
            // read and thrown away without a reply.
            std::string data = beast::buffers_to_string(frames.data());
            frames.consume(frames.size());
            if (!text) continue;
            std::string reply;
            auto request = parse_request(data);
            if (!request) {
                logging::log_limited(records, kLogTarget, Level::err, "Failed to parse controller message from {}: {}",
                                     id, request.error());
                reply = ControllerResponse::error("Invalid message format").to_json_text();
                // A malformed message does not end the connection: the client gets an error reply
                // and may go on, unless its queue is full.
                if (queue->push(std::move(reply)) == ClientQueue::Push::Full) break;
                continue;
            }
            logging::log_limited(records, kLogTarget, Level::info, "Received controller action from {}: {}", id,
                                 request->action);
            // Copied beforehand, since the call below moves the whole request and the order in
            // which its arguments are evaluated is not fixed.
            std::string action = request->action;
            auto response = co_await handler.handle_action(std::move(action), std::move(*request));
            auto pushed = queue->push(response.to_json_text());
            if (pushed != ClientQueue::Push::Queued) {
                logging::log_limited(records, kLogTarget, Level::err, "Failed to send response to {}: {}", id,
                                     push_failure(pushed));
                break;
            }
        }
        {
            // Reached by every way out of the loop, perhaps after the drop callback has already
            // closed the socket, hence the ignored error. It also fails a write that is still
            // under way.
            boost::system::error_code ignored;
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws).close();
        }
        {
            auto registry = co_await self->registry.write();
            registry->clients.erase(id);
        }
        logging::log_limited(records, kLogTarget, Level::info, "Controller connection closed: {}", id);
    }

    // Ends at the first accept error, which is how closing the acceptor stops it. The number is
    // taken before the peer is checked, so refused peers use one up: if the second connection is
    // refused, the next is client_3.
    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        std::int32_t counter = 0;
        for (;;) {
            auto [ec, socket] = co_await async::accept_close_on_exec(self->acceptor, asio::make_strand(self->executor));
            if (ec) co_return;
            std::string id = "client_" + std::to_string(++counter);
            boost::system::error_code peer_error;
            auto peer = socket.remote_endpoint(peer_error);
            if (peer_error || !peer.address().is_loopback()) {
                logging::log_limited(self->connection_records, kLogTarget, Level::err,
                                     "Refused controller connection {} from a non-loopback peer", id);
                // The socket goes out of scope here, which closes it.
                continue;
            }
            // Fetched first, because the socket is moved away in the next call.
            auto executor = socket.get_executor();
            asio::co_spawn(executor, connection(self, std::move(socket), std::move(id)), asio::detached);
        }
    }
};

std::expected<std::shared_ptr<ControllerServer>, std::string> ControllerServer::start(
    std::shared_ptr<ControllerHost> host, std::shared_ptr<ControllerEvents> events, ControllerOptions options,
    asio::any_io_executor executor) {
    // Held to the end: the slot's lock must outlive a start that fails.
    const auto keep = host;
    // The slot belongs to the host, so there is at most one live server per host. Its lock is held
    // through the whole start, which makes a second concurrent start wait and then see the first
    // one's result.
    auto& slot = keep->server_slot();
    std::lock_guard registering(slot.mutex);
    if (!slot.server.expired()) return std::unexpected("Controller server already running");
    auto impl = std::make_shared<Impl>(std::move(host), std::move(events), options, executor);
    // Nothing else knows this Impl yet, so the lock is free.
    if (auto registry = impl->registry.try_write()) {
        (*registry)->port = options.port;
        (*registry)->running = true;
    }
    const std::string address_text = "127.0.0.1:" + std::to_string(options.port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4("127.0.0.1", ec);
    if (ec) return std::unexpected("Failed to parse address: " + ec.message());
    tcp::endpoint endpoint(address, options.port);
    // Done before listeners are registered and the slot is filled, so a port that cannot be bound
    // leaves neither behind.
    ec = async::listen_close_on_exec(impl->acceptor, endpoint);
    if (ec) return std::unexpected("Failed to bind to address: " + ec.message());
    logging::info(kLogTarget, "Controller WebSocket server listening on: {}", address_text);

    // Listeners hold the state weakly: a strong pointer would form a cycle, since the state also
    // holds the events object they are registered with.
    std::weak_ptr<Impl> weak = impl;
    for (const char* event : {"studio_event", "controller_state_update", "frontend_state_update"}) {
        impl->listener_ids.push_back(impl->events->listen(event, [weak, event](std::string payload) {
            auto self = weak.lock();
            if (!self) return;
            // Copied before self is moved into the coroutine in the same call.
            auto executor = self->executor;
            asio::co_spawn(executor, Impl::relay(std::move(self), event, std::move(payload)), asio::detached);
        }));
    }
    asio::co_spawn(impl->acceptor.get_executor(), Impl::accept_loop(impl), asio::detached);
    auto server = std::shared_ptr<ControllerServer>(new ControllerServer(std::move(impl)));
    slot.server = server;
    return server;
}

// Unregisters the listeners first, so no new event starts a relay. The posted close owns the state
// until it has run, and then the accept loop ends. Connections already open hold the state
// themselves and are not closed here.
ControllerServer::~ControllerServer() {
    for (auto id : impl_->listener_ids) impl_->events->unlisten(id);
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

// Asks the socket rather than the options, so a server started with port 0 reports the port the
// system chose. If the socket cannot tell, the result is 0.
std::uint16_t ControllerServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

// A snapshot that does not wait: the list is also empty when the registry lock cannot be had at
// once.
std::vector<std::string> ControllerServer::client_ids() const {
    std::vector<std::string> ids;
    if (auto registry = impl_->registry.try_read())
        for (const auto& [id, client] : (*registry)->clients) ids.push_back(id);
    return ids;
}

// Does not wait either: if the registry lock is not free at once, this message goes to nobody.
void ControllerServer::broadcast_state(const StateUpdateMessage& message) const {
    if (auto registry = impl_->registry.try_read()) impl_->broadcast(message, **registry);
}

// A failed start is logged and becomes a null pointer, which the caller has to check. The caller
// must also keep the returned pointer, since releasing the last one stops the server from
// accepting.
std::shared_ptr<ControllerServer> start_controller(std::shared_ptr<ControllerHost> host,
                                                   std::shared_ptr<ControllerEvents> events, ControllerOptions options,
                                                   asio::any_io_executor executor) {
    auto server = ControllerServer::start(std::move(host), std::move(events), options, std::move(executor));
    if (!server) {
        logging::error(kStartLogTarget, "Failed to start controller server: {}", server.error());
        return nullptr;
    }
    return std::move(*server);
}

}  // namespace app::commands::controller

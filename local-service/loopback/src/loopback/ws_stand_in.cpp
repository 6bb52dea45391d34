/*
 * Runs a TLS server on one thread that answers plain requests from a token script and turns
 * upgrade requests into websocket connections. Each connection has a session coroutine; after an
 * accepted upgrade it becomes the reader, and a second coroutine does the writing. Test threads
 * never touch the socket: a Peer takes received frames from a blocking queue and puts commands
 * into a channel that the writer drains. Scripts and records are shared under one mutex, the two
 * switches are atomic, and new peers arrive through a queue of their own.
 */
#include "local_service/loopback/ws_stand_in.hpp"

#include "loopback/http_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared_lib/async/channel.hpp"

namespace local_service::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Completions return the error code as a value instead of throwing, so each call site decides what
// a failure ends.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// One instruction for a connection's writer. code counts only for Close, where 1000 is a normal
// closure.
struct Command {
    enum class Kind { Text, Binary, Close, Drop };
    Kind kind;
    std::string data;
    std::uint16_t code = 1000;
};

}  // namespace

// Shared by a connection's reader and the Peer handed to the test. target, accepted and commands
// are filled in before the peer is published and not changed after, so they are read without a
// lock.
struct Peer::State {
    std::string target;
    Clock::time_point accepted;
    BlockingQueue<ServerFrame> frames;
    std::optional<shared_lib::async::UnboundedSender<Command>> commands;
};

// mutex guards the scripts, the two records, the path for acknowledgements and the required
// header. The peer queue has its own lock. The TLS context and ca_file are set before the thread
// starts.
struct StandIn::State {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::filesystem::path ca_file;

    mutable std::mutex mutex;
    TokenScript token_script;
    UpgradeScript upgrade_script;
    std::vector<RecordedRequest> token_requests;
    std::vector<std::pair<std::string, Clock::time_point>> upgrades;
    std::atomic<bool> answer_pings = true;
    std::atomic<bool> auto_ack = false;
    std::string auto_ack_path;                                           // under `mutex`
    std::optional<std::pair<std::string, std::string>> required_header;  // under `mutex`
    BlockingQueue<std::shared_ptr<Peer>> peers;

    // The only place that writes messages to an accepted websocket. Beast allows one write at a
    // time on a stream, so pongs, acknowledgements and the test's own messages all pass through
    // this channel and go out in its order.
    asio::awaitable<void> writer(std::shared_ptr<WsStream> ws, shared_lib::async::UnboundedReceiver<Command> rx) {
        while (auto command = co_await rx.receive()) {
            switch (command->kind) {
                case Command::Kind::Text:
                case Command::Kind::Binary: {
                    // Chooses the type of the message that the next write sends. The data stays in
                    // command, which lives until the write has completed.
                    ws->text(command->kind == Command::Kind::Text);
                    auto [ec, n] = co_await ws->async_write(asio::buffer(command->data), kTuple);
                    if (ec) co_return;
                    break;
                }
                case Command::Kind::Close: {
                    // Starts the closing handshake with the given code. The writer then ends, so
                    // commands queued behind a Close or a Drop are not sent.
                    co_await ws->async_close(websocket::close_reason(command->code), kTuple);
                    co_return;
                }
                case Command::Kind::Drop: {
                    boost::system::error_code ignored;
                    // Goes beneath both the websocket and the TLS layer, so the client sees the
                    // connection end with neither a close frame nor a TLS goodbye.
                    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    beast::get_lowest_layer(*ws).socket().close(ignored);
                    co_return;
                }
            }
        }
    }

    // Without a required header every request passes. Otherwise the header must be present, its
    // name matched without regard to case and its value byte for byte.
    bool admitted(const bhttp::request<bhttp::string_body>& req) {
        std::lock_guard lock(mutex);
        if (!required_header) return true;
        const auto found = req.find(required_header->first);
        if (found == req.end()) return false;
        const auto given = found->value();
        const auto& wanted = required_header->second;
        // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides.
        return given.size() == wanted.size() && CRYPTO_memcmp(given.data(), wanted.data(), wanted.size()) == 0;
    }

    // A prefix test, so a path of "/ws/test" also takes in "/ws/test/studio?token=t". It locks
    // because the path can be changed while connections are open.
    bool acked_path(const std::string& target) {
        std::lock_guard lock(mutex);
        return target.starts_with(auto_ack_path);
    }

    // Turns each incoming message into a queued frame until the connection ends. The last frame is
    // then Close or Ended, which lets a waiting test tell the end from silence.
    asio::awaitable<void> reader(std::shared_ptr<WsStream> ws, std::shared_ptr<Peer::State> peer) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws->async_read(buffer, kTuple);
            ServerFrame frame;
            frame.received = Clock::now();
            if (ec) {
                // The closed error means that a closing handshake took place, so there is a reason
                // to read the code from. Any other error is reported as Ended, without a code.
                frame.kind = ec == websocket::error::closed ? ServerFrame::Kind::Close : ServerFrame::Kind::Ended;
                if (ec == websocket::error::closed) frame.close_code = static_cast<std::uint16_t>(ws->reason().code);
                peer->frames.push(std::move(frame));
                co_return;
            }
            frame.kind = ws->got_text() ? ServerFrame::Kind::Text : ServerFrame::Kind::Binary;
            frame.data = beast::buffers_to_string(buffer.data());
            // The next read would otherwise append its message to this one.
            buffer.consume(buffer.size());
            // The answer is queued before the frame is handed over, so it goes ahead of whatever
            // the test sends in response. The ping itself is still queued as a frame; Peer::next
            // does the filtering.
            if (frame.kind == ServerFrame::Kind::Text && frame.data == "ping" && answer_pings && peer->commands)
                peer->commands->send(Command{Command::Kind::Text, "pong"});
            if (frame.kind == ServerFrame::Kind::Text && auto_ack && peer->commands && acked_path(peer->target)) {
                // Parsing without exceptions gives a discarded value for text that is not JSON.
                // That is not an object, so such text gets no acknowledgement.
                auto parsed = nlohmann::json::parse(frame.data, nullptr, false);
                if (parsed.is_object() && parsed.value("kind", "") == "msg") {
                    nlohmann::json ack{{"kind", "ack"}, {"id", parsed.value("id", "")}, {"success", true}};
                    peer->commands->send(Command{Command::Kind::Text, ack.dump()});
                }
            }
            peer->frames.push(std::move(frame));
        }
    }

    // An empty answer, and the connection ends.
    static asio::awaitable<void> refuse(beast::ssl_stream<beast::tcp_stream>& stream, bhttp::status status,
                                        unsigned version) {
        bhttp::response<bhttp::string_body> res{status, version};
        // Tells the client that the connection will not be reused; both callers return right after
        // this, which ends it.
        res.keep_alive(false);
        res.prepare_payload();
        co_await bhttp::async_write(stream, res, kTuple);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Small frames go out at once, as a service's would: without this a
        // frame waits for the client's delayed acknowledgement of the last.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [rec, n] = co_await bhttp::async_read(stream, buffer, req, kTuple);
            if (rec) co_return;
            // Checked before anything is recorded, so a request turned away here appears in
            // neither list and uses up no script index.
            if (!admitted(req)) {
                co_await refuse(stream, bhttp::status::forbidden, req.version());
                co_return;
            }
            std::string target(req.target());
            if (websocket::is_upgrade(req)) {
                UpgradeReply reply;
                {
                    // The upgrade script runs with the mutex held, so it must not call methods
                    // that take it, such as upgrades(). The index counts from 0, and without a
                    // script the default reply accepts.
                    std::lock_guard lock(mutex);
                    upgrades.emplace_back(target, Clock::now());
                    if (upgrade_script) reply = upgrade_script(target, upgrades.size() - 1);
                }
                if (reply.kind == UpgradeReply::Kind::Hang) {
                    asio::steady_timer forever(io, std::chrono::hours(1));
                    co_await forever.async_wait(kTuple);
                    co_return;
                }
                if (reply.kind == UpgradeReply::Kind::Refuse) {
                    co_await refuse(stream, static_cast<bhttp::status>(reply.status), req.version());
                    co_return;
                }
                // The stream moves into the websocket, so this HTTP loop cannot go on and every
                // path below returns. Ownership is shared because reader and writer each need the
                // socket for as long as they run.
                auto ws = std::make_shared<WsStream>(std::move(stream));
                // The upgrade request has already been read, so it is passed in for the handshake
                // instead of being read again.
                auto [aec] = co_await ws->async_accept(req, kTuple);
                if (aec) co_return;
                auto peer_state = std::make_shared<Peer::State>();
                peer_state->target = target;
                peer_state->accepted = Clock::now();
                auto [tx, rx] = shared_lib::async::unbounded_channel<Command>();
                // The sender is in place and the writer spawned before the peer is published, so a
                // test can send as soon as it has the peer.
                peer_state->commands.emplace(std::move(tx));
                asio::co_spawn(io, writer(ws, std::move(rx)), asio::detached);
                peers.push(std::make_shared<Peer>(peer_state));
                co_await reader(ws, peer_state);
                co_return;
            }
            // Whatever is not an upgrade counts as a token request, whatever its method or path.
            RecordedRequest rec_req = record_request(req);
            ScriptedReply reply;
            {
                // The token script also runs under the mutex, so it must not call token_requests()
                // or another method that locks it. Without a script, index 0 gives the token "t1".
                std::lock_guard lock(mutex);
                token_requests.push_back(rec_req);
                std::size_t index = token_requests.size() - 1;
                if (token_script) {
                    reply = token_script(rec_req, index);
                } else {
                    reply.body =
                        nlohmann::json{{"token", "t" + std::to_string(index + 1)}, {"clientId", "client-1"}}.dump();
                }
            }
            // The reply's status, content type, headers and body shape this answer.
            HttpResponse res = scripted_response(reply, req);
            auto [wec, wn] = co_await bhttp::async_write(stream, res, kTuple);
            if (wec || !res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

const std::string& Peer::target() const { return state_->target; }
Clock::time_point Peer::accepted() const { return state_->accepted; }

std::optional<ServerFrame> Peer::next(std::chrono::milliseconds limit, bool with_pings) {
    // The deadline is fixed once, so skipped keep-alive texts do not lengthen the wait: with a
    // limit of 10 s and a ping after 4 s, 6 s remain.
    auto end = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // Clamped to zero, so a frame that is already queued is still returned once the time has
        // run out.
        auto frame = state_->frames.pop(std::max(left, std::chrono::milliseconds(0)));
        if (!frame) return std::nullopt;
        if (!with_pings && frame->kind == ServerFrame::Kind::Text && (frame->data == "ping" || frame->data == "pong"))
            continue;
        return frame;
    }
}

std::optional<std::string> Peer::next_text(std::chrono::milliseconds limit) {
    // Takes whichever frame comes next. If that is binary or the end of the connection, it is
    // consumed and the result is absent, just as after a timeout.
    auto frame = next(limit);
    if (!frame || frame->kind != ServerFrame::Kind::Text) return std::nullopt;
    return frame->data;
}

void Peer::send_text(std::string text) {
    if (state_->commands) state_->commands->send(Command{Command::Kind::Text, std::move(text)});
}
void Peer::send_binary(std::string bytes) {
    if (state_->commands) state_->commands->send(Command{Command::Kind::Binary, std::move(bytes)});
}
void Peer::send_close(std::uint16_t code) {
    if (state_->commands) state_->commands->send(Command{Command::Kind::Close, {}, code});
}
void Peer::drop() {
    if (state_->commands) state_->commands->send(Command{Command::Kind::Drop, {}});
}

StandIn::StandIn() : state_(std::make_shared<State>()) {
    auto cert = TestCertificate::for_loopback();
    state_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    state_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    state_->ca_file = std::filesystem::temp_directory_path() /
                      ("quillmoor-ws-ca-" + std::to_string(::getpid()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(state_.get())) + ".pem");
    // The temporary stream is closed at the end of this statement, so the certificate is on disk
    // before service() can hand out its path.
    std::ofstream(state_->ca_file) << cert.cert_pem;

    listen_on_loopback(state_->acceptor);
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    state_->thread = std::thread([s = state_] { s->io.run(); });
}

StandIn::~StandIn() {
    state_->io.stop();
    // The thread is joined before the file is removed. A Peer that a test still holds keeps its
    // own state, so frames already queued stay readable.
    state_->thread.join();
    std::error_code ignored;
    std::filesystem::remove(state_->ca_file, ignored);
}

void StandIn::set_token_script(TokenScript script) {
    std::lock_guard lock(state_->mutex);
    state_->token_script = std::move(script);
}
void StandIn::set_upgrade_script(UpgradeScript script) {
    std::lock_guard lock(state_->mutex);
    state_->upgrade_script = std::move(script);
}
void StandIn::require_header(std::string name, std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->required_header.emplace(std::move(name), std::move(value));
}
void StandIn::set_answer_pings(bool on) { state_->answer_pings = on; }
// The path is stored before the switch goes on, so a reader that sees it turned on does not
// compare with the previous path.
void StandIn::set_auto_ack(bool on, std::string path) {
    {
        std::lock_guard lock(state_->mutex);
        state_->auto_ack_path = std::move(path);
    }
    state_->auto_ack = on;
}

shared_lib::ws::config::ServiceAddress StandIn::service() const {
    return shared_lib::ws::config::ServiceAddress{"127.0.0.1", state_->acceptor.local_endpoint().port(),
                                                  state_->ca_file};
}

std::vector<RecordedRequest> StandIn::token_requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so the caller can go through it while new requests
    // arrive.
    return state_->token_requests;
}

std::vector<std::pair<std::string, Clock::time_point>> StandIn::upgrades() const {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

std::shared_ptr<Peer> StandIn::next_peer(std::chrono::milliseconds limit) {
    auto peer = state_->peers.pop(limit);
    // Null when no connection was accepted within the limit.
    return peer ? *peer : nullptr;
}

std::shared_ptr<Peer> StandIn::next_peer(std::chrono::milliseconds limit, std::string_view path) {
    auto peer =
        state_->peers.pop_if(limit, [path](const std::shared_ptr<Peer>& p) { return p->target().starts_with(path); });
    return peer ? *peer : nullptr;
}

}  // namespace local_service::loopback

#include "loopback/server.hpp"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "shared_lib/async/close_on_exec.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/app_origin.hpp"
#include "webview/window_label.hpp"

namespace webview::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using shared_lib::logging::Level;

namespace {

constexpr std::string_view kServerLogTarget = "webview::loopback";
// Makes awaited operations return their error code as the first tuple element instead of throwing
// it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// Gives 64 lowercase hex digits for 32 random bytes, two per byte, so that 10 becomes "0a". The
// token needs no escaping in a query.
shared_lib::AppResult<std::string> random_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        // getrandom may be interrupted or return fewer bytes than asked, so the loop retries and
        // continues after what is already filled.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return std::unexpected(shared_lib::errors::application::create_generic_error(
                shared_lib::ErrorCode::Error, "No randomness for the loopback transport's token"));
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string token;
    for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
    return token;
}

// Decodes a query value: "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// makes the whole value invalid, so "%4" gives nothing.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            if (i + 2 >= text.size()) return std::nullopt;
            unsigned value = 0;
            for (const char c : text.substr(i + 1, 2)) {
                // Each digit shifts the earlier one up by four bits: for "2F", 2 becomes 32, and
                // 32 | 15 is 47, the slash.
                value <<= 4;
                if (c >= '0' && c <= '9')
                    value |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f')
                    value |= static_cast<unsigned>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    value |= static_cast<unsigned>(c - 'A' + 10);
                else
                    return std::nullopt;
            }
            out += static_cast<char>(value);
            i += 2;
        }
    }
    return out;
}

// The first value of `key` in the target's query, decoded.
std::optional<std::string> query_parameter(std::string_view target, std::string_view key) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    // Without a '#', find gives npos and substr keeps the whole query; the same holds for the '&'
    // and '=' searches below.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // The name is compared as it stands in the query, without decoding. A bare "token" with no
        // '=' matches too and has an empty value.
        if (pair.substr(0, eq) != key) continue;
        return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    return std::nullopt;
}

// Reads a call of the form [7,"command","{}"], where the arguments are a string that is not parsed
// here. The id is an output of its own: it is set before the other two parts are checked, so that
// a refusal can still name the call it answers.
std::optional<Call> parse_call(std::string_view text, std::optional<std::uint64_t>& id) {
    auto doc = shared_lib::json::Document::parse(text);
    // Exactly three elements are required before the copy below, which indexes a fixed array of
    // three.
    if (!doc || !doc->root().is_array() || doc->root().size() != 3) return std::nullopt;
    std::array<shared_lib::json::Value, 3> parts;
    std::size_t i = 0;
    for (const auto part : doc->root().children()) parts[i++] = part;
    if (parts[0].kind() != shared_lib::json::Kind::Unsigned) return std::nullopt;
    id = parts[0].as_unsigned();
    if (!parts[1].is_string() || !parts[2].is_string() || parts[1].as_string().empty()) return std::nullopt;
    return Call{.id = *id, .command = std::string(parts[1].as_string()), .args = std::string(parts[2].as_string())};
}

// Shared by the server and its sessions, which outlive neither the other.
struct Settings {
    LoopbackOptions options;
    ServerHooks hooks;
    std::string token;
};

// One connected client. Posted work and pending writes hold a shared pointer to the session, so it
// must be owned by a shared_ptr before send is called, and it stays alive until they have run.
class Session final : public Client, public std::enable_shared_from_this<Session> {
public:
    Session(std::uint64_t id, std::string label, websocket::stream<beast::tcp_stream> ws,
            std::shared_ptr<const Settings> settings)
        : Client(id, std::move(label)), ws_(std::move(ws)), settings_(std::move(settings)) {}

    void send(std::shared_ptr<const std::string> text) override {
        if (overflowed_) return;
        // fetch_add returns the old value, hence the additions. Counting happens before the post,
        // so frames still on their way to the outbox count as well: with max_queued_frames at 2, a
        // third unwritten frame makes 3 and overflows.
        const auto frames = queued_frames_.fetch_add(1) + 1;
        const auto bytes = queued_bytes_.fetch_add(text->size()) + text->size();
        if (frames > settings_->options.max_queued_frames || bytes > settings_->options.max_queued_bytes) {
            // Several threads can pass a limit together; the exchange lets just one of them post
            // the disconnect. The flag is never cleared, so the counters need no correction
            // afterwards.
            if (!overflowed_.exchange(true)) {
                asio::post(ws_.get_executor(), [self = shared_from_this()] {
                    shared_lib::logging::log(kServerLogTarget, Level::warn,
                                             "Loopback client {} ({}) fell too far behind and is disconnected",
                                             self->id(), self->label());
                    self->close(websocket::close_code::policy_error);
                });
            }
            return;
        }
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
    }

    // Server thread, until the connection ends.
    asio::awaitable<void> read_calls() {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
            if (ec) break;
            if (!ws_.got_text()) {
                // This only begins the close handshake. Reading goes on until it fails, which lets
                // the peer's answer come in.
                close(websocket::close_code::unknown_data);
                continue;
            }
            const auto text = beast::buffers_to_string(buffer.data());
            // async_read appends to the buffer, so a handled message has to be removed before the
            // next read.
            buffer.consume(buffer.size());
            std::optional<std::uint64_t> id;
            if (auto call = parse_call(text, id)) {
                // The hook gets a weak pointer, so a call that is answered late does not keep a
                // finished session alive.
                settings_->hooks.called(weak_from_this(), std::move(*call));
            } else {
                // When not even the id could be read, the reply carries null in its place.
                const auto reply = fmt::format(R"({{"id":{},"ok":false,"error":"Malformed IPC message"}})",
                                               id ? std::to_string(*id) : "null");
                send(std::make_shared<const std::string>(reply));
            }
        }
        // Also after a close handshake of ours: the read saw the answer, so a
        // close still waiting for it would wait out its timeout.
        abort();
    }

    // Server thread: ends the connection at once.
    void abort() {
        // Set before the socket closes, so that completions which follow start no further writes.
        // Closing the socket makes a pending read or write end with an error, and that ends
        // read_calls.
        closing_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void enqueue(std::shared_ptr<const std::string> text) {
        if (closing_) return;
        outbox_.push_back(std::move(text));
        // A WebSocket stream allows one async_write at a time. While one is running its completion
        // fetches the next frame, so nothing is started here.
        if (!writing_) write_next();
    }

    void write_next() {
        if (closing_) {
            writing_ = false;
            // close left its code here because a frame was still being written; after a plain
            // abort there is no code and nothing to send.
            if (close_code_) start_close();
            return;
        }
        if (outbox_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_.text(true);
        // The buffer refers to the string at the front of the outbox, which therefore must stay
        // there until the write completes.
        ws_.async_write(asio::buffer(*outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // The size is read from the front frame, so the counters go down before the frame is
            // removed.
            self->queued_bytes_ -= self->outbox_.front()->size();
            --self->queued_frames_;
            self->outbox_.pop_front();
            if (ec) return self->abort();
            self->write_next();
        });
    }

    // A close frame goes out after the write in flight, if any.
    void close(websocket::close_code code) {
        if (closing_) return;
        closing_ = true;
        // If a write is in flight, the code waits here until write_next finds closing_ set and
        // sends it.
        close_code_ = code;
        // The frame in flight stays until its write completes.
        outbox_.erase(outbox_.begin() + (writing_ ? 1 : 0), outbox_.end());
        if (!writing_) start_close();
    }

    void start_close() {
        // Expects a code to be set, which both callers ensure. Taking it out keeps the close frame
        // from being sent twice.
        const auto code = *std::exchange(close_code_, std::nullopt);
        // With a read pending, the close handshake may end without closing
        // the connection, leaving the peer to wait for it.
        ws_.async_close(code, [self = shared_from_this()](beast::error_code) { self->abort(); });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<const Settings> settings_;
    // Server thread only.
    std::deque<std::shared_ptr<const std::string>> outbox_;
    bool writing_ = false;
    bool closing_ = false;
    std::optional<websocket::close_code> close_code_;
    // Any thread: what `send` has queued and not yet written.
    std::atomic<std::size_t> queued_frames_{0};
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<bool> overflowed_{false};
};

std::string origin_of_app() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

}  // namespace

// Puts the id into a reply object by replacing its opening brace: 7 with {"ok":true,"value":1}
// gives {"id":7,"ok":true,"value":1}. Text that does not start with a brace is wrapped instead, so
// [1] gives {"id":7,"reply":[1]}.
std::string reply_frame(std::uint64_t id, std::string_view reply) {
    if (reply.size() < 2 || reply.front() != '{') return fmt::format(R"({{"id":{},"reply":{}}})", id, reply);
    return fmt::format(R"({{"id":{},{})", id, reply.substr(1));
}

// Goes through all of expected rather than stopping at the first mismatch, so the time taken does
// not tell how much of the token was right. A different length sets a bit from the start, so "abc"
// does not pass for "ab" although its beginning matches.
bool tokens_equal(std::string_view expected, std::string_view given) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(expected[i] ^ other);
    }
    return difference == 0;
}

// What the server thread works on. The thread uses it through a raw pointer, so it must be joined
// before this is destroyed. The session map holds weak pointers only; the serve coroutine owns its
// session.
struct Server::State {
    std::shared_ptr<const Settings> settings;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    std::uint64_t next_client = 1;
    // Server thread.
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions;

    // The label the client calls as, or the status that refuses it.
    std::expected<std::string, http::status> admit(const http::request<http::empty_body>& request) const {
        if (!websocket::is_upgrade(request)) return std::unexpected(http::status::upgrade_required);
        // A request without an Origin header skips this check but still has to bring the token.
        if (const auto origin = request.find(http::field::origin); origin != request.end()) {
            const std::string_view value = origin->value();
            const auto& allowed = settings->options.allowed_origins;
            if (value != origin_of_app() && std::ranges::find(allowed, value) == allowed.end()) {
                shared_lib::logging::log(kServerLogTarget, Level::warn, "Loopback handshake from origin {} refused",
                                         value.substr(0, 200));
                return std::unexpected(http::status::forbidden);
            }
        }
        const auto token = query_parameter(request.target(), "token");
        if (!token || !tokens_equal(settings->token, *token)) {
            shared_lib::logging::log(kServerLogTarget, Level::warn,
                                     "Loopback handshake without the right token refused");
            return std::unexpected(http::status::unauthorized);
        }
        const auto label = query_parameter(request.target(), "label");
        // A client that names no window calls as the main one.
        if (!label) return std::string(kMainWindowLabel);
        // The hook is asked only about labels that passed validation, and it is called on the
        // server thread.
        if (!validate_label(*label) || !settings->hooks.label_exists(*label)) {
            shared_lib::logging::log(kServerLogTarget, Level::warn,
                                     "Loopback handshake for unknown window `{}` refused", label->substr(0, 128));
            return std::unexpected(http::status::not_found);
        }
        return *label;
    }

    // Takes one connection from its first byte to its end: request, admission, WebSocket
    // handshake, then calls. Returning early drops the local stream, which closes the socket.
    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // One deadline of ten seconds covers reading the request and also writing a refusal.
        stream.expires_after(kHandshakeTimeout);
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        if (rec) co_return;
        const auto& request = parser.get();
        auto label = admit(request);
        if (!label) {
            http::response<http::string_body> response{label.error(), request.version()};
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(stream, response, kTuple);
            co_return;
        }
        // The WebSocket layer brings its own timeouts, set just below; the deadline from before
        // would otherwise cut off an open connection.
        stream.expires_never();
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // A longer message fails the read, and that ends the session.
        ws.read_message_max(settings->options.max_frame_bytes);
        auto [aec] = co_await ws.async_accept(request, kTuple);
        if (aec) co_return;
        const auto id = next_client++;
        auto session = std::make_shared<Session>(id, std::move(*label), std::move(ws), settings);
        sessions.emplace(id, session);
        shared_lib::logging::log(kServerLogTarget, Level::debug, "Loopback client {} connected as {}", id,
                                 session->label());
        // Order matters to the hooks: opened comes before the client's first call, and closed
        // after its last, once the session is out of the map.
        settings->hooks.opened(session);
        co_await session->read_calls();
        sessions.erase(id);
        settings->hooks.closed(id);
        shared_lib::logging::log(kServerLogTarget, Level::debug, "Loopback client {} disconnected", id);
    }

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await shared_lib::async::accept_close_on_exec(acceptor, acceptor.get_executor());
            // The destructor closes the acceptor, and this is where the loop notices. Other errors
            // concern a single connection, so accepting goes on.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            // Each connection gets its own coroutine, so a slow handshake does not hold up the
            // next client.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

// Token and listening socket are made before the thread starts, so failures come back to the
// caller with no thread to stop.
shared_lib::AppResult<std::unique_ptr<Server>> Server::start(const LoopbackOptions& options, ServerHooks hooks) {
    auto token = random_token();
    if (!token) return std::unexpected(token.error());
    auto state = std::make_shared<State>();
    state->settings = std::make_shared<const Settings>(
        Settings{.options = options, .hooks = std::move(hooks), .token = std::move(*token)});
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.port);
    ec = shared_lib::async::listen_close_on_exec(state->acceptor, endpoint);
    if (ec) {
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::Error,
            fmt::format("The loopback transport could not listen on 127.0.0.1:{}: {}", options.port, ec.message())));
    }
    // With options.port at 0 the system picks a port, so the real one is read back from the
    // socket.
    state->port = state->acceptor.local_endpoint().port();
    shared_lib::logging::log(kServerLogTarget, Level::info, "Loopback transport listening on 127.0.0.1:{}",
                             state->port);
    // Only queues the accept loop; it begins to run when the thread enters run().
    asio::co_spawn(state->io, state->accept(), asio::detached);
    state->thread = std::thread([raw = state.get()] { raw->io.run(); });
    return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
    // The acceptor and the sessions belong to the server thread, so closing them is posted there.
    // After stop, run() returns without handling the reads that were just cut off, so sessions
    // still open at this point get no closed call.
    asio::post(state_->io, [raw = state_.get()] {
        boost::system::error_code ignored;
        raw->acceptor.close(ignored);
        for (auto& [id, weak] : raw->sessions) {
            if (auto session = weak.lock()) session->abort();
        }
        raw->io.stop();
    });
    state_->thread.join();
}

// Can be called from any thread, because port and token are set before the server thread starts
// and do not change afterwards.
LoopbackEndpoint Server::endpoint() const { return {.port = state_->port, .token = state_->settings->token}; }

}  // namespace webview::loopback

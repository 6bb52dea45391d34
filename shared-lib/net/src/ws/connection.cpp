/*
 * Opens a TLS websocket and turns what arrives on it into a queue of items for a single owner.
 * Connecting parses the address, then runs lookup, TCP, TLS and the upgrade against one shared
 * deadline. Afterwards the owner loops: it arms watches, drains the queue, writes, and parks in
 * wait until a message, a watched event or the deadline. The state sits in a shared Impl that
 * pending handlers keep alive, so destroying the Connection has to shut it down explicitly. Flags
 * and queue have no lock, so everything must run on the connection's executor without overlap.
 */
#include "shared_lib/ws/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <deque>
#include <functional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "shared_lib/async/close_on_exec.hpp"
#include "shared_lib/debug/debug_form.hpp"

namespace shared_lib::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Watch slots of the connection itself, after the owner's.
constexpr std::size_t kConnectWatchSlot = 3;
constexpr std::size_t kSlots = 4;

// For h:8443?x=1 after the scheme this holds host h, port 8443, host_header h:8443 and target
// /?x=1. The bare host serves lookup and certificate check, while host_header goes into the
// upgrade request.
struct Target {
    std::string host;  // without brackets
    std::string port;
    std::string host_header;  // as written in the address
    std::string target;       // path and query
};

// Only "wss" is spoken: the service is always reached over TLS.
std::expected<Target, std::string> parse_address(std::string_view url) {
    constexpr std::string_view kScheme = "wss://";
    if (!url.starts_with(kScheme)) {
        if (url.find("://") == std::string_view::npos) return std::unexpected("invalid address: no scheme");
        return std::unexpected("URL scheme not supported");
    }
    std::string_view rest = url.substr(kScheme.size());
    // A fragment is never sent to a server, so it is cut off first. When there is no '#', find
    // gives npos and substr keeps the whole text.
    rest = rest.substr(0, rest.find('#'));
    auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string target = authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
    if (target.starts_with('?')) target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return std::unexpected("invalid address: user information");

    Target out;
    out.host_header = std::string(authority);
    out.target = std::move(target);
    std::string_view port;
    // An IPv6 host contains colons itself, so the port is looked for only behind the closing
    // bracket: [::1]:8443 gives host ::1 and port 8443.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid address: invalid IPv6 address");
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::unexpected("invalid address: invalid port");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (out.host.empty()) return std::unexpected("invalid address: empty host");
    // A trailing colon with nothing behind it also lands here and gets the default port.
    if (port.empty()) {
        out.port = "443";
    } else {
        // The range test before each multiplication keeps value from overflowing on long input:
        // 700001 stops at its sixth digit, when value is already 70000. A number that leaves the
        // range with its last digit, such as 70000, is caught by the test after the loop, which
        // also refuses 0.
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9' || value > 65535) return std::unexpected("invalid address: invalid port number");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::unexpected("invalid address: invalid port number");
        out.port = std::string(port);
    }
    return out;
}

// The overload with an error code reports a host name as an error instead of throwing, since a
// name is the ordinary case here.
bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

debug::DebugForm bytes_form(std::string_view data) {
    auto list = debug::DebugForm::list();
    // Reading the bytes as unsigned keeps values from 128 up positive; a plain char could be
    // negative.
    for (unsigned char c : data) list.item(debug::DebugForm::unsigned_integer(c));
    return list;
}

}  // namespace

std::string InboundItem::debug() const {
    using debug::DebugForm;
    switch (kind) {
        case Kind::Text: return DebugForm::tuple("Text").item(DebugForm::str(data)).compact();
        case Kind::Binary: return DebugForm::tuple("Binary").item(bytes_form(data)).compact();
        case Kind::Ping: return DebugForm::tuple("Ping").item(bytes_form(data)).compact();
        case Kind::Pong: return DebugForm::tuple("Pong").item(bytes_form(data)).compact();
        case Kind::Close: {
            // A close that carried no status code prints as an empty option; its reason text is
            // not shown.
            if (!close_code) return DebugForm::none().compact();
            auto frame = DebugForm::record("CloseFrame");
            frame.field("code", DebugForm::unsigned_integer(*close_code));
            frame.field("reason", DebugForm::str(data));
            return DebugForm::some(std::move(frame)).compact();
        }
        case Kind::End: return "End";
        case Kind::Error: return DebugForm::tuple("Error").item(DebugForm::str(data)).compact();
    }
    return {};
}

// Read handlers and watch coroutines hold a shared pointer to this object, so it can outlive the
// Connection that owns it. They end once shutdown has cancelled the watches and closed the socket.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> context)
        : tls(std::move(context)), ws(ex, *tls), resolver(ex), wake_timer(ex) {}

    // Declared before ws because the stream is built from this context; members are initialised in
    // declaration order.
    std::shared_ptr<asio::ssl::context> tls;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    tcp::resolver resolver;
    asio::steady_timer wake_timer;
    beast::flat_buffer buffer;
    std::deque<InboundItem> inbound;
    // True from the start of a read until its handler runs. The websocket stream allows one
    // outstanding read at a time, and this flag enforces that.
    bool reading = false;
    bool finished = false;  // the stream ended or failed: nothing more to read
    // Remembers a wake that came while the owner was not parked, so that the next wait returns at
    // once instead of sleeping through it.
    bool woken = false;
    bool shut = false;
    bool cancelled = false;
    // A slot holds one cancellation handler, and installing another replaces it. The matching
    // entry in watching therefore stays true while a watch is pending, so a second one cannot take
    // its place.
    std::array<asio::cancellation_signal, kSlots> signals;
    std::array<bool, kSlots> watching{};
    // Whether the owner is parked in `wait`, on `wake_timer`: a wake cancels
    // the timer. Parked there, the wait belongs to the runtime, which ends it
    // when it shuts down.
    bool parked = false;

    // The flag is set in either case; the timer is cancelled only when somebody sleeps on it. An
    // event between the owner's last check and its wait is thus not lost.
    void notify() {
        woken = true;
        if (parked) wake_timer.cancel();
    }

    void push(InboundItem item) {
        inbound.push_back(std::move(item));
        notify();
    }

    // Reads only while the queue is empty, so a slow owner holds back the reading of further
    // messages instead of letting them pile up in memory. Calling it too often is harmless,
    // because the first line turns it into a no-op.
    void start_read() {
        if (reading || finished || shut || !inbound.empty()) return;
        reading = true;
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->reading = false;
            // After a shutdown the result is dropped: closing the socket is what made the read
            // fail, and no owner is left to look at the queue.
            if (self->shut) return;
            InboundItem item;
            if (!ec) {
                item.kind = self->ws.got_text() ? InboundItem::Kind::Text : InboundItem::Kind::Binary;
                // The message is copied out before the buffer is emptied. Without the consume, the
                // next message would be appended behind this one.
                item.data = beast::buffers_to_string(self->buffer.data());
                self->buffer.consume(self->buffer.size());
            } else {
                // Set for every read error, so start_read never touches the failed stream again.
                // The item pushed below is the last one a read produces.
                self->finished = true;
                if (ec == websocket::error::closed) {
                    item.kind = InboundItem::Kind::Close;
                    const auto& reason = self->ws.reason();
                    // A close frame may come without a code; close_code then stays empty and the
                    // item has no reason text.
                    if (reason.code != websocket::close_code::none) {
                        item.close_code = static_cast<std::uint16_t>(reason.code);
                        item.data = std::string(reason.reason.data(), reason.reason.size());
                    }
                } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
                    // A peer that drops the connection without the TLS closing message shows up as
                    // stream_truncated. It counts as an ordinary end of the stream, not as an
                    // error.
                    item.kind = InboundItem::Kind::End;
                } else {
                    item.kind = InboundItem::Kind::Error;
                    item.data = ec.message();
                }
            }
            self->push(std::move(item));
        });
    }

    void stop_watches() {
        for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
    }

    // Cancelling the resolver ends a lookup, and closing the socket ends a connect, handshake,
    // read or write in flight. Those operations then complete with an error, which their awaiting
    // code handles.
    void abort_io() {
        boost::system::error_code ignored;
        resolver.cancel();
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Runs once; later calls return at the first line. The flag goes up before anything is
    // cancelled, so handlers that complete because of it see shut and leave the queue alone. The
    // timer is cancelled directly to release an owner still parked in wait.
    void shutdown() {
        if (shut) return;
        shut = true;
        stop_watches();
        abort_io();
        wake_timer.cancel();
    }

    void watch(std::size_t slot, std::function<asio::awaitable<void>()> event) {
        // A slot whose watch is still pending is left as it is, so the owner can ask for the same
        // watch before every wait without starting a second coroutine.
        if (shut || watching[slot]) return;
        watching[slot] = true;
        // Made now, while whatever `event` waits on certainly exists; `event`
        // travels along to keep what it captured alive.
        auto waiting = event();
        asio::co_spawn(
            ws.get_executor(),
            [self = shared_from_this(), slot, event = std::move(event),
             waiting = std::move(waiting)]() mutable -> asio::awaitable<void> {
                try {
                    co_await std::move(waiting);
                } catch (...) {
                    co_return;  // abandoned with the connection
                }
                // The slot is freed before the owner is woken, so the owner can arm it again right
                // away. A watch fires once per arming.
                self->watching[slot] = false;
                self->notify();
            },
            asio::bind_cancellation_slot(signals[slot].slot(), asio::detached));
    }

    // The steps of a connect, each bounded by `deadline`.
    asio::awaitable<std::optional<ConnectFailure>> open(const Target& t, Clock::time_point deadline,
                                                        std::chrono::milliseconds close_bound) {
        // Returns an empty optional on success. The deadline is a fixed point in time shared by
        // all steps, so a slow lookup leaves less time for the handshakes. On failure the socket
        // may still be open; the caller closes it through shutdown.
        auto& tcp_layer = beast::get_lowest_layer(ws);
        auto failure = [](std::string text) {
            return std::optional<ConnectFailure>(ConnectFailure{std::move(text), std::nullopt, false});
        };

        auto timed_out = [&failure] { return failure(beast::error_code(beast::error::timeout).message()); };

        // The lookup runs on a thread of the resolver's own, out of reach of
        // the socket's timer: a timer of its own cancels it at the deadline.
        asio::steady_timer lookup_deadline(ws.get_executor(), deadline);
        // The handler holds a weak pointer so that the timer does not prolong the connection's
        // life. Cancelling the timer also runs it, with an error, and then it must not touch the
        // resolver.
        lookup_deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->resolver.cancel();
        });
        auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, kTuple);
        lookup_deadline.cancel();
        // Also when the answer came in just as the deadline passed: no
        // connect starts after it.
        if (Clock::now() >= deadline) co_return timed_out();
        if (rec) co_return failure(rec.message());
        tcp_layer.expires_at(deadline);
        // Each address in turn on a socket opened close-on-exec (a range
        // connect would reopen it without the flag).
        boost::system::error_code cec = asio::error::host_not_found;
        // With no results the loop does not run and host_not_found stands. Otherwise the last
        // address's error is reported. A timeout ends the loop early, because the addresses share
        // one deadline and the next would fail too.
        for (const auto& entry : results) {
            boost::system::error_code ignored;
            tcp_layer.socket().close(ignored);
            // The socket is opened for the protocol of this entry, IPv4 or IPv6, which is why the
            // one from the previous try is closed first.
            cec = async::open_close_on_exec(tcp_layer.socket(), entry.endpoint().protocol());
            if (cec) continue;
            std::tie(cec) = co_await tcp_layer.async_connect(entry.endpoint(), kTuple);
            if (!cec || cec == beast::error::timeout) break;
        }
        if (cec) co_return failure(cec.message());
        // Every frame is small and waited for (acknowledgements, changes):
        // none may sit in the kernel until the peer acknowledges the last.
        boost::system::error_code nodelay;
        // The result is ignored: without the option the connection still works, only with possible
        // delays.
        tcp_layer.socket().set_option(asio::ip::tcp::no_delay(true), nodelay);

        auto& tls_layer = ws.next_layer();
        // The server name extension carries host names, not address literals, so it is left out
        // for an IP address.
        if (!is_ip_address(t.host)) SSL_set_tlsext_host_name(tls_layer.native_handle(), t.host.c_str());
        // The certificate must chain to a loaded root and match the host from the address. Both
        // settings have to be in place before the handshake starts, and a mismatch makes it fail.
        tls_layer.set_verify_mode(asio::ssl::verify_peer);
        tls_layer.set_verify_callback(asio::ssl::host_name_verification(t.host));
        tcp_layer.expires_at(deadline);
        auto [hec] = co_await tls_layer.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec) co_return failure(hec.message());
        // From here on the websocket layer keeps its own time.
        tcp_layer.expires_never();

        // The websocket layer takes a duration, not a point in time. With a 10 s timeout and 4 s
        // already spent, 6000 ms remain; less than one millisecond is cut to 0 and counts as timed
        // out.
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) co_return timed_out();
        websocket::stream_base::timeout handshake_timeout{remaining, websocket::stream_base::none(), false};
        ws.set_option(handshake_timeout);
        websocket::response_type response;
        auto [wec] = co_await ws.async_handshake(response, t.host_header, t.target, kTuple);
        if (wec) {
            ConnectFailure f{wec.message(), std::nullopt, false};
            // The server answered over HTTP but refused the upgrade. The status is passed on so
            // that attempt_connect can tell a refused token, 401 or 403, from an outage.
            if (wec == websocket::error::upgrade_declined) {
                f.status = response.result_int();
                f.display = fmt::format("{} ({} {})", wec.message(), response.result_int(),
                                        std::string_view(response.reason().data(), response.reason().size()));
            }
            co_return f;
        }
        // The bound now serves the closing handshake only.
        websocket::stream_base::timeout open_timeout{close_bound, websocket::stream_base::none(), false};
        ws.set_option(open_timeout);
        // The callback is stored inside ws, which Impl owns. A shared pointer here would form a
        // cycle and keep the connection alive for good.
        ws.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
            auto self = weak.lock();
            // Close frames are skipped because the pending read reports them through its error,
            // together with code and reason.
            if (!self || self->shut || kind == websocket::frame_type::close) return;
            InboundItem item;
            item.kind = kind == websocket::frame_type::ping ? InboundItem::Kind::Ping : InboundItem::Kind::Pong;
            item.data = std::string(payload.data(), payload.size());
            self->push(std::move(item));
        });
        co_return std::nullopt;
    }
};

asio::awaitable<std::expected<std::unique_ptr<Connection>, ConnectFailure>> Connection::connect(
    std::string url, ConnectOptions options, async::CancellationToken cancel) {
    auto target = parse_address(url);
    if (!target) co_return std::unexpected(ConnectFailure{std::move(target.error()), std::nullopt, false});

    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    // The file is added to the default roots rather than replacing them. If it cannot be loaded,
    // the connect fails before any network traffic.
    if (options.ca_file) {
        context->load_verify_file(options.ca_file->string(), ec);
        if (ec)
            co_return std::unexpected(
                ConnectFailure{fmt::format("failed to load the CA file: {}", ec.message()), std::nullopt, false});
    }

    auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor, std::move(context));
    // Cancellation closes whatever step is in flight.
    impl->watch(kConnectWatchSlot, [impl_weak = std::weak_ptr<Impl>(impl), cancel]() -> asio::awaitable<void> {
        // The flag is set before the socket is closed, so the error which that provokes in open is
        // reported as a cancellation and not as a connect failure.
        co_await cancel.cancelled();
        if (auto self = impl_weak.lock()) {
            self->cancelled = true;
            self->abort_io();
        }
    });
    auto deadline = Clock::now() + options.timeout;
    auto failure = co_await impl->open(*target, deadline, options.timeout);
    // The watch must end here: left running, it would close an established connection on a later
    // cancel, and its shared pointer would hold Impl.
    impl->signals[kConnectWatchSlot].emit(asio::cancellation_type::terminal);
    // The token is asked as well, since it may have been cancelled before the watch got to run.
    // Cancellation takes precedence over both success and failure.
    if (impl->cancelled || cancel.is_cancelled()) {
        impl->shutdown();
        co_return std::unexpected(ConnectFailure{"cancelled", std::nullopt, true});
    }
    if (failure) {
        impl->shutdown();
        co_return std::unexpected(std::move(*failure));
    }
    impl->woken = false;
    co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Needed because pending reads and watches share ownership of Impl; dropping the pointer alone
// would leave the socket open.
Connection::~Connection() { impl_->shutdown(); }

// Also starts a read if none is pending. Its handler runs later, never inside this call, so the
// answer covers only what is already queued.
bool Connection::has_inbound() {
    impl_->start_read();
    return !impl_->inbound.empty();
}

// Call it only after has_inbound returned true, since the front of an empty queue is undefined.
// Once the last item is taken, the next read starts here.
InboundItem Connection::take_inbound() {
    InboundItem item = std::move(impl_->inbound.front());
    impl_->inbound.pop_front();
    impl_->start_read();
    return item;
}

// The local copy of impl and the by-value text live in the coroutine frame, so both stay valid
// until the write completes, even if the Connection goes away. One write must finish before the
// next begins.
asio::awaitable<std::optional<std::string>> Connection::write_text(std::string text) {
    auto impl = impl_;
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), kTuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Connection::write_texts(std::vector<std::string> texts) {
    auto impl = impl_;
    impl->ws.text(true);
    // Messages go out in order, and the first failure stops the rest. The caller gets the error
    // text but not how many were sent before it.
    for (const auto& text : texts) {
        auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), kTuple);
        if (ec) co_return ec.message();
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Connection::close_normal() {
    auto impl = impl_;
    // Waits for the peer's answering close frame, at most for the bound that open set from the
    // connect timeout.
    auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, kTuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

// Returns without telling why, so the caller has to check the queue, its watched events and the
// clock itself. It does not sleep at all if an item is queued or a wake was recorded since the
// last wait.
asio::awaitable<void> Connection::wait(Clock::time_point deadline) {
    auto impl = impl_;
    impl->start_read();
    if (!impl->woken && impl->inbound.empty()) {
        impl->wake_timer.expires_at(deadline);
        impl->parked = true;
        // Ends at the deadline or cancelled by a wake: either way the owner
        // looks again.
        co_await impl->wake_timer.async_wait(kTuple);
        impl->parked = false;
    }
    impl->woken = false;
}

// Slots 0 to 2 are the owner's; 3 belongs to connect. The index is not checked.
void Connection::watch(std::size_t slot, std::function<asio::awaitable<void>()> event) {
    impl_->watch(slot, std::move(event));
}

}  // namespace shared_lib::ws

/*
 * Runs the SFU websocket on demand: the link opens when there are guests and closes some time
 * after the last one has gone. apply_guest_rule() starts the link or the close timer, but the
 * timer only takes effect through soft_close_check(), which has to be called regularly. start()
 * ties the connection to a fresh channel, try_recv() reads from that channel without waiting, and
 * close() drops both.
 */
#include "shared_lib/webrtc/socket.hpp"

#include "shared_lib/logging/log.hpp"
#include "shared_lib/ws/websocket.hpp"

namespace shared_lib::webrtc::socket {

using errors::application::create_generic_error;

using messages::IncomingSFUMessage;

namespace {

// Hands every new SFU message to the manager's channel.
class SFUHandler final : public ws::types::Handler<IncomingSFUMessage> {
public:
    SFUHandler(async::UnboundedSender<IncomingSFUMessage> sender, std::function<void()> wake)
        : sender_(std::move(sender)), wake_(std::move(wake)) {}

    boost::asio::awaitable<void> on_message(ws::types::Message<IncomingSFUMessage> message) override {
        // A failed send loses the message with only a log line. The wake callback runs after the
        // message is in the channel, so a reader that it wakes finds something to read.
        if (!sender_.send(std::move(message.body))) {
            logging::error(kLogTarget, "Failed to emit sfu message {}", "SendError { .. }");
        } else if (wake_) {
            wake_();
        }
        co_return;
    }

private:
    async::UnboundedSender<IncomingSFUMessage> sender_;
    std::function<void()> wake_;
};

}  // namespace

ws::config::WebSocketConfig sfu_config(const ws::config::ServiceAddress& service) {
    auto config = ws::config::WebSocketConfig::for_service("SFU", service, "/ws/sfu");
    // Two ping intervals fit into the 25 s heartbeat limit, so a single missed exchange does not
    // yet make heartbeat_alive() report a dead link.
    config.ping_interval_ms = 10000;
    config.heartbeat_timeout_ms = 25000;
    config.resend_interval_ms = 10000;
    config.backoff_base_ms = 500;
    // A link retries at least every 2 s (2.4 s with its jitter): a service
    // that is back is found, its token renewed and the link up again within
    // five seconds, however long it was away (with 2.5 s, 3 s with jitter,
    // the wait and a loaded machine's connection and token took 5.3 s).
    config.backoff_max_ms = 2000;
    return config;
}

void send(const SfuWebSocket& connection, messages::OutgoingSFUMessage body) { connection.send(std::move(body)); }

bool is_connected(const SfuWebSocket& connection) {
    return connection.status() == ws::types::WebSocketStatus::Connected;
}

bool heartbeat_alive(const SfuWebSocket& connection, std::uint64_t now_ms) {
    const std::uint64_t last = connection.last_heartbeat();
    // A heartbeat stamped later than now_ms counts as fresh. Without this test the unsigned
    // subtraction below would wrap round to a huge age and report a live link as dead.
    if (last >= now_ms) return true;
    return now_ms - last <= connection.config().heartbeat_timeout_ms;
}

WebRTCSocket::WebRTCSocket(std::string client_key, std::string client_id, ws::config::WebSocketConfig config,
                           types::WallClock clock)
    : client_key_(std::move(client_key)),
      client_id_(std::move(client_id)),
      config_(std::move(config)),
      clock_(std::move(clock)) {}

WebRTCSocket::~WebRTCSocket() {
    close();
    logging::debug(kLogTarget, "WebrtcSocket Dropped");
}

void WebRTCSocket::cancel_close_timer() {
    if (close_timer_) {
        close_timer_.reset();
        logging::debug(kLogTarget, "WebrtcSocket Close Timer Cancelled");
    }
}

// Can be called repeatedly. A running link with guests only loses its close timer, and a timer
// that already runs is not restarted, so the grace period counts from the first call that found no
// guests.
AppResult<void> WebRTCSocket::apply_guest_rule() {
    if (!guests_.empty()) {
        cancel_close_timer();
        if (!is_running()) {
            logging::debug(kLogTarget, "Guests available in studio, starting WebRTC socket");
            return start();
        }
        return {};
    }
    if (is_running() && !close_timer_) {
        logging::debug(kLogTarget, "No guests in studio, begin WebRTC socket soft close");
        close_timer_ = clock_();
        logging::debug(kLogTarget, "WebrtcSocket Close Timer Started");
    }
    return {};
}

// Returns true only on the call that closes the link. A timer left over from a link that has
// stopped by itself is cleared, so it cannot cut short the grace period of the next one.
bool WebRTCSocket::soft_close_check() {
    if (!is_running()) {
        cancel_close_timer();
        return false;
    }
    if (!close_timer_) return false;
    // Signed: a wall clock that stepped back never closes early.
    const auto elapsed = static_cast<std::int64_t>(clock_()) - static_cast<std::int64_t>(*close_timer_);
    if (elapsed <= static_cast<std::int64_t>(kSoftCloseMs)) return false;
    logging::debug(kLogTarget, "WebrtcSocket Close Timer Finished");
    close();
    return true;
}

// Needs the studio ID, the auth function and the runtime to be set beforehand. If one is missing,
// the error is returned before the current connection or receiver is touched.
AppResult<void> WebRTCSocket::start() {
    if (!studio_id_)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Cannot start webrtc socket. Studio ID is not set."));
    if (!auth_fn_)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Cannot start webrtc socket. Auth function is not set."));
    if (!runtime_)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Cannot start webrtc socket. Runtime is not set."));
    auto [sender, receiver] = async::unbounded_channel<IncomingSFUMessage>();
    auto handler = std::make_unique<SFUHandler>(std::move(sender), wake_);
    auto auth = auth_fn_;
    // The callback holds its own copy of the auth function, so it does not depend on this object
    // staying alive.
    std::unique_ptr<SfuWebSocket> client = SfuWebSocket::create(
        config_, client_key_, *studio_id_, [auth] { return auth(); }, std::move(handler), runtime_->executor());
    connection_ = std::move(client);
    receiver_.emplace(std::move(receiver));
    return {};
}

void WebRTCSocket::close() {
    // The member is emptied before the cancel, so a second close(), such as the destructor's after
    // a soft close, finds nothing left to cancel.
    if (auto connection = std::exchange(connection_, nullptr)) connection->cancel().cancel();
    receiver_.reset();
    cancel_close_timer();
    logging::debug(kLogTarget, "WebrtcSocket Closed");
}

std::optional<IncomingSFUMessage> WebRTCSocket::try_recv() {
    if (!receiver_) return std::nullopt;
    auto next = receiver_->try_receive();
    if (!next) return std::nullopt;
    return std::move(*next);
}

}  // namespace shared_lib::webrtc::socket

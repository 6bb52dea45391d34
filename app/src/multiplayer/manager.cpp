#include "app/multiplayer/manager.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "handler.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "socket.hpp"

namespace app::multiplayer {

namespace logging = shared_lib::logging;
namespace async = shared_lib::async;
using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::errors::ErrorCode;

// How soon a join waiting for the first studio notices that the link closed.
constexpr std::chrono::milliseconds kCloseCheckInterval{100};

std::string MultiplayerManagerMessage::debug_text() const {
    if (!msg) return "Close";
    return "Msg(" + msg->debug_form().compact() + ")";
}

MultiplayerWorker::MultiplayerWorker(async::BroadcastSender<MultiplayerManagerMessage> sender)
    : sender(std::move(sender)) {}
MultiplayerWorker::~MultiplayerWorker() = default;

void MultiplayerWorker::send(OutgoingMessage message) {
    if (!socket) {
        logging::error(kLogTarget, "Missing socket");
        return;
    }
    if (const auto* change = std::get_if<shared_lib::studio::state::StateChange>(&message.value)) {
        // A link that never relays bounds the list instead.
        if (own_changes.size() == kOwnChangesKept) own_changes.pop_front();
        own_changes.push_back(change->debug_form().compact());
    }
    std::string id = shared_lib::utils::rand::random_id();
    socket->socket->send_message(OutgoingEnvelope{id, message.clone()});
    pending_messages.push_back(OutgoingEnvelope{std::move(id), std::move(message)});
}

shared_lib::ws::config::WebSocketConfig multiplayer_socket_config(
    const shared_lib::ws::config::ServiceAddress& service) {
    auto config = shared_lib::ws::config::WebSocketConfig::for_service("Multiplayer", service, "/ws/multiplayer");
    config.ping_interval_ms = 10000;
    config.heartbeat_timeout_ms = 25000;
    config.resend_interval_ms = 10000;
    config.backoff_base_ms = 500;
    config.backoff_max_ms = 30000;
    return config;
}

namespace {

void log_send_error(const MultiplayerManagerMessage& item) {
    logging::error(kLogTarget, "MultiplayerManager.sendError: SendError({})", item.debug_text());
}

// One receiver's task: every queued message goes to the socket; `Close`
// drains what is already queued and ends it.
boost::asio::awaitable<void> worker_task(async::BroadcastReceiver<MultiplayerManagerMessage> receiver,
                                         std::shared_ptr<SharedWorker> shared) {
    auto send = [&](OutgoingMessage message) {
        std::unique_lock lock(shared->mutex);
        shared->worker.send(std::move(message));
    };
    for (;;) {
        auto item = co_await receiver.receive();
        if (!item) {
            if (item.error().kind == async::BroadcastRecvError::Kind::Lagged) {
                logging::error(kLogTarget, "Multiplayer worker lagged behind by {} messages", item.error().missed);
            }
            co_return;
        }
        if (item->msg) {
            send(std::move(*item->msg));
            continue;
        }
        for (;;) {
            auto queued = receiver.try_receive();
            if (!queued) co_return;
            if (queued->msg) send(std::move(*queued->msg));
        }
    }
}

}  // namespace

MultiplayerManager::MultiplayerManager(std::optional<std::filesystem::path> data_folder) : sender_(kChannelCapacity) {
    worker_ = std::make_shared<SharedWorker>(sender_);
    worker_->worker.own_media = std::make_shared<OwnMediaRecord>(std::move(data_folder));
}

MultiplayerManager::~MultiplayerManager() { close(); }

void MultiplayerManager::send(OutgoingMessage message) const {
    MultiplayerManagerMessage item{std::move(message)};
    if (sender_.receiver_count() == 0) {
        log_send_error(item);
        return;
    }
    if (sender_.send(item) == 0) log_send_error(item);
}

void MultiplayerManager::close() const {
    auto item = MultiplayerManagerMessage::close();
    if (sender_.send(item) == 0) log_send_error(item);
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    if (worker.socket && worker.socket->socket) worker.socket->socket->cancel().cancel();
    worker.sync_sender.reset();
    worker.pending_messages.clear();
    worker.own_changes.clear();
    worker.multiplayer_state.reset();
}

AppResult<StudioState> MultiplayerManager::clone_state() const {
    std::shared_lock lock(worker_->mutex);
    if (!worker_->worker.multiplayer_state)
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            ErrorCode::Error, "Cannot clone studio before it is set"));
    return *worker_->worker.multiplayer_state;
}

std::string MultiplayerManager::client_id() const {
    std::shared_lock lock(worker_->mutex);
    return worker_->worker.client_id.value_or("");
}

bool MultiplayerManager::made_here(const shared_lib::studio::source::Source& source) const {
    std::shared_lock lock(worker_->mutex);
    const auto& worker = worker_->worker;
    return worker.own_media && worker.own_media->made(worker.studio_id, source);
}

boost::asio::awaitable<AppResult<SyncReceiver>> MultiplayerManager::init(LinkOptions options) const {
    auto init_signal = async::oneshot_channel<bool>();
    auto sync = sync_channel();
    auto config = multiplayer_socket_config(options.service);
    if (options.adjust_config) options.adjust_config(config);
    std::optional<async::BroadcastReceiver<MultiplayerManagerMessage>> receiver;
    std::optional<async::CancellationToken> closed;
    {
        std::unique_lock lock(worker_->mutex);
        auto& worker = worker_->worker;
        worker.studio_id = options.studio_id;
        ++worker.link;
        auto handler =
            std::make_unique<MultiplayerHandler>(std::move(init_signal.first), options.events, worker_, worker.link);
        auto socket = MultiplayerWebSocket::create(std::move(config), options.client_id_private_key, options.studio_id,
                                                   options.auth_token, std::move(handler), options.executor);
        worker.socket = std::make_unique<MultiplayerSocket>(std::move(socket));
        worker.sync_sender.emplace(std::move(sync.first));
        receiver.emplace(worker.sender.subscribe());
        closed.emplace(worker.socket->socket->cancel());
    }
    boost::asio::co_spawn(options.executor, worker_task(std::move(*receiver), worker_), boost::asio::detached);
    logging::debug(kLogTarget, "Waiting for initial state from multiplayer service");
    // The handler keeps the signal's sender for as long as its socket stays,
    // which a close does not end: the wait looks at the socket's cancellation
    // too, so that closing the link ends a join still waiting.
    const auto limit = std::chrono::steady_clock::now() + options.first_studio_limit;
    for (;;) {
        const auto deadline = std::min(limit, std::chrono::steady_clock::now() + kCloseCheckInterval);
        auto first = co_await init_signal.second.receive_until(deadline);
        if (first) break;
        if (first.error() != async::RecvError::Timeout || closed->is_cancelled())
            co_return std::unexpected(shared_lib::errors::application::create_generic_error(
                ErrorCode::Error, "Failed to receive init signal"));
        if (std::chrono::steady_clock::now() >= limit) {
            // A link left trying would hold a socket nobody joined through;
            // the next join starts afresh.
            close();
            co_return std::unexpected(shared_lib::errors::application::create_generic_error(
                ErrorCode::Disconnected, "The multiplayer service did not send the studio in time"));
        }
    }
    co_return std::move(sync.second);
}

}  // namespace app::multiplayer

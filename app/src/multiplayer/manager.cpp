#include "app/multiplayer/manager.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "handler.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/utils/rand.hpp"
#include "socket.hpp"

namespace app::multiplayer {

namespace logging = shared_lib::logging;
namespace async = shared_lib::async;
using shared_lib::AppError;
using shared_lib::AppResult;
using shared_lib::errors::ErrorCode;

std::string MultiplayerManagerMessage::debug_text() const {
    if (!msg) return "Close";
    return "Msg(" + msg->debug_form().compact() + ")";
}

MultiplayerWorker::MultiplayerWorker(async::BroadcastSender<MultiplayerManagerMessage> sender)
    : sender(std::move(sender)) {}
MultiplayerWorker::~MultiplayerWorker() = default;

void MultiplayerWorker::keep_unshared(shared_lib::studio::state::StateChange change) {
    for (auto& id : change.carried_source_ids()) unshared_sources.insert(std::move(id));
    if (unshared_changes.size() == kUnsharedChangesKept) {
        unshared_changes.pop_front();
        ++unshared_forgotten;
    }
    unshared_changes.push_back(std::move(change));
}

void MultiplayerWorker::send(OutgoingMessage message, bool in_copy, std::shared_ptr<ChangeAnswerSlot> answer) {
    // Whatever happens below but a sending on a link that is up, no service
    // will answer this change on its edit's time.
    const auto unanswered = [&answer] {
        if (answer) answer->answer(ChangeAnswer{});
    };
    if (!socket) {
        logging::error(kLogTarget, "Missing socket");
        unanswered();
        return;
    }
    if (auto* change = std::get_if<shared_lib::studio::state::StateChange>(&message.value)) {
        if (!multiplayer_state || !unshared_handed_over) {
            // Made on the studio held before this start of the link had the
            // shared one, or behind changes that were: it goes over with
            // those once the link has the studio, where it can be checked.
            logging::debug(kLogTarget, "Keeping {} made before the multiplayer link had the studio", change->name());
            keep_unshared(std::move(*change));
            unanswered();
            return;
        }
    }
    std::string id = shared_lib::utils::rand::random_id();
    if (auto* change = std::get_if<shared_lib::studio::state::StateChange>(&message.value)) {
        // A link that never relays bounds the list instead.
        if (own_changes.size() == kOwnChangesKept) own_changes.pop_front();
        own_changes.push_back(OwnChange{.message_id = id, .form = change->debug_form().compact(), .in_copy = in_copy});
    }
    if (answer) {
        // A link that is down answers nothing until it is back, and its
        // handler answers the waiting edits as it goes down: one that goes
        // down after this look does so under this lock's turn.
        if (socket->socket->status() == shared_lib::ws::types::WebSocketStatus::Connected)
            awaited_answers.emplace(id, std::move(answer));
        else
            unanswered();
    }
    socket->socket->send_message(OutgoingEnvelope{id, message.clone()});
    pending_messages.push_back(OutgoingEnvelope{std::move(id), std::move(message)});
}

void MultiplayerWorker::stop_awaiting_answers() {
    for (auto& [id, answer] : std::exchange(awaited_answers, {})) answer->answer(ChangeAnswer{});
}

bool MultiplayerWorker::copy_lacks_own_changes() const {
    return !unsent_changes.empty() || std::ranges::any_of(own_changes, [](const OwnChange& c) { return !c.in_copy; });
}

void MultiplayerWorker::release_unsent(std::uint64_t token) {
    unsent_changes.erase(token);
    wake_if_none_unsent();
    sync_if_owed();
}

void MultiplayerWorker::wake_if_none_unsent() {
    if (!unsent_changes.empty()) return;
    for (auto& waiter : std::exchange(unsent_waiters, {})) (void)std::move(waiter).send(true);
}

void MultiplayerWorker::sync_if_owed() {
    if (sync_owed && !own_changes_outstanding()) MultiplayerHandler::queue_sync(*this);
}

void MultiplayerWorker::drop_queued_unsent() {
    std::erase_if(unsent_changes, [](const auto& entry) { return entry.second; });
    wake_if_none_unsent();
}

shared_lib::ws::config::WebSocketConfig multiplayer_socket_config(
    const shared_lib::ws::config::ServiceAddress& service) {
    auto config = shared_lib::ws::config::WebSocketConfig::for_service("Multiplayer", service, "/ws/multiplayer");
    config.ping_interval_ms = 10000;
    config.heartbeat_timeout_ms = 25000;
    // An edit waiting for the service's answer waits as long as the link
    // waits before it writes an unanswered change again.
    config.resend_interval_ms = static_cast<std::uint32_t>(kChangeAnswerLimit.count());
    config.backoff_base_ms = 500;
    // A link retries at least every 2 s (2.4 s with its jitter): a service
    // that is back is found, its token renewed and the link up again within
    // five seconds, however long it was away (with 2.5 s, 3 s with jitter,
    // the wait and a loaded machine's connection and token took 5.3 s).
    config.backoff_max_ms = 2000;
    return config;
}

namespace {

void log_send_error(const MultiplayerManagerMessage& item) {
    logging::error(kLogTarget, "MultiplayerManager.sendError: SendError({})", item.debug_text());
}

// One receiver's task, for the start `link` of the link: every queued
// message goes to the socket; `Close` drains what is already queued and ends
// it.
boost::asio::awaitable<void> worker_task(async::BroadcastReceiver<MultiplayerManagerMessage> receiver,
                                         std::shared_ptr<SharedWorker> shared, std::uint64_t link) {
    // A studio change stops holding back syncs in the same step that makes
    // it pending (or drops it), so no sync comes in between.
    auto send = [&](MultiplayerManagerMessage& item) {
        std::unique_lock lock(shared->mutex);
        shared->worker.send(std::move(*item.msg), false, std::move(item.answer));
        if (item.unsent) shared->worker.release_unsent(*item.unsent);
    };
    for (;;) {
        auto item = co_await receiver.receive();
        if (!item) {
            if (item.error().kind == async::BroadcastRecvError::Kind::Lagged) {
                logging::error(kLogTarget, "Multiplayer worker lagged behind by {} messages", item.error().missed);
                // The changes it missed never reach the socket: they must not
                // hold back the syncs of the link for good.
                std::unique_lock lock(shared->mutex);
                auto& worker = shared->worker;
                if (worker.link == link) {
                    worker.drop_queued_unsent();
                    worker.sync_if_owed();
                }
            }
            co_return;
        }
        if (item->msg) {
            send(*item);
            continue;
        }
        for (;;) {
            auto queued = receiver.try_receive();
            if (!queued) co_return;
            if (queued->msg) send(*queued);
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
    std::optional<std::uint64_t> unsent;
    if (std::holds_alternative<shared_lib::studio::state::StateChange>(message.value)) unsent = hold_change();
    queue(std::move(message), unsent);
}

std::uint64_t MultiplayerManager::hold_change() const {
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    const auto token = worker.next_unsent++;
    worker.unsent_changes.emplace(token, false);
    return token;
}

void MultiplayerManager::send_held(std::uint64_t token, OutgoingMessage message,
                                   std::shared_ptr<ChangeAnswerSlot> answer) const {
    {
        std::unique_lock lock(worker_->mutex);
        auto held = worker_->worker.unsent_changes.find(token);
        if (held != worker_->worker.unsent_changes.end()) held->second = true;
    }
    queue(std::move(message), token, std::move(answer));
}

void MultiplayerManager::give_up(std::uint64_t token) const {
    std::unique_lock lock(worker_->mutex);
    worker_->worker.release_unsent(token);
}

void MultiplayerManager::queue(OutgoingMessage message, std::optional<std::uint64_t> unsent,
                               std::shared_ptr<ChangeAnswerSlot> answer) const {
    MultiplayerManagerMessage item{std::move(message), unsent, std::move(answer)};
    if (sender_.receiver_count() != 0 && sender_.send(item) != 0) return;
    log_send_error(item);
    if (item.answer) item.answer->answer(ChangeAnswer{});
    auto* change = std::get_if<shared_lib::studio::state::StateChange>(&item.msg->value);
    if (!change && !unsent) return;
    std::unique_lock lock(worker_->mutex);
    if (change) worker_->worker.keep_unshared(std::move(*change));
    if (unsent) worker_->worker.release_unsent(*unsent);
}

bool MultiplayerManager::defer_sync() const {
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    // A change sent and neither acknowledged nor relayed back is not in the
    // copy either: its acknowledgement (or refusal) asks for the sync in turn.
    if (!worker.copy_lacks_own_changes()) return false;
    worker.sync_owed = true;
    return true;
}

void MultiplayerManager::close() const {
    auto item = MultiplayerManagerMessage::close();
    if (sender_.send(item) == 0) log_send_error(item);
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    if (worker.socket && worker.socket->socket) worker.socket->socket->cancel().cancel();
    worker.sync_sender.reset();
    worker.pending_messages.clear();
    // What an edit still holds back stays counted until the edit lets it go:
    // its change is still to come, to this link or the next.
    worker.drop_queued_unsent();
    worker.sync_owed = false;
    worker.own_changes.clear();
    worker.stop_awaiting_answers();
    worker.multiplayer_state.reset();
}

void MultiplayerManager::shut_down() const {
    {
        std::unique_lock lock(worker_->mutex);
        worker_->worker.shut_down = true;
    }
    close();
}

void MultiplayerManager::forget_unshared() const {
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    worker.unshared_changes.clear();
    worker.unshared_sources.clear();
    worker.unshared_forgotten = 0;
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

std::optional<bool> MultiplayerManager::lists_client(const std::string& id) const {
    std::shared_lock lock(worker_->mutex);
    const auto& copy = worker_->worker.multiplayer_state;
    if (!copy) return std::nullopt;
    return copy->clients.contains(id);
}

bool MultiplayerManager::service_answers() const {
    std::shared_lock lock(worker_->mutex);
    const auto& worker = worker_->worker;
    return worker.multiplayer_state && worker.unshared_handed_over && worker.socket && worker.socket->socket &&
           worker.socket->socket->status() == shared_lib::ws::types::WebSocketStatus::Connected;
}

bool MultiplayerManager::made_here(const shared_lib::studio::source::Source& source) const {
    std::shared_lock lock(worker_->mutex);
    const auto& worker = worker_->worker;
    return worker.own_media && worker.own_media->made(worker.studio_id, source);
}

bool MultiplayerManager::point_back_here(shared_lib::studio::source::Source& source) const {
    std::shared_lock lock(worker_->mutex);
    const auto& worker = worker_->worker;
    return worker.own_media && worker.own_media->point_back(worker.studio_id, source);
}

namespace {

// Where a node that comes from another studio stands in `shared`: in the
// active scene's layout when it stood in a layout, else in the active scene.
std::string new_parent(const StudioState& shared, const StudioState& local,
                       const shared_lib::studio::node::Node& node) {
    const auto& scene = shared.settings.active_scene_id;
    const auto* was = local.graph.source_opt(node.parent_source_id);
    if (!was || was->kind() != shared_lib::studio::source::SourceKind::Layout) return scene;
    for (auto& item : shared_lib::studio::graph::iterate_from_source(shared.graph, scene))
        if (item.source->kind() == shared_lib::studio::source::SourceKind::Layout) return item.source->id();
    return scene;
}

}  // namespace

void MultiplayerManager::share_unshared(const StudioState& local) const {
    std::unique_lock lock(worker_->mutex);
    hand_over_unshared(worker_->worker, local);
}

std::optional<async::OneShotReceiver<bool>> MultiplayerManager::share_unshared_once_sent(
    const StudioState& local) const {
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    if (!worker.unsent_changes.empty()) {
        auto [told, settled] = async::oneshot_channel<bool>();
        worker.unsent_waiters.push_back(std::move(told));
        return std::move(settled);
    }
    hand_over_unshared(worker, local);
    return std::nullopt;
}

void MultiplayerManager::hand_over_unshared(MultiplayerWorker& worker, const StudioState& local) const {
    namespace change = shared_lib::studio::state::change;
    using shared_lib::studio::state::StateChange;
    const auto ids = std::exchange(worker.unshared_sources, {});
    const auto made = std::exchange(worker.unshared_changes, {});
    const auto forgotten = std::exchange(worker.unshared_forgotten, 0);
    worker.unshared_handed_over = true;
    if ((made.empty() && ids.empty()) || !worker.multiplayer_state || !worker.socket) return;
    if (forgotten != 0)
        logging::warn(kLogTarget, "{} changes made before the multiplayer link was up were too many to keep",
                      forgotten);
    auto& shared = *worker.multiplayer_state;
    shared_lib::studio::graph::SourceGraph subgraph;
    for (const auto& id : ids)
        if (const auto* source = local.graph.static_source_opt(id); source && !shared.graph.source_opt(id))
            subgraph.upsert_source(*source);
    // Sort orders are taken one after the other from a staged studio, so
    // that two nodes moved into one parent do not share one.
    std::vector<StateChange> changes;
    auto staged = shared.graph;
    for (const auto& [id, node] : local.graph.nodes) {
        if (!subgraph.sources.contains(node.source_id)) continue;
        auto moved = node;
        if (!shared.graph.source_opt(node.parent_source_id) && !subgraph.sources.contains(node.parent_source_id)) {
            moved.parent_source_id = new_parent(shared, local, node);
            auto next = staged.get_next_node_sort_order(moved.parent_source_id);
            if (!next) {
                staged.rebalance_node_sort_order(moved.parent_source_id);
                changes.emplace_back(change::RebalanceNodeSortOrder{.parent_source_id = moved.parent_source_id});
                next = staged.get_next_node_sort_order(moved.parent_source_id);
            }
            moved.sort_order = next.value_or(moved.sort_order);
            moved.key = shared_lib::utils::rand::random_id();
        }
        staged.upsert_node(moved);
        subgraph.upsert_node(std::move(moved));
    }
    const auto sources = subgraph.sources.size();
    // The other changes as they were made. One that carries a source the
    // shared studio lacked is in the subgraph (or its source is gone since);
    // one that edits a node of the subgraph made it what `local` holds, which
    // the subgraph carries already, and would undo a move into the shared
    // studio.
    std::vector<StateChange> replayed;
    for (const auto& c : made) {
        const auto carried = c.carried_source_ids();
        if (std::ranges::any_of(carried, [&](const auto& id) { return !shared.graph.source_opt(id); })) continue;
        if (const auto target = c.target_id(); target && subgraph.nodes.contains(*target)) continue;
        replayed.push_back(c);
    }
    if (!subgraph.sources.empty())
        changes.emplace_back(change::AddSubgraph{.subgraph = std::move(subgraph), .layout = std::nullopt});
    const auto brought = changes.size();
    for (auto& c : replayed) changes.push_back(std::move(c));

    const std::string client_id = worker.client_id.value_or("");
    const auto own_before = OwnMediaRecord::own_media(shared.graph, client_id);
    std::size_t sent = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto& c = changes[i];
        // Applied as this participant's own change, as the service will relay
        // it back; on a copy first, as a change that fails may have done part
        // of its work.
        auto trial = shared;
        if (auto applied = trial.apply_change(c, ""); !applied) {
            if (i < brought) {
                logging::error(kLogTarget, "Failed to share the sources made before the multiplayer link was up: {}",
                               applied.error().display());
                i = brought - 1;
                continue;
            }
            logging::info(kLogTarget, "Left out {} made before the multiplayer link was up: {}", c.name(),
                          applied.error().display());
            continue;
        }
        shared = std::move(trial);
        worker.send(OutgoingMessage::append_state_change(std::move(c)), true);
        ++sent;
    }
    if (worker.own_media)
        worker.own_media->follow(worker.studio_id, own_before, OwnMediaRecord::own_media(shared.graph, client_id));
    logging::info(kLogTarget, "Shared {} sources and {} changes made before the multiplayer link was up", sources,
                  sent);
}

boost::asio::awaitable<AppResult<SyncReceiver>> MultiplayerManager::init(LinkOptions options) const {
    auto init_signal = async::oneshot_channel<bool>();
    auto sync = sync_channel();
    auto config = multiplayer_socket_config(options.service);
    if (options.adjust_config) options.adjust_config(config);
    std::optional<async::BroadcastReceiver<MultiplayerManagerMessage>> receiver;
    std::optional<async::CancellationToken> closed;
    std::uint64_t link = 0;
    {
        std::unique_lock lock(worker_->mutex);
        auto& worker = worker_->worker;
        if (worker.shut_down)
            co_return std::unexpected(shared_lib::errors::application::create_generic_error(
                ErrorCode::Error, "The multiplayer link is shut down"));
        worker.studio_id = options.studio_id;
        link = ++worker.link;
        worker.unshared_handed_over = false;
        // The socket of the start before goes, and with it any answer its
        // changes were waiting for.
        worker.stop_awaiting_answers();
        worker.drop_queued_unsent();
        worker.sync_owed = false;
        auto handler = std::make_unique<MultiplayerHandler>(std::move(init_signal.first), options.events, worker_,
                                                            worker.link, options.names);
        auto socket = MultiplayerWebSocket::create(std::move(config), options.client_id_private_key, options.studio_id,
                                                   options.auth_token, std::move(handler), options.executor);
        worker.socket = std::make_unique<MultiplayerSocket>(std::move(socket));
        worker.sync_sender.emplace(std::move(sync.first));
        receiver.emplace(worker.sender.subscribe());
        closed.emplace(worker.socket->socket->cancel());
    }
    boost::asio::co_spawn(options.executor, worker_task(std::move(*receiver), worker_, link), boost::asio::detached);
    logging::debug(kLogTarget, "Waiting for initial state from multiplayer service");
    // The handler keeps the signal's sender for as long as its socket stays,
    // which a close does not end: the wait ends with the socket's
    // cancellation too, so that closing the link ends a join still waiting
    // the moment it comes (a program that quits waits on nobody's token).
    using namespace boost::asio::experimental::awaitable_operators;
    const auto limit = std::chrono::steady_clock::now() + options.first_studio_limit;
    auto raced = co_await (init_signal.second.receive_until(limit) || closed->cancelled());
    const auto failed = [] {
        return std::unexpected(
            shared_lib::errors::application::create_generic_error(ErrorCode::Error, "Failed to receive init signal"));
    };
    if (raced.index() == 1) co_return failed();
    auto first = std::get<0>(std::move(raced));
    if (first) co_return std::move(sync.second);
    if (first.error() != async::RecvError::Timeout || closed->is_cancelled()) co_return failed();
    // A link left trying would hold a socket nobody joined through; the next
    // join starts afresh.
    close();
    co_return std::unexpected(shared_lib::errors::application::create_generic_error(
        ErrorCode::Disconnected, "The multiplayer service did not send the studio in time"));
}

}  // namespace app::multiplayer

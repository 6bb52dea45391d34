#include "handler.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "socket.hpp"

namespace app::multiplayer {

namespace logging = shared_lib::logging;
using shared_lib::studio::state::Client;
using shared_lib::studio::state::StateChange;
namespace change = shared_lib::studio::state::change;

namespace {

constexpr std::array<std::string_view, 10> kNicknames = {"Otter",   "Falcon", "Maple",  "Comet",  "Pixel",
                                                         "Juniper", "Badger", "Nimbus", "Pebble", "Saffron"};
constexpr std::array<std::string_view, 11> kHeadlines = {"Chief Happiness Officer",
                                                         "VP of Miscellaneous Stuff",
                                                         "Digital Overlord",
                                                         "Director of First Impressions",
                                                         "Wizard of Light Bulb Moments",
                                                         "Head of Shenanigans",
                                                         "Chief Meme Officer",
                                                         "Part-Time Caffeine Facilitator",
                                                         "Ninja of Needful Things",
                                                         "Master of the Obvious",
                                                         "Executive Head of Motivation"};

template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& list) {
    shared_lib::utils::rand::Random random;
    // The bias of a plain modulo over 2^32 is far below anything observable for ten entries.
    return list[random.next_u32() % N];
}

// Why the service refused `change`. Its acknowledgement says only that it
// did; the copy holds what the service had relayed before that answer, so
// the change tried on it (as the service tries a change: its sender first,
// then the change itself) names the reason, and a change the copy would
// take is named as refused by the service.
shared_lib::AppError refusal_reason(const MultiplayerWorker& worker, const std::optional<StateChange>& change) {
    using shared_lib::errors::ErrorCode;
    using shared_lib::errors::application::create_generic_error;
    if (change && worker.multiplayer_state) {
        const auto& copy = *worker.multiplayer_state;
        if (auto checked = copy.check_sender(*change, worker.client_id.value_or("")); !checked)
            return std::move(checked.error());
        auto trial = copy;
        if (auto applied = trial.apply_change(*change, ""); !applied) return std::move(applied.error());
    }
    return create_generic_error(ErrorCode::Error, "The multiplayer service refused the change",
                                change ? change->target_id() : std::nullopt);
}

}  // namespace

std::string random_display_name() {
    std::string name(pick(kNicknames));
    name += ' ';
    name += pick(kNicknames);
    return name;
}

std::string random_headline() { return std::string(pick(kHeadlines)); }

MultiplayerHandler::MultiplayerHandler(shared_lib::async::OneShotSender<bool> init_sender,
                                       std::weak_ptr<shared_lib::studio::state::EventBus> events,
                                       std::shared_ptr<SharedWorker> worker, std::uint64_t link, ParticipantNames names)
    : init_sender_(std::move(init_sender)),
      events_(std::move(events)),
      worker_(std::move(worker)),
      link_(link),
      names_(std::move(names)) {}

boost::asio::awaitable<void> MultiplayerHandler::on_client_id(std::string client_id) {
    std::unique_lock lock(worker_->mutex);
    worker_->worker.client_id = std::move(client_id);
    co_return;
}

boost::asio::awaitable<void> MultiplayerHandler::on_connect() {
    add_self();
    co_return;
}

void MultiplayerHandler::add_self() {
    // Asked before the lock: it may read the session's store.
    const auto kept =
        names_.current ? names_.current() : session::ParticipantName{random_display_name(), random_headline()};
    std::shared_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    if (!worker.socket) {
        logging::error(kSocketLogTarget, "Missing socket");
        return;
    }
    if (!worker.client_id) {
        logging::error(kSocketLogTarget, "Missing client id");
        return;
    }
    Client client;
    // The same name on every connection: the others, and the notice they
    // show, know this participant by it. A name someone gave this
    // participant since it joined is in the studio's copy, and stays; the
    // copy may lack this participant (a service back from a restart sent a
    // studio without it, and the link dropped again before its announcement
    // returned), and the name kept is the last the studio gave it.
    const Client* known = nullptr;
    if (worker.multiplayer_state) {
        const auto found = worker.multiplayer_state->clients.find(*worker.client_id);
        if (found != worker.multiplayer_state->clients.end()) known = &found->second;
    }
    if (known) {
        client.display_name = known->display_name;
        client.display_name_headline = known->display_name_headline;
    } else {
        client.display_name = kept.display_name;
        client.display_name_headline = kept.headline;
    }
    client.id = *worker.client_id;
    client.key = shared_lib::utils::rand::random_id();
    client.role = shared_lib::studio::state::Role::Owner;
    StateChange add(change::AddClient{std::move(client)});
    // Straight to the socket, ahead of the edits queued while the link was
    // down: the announcement is not one of the pending edits, and a peer's
    // change that names this participant (a rename) is refused by a service
    // that does not hold it among its clients yet, as after its restart.
    auto id = shared_lib::utils::rand::random_id();
    unacked_announcement_ = id;
    worker.socket->socket->send_first(
        OutgoingEnvelope{std::move(id), OutgoingMessage::append_state_change(std::move(add))});
}

boost::asio::awaitable<void> MultiplayerHandler::on_message(
    shared_lib::ws::types::Message<messages::IncomingMessage> message) {
    auto& body = message.body.value;
    switch (body.index()) {
        case 0: on_studio_state(std::move(std::get<StudioState>(body))); break;
        case 1: on_state_changed(message.id, std::move(std::get<StateChange>(body))); break;
        case 2: {
            const auto& chat = std::get<messages::PrivateChatMessage>(body);
            logging::debug(kSocketLogTarget, "Multiplayer received private chat message {}", chat.id);
            emit(kChatEvent, messages::private_chat::to_json_text(chat), "Failed to emit private chat message");
            break;
        }
        default: {
            std::string payload;
            std::get<messages::RemoteCommandMessage>(body).serialize(payload);
            emit(kRemoteCommandEvent, std::move(payload), "Failed to emit remote command");
            break;
        }
    }
    co_return;
}

void MultiplayerHandler::on_studio_state(StudioState state) {
    logging::debug(kSocketLogTarget, "Multiplayer received studio state");
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    worker.multiplayer_state = std::move(state);
    // The whole studio holds every change the service acknowledged or
    // relayed, and no relay of those comes on this connection any more; of
    // the others it may lack any.
    std::erase_if(worker.own_changes,
                  [](const MultiplayerWorker::OwnChange& c) { return c.acknowledged || c.relayed; });
    for (auto& own : worker.own_changes) own.in_copy = false;
    if (init_sender_) {
        auto sender = std::move(*init_sender_);
        init_sender_.reset();
        if (!std::move(sender).send(true))
            logging::warn(kSocketLogTarget, "Init receiver dropped before receiving initial state");
    }
    sync_unless_outstanding(worker);
}

void MultiplayerHandler::on_state_changed(const std::string& message_id, StateChange change) {
    if (logging::enabled(kSocketLogTarget, logging::Level::debug))
        logging::debug(kSocketLogTarget, "Multiplayer received state change {}\n{}", message_id,
                       change.debug_form().compact());
    std::string client_id;
    {
        std::shared_lock lock(worker_->mutex);
        if (!worker_->worker.client_id) {
            logging::error(kSocketLogTarget, "Missing client id");
            return;
        }
        client_id = *worker_->worker.client_id;
    }
    std::optional<session::ParticipantName> renamed;
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    if (worker.multiplayer_state) {
        // This participant's own change, relayed back, is applied as it was
        // made here; only a peer's is checked against this participant's
        // media. One the copy holds already (acknowledged first) is not
        // applied twice.
        bool from_here = false;
        bool in_copy = false;
        if (!worker.own_changes.empty()) {
            const auto form = change.debug_form().compact();
            auto own = std::ranges::find_if(worker.own_changes, [&](const MultiplayerWorker::OwnChange& c) {
                return !c.relayed && c.form == form;
            });
            if (own != worker.own_changes.end()) {
                from_here = true;
                in_copy = std::exchange(own->in_copy, true);
                own->relayed = true;
                if (own->acknowledged) worker.own_changes.erase(own);
            }
        }
        if (!in_copy) {
            const auto kind = std::string(change.name());
            if (auto applied = apply(worker, std::move(change), from_here, client_id, renamed); !applied)
                logging::error(kSocketLogTarget, "Refused state change {} ({}): {}", message_id, kind,
                               applied.error().display());
        }
    }
    sync_unless_outstanding(worker);
    lock.unlock();
    keep_name(std::move(renamed));
}

shared_lib::AppResult<void> MultiplayerHandler::apply(MultiplayerWorker& worker, StateChange change, bool from_here,
                                                      const std::string& client_id,
                                                      std::optional<session::ParticipantName>& renamed) {
    // A change that does not apply leaves the copy as it was (the studio
    // checks before it writes); the next whole studio from the service
    // replaces the copy.
    // What this program itself creates, points elsewhere or removes of
    // its own media is recorded, to be known again after a restart.
    std::optional<OwnMediaRecord::Entries> own_before;
    if (from_here && worker.own_media)
        own_before = OwnMediaRecord::own_media(worker.multiplayer_state->graph, client_id);
    std::optional<session::ParticipantName> name;
    if (const auto* rename = std::get_if<change::RenameClient>(&change.value); rename && rename->id == client_id)
        name = session::ParticipantName{rename->name, rename->headline};
    auto applied = worker.multiplayer_state->apply_change(std::move(change), from_here ? "" : client_id);
    if (applied && name) renamed = std::move(name);
    if (applied && own_before)
        worker.own_media->follow(worker.studio_id, *own_before,
                                 OwnMediaRecord::own_media(worker.multiplayer_state->graph, client_id));
    return applied;
}

boost::asio::awaitable<void> MultiplayerHandler::on_ack(std::string id, bool success) {
    logging::debug(kSocketLogTarget, "Multiplayer received ack for message {} (success: {})", id, success);
    if (unacked_announcement_ == id) {
        unacked_announcement_.reset();
        if (!success) logging::warn(kSocketLogTarget, "The service refused this participant's announcement");
        if (std::exchange(connected_untold_, false)) emit_status(shared_lib::ws::types::WebSocketStatus::Connected);
    }
    std::optional<session::ParticipantName> renamed;
    std::unique_lock lock(worker_->mutex);
    auto& worker = worker_->worker;
    std::optional<StateChange> acked;
    if (auto sent = std::ranges::find(worker.pending_messages, id, &OutgoingEnvelope::id);
        sent != worker.pending_messages.end()) {
        if (auto* change = std::get_if<StateChange>(&sent->body.value)) acked = std::move(*change);
        worker.pending_messages.erase(sent);
    }
    if (auto awaited = worker.awaited_answers.find(id); awaited != worker.awaited_answers.end()) {
        auto answer = std::move(awaited->second);
        worker.awaited_answers.erase(awaited);
        if (success)
            answer->answer(ChangeAnswer{.kind = ChangeAnswer::Kind::Taken});
        else
            answer->answer(ChangeAnswer{.kind = ChangeAnswer::Kind::Refused, .reason = refusal_reason(worker, acked)});
    }
    if (!success) acked.reset();
    if (auto own = std::ranges::find(worker.own_changes, id, &MultiplayerWorker::OwnChange::message_id);
        own != worker.own_changes.end()) {
        own->acknowledged = true;
        if (!success || own->relayed) {
            // Refused (it is never relayed), or relayed already.
            worker.own_changes.erase(own);
        } else if (!std::exchange(own->in_copy, true) && acked && worker.multiplayer_state) {
            // The service took it here, before anything it relays from now
            // on: the copy takes it in the same place.
            const auto kind = std::string(acked->name());
            // One the service had taken before its whole studio came (its
            // acknowledgement lost with a connection) is in the copy already.
            if (auto applied = apply(worker, std::move(*acked), true, worker.client_id.value_or(""), renamed); !applied)
                logging::debug(kSocketLogTarget, "Acknowledged change {} ({}) left the copy as it was: {}", id, kind,
                               applied.error().display());
        }
    }
    // A refusal leaves the local studio ahead of the shared one: it is synced
    // back, once no other change of this participant's is outstanding (the
    // sync would take the shared studio without them). Otherwise a sync put
    // off while the change was outstanding runs once nothing is: the relay
    // that asked for it may have come before this acknowledgement (as with
    // the changes sent again after a reconnect).
    if (!success)
        sync_unless_outstanding(worker);
    else
        worker.sync_if_owed();
    lock.unlock();
    keep_name(std::move(renamed));
    co_return;
}

void MultiplayerHandler::keep_name(std::optional<session::ParticipantName> renamed) const {
    if (renamed && names_.keep) names_.keep(*renamed);
}

void MultiplayerHandler::on_status(shared_lib::ws::types::WebSocketStatus status) {
    using shared_lib::ws::types::WebSocketStatus;
    if (status != WebSocketStatus::Connected) {
        // The changes written on the connection that ended are written again
        // on the next, and answered there: the edits waiting for them answer
        // as for a link that is down.
        std::unique_lock lock(worker_->mutex);
        if (worker_->worker.link == link_) worker_->worker.stop_awaiting_answers();
    }
    // Until the service has taken the announcement, the others cannot name
    // this participant: the page hears of the link when they can.
    connected_untold_ = status == WebSocketStatus::Connected && unacked_announcement_.has_value();
    if (connected_untold_) return;
    if (status != WebSocketStatus::Connected) unacked_announcement_.reset();
    emit_status(status);
}

void MultiplayerHandler::emit_status(shared_lib::ws::types::WebSocketStatus status) {
    {
        std::shared_lock lock(worker_->mutex);
        // A socket of an earlier start ends after the new one began: the
        // page follows the link it has now.
        if (worker_->worker.link != link_) return;
    }
    std::string payload;
    shared_lib::json::Writer writer(payload);
    writer.begin_object();
    writer.key("status");
    writer.string(shared_lib::ws::types::debug_text(status));
    writer.end_object();
    emit(kStatusEvent, std::move(payload), "Failed to emit the multiplayer status");
}

void MultiplayerHandler::sync_unless_outstanding(MultiplayerWorker& worker) {
    // A sync now would take the shared studio without the edits whose
    // changes have not reached the service yet: the local studio would lose
    // them until the service relays them back.
    if (!worker.pending_messages.empty()) {
        worker.sync_owed = true;
        logging::debug(kSocketLogTarget, "Unacked pending changes, skipping sync");
    } else if (!worker.unsent_changes.empty()) {
        worker.sync_owed = true;
        logging::debug(kSocketLogTarget, "Unsent changes, skipping sync");
    } else {
        queue_sync(worker);
    }
}

void MultiplayerHandler::queue_sync(MultiplayerWorker& worker) {
    worker.sync_owed = false;
    if (!worker.sync_sender) {
        logging::error(kSocketLogTarget, "Sync sender is not initialized");
        return;
    }
    switch (worker.sync_sender->try_send()) {
        case TrySync::Pending: break;
        case TrySync::Closed: logging::error(kSocketLogTarget, "Failed to sync multiplayer, channel closed"); break;
        case TrySync::Queued: logging::debug(kSocketLogTarget, "Multiplayer sync queued"); break;
    }
}

void MultiplayerHandler::emit(std::string_view event, std::string payload, std::string_view failure) const {
    auto events = events_.lock();
    if (!events) return;
    if (auto sent = events->emit(event, std::move(payload)); !sent)
        logging::error(kSocketLogTarget, "{}: {}", failure, sent.error().display());
}

}  // namespace app::multiplayer

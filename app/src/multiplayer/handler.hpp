#pragma once

// The owner's side of the multiplayer socket: keeps the multiplayer copy of
// the studio from the service's whole studio and the participants' changes,
// announces this client on every connection, passes chat messages and remote
// commands to the web interface, tells it each change of the link's status,
// fires the first-state signal and asks the studio listeners to sync when
// none of this client's studio changes is on its way to the socket and none
// of its messages awaits its acknowledgement.
//
// Thread contract: called on the socket's task, one call at a time; each
// call takes the worker lock only for its own short step.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/multiplayer/manager.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/ws/types.hpp"

namespace app::multiplayer {

inline constexpr std::string_view kSocketLogTarget = "Quillmoor::multiplayer::socket";
inline constexpr std::string_view kChatEvent = "private_chat_message_created";
inline constexpr std::string_view kRemoteCommandEvent = "remote_command";
// The link's status as the page sees it: {"status": "Connected"}, then
// "Connecting" while the link is down and being brought back, "Disconnected"
// once it is closed. "Connected" is told once the service has acknowledged
// the participant's announcement on the new connection: from then on it is
// among the studio's clients, and a change naming it (a rename) is taken.
inline constexpr std::string_view kStatusEvent = "multiplayer_status";

class MultiplayerHandler final : public shared_lib::ws::types::Handler<messages::IncomingMessage> {
public:
    MultiplayerHandler(shared_lib::async::OneShotSender<bool> init_sender,
                       std::weak_ptr<shared_lib::studio::state::EventBus> events, std::shared_ptr<SharedWorker> worker,
                       std::uint64_t link, ParticipantNames names = {});

    boost::asio::awaitable<void> on_client_id(std::string client_id) override;
    boost::asio::awaitable<void> on_connect() override;
    boost::asio::awaitable<void> on_message(shared_lib::ws::types::Message<messages::IncomingMessage> message) override;
    boost::asio::awaitable<void> on_ack(std::string id, bool success) override;
    void on_status(shared_lib::ws::types::WebSocketStatus status) override;

    // Asks for one sync; with the worker locked for writing.
    static void queue_sync(MultiplayerWorker& worker);
    // Asks for one sync unless this client's own changes are outstanding, in
    // which case the sync is owed until they are through; with the worker
    // locked for writing.
    static void sync_unless_outstanding(MultiplayerWorker& worker);

private:
    void add_self();
    void emit_status(shared_lib::ws::types::WebSocketStatus status);
    void on_studio_state(StudioState state);
    void on_state_changed(const std::string& message_id, shared_lib::studio::state::StateChange change);
    // Applies a relayed or acknowledged change to the copy (which is there),
    // following this participant's own media when it is its own; a rename
    // of this participant that the copy took leaves its name in `renamed`.
    static shared_lib::AppResult<void> apply(MultiplayerWorker& worker, shared_lib::studio::state::StateChange change,
                                             bool from_here, const std::string& client_id,
                                             std::optional<session::ParticipantName>& renamed);
    // Hands the name the copy took for this participant to be kept; without
    // the worker's lock.
    void keep_name(std::optional<session::ParticipantName> renamed) const;
    void emit(std::string_view event, std::string payload, std::string_view failure) const;

    std::optional<shared_lib::async::OneShotSender<bool>> init_sender_;
    std::weak_ptr<shared_lib::studio::state::EventBus> events_;
    std::shared_ptr<SharedWorker> worker_;
    // The start of the link this handler's socket belongs to.
    std::uint64_t link_;
    ParticipantNames names_;
    // The announcement of the current connection while the service has not
    // acknowledged it, and whether "Connected" waits for that. Both are
    // touched on the socket's task only.
    std::optional<std::string> unacked_announcement_;
    bool connected_untold_ = false;
};

}  // namespace app::multiplayer

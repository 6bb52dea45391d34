#pragma once

// The client side of the multiplayer link: the handle through which commands
// send studio changes, chat messages and remote commands to the other
// participants (`MultiplayerManager`), the link's shared state
// (`MultiplayerWorker`: the socket, this client's id, the multiplayer copy of
// the studio, the studio changes on their way, the sent but unacknowledged
// messages and the sync sender), and the worker task that puts queued
// messages on the socket.
//
// Thread contract: `send`, `close` and `clone_state` may be called from any
// thread; `send` never waits. The worker sits behind a blocking reader-writer
// lock held only for short sections that never wait: one message handed to
// the socket, one handler step, one close, one copy, one count of a change
// on its way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/multiplayer/messages/messages.hpp"
#include "app/multiplayer/own_media.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/multiplayer/sync_channel.hpp"
#include "app/settings/session.hpp"
#include "shared_lib/async/broadcast.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/ws/config.hpp"
#include "shared_lib/ws/types.hpp"

namespace app::multiplayer {

inline constexpr std::string_view kLogTarget = "Quillmoor::multiplayer";
inline constexpr std::size_t kChannelCapacity = 1024;
// Own changes remembered while waiting for the service to relay them back.
inline constexpr std::size_t kOwnChangesKept = 256;
// Studio changes kept while no link has the whole studio; beyond that the
// oldest are forgotten (the sources they carried stay counted).
inline constexpr std::size_t kUnsharedChangesKept = 4096;
// How long a start of the link waits for the service's whole studio before
// it gives up: a service that cannot be reached must not hold the command
// that joins (and the page behind it) without end.
inline constexpr std::chrono::milliseconds kFirstStudioLimit{15000};

using messages::OutgoingMessage;
using shared_lib::studio::state::StudioState;
using OutgoingEnvelope = shared_lib::ws::types::Message<OutgoingMessage>;

// An item of the queue from callers to the worker task: a message to send,
// or (empty) the request to finish.
struct MultiplayerManagerMessage {
    std::optional<OutgoingMessage> msg;
    // The studio change's place among those on their way (see
    // `MultiplayerWorker::unsent_changes`), released once it is sent.
    std::optional<std::uint64_t> unsent;
    // Where the service's answer to the studio change goes, when an edit
    // waits for it.
    std::shared_ptr<ChangeAnswerSlot> answer;

    static MultiplayerManagerMessage close() { return {}; }
    // "Msg(AppendStateChange(..))" or "Close".
    std::string debug_text() const;
};

// The socket of the link; defined where the websocket client is.
class MultiplayerSocket;

struct MultiplayerWorker {
    MultiplayerWorker(shared_lib::async::BroadcastSender<MultiplayerManagerMessage> sender);
    ~MultiplayerWorker();
    MultiplayerWorker(const MultiplayerWorker&) = delete;
    MultiplayerWorker& operator=(const MultiplayerWorker&) = delete;

    // Sent through `send` and not yet acknowledged, oldest first.
    std::vector<OutgoingEnvelope> pending_messages;
    // The studio changes on their way to the socket, by token: from the
    // moment their edit took its place in line (under the studio's lock)
    // until `send` made them pending or they were dropped. The local studio
    // holds them and the shared one does not yet, so no sync runs while any
    // is here; the mark tells a change already on the queue to the worker
    // task (a task that ends takes those with it) from one whose edit still
    // holds it back.
    std::map<std::uint64_t, bool> unsent_changes;
    std::uint64_t next_unsent = 0;
    // Told (and dropped) once no change is on its way any more.
    std::vector<shared_lib::async::OneShotSender<bool>> unsent_waiters;
    // A sync was put off for this participant's own changes: it is asked for
    // as soon as none is on its way or pending any more.
    bool sync_owed = false;
    // A studio change this participant sent, from its sending until the
    // service has both acknowledged it and relayed it back (in either order).
    // Its own file or screen returns like any change and must not be taken
    // for a peer naming one; and a change acknowledged before its relay is
    // applied to the copy at the acknowledgement, where the service took it,
    // so that no sync in between takes the shared studio without it.
    struct OwnChange {
        std::string message_id;
        // The change's compact form, as its relay is known by.
        std::string form;
        // Whether the copy holds it: from its relay or its acknowledgement,
        // whichever came first, or from the start for one that the copy
        // took before it was sent.
        bool in_copy = false;
        bool acknowledged = false;
        bool relayed = false;
    };
    std::deque<OwnChange> own_changes;
    // The studio changes whose edits wait for the service's answer, by
    // message id: from their sending on a link that is up until their
    // acknowledgement, or until the link goes down or closes (then they are
    // answered `Unanswered` and stay on their way).
    std::map<std::string, std::shared_ptr<ChangeAnswerSlot>> awaited_answers;
    // As the service assigned it with the last session token.
    std::optional<std::string> client_id;
    // Absent until the first start; a closed link keeps its (cancelled) socket.
    std::unique_ptr<MultiplayerSocket> socket;
    // The last whole studio from the service with every received change applied.
    std::optional<StudioState> multiplayer_state;
    // The studio of the last start of the link.
    std::string studio_id;
    // Counts the starts of the link: a handler tells the page about its
    // socket only while that socket is the link's.
    std::uint64_t link = 0;
    // Follows this participant's own changes as the service relays them back.
    std::shared_ptr<OwnMediaRecord> own_media;
    // The studio changes made while no link had the whole studio, oldest
    // first, and the sources they carried (their ids): they never reached
    // the service, and the next start of the link hands them over.
    std::deque<shared_lib::studio::state::StateChange> unshared_changes;
    std::set<std::string> unshared_sources;
    // How many of them were forgotten for want of room.
    std::size_t unshared_forgotten = 0;
    // Set by `MultiplayerManager::shut_down`: no link starts again.
    bool shut_down = false;
    // Whether this start of the link has handed them over. Until then the
    // changes made since it had the studio are kept behind them, so that
    // all leave in the order they were made.
    bool unshared_handed_over = false;
    // Each start of the link subscribes a new receiver through it.
    shared_lib::async::BroadcastSender<MultiplayerManagerMessage> sender;
    std::optional<SyncSender> sync_sender;

    // Hands the message to the socket under a fresh id and keeps it pending;
    // a studio change made before this start of the link had the whole
    // studio and handed over what was made meanwhile is kept with those
    // instead (`keep_unshared`). Run with the worker locked for writing.
    // `in_copy`: the copy holds the change already. `answer`: where the
    // service's answer to the change goes; a change that is kept, or handed
    // to a link that is not up, is answered `Unanswered` at once.
    void send(OutgoingMessage message, bool in_copy = false, std::shared_ptr<ChangeAnswerSlot> answer = {});
    void keep_unshared(shared_lib::studio::state::StateChange change);
    // Whether one of this participant's changes is on its way or
    // unacknowledged.
    bool own_changes_outstanding() const { return !pending_messages.empty() || !unsent_changes.empty(); }
    // Whether a sync now would take a shared studio that lacks an edit of
    // this participant's: one of its changes is on its way, or sent and
    // neither acknowledged nor relayed back.
    bool copy_lacks_own_changes() const;
    // Forgets an unsent change (sent, dropped or given up) and asks for the
    // owed sync. These three with the worker locked for writing.
    void release_unsent(std::uint64_t token);
    // Forgets the changes queued to worker tasks that are gone or going.
    void drop_queued_unsent();
    // Tells those waiting for the changes on their way once none is left.
    void wake_if_none_unsent();
    // Asks for the sync put off for own changes once none is outstanding.
    void sync_if_owed();
    // Answers every edit still waiting for the service `Unanswered`: the
    // link went down or closed, and its changes wait for the next one.
    void stop_awaiting_answers();
};

// The worker and its lock, shared by the manager, the socket's handler, the
// worker task and the studio listeners.
struct SharedWorker {
    explicit SharedWorker(shared_lib::async::BroadcastSender<MultiplayerManagerMessage> sender)
        : worker(std::move(sender)) {}
    std::shared_mutex mutex;
    MultiplayerWorker worker;
};

// The name a connection announces this participant under, and where the
// names the studio gives it later are kept, so that the next run of the
// program announces the name it was last given.
struct ParticipantNames {
    // The name to announce when the studio's copy does not name this
    // participant (none: one drawn afresh for each announcement). Called on
    // the socket's task, without the worker's lock.
    std::function<session::ParticipantName()> current;
    // Told each name the studio's copy takes for this participant from a
    // rename, its own or another participant's; on the socket's task,
    // without the worker's lock.
    std::function<void(const session::ParticipantName&)> keep;
};

// What one start of the link needs from the application.
struct LinkOptions {
    // Runs the socket's task and the worker task.
    boost::asio::any_io_executor executor;
    // The service's base address ("wss://" + host + "/ws/multiplayer").
    shared_lib::ws::config::ServiceAddress service;
    std::string studio_id;
    std::string client_id_private_key;
    // Called on the socket's task before each token request.
    std::function<shared_lib::AppResult<std::string>()> auth_token;
    // Receives "private_chat_message_created" and "remote_command"; not kept
    // alive by the link (the bus's owner usually owns the link).
    std::weak_ptr<shared_lib::studio::state::EventBus> events;
    // Replaces the socket's timings (tests); the link's own otherwise.
    std::function<void(shared_lib::ws::config::WebSocketConfig&)> adjust_config;
    // The longest wait for the service's whole studio.
    std::chrono::milliseconds first_studio_limit = kFirstStudioLimit;
    // Where this participant's name comes from and goes to.
    ParticipantNames names;
};

// The display name "<nickname> <nickname>" and one of the headlines, drawn
// afresh for each call.
std::string random_display_name();
std::string random_headline();

// The socket settings of the link: name "Multiplayer", 10 s pings, 25 s
// heartbeat, 10 s resends, backoff from 0.5 s to 2.5 s.
shared_lib::ws::config::WebSocketConfig multiplayer_socket_config(
    const shared_lib::ws::config::ServiceAddress& service);

class MultiplayerManager {
public:
    // Keeps the record of this participant's own media in `data_folder`
    // (in memory only without one).
    explicit MultiplayerManager(std::optional<std::filesystem::path> data_folder = std::nullopt);
    // Closes the link first.
    ~MultiplayerManager();
    MultiplayerManager(const MultiplayerManager&) = delete;
    MultiplayerManager& operator=(const MultiplayerManager&) = delete;

    // Queues the message for the worker task; with no link running it is
    // logged ("MultiplayerManager.sendError: ") and dropped, but a studio
    // change is kept for `share_unshared`. A studio change holds back syncs
    // until the worker task has sent (or kept) it.
    void send(OutgoingMessage message) const;
    // A studio change on its way whose message comes later: from now until
    // `send_held` has queued it and the worker task has sent it, or
    // `give_up`, no sync takes the shared studio, which lacks it. An edit
    // takes it with the local studio's write lock held, as it applies.
    std::uint64_t hold_change() const;
    // With a slot, the service's answer to the change goes there.
    void send_held(std::uint64_t token, OutgoingMessage message, std::shared_ptr<ChangeAnswerSlot> answer = {}) const;
    void give_up(std::uint64_t token) const;
    // Whether a sync must wait for edits of this participant's whose changes
    // the multiplayer copy lacks (on their way to the socket, or sent and
    // neither acknowledged nor relayed back); the sync is then owed and asked
    // for again once they are through. Called by the sync with the local
    // studio's write lock held, under which edits take their place in line.
    bool defer_sync() const;
    // Ends the worker tasks, cancels the socket and forgets the pending
    // messages, the multiplayer copy and the sync sender; keeps the client id
    // and the changes kept for `share_unshared`.
    void close() const;
    // Closes the link for good (the program ends): a start of the link
    // waiting for the service ends now, and one that comes later fails at
    // once ("The multiplayer link is shut down") instead of reaching out.
    void shut_down() const;
    // Forgets the changes kept for `share_unshared` and the sources they
    // carried: the studio they were made on is left (a logout).
    void forget_unshared() const;
    // A deep copy of the multiplayer copy; "Cannot clone studio before it is
    // set" before the first whole studio since the last start or close.
    shared_lib::AppResult<StudioState> clone_state() const;
    // This client's id as the service gave it; empty before the first token.
    std::string client_id() const;
    // Whether the shared studio, as the multiplayer copy has it, lists the
    // participant `id` among its clients; none while there is no copy (no
    // link started, or closed).
    std::optional<bool> lists_client(const std::string& id) const;
    // Whether the service can answer a change now: this start of the link
    // has the whole studio (and has handed over what was made before it),
    // and its connection is up.
    bool service_answers() const;
    // Whether an earlier run of this program (or this one) made `source` in
    // the studio of the link, opening the same things.
    bool made_here(const shared_lib::studio::source::Source& source) const;
    // Points `source` back at what an earlier run of this program made it
    // open in the studio of the link (`OwnMediaRecord::point_back`).
    bool point_back_here(shared_lib::studio::source::Source& source) const;

    // Starts (or restarts) the link for a studio and completes once the
    // service has sent the whole studio, giving the receiver of the new sync
    // channel. "Failed to receive init signal" when the link is closed first
    // (the wait ends as the close comes);
    // when no studio came within `first_studio_limit`, the link is closed and
    // the error (code Disconnected) says that the service was not reached.
    boost::asio::awaitable<shared_lib::AppResult<SyncReceiver>> init(LinkOptions options) const;

    // Once a start of the link holds the whole studio, what was made here
    // while no link had it joins the shared studio, applied to the
    // multiplayer copy and sent: first the sources made meanwhile that
    // `local` still holds and the shared studio lacks, with their nodes as
    // `local` holds them (a node whose parent is not there moves into the
    // shared active scene, or its layout for a node that stood in one), in
    // one change; then the other changes made meanwhile, in order, each one
    // the shared studio can take (those that carry a source it lacked, or
    // edit a node the first change brought, are in that change already).
    // A change it cannot take is logged and left out. Without a studio or a
    // socket nothing happens; what was kept is forgotten either way, and
    // changes made from now on are sent as they come.
    void share_unshared(const StudioState& local) const;
    // As `share_unshared`, unless a change of an edit applied to `local` is
    // still on its way to the worker task: such an edit was made on the
    // studio held before the link had the shared one, and its change must
    // be handed over with the others, not sent as it stands once the local
    // studio has become the shared one (a node it puts into a scene the
    // shared studio lacks is refused). Then nothing is handed over and the
    // answer completes once no change is on its way any more (or the link is
    // closed); the caller tries again. Called with `local` locked, which
    // keeps new edits from taking their place in line.
    std::optional<shared_lib::async::OneShotReceiver<bool>> share_unshared_once_sent(const StudioState& local) const;

    const std::shared_ptr<SharedWorker>& worker() const { return worker_; }

private:
    void queue(OutgoingMessage message, std::optional<std::uint64_t> unsent,
               std::shared_ptr<ChangeAnswerSlot> answer = {}) const;
    // `share_unshared` with the worker locked for writing.
    void hand_over_unshared(MultiplayerWorker& worker, const StudioState& local) const;

    std::shared_ptr<SharedWorker> worker_;
    shared_lib::async::BroadcastSender<MultiplayerManagerMessage> sender_;
};

}  // namespace app::multiplayer

/*
 * Runs a multiplayer service in one process: a token endpoint, an upgrade check and a websocket
 * relay around one shared studio. A token request maps a fresh token to a client id, the upgrade
 * script looks that token up, and the accept loop turns the admitted peer into a connection with a
 * reader thread. Each reader passes its text frames to `handle`, which changes the studio,
 * acknowledges and relays. One mutex guards the studio, tokens, connections and counters, so all
 * participants see changes in one order. Handled frames also advance a counter, on which
 * `wait_until` sleeps between two runs of its test.
 */
#include "local_service/multiplayer/stand_in.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "local_service/loopback/ws_stand_in.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/private_folder/private_folder.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/utils/derived_id.hpp"
#include "shared_lib/utils/rand.hpp"

namespace local_service::multiplayer {

namespace json = shared_lib::json;
using shared_lib::studio::state::StudioState;

namespace {

// The empty string stands for an absent member, one that is not a string and one that is empty;
// callers here treat the three alike.
std::string member_text(json::Value object, std::string_view key) {
    for (json::Value member : object.children())
        if (member.key() == key && member.is_string()) return std::string(member.as_string());
    return {};
}

// Unlike `member_text` this returns the member whatever its type, so callers check the type
// themselves. The first of several members with the same key wins.
std::optional<json::Value> member(json::Value object, std::string_view key) {
    for (json::Value m : object.children())
        if (m.key() == key) return m;
    return std::nullopt;
}

// Writes a parsed value out as JSON text again, so part of a received message can be stored or put
// in a new envelope.
std::string value_text(json::Value v) {
    std::string out;
    json::Writer w(out);
    json::write_value(w, v);
    return out;
}

// Returns the text with its quotes and with escapes where JSON needs them, ready to be pasted into
// the hand-built envelopes below.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// `data` is pasted in unquoted, so it must already be complete JSON; `type` is plain text and is
// quoted here. Each call draws a new message id, but one relay to many participants shares a
// single envelope and thus a single id.
std::string msg_envelope(std::string_view type, std::string_view data) {
    return R"({"kind":"msg","id":)" + json_string(shared_lib::utils::rand::random_id()) + R"(,"body":{"type":)" +
           json_string(type) + R"(,"data":)" + std::string(data) + "}}";
}

// The value of "token" in the query of an upgrade target.
std::string_view token_in(std::string_view target) {
    // For "/ws/multiplayer?a=1&token=xyz" the rest starts as "a=1&token=xyz". The first pair "a=1"
    // is skipped, four characters are removed, and "token=xyz" then yields "xyz". The result is a
    // view into `target`, so it must be used or copied while that text lives, and percent escapes
    // are left as they stand.
    const auto query = target.find('?');
    if (query == std::string_view::npos) return {};
    for (std::string_view rest = target.substr(query + 1); !rest.empty();) {
        const auto end = rest.find('&');
        // For the last pair `end` is npos, and `substr` then takes everything that is left.
        const auto pair = rest.substr(0, end);
        if (pair.starts_with("token=")) return pair.substr(6);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

// The id is the one of the message being answered, not a new one: it tells the sender which of its
// messages was taken or refused.
std::string ack_envelope(std::string_view id, bool success) {
    return R"({"kind":"ack","id":)" + json_string(id) + R"(,"success":)" + (success ? "true" : "false") + "}";
}

}  // namespace

// One websocket of a participant. The same client id may have several at once, so code that asks
// whether a participant is present has to look through all of them.
struct Connection {
    std::string client_id;
    std::shared_ptr<loopback::Peer> peer;
    // Guarded by the state's mutex. Ended connections stay in the list with this set to false, so
    // every walk over the list has to check it.
    bool open = true;
};

struct MultiplayerStandIn::State {
    // Declared first and therefore destroyed last, after the fields that its scripts use.
    loopback::StandIn transport;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    StudioState studio;
    std::map<std::string, std::string> ids_by_token;
    std::vector<std::shared_ptr<Connection>> connections;
    // Message ids by client id rather than by connection, so a message sent again after a
    // reconnect is still recognised. `serve_again` leaves them in place for the same reason.
    std::map<std::string, std::set<std::string>> seen_ids;
    std::map<std::string, std::vector<std::string>> bodies;
    std::size_t refused = 0;
    std::size_t accepted = 0;
    std::uint64_t frames = 0;  // handled so far; waiters compare it
    std::uint64_t chat_clock = 1000;
    bool serving = true;
    std::optional<std::filesystem::path> kept_in;
    // Atomic because the accept and reader loops test it without taking the mutex.
    std::atomic<bool> stop = false;
    std::thread acceptor;
    std::vector<std::thread> readers;

    // Called with the lock held. `except` leaves out one connection, not one participant: a second
    // connection of the same client still gets the text.
    void to_all(const std::string& text, const Connection* except = nullptr) {
        for (auto& c : connections)
            if (c->open && c.get() != except) c->peer->send_text(text);
    }

    // Called with the lock held, so the change, its acknowledgement and its relay are one step to
    // every other thread. A text that is not a "msg" envelope with an object as its body is
    // dropped without an answer.
    void handle(Connection& from, const std::string& text) {
        auto doc = json::Document::parse(text);
        if (!doc || !doc->root().is_object()) return;
        const auto root = doc->root();
        if (member_text(root, "kind") != "msg") return;
        const auto id = member_text(root, "id");
        auto body = member(root, "body");
        if (!body || !body->is_object()) return;
        // Recorded before the check for repeats, so `bodies_from` shows a resent message twice, as
        // well as bodies that carry no data.
        bodies[from.client_id].push_back(value_text(*body));
        const auto type = member_text(*body, "type");
        auto data = member(*body, "data");
        if (!data) return;
        // `insert` reports false when the id was there already. The repeat is then answered
        // without reaching the branches below, so it is neither applied, counted nor relayed
        // again.
        if (!seen_ids[from.client_id].insert(id).second) {
            from.peer->send_text(ack_envelope(id, true));
            return;
        }
        if (type == "appendStateChange") {
            // The tests below run in order and stop at the first failure: the data must parse as a
            // change, the sender must be allowed to make it, and the studio must take it. Applying
            // moves the change away, which is why the relay further down is written from the
            // received data.
            auto change = shared_lib::studio::state::read_state_change(*data);
            // Media is created and re-pointed by its owner only: the sender
            // names nothing for another participant's machine to open.
            bool applied =
                change && studio.check_sender(*change, from.client_id) && studio.apply_change(std::move(*change), "");
            if (!applied) {
                ++refused;
                from.peer->send_text(ack_envelope(id, false));
                return;
            }
            ++accepted;
            // Kept before it is acknowledged: a relay that ends right after
            // its acknowledgement comes back with the change it said it took.
            keep();
            from.peer->send_text(ack_envelope(id, true));
            to_all(msg_envelope("stateChanged", value_text(*data)));
        } else if (type == "createPrivateChatMessage") {
            nlohmann::json payload = nlohmann::json::parse(value_text(*data), nullptr, false);
            // The client id comes from the connection, not from the payload, so a participant
            // cannot write under another's id. The clock is raised before use: the first message
            // gets 1001, the next 1002, which gives messages an order without real time.
            nlohmann::json chat = {{"clientId", from.client_id},
                                   {"createdAt", ++chat_clock},
                                   {"displayName", payload.value("displayName", "")},
                                   {"id", payload.value("id", "")},
                                   {"text", payload.value("text", "")}};
            from.peer->send_text(ack_envelope(id, true));
            to_all(msg_envelope("privateChatMessageCreated", chat.dump()));
        } else if (type == "remoteCommand") {
            from.peer->send_text(ack_envelope(id, true));
            to_all(msg_envelope("remoteCommand", value_text(*data)), &from);
        } else {
            from.peer->send_text(ack_envelope(id, false));
        }
    }

    // A participant whose last connection ended has left the studio: it is
    // no longer among the clients (its media stays, as an owner's does),
    // and the others are told. Called with the lock held.
    void left(const std::string& client_id) {
        // With two connections open, the end of the first stops here and the end of the second
        // goes on. The caller must therefore set `open` to false before it calls this.
        for (auto& c : connections)
            if (c->open && c->client_id == client_id) return;
        // Makes a second call for the same participant do nothing, for example when `drop` has
        // already taken it out and its reader then sees the connection end.
        if (!studio.clients.contains(client_id)) return;
        const shared_lib::studio::state::StateChange change(
            shared_lib::studio::state::change::RemoveClient{.id = client_id});
        // Turned into text before it is applied, so a change that cannot be written leaves the
        // studio as it was.
        auto text = shared_lib::studio::state::state_change_to_text(change);
        if (!text || !studio.apply_change(change, "")) return;
        keep();
        to_all(msg_envelope("stateChanged", *text));
    }

    // Writes the studio to its file, if it has one; a failure is told and
    // the studio stays in memory.
    void keep() const {
        // Reads the studio without locking: callers hold the lock, except the constructor, which
        // runs this before any other thread can reach the state.
        if (!kept_in) return;
        if (auto failed = shared_lib::private_folder::replace_private_file(
                *kept_in, shared_lib::studio::state::studio_state_to_text(studio)))
            std::fprintf(stderr, "Cannot keep the studio in %s: %s\n", kept_in->c_str(), failed.message().c_str());
    }

    // The studio kept in the file, when there is a readable one.
    static std::optional<StudioState> kept_studio(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened, as on a first start, is passed over silently; one that
        // opens but does not parse is reported below. Both give no studio, and the constructor
        // then uses the one it was handed.
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        auto studio = shared_lib::studio::state::studio_state_from_text(text.str());
        if (!studio) {
            std::fprintf(stderr, "The studio in %s cannot be read (%s); starting from a new one\n", path.c_str(),
                         studio.error().text().c_str());
            return std::nullopt;
        }
        return std::move(*studio);
    }

    void read_loop(std::shared_ptr<Connection> connection) {
        while (!stop) {
            // Waits without the lock, so an idle participant does not hold up the others. The 50
            // ms limit is also how soon the loop notices `stop`.
            auto frame = connection->peer->next(50ms);
            if (!frame) continue;
            std::lock_guard lock(mutex);
            if (frame->kind == loopback::ServerFrame::Kind::Text) {
                // Binary frames fall through both branches: they are ignored but still counted.
                // Any kind besides text and binary ends the connection and this thread.
                handle(*connection, frame->data);
            } else if (frame->kind != loopback::ServerFrame::Kind::Binary) {
                connection->open = false;
                left(connection->client_id);
                ++frames;
                changed.notify_all();
                return;
            }
            ++frames;
            changed.notify_all();
        }
    }

    void accept_loop() {
        while (!stop) {
            // The wait comes before the lock is taken. Holding the state's lock while entering the
            // transport here would reverse the lock order that the scripts rely on.
            auto peer = transport.next_peer(50ms, "/ws/multiplayer");
            if (!peer) continue;
            std::lock_guard lock(mutex);
            const auto issued = ids_by_token.find(std::string(token_in(peer->target())));
            // Refused at the upgrade already; a token forgotten in between
            // (a restart) closes the connection.
            if (issued == ids_by_token.end() || !serving) {
                peer->send_close(1008);
                continue;
            }
            auto connection = std::make_shared<Connection>();
            connection->peer = peer;
            connection->client_id = issued->second;
            // The whole studio goes out under the same lock that adds the connection to the list.
            // No change can be relayed in between, so the participant misses none and receives
            // none ahead of the studio it applies to.
            connection->peer->send_text(
                msg_envelope("studioState", shared_lib::studio::state::studio_state_to_text(studio)));
            connections.push_back(connection);
            // The thread holds its own reference to the connection. Readers are added by this loop
            // alone, so the list stops growing once the acceptor has ended.
            readers.emplace_back([this, connection] { read_loop(connection); });
            ++frames;
            changed.notify_all();
        }
    }
};

MultiplayerStandIn::MultiplayerStandIn(StudioState studio, std::optional<std::filesystem::path> kept_in)
    : state_(std::make_shared<State>()) {
    std::optional<StudioState> kept;
    if (kept_in) kept = State::kept_studio(*kept_in);
    // Nobody is connected yet: whoever a kept studio still names left it when
    // the service's last process ended. Each participant announces itself
    // again when it connects.
    if (kept) kept->clients.clear();
    // The scripts and the acceptor thread are set up after this, so the fields can be filled
    // without the lock.
    state_->studio = kept ? std::move(*kept) : std::move(studio);
    state_->kept_in = std::move(kept_in);
    state_->keep();
    // The scripts take a plain pointer: a shared one stored in the transport, which the state
    // itself owns, would keep the state alive for good. The destructor has to replace the scripts
    // for that reason.
    State* s = state_.get();
    // Runs under the transport's lock, as the token script does; the state's
    // lock is taken inside it and never the other way round.
    s->transport.set_upgrade_script([s](const std::string& target, std::size_t) {
        if (!target.starts_with("/ws/multiplayer")) return loopback::UpgradeReply{};
        std::lock_guard lock(s->mutex);
        if (!s->serving) return loopback::UpgradeReply{loopback::UpgradeReply::Kind::Refuse, 503};
        if (!s->ids_by_token.contains(std::string(token_in(target))))
            return loopback::UpgradeReply{loopback::UpgradeReply::Kind::Refuse, 401};
        return loopback::UpgradeReply{};
    });
    s->transport.set_token_script([s](const loopback::RecordedRequest& request, std::size_t) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        const std::string key = body.is_object() ? body.value("clientIdPrivateKey", "") : "";
        std::lock_guard lock(s->mutex);
        if (!s->serving) return loopback::ScriptedReply{503, R"({"message":"The service is restarting"})"};
        // The id the client derives itself from its key: its own sources are
        // the ones it owns.
        const std::string id = shared_lib::utils::derive_id_from_key(key);
        const std::string token = shared_lib::utils::rand::random_alphanumeric(32);
        // Tokens add up rather than replace each other: a client that asks twice holds two valid
        // tokens for the same id, until `serve_again` clears them.
        s->ids_by_token[token] = id;
        loopback::ScriptedReply reply;
        reply.body = nlohmann::json{{"token", token}, {"clientId", id}}.dump();
        return reply;
    });
    s->acceptor = std::thread([s] { s->accept_loop(); });
}

MultiplayerStandIn::~MultiplayerStandIn() {
    // The transport outlives the rest of the state and runs the scripts under
    // its own lock: once they are replaced, no request reaches the state.
    state_->transport.set_token_script({});
    state_->transport.set_upgrade_script({});
    state_->stop = true;
    // The acceptor is joined first because it adds to `readers`; after that the list can be walked
    // without a lock. No lock may be held here, since the loops need it to finish their last
    // round.
    state_->acceptor.join();
    for (auto& reader : state_->readers) reader.join();
}

shared_lib::ws::config::ServiceAddress MultiplayerStandIn::service() const { return state_->transport.service(); }

loopback::StandIn& MultiplayerStandIn::transport() { return state_->transport; }

// Returns a copy made under the lock, so the caller can inspect it while participants go on
// changing the shared one.
StudioState MultiplayerStandIn::studio() const {
    std::lock_guard lock(state_->mutex);
    return state_->studio;
}

std::optional<std::string> MultiplayerStandIn::client_of(std::string_view target) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->ids_by_token.find(std::string(token_in(target)));
    if (found == state_->ids_by_token.end()) return std::nullopt;
    return found->second;
}

// A participant with two open connections is listed twice.
std::vector<std::string> MultiplayerStandIn::connected() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    for (auto& c : state_->connections)
        if (c->open) ids.push_back(c->client_id);
    return ids;
}

// `test` runs on the calling thread, at once and then after each move of the frame counter.
bool MultiplayerStandIn::wait_until(const std::function<bool()>& test, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(state_->mutex);
            // Read before the test runs. If the counter goes from 7 to 8 while the test is
            // looking, the wait below finds 8 against 7 and returns at once, so that frame is not
            // slept through.
            seen = state_->frames;
        }
        // Called without the lock because tests use methods such as `accepted` or `studio`, which
        // take it; the mutex is not recursive and would block its own thread.
        if (test()) return true;
        bool moved = false;
        {
            std::unique_lock lock(state_->mutex);
            moved = state_->changed.wait_until(lock, deadline, [&] { return state_->frames != seen; });
        }
        // The test takes the lock itself.
        if (!moved) return test();
    }
}

// A client that has sent nothing, or is unknown, gives an empty list.
std::vector<std::string> MultiplayerStandIn::bodies_from(const std::string& client_id) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->bodies.find(client_id);
    return found == state_->bodies.end() ? std::vector<std::string>{} : found->second;
}

// Resent messages raise neither this count nor the refused one: a change sent twice with one id
// counts once.
std::size_t MultiplayerStandIn::accepted() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t MultiplayerStandIn::refused() const {
    std::lock_guard lock(state_->mutex);
    return state_->refused;
}

void MultiplayerStandIn::drop(const std::string& client_id) {
    std::lock_guard lock(state_->mutex);
    for (auto& c : state_->connections) {
        if (c->client_id != client_id || !c->open) continue;
        c->peer->drop();
        c->open = false;
    }
    // Comes after the loop has closed every connection of the participant; an open one would make
    // `left` return without telling the others.
    state_->left(client_id);
}

// The text goes into the envelope unparsed, so a test can relay a change that the studio would
// refuse.
void MultiplayerStandIn::relay_raw_change(const std::string& data) {
    std::lock_guard lock(state_->mutex);
    state_->to_all(msg_envelope("stateChanged", data));
}

void MultiplayerStandIn::send_raw(const std::string& envelope) {
    std::lock_guard lock(state_->mutex);
    state_->to_all(envelope);
}

// The counters and the kept file are untouched; the file takes on this studio at the next `keep`.
void MultiplayerStandIn::replace_studio(StudioState studio) {
    std::lock_guard lock(state_->mutex);
    state_->studio = std::move(studio);
}

void MultiplayerStandIn::stop_serving() {
    std::lock_guard lock(state_->mutex);
    // Set under the same lock as the drops, so a peer still on its way through the accept loop is
    // closed there instead of joining after the outage began.
    state_->serving = false;
    for (auto& c : state_->connections) {
        if (!c->open) continue;
        c->peer->drop();
        c->open = false;
    }
    // Counts as an event although no frame came, so that a `wait_until` on the number of connected
    // participants runs its test again.
    ++state_->frames;
    state_->changed.notify_all();
}

void MultiplayerStandIn::serve_again() {
    std::lock_guard lock(state_->mutex);
    // Cleared under the same lock that turns serving on, so no upgrade can slip in with a token
    // from before the restart.
    state_->ids_by_token.clear();
    state_->serving = true;
}

}  // namespace local_service::multiplayer

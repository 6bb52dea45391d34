#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/commands/multiplayer_commands.hpp"
#include "app/multiplayer/sink.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/participant.hpp"
#include "ws/stand_in.hpp"

namespace app_test {
namespace {

namespace change = shared_lib::studio::state::change;
using shared_lib::logging::LogCapture;
using shared_lib::studio::state::StudioState;
using shared_lib::ws::testing::Peer;
using shared_lib::ws::testing::StandIn;

app::multiplayer::OutgoingMessage multiplayer_out(shared_lib::studio::state::StateChange change) {
    return app::multiplayer::OutgoingMessage::append_state_change(std::move(change));
}

std::string envelope(const std::string& id, const std::string& type, const std::string& data) {
    return R"({"kind":"msg","id":")" + id + R"(","body":{"type":")" + type + R"(","data":)" + data + "}}";
}

std::string ack(const std::string& id, bool success) {
    return R"({"kind":"ack","id":")" + id + R"(","success":)" + (success ? "true" : "false") + "}";
}

// The next "msg" envelope the client wrote (acknowledgements skipped).
nlohmann::json next_msg(Peer& peer) {
    for (;;) {
        auto text = peer.next_text(10s);
        if (!text) return nullptr;
        auto frame = nlohmann::json::parse(*text);
        if (frame["kind"] == "msg") return frame;
    }
}

// One participant against a service whose every frame the test writes.
class MultiplayerLink : public ::testing::Test {
protected:
    void SetUp() override {
        studio = StudioState::with_default_scene();
        participant = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        joined = std::async(std::launch::async, [this] { return participant->join(service.service()); });
        peer = service.next_peer();
        ASSERT_TRUE(peer);
        announcement = next_msg(*peer);
        if (announcement.is_object()) peer->send_text(ack(announcement["id"], true));
        peer->send_text(envelope("s1", "studioState", shared_lib::studio::state::studio_state_to_text(studio)));
        ASSERT_TRUE(joined.get());
    }

    // Starts a join (the link closed before) up to where it waits for the
    // service's studio, its announcement acknowledged.
    void start_join() {
        joined = std::async(std::launch::async, [this] { return participant->join(service.service()); });
        peer = service.next_peer();
        ASSERT_TRUE(peer);
        announcement = next_msg(*peer);
        ASSERT_TRUE(announcement.is_object());
        peer->send_text(ack(announcement["id"], true));
    }
    // The service sends its studio anew and the join completes.
    void finish_join() {
        peer->send_text(envelope("s2", "studioState", shared_lib::studio::state::studio_state_to_text(studio)));
        ASSERT_TRUE(joined.get());
    }

    void TearDown() override {
        peer.reset();
        release(participant);
        test_support::end_runtime(runtime);
    }

    std::shared_ptr<shared_lib::async::Runtime> runtime = shared_lib::async::Runtime::create(2);
    StandIn service;
    StudioState studio;
    std::shared_ptr<Participant> participant;
    std::future<shared_lib::AppResult<void>> joined;
    std::shared_ptr<Peer> peer;
    nlohmann::json announcement;
};

TEST_F(MultiplayerLink, EachConnectionAnnouncesTheClientAfreshAndNeverAsPending) {
    ASSERT_TRUE(announcement.is_object());
    const auto& client = announcement["body"]["data"]["client"];
    EXPECT_EQ(announcement["body"]["type"], "appendStateChange");
    EXPECT_EQ(announcement["body"]["data"]["type"], "addClient");
    EXPECT_EQ(client["id"], "client-1");
    EXPECT_EQ(client["role"], "owner");
    EXPECT_EQ(client["displayName"].get<std::string>().find(' ') != std::string::npos, true);
    EXPECT_EQ(participant->pending(), 0u);

    peer->drop();
    auto again = service.next_peer();
    ASSERT_TRUE(again);
    auto second = next_msg(*again);
    ASSERT_TRUE(second.is_object());
    EXPECT_EQ(second["body"]["data"]["type"], "addClient");
    EXPECT_NE(second["body"]["data"]["client"]["key"], client["key"]);
    EXPECT_NE(second["id"], announcement["id"]);
    EXPECT_EQ(participant->pending(), 0u);
}

// A name the studio gives this participant is handed on to be kept (a
// rename of another participant is not), and a connection whose copy of the
// studio does not name this participant announces the name kept, not the one
// it joined under: a service back from a restart sent a studio without it,
// and the link dropped again before its announcement came back.
TEST_F(MultiplayerLink, ANameTheStudioGaveIsKeptAndAnnouncedWhenTheCopyLacksTheParticipant) {
    using app::session::ParticipantName;
    using shared_lib::studio::state::Client;
    using shared_lib::studio::state::StateChange;
    struct Kept {
        std::mutex mutex;
        ParticipantName name{"First Name", "Drawn"};
        std::vector<ParticipantName> told;
    };
    auto kept = std::make_shared<Kept>();
    participant->names = {
        .current =
            [kept] {
                std::lock_guard held(kept->mutex);
                return kept->name;
            },
        .keep =
            [kept](const ParticipantName& name) {
                std::lock_guard held(kept->mutex);
                kept->name = name;
                kept->told.push_back(name);
            },
    };
    const auto told = [kept] {
        std::lock_guard held(kept->mutex);
        return kept->told;
    };
    const auto announced = [](const nlohmann::json& frame) {
        const auto& client = frame["body"]["data"]["client"];
        return ParticipantName{client.value("displayName", ""), client.value("displayNameHeadline", "")};
    };
    participant->leave();
    start_join();
    EXPECT_EQ(announced(announcement), (ParticipantName{"First Name", "Drawn"}));
    finish_join();
    const std::string self = announcement["body"]["data"]["client"]["id"];

    const auto relay = [&](const std::string& id, const StateChange& change) {
        peer->send_text(envelope(id, "stateChanged", *shared_lib::studio::state::state_change_to_text(change)));
    };
    const auto client = [](const std::string& id, const std::string& name) {
        return Client{.display_name = name, .id = id, .key = "k-" + id};
    };
    relay("c1", change::AddClient{client(self, "First Name")});
    relay("c2", change::AddClient{client("other", "Other")});
    relay("c3", change::RenameClient{.id = "other", .key = "k3", .name = "Not Mine", .headline = std::nullopt});
    relay("c4", change::RenameClient{.id = self, .key = "k4", .name = "Given Name", .headline = "By A Peer"});
    ASSERT_TRUE(test_support::eventually([&] { return !told().empty(); })) << "the rename was not handed on";
    EXPECT_EQ(told(), (std::vector<ParticipantName>{{"Given Name", "By A Peer"}}));

    peer->drop();
    peer = service.next_peer();
    ASSERT_TRUE(peer);
    auto second = next_msg(*peer);
    EXPECT_EQ(announced(second), (ParticipantName{"Given Name", "By A Peer"})) << "the copy names it";
    peer->send_text(ack(second["id"], true));
    peer->send_text(envelope("s3", "studioState", shared_lib::studio::state::studio_state_to_text(studio)));
    ASSERT_TRUE(
        test_support::eventually([&] { return participant->manager().lists_client(self) == std::optional(false); }));

    peer->drop();
    peer = service.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(announced(next_msg(*peer)), (ParticipantName{"Given Name", "By A Peer"}));
}

TEST_F(MultiplayerLink, SyncsWaitForTheClientsOwnChangesToBeAcknowledged) {
    // The join's own sync first: on a slow machine its event can come after
    // the join has answered, and would be taken for the one awaited below.
    ASSERT_TRUE(participant->bus().wait_for("studio_event", 0));
    const auto node = studio.graph.nodes.begin()->second.id;
    participant->manager().send(multiplayer_out(change::SetNodeAlpha{node, "k1", 0.5f}));
    auto sent = next_msg(*peer);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(participant->pending(), 1u);

    LogCapture log;
    const auto emitted = participant->bus().events("studio_event").size();
    // Another participant's change while the client's own is unacknowledged: kept in the copy, no sync.
    peer->send_text(
        envelope("c1", "stateChanged", R"({"type":"setNodeActive","id":")" + node + R"(","key":"k2","active":false})"));
    // A failed acknowledgement that leaves nothing pending brings the copy in.
    peer->send_text(ack(sent["id"], false));
    auto event = participant->bus().wait_for("studio_event", emitted);
    ASSERT_TRUE(event);
    EXPECT_EQ(log.count("Unacked pending changes, skipping sync"), 1u);
    EXPECT_EQ(participant->pending(), 0u);
    auto local = participant->studio();
    EXPECT_FALSE(local.graph.nodes.at(node).active);
    EXPECT_EQ(local.graph.nodes.at(node).key, "k2");
    EXPECT_EQ(log.count("Multiplayer sync queued"), 1u);
}

// A file of this participant's machine, as an add of its one source.
shared_lib::studio::state::StateChange add_file(std::string id) {
    shared_lib::studio::source::FileSource f;
    f.id = std::move(id);
    f.client_id = "client-1";
    f.key = "k0";
    f.name = "Clip";
    f.stream_id = "clip";
    return change::AddSubgraph{
        shared_lib::studio::graph::SourceGraph::from(shared_lib::studio::source::Source(std::move(f))), std::nullopt};
}

std::string set_active(const std::string& node, bool active) {
    return R"({"type":"setNodeActive","id":")" + node + R"(","key":"k2","active":)" + (active ? "true" : "false") + "}";
}

// Whether a sync since the `seen` first took the source out of the studio.
bool synced_away(Participant& participant, std::size_t seen, const std::string& source) {
    const auto diffs = participant.synced_diffs();
    for (std::size_t i = seen; i < diffs.size(); ++i)
        if (diffs[i].sources.removed.contains(source)) return true;
    return false;
}

// The service acknowledges a change and relays it back, in either order: the
// acknowledgement first as it takes a new change, the relay first for one
// sent again after a reconnect. The sync a peer's change asked for while the
// change was pending runs once it is acknowledged, brings the peer's change
// in and keeps the client's own; its relay, after or before, takes nothing
// away.
TEST_F(MultiplayerLink, ASyncHeldBackByTheClientsOwnChangeRunsOnceItIsAcknowledged) {
    // The join's own sync first (see above).
    ASSERT_TRUE(participant->bus().wait_for("studio_event", 0));
    const auto node = studio.graph.nodes.begin()->second.id;
    enum class First { Relay, Ack };
    bool active = true;
    for (const auto first : {First::Relay, First::Ack}) {
        SCOPED_TRACE(first == First::Relay ? "relayed first" : "acknowledged first");
        const std::string file = first == First::Relay ? "relayed-first" : "acknowledged-first";
        active = !active;
        participant->edit([&](StudioState& s) {
            auto added = add_file(file);
            EXPECT_TRUE(s.apply_change(added, ""));
            return added;
        });
        auto sent = next_msg(*peer);
        ASSERT_TRUE(sent.is_object());
        ASSERT_EQ(participant->pending(), 1u);

        LogCapture log;
        const auto emitted = participant->bus().events("studio_event").size();
        const auto synced = participant->synced_diffs().size();
        peer->send_text(envelope("c-" + file, "stateChanged", set_active(node, active)));
        const auto relay = envelope("r-" + file, "stateChanged", sent["body"]["data"].dump());
        std::size_t skipped = 1;
        if (first == First::Relay) {
            peer->send_text(relay);
            skipped = 2;
        }
        ASSERT_TRUE(
            test_support::eventually([&] { return log.count("Unacked pending changes, skipping sync") == skipped; }));
        EXPECT_EQ(participant->bus().events("studio_event").size(), emitted) << "synced while the change was pending";

        peer->send_text(ack(sent["id"], true));
        ASSERT_TRUE(participant->bus().wait_for("studio_event", emitted)) << "no sync followed the acknowledgement";
        EXPECT_EQ(participant->pending(), 0u);
        if (first == First::Ack) {
            peer->send_text(relay);
            ASSERT_TRUE(participant->bus().wait_for("studio_event", emitted + 1)) << "the relay brought no sync";
        }
        auto local = participant->studio();
        EXPECT_EQ(local.graph.nodes.at(node).active, active) << "the peer's change never came in";
        EXPECT_TRUE(local.graph.sources.contains(file));
        EXPECT_FALSE(synced_away(*participant, synced, file)) << "a sync took the client's own file away";
        EXPECT_EQ(log.count("Refused state change"), 0u);
    }
}

// A change handed to the link after the acknowledgement that asked for a
// sync, before that sync ran: the sync waits for its acknowledgement in turn
// and never takes the shared studio without it.
TEST_F(MultiplayerLink, AChangeHandedOverBeforeAnAskedForSyncRunsHoldsItBack) {
    // The join's own sync first (see above).
    ASSERT_TRUE(participant->bus().wait_for("studio_event", 0));
    const auto node = studio.graph.nodes.begin()->second.id;
    participant->manager().send(multiplayer_out(change::SetNodeAlpha{node, "k1", 0.5f}));
    auto first = next_msg(*peer);
    ASSERT_TRUE(first.is_object());

    LogCapture log;
    const auto synced = participant->synced_diffs().size();
    peer->send_text(envelope("c1", "stateChanged", set_active(node, false)));
    ASSERT_TRUE(test_support::eventually([&] { return log.count("Unacked pending changes, skipping sync") == 1; }));

    // The studio held as an edit holds it: the sync asked for next waits for it.
    auto take = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::StudioWriteGuard>> {
        co_return co_await participant->studio_state().write();
    };
    auto held = boost::asio::co_spawn(runtime->executor(), take(), boost::asio::use_future).get();
    peer->send_text(ack(first["id"], true));
    ASSERT_TRUE(test_support::eventually([&] { return log.count("Multiplayer sync queued") == 1; }));
    auto added = add_file("late");
    ASSERT_TRUE((*held)->apply_change(added, ""));
    participant->multiplayer_sink().send(*held, std::move(added));
    auto late = next_msg(*peer);
    ASSERT_TRUE(late.is_object());
    ASSERT_EQ(late["body"]["data"]["type"], "addSubgraph");
    held.reset();

    ASSERT_TRUE(test_support::eventually(
        [&] { return log.contains("Own changes outstanding") || participant->synced_diffs().size() > synced; }));
    EXPECT_FALSE(synced_away(*participant, synced, "late")) << "the sync took the studio without the late change";
    const auto emitted = participant->bus().events("studio_event").size();
    peer->send_text(ack(late["id"], true));
    ASSERT_TRUE(participant->bus().wait_for("studio_event", emitted)) << "no sync followed the acknowledgement";
    auto local = participant->studio();
    EXPECT_TRUE(local.graph.sources.contains("late"));
    EXPECT_FALSE(local.graph.nodes.at(node).active);
    ASSERT_TRUE(local.graph.nodes.at(node).graphics);
    EXPECT_FLOAT_EQ(local.graph.nodes.at(node).graphics->alpha, 0.5f);
    EXPECT_FALSE(synced_away(*participant, synced, "late"));
}

// A peer naming a file for this machine is refused (the studio's own checks);
// this participant's own file, relayed back by the service, is not.
TEST_F(MultiplayerLink, TheClientsOwnFileRelayedBackByTheServiceStaysInTheStudio) {
    // The join's own sync first (see above).
    ASSERT_TRUE(participant->bus().wait_for("studio_event", 0));
    // Added here first, as the command that makes it does.
    participant->edit([](StudioState& s) {
        auto added = add_file("mine");
        EXPECT_TRUE(s.apply_change(added, ""));
        return added;
    });
    auto sent = next_msg(*peer);
    ASSERT_TRUE(sent.is_object());
    LogCapture log;
    const auto emitted = participant->bus().events("studio_event").size();
    peer->send_text(ack(sent["id"], true));
    // The service relays the change to everyone, its sender too; the sync
    // after it keeps the file.
    peer->send_text(envelope("r1", "stateChanged", sent["body"]["data"].dump()));
    ASSERT_TRUE(participant->bus().wait_for("studio_event", emitted));
    EXPECT_TRUE(participant->studio().graph.sources.contains("mine"));
    EXPECT_EQ(log.count("Refused state change"), 0u);
    EXPECT_FALSE(log.contains("Refusing media"));
}

TEST_F(MultiplayerLink, ChatMessagesAndRemoteCommandsReachTheWebInterfaceAsSent) {
    peer->send_text(
        envelope("p1", "privateChatMessageCreated",
                 R"({"text":"hi","id":"m1","displayName":"Ann","createdAt":12345678901,"clientId":"c2","x":1})"));
    auto chat = participant->bus().wait_for("private_chat_message_created", 0);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->payload, R"({"clientId":"c2","createdAt":12345678901,"displayName":"Ann","id":"m1","text":"hi"})");

    peer->send_text(envelope(
        "r1", "remoteCommand",
        R"({"command":{"video":true,"audio":false,"type":"unmute"},"fromClientId":"c2","toClientId":"someone-else"})"));
    auto command = participant->bus().wait_for("remote_command", 0);
    ASSERT_TRUE(command);
    EXPECT_EQ(
        command->payload,
        R"({"fromClientId":"c2","toClientId":"someone-else","command":{"type":"unmute","audio":false,"video":true}})");
}

TEST_F(MultiplayerLink, CloseForgetsTheCopyAndThePendingButKeepsTheClientId) {
    participant->manager().send(multiplayer_out(change::RemoveClient{"gone"}));
    ASSERT_TRUE(next_msg(*peer).is_object());
    participant->manager().close();
    EXPECT_EQ(participant->pending(), 0u);
    EXPECT_EQ(participant->client_id(), "client-1");
    auto copy = participant->manager().clone_state();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "Cannot clone studio before it is set");
}

// An edit whose change is still held back when the link closes: handed on
// while no link runs, it is kept and sent once the next link has the studio,
// pending like any other until acknowledged; given up once the next link is
// up, it never reaches a service. Either way it holds back no sync of the
// next link beyond that: another participant's change comes in at once.
TEST_F(MultiplayerLink, AChangeHeldAcrossACloseHoldsBackNoSyncOfTheNextLink) {
    const auto node = studio.graph.nodes.begin()->second.id;
    // Closes the link and joins again, the service sending its studio anew.
    const auto join_again = [&] {
        participant->leave();
        ASSERT_NO_FATAL_FAILURE(start_join());
        ASSERT_NO_FATAL_FAILURE(finish_join());
    };
    enum class Settled { HandedOnWhileClosed, GivenUpOnceJoinedAgain };
    for (const auto settled : {Settled::HandedOnWhileClosed, Settled::GivenUpOnceJoinedAgain}) {
        SCOPED_TRACE(settled == Settled::HandedOnWhileClosed ? "handed on while closed" : "given up once joined again");
        const change::SetNodeAlpha alpha{.id = node, .key = "held", .alpha = 0.5f};
        auto hold = [&]() -> boost::asio::awaitable<std::optional<app::multiplayer::ChangeTicket>> {
            auto guard = co_await participant->studio_state().write();
            EXPECT_TRUE(guard->apply_change(alpha, ""));
            co_return participant->multiplayer_sink().reserve(guard);
        };
        auto ticket = boost::asio::co_spawn(runtime->executor(), hold(), boost::asio::use_future).get();
        if (settled == Settled::HandedOnWhileClosed) {
            participant->leave();
            std::move(*ticket).send(alpha);
        }
        ASSERT_NO_FATAL_FAILURE(join_again());
        if (settled == Settled::GivenUpOnceJoinedAgain) ticket.reset();
        if (settled == Settled::HandedOnWhileClosed) {
            const auto sent = next_msg(*peer);
            ASSERT_TRUE(sent.is_object()) << "the change never reached the next link";
            EXPECT_EQ(sent["body"]["data"]["type"], "setNodeAlpha");
            peer->send_text(ack(sent["id"], true));
            ASSERT_TRUE(test_support::eventually([&] { return participant->pending() == 0; }));
        }

        LogCapture log;
        peer->send_text(envelope("c1", "stateChanged",
                                 R"({"type":"setNodeActive","id":")" + node + R"(","key":"k2","active":false})"));
        EXPECT_TRUE(participant->wait_studio([&](const StudioState& s) { return !s.graph.nodes.at(node).active; }))
            << "the other participant's change never came in";
        EXPECT_EQ(log.count("Unsent changes, skipping sync"), 0u);
        EXPECT_EQ(participant->pending(), 0u);
        // The next round starts from the service's studio again.
        ASSERT_NO_FATAL_FAILURE(join_again());
    }
}

// Edits made while no link has the whole studio, before a join starts or
// while it waits for the service's studio, reach the service once the link
// has it, in the order they were made, and the first sync keeps them here
// instead of taking the shared studio without them. A change the shared
// studio cannot take is left out.
TEST_F(MultiplayerLink, EditsMadeBeforeTheLinkHasTheStudioReachItOnceItHasIt) {
    using shared_lib::studio::state::StateChange;
    const auto node = studio.graph.nodes.begin()->second.id;
    const auto on_their_way = [&] {
        std::shared_lock lock(participant->manager().worker()->mutex);
        return participant->manager().worker()->worker.unsent_changes.size();
    };
    enum class Made { BeforeTheJoin, WhileTheJoinWaits };
    for (const auto made : {Made::BeforeTheJoin, Made::WhileTheJoinWaits}) {
        SCOPED_TRACE(made == Made::BeforeTheJoin ? "made before the join" : "made while the join waits");
        const float alpha = made == Made::BeforeTheJoin ? 0.25f : 0.75f;
        const auto edit = [&] {
            participant->edit([&](StudioState& s) {
                const change::SetNodeAlpha set{.id = node, .key = "alpha", .alpha = alpha};
                EXPECT_TRUE(s.apply_change(set, ""));
                return StateChange(set);
            });
            participant->edit([](StudioState&) {
                return StateChange(change::SetNodeActive{.id = "no-such-node", .key = "k", .active = false});
            });
            participant->edit([](StudioState& s) {
                s.settings.display_names = false;
                return StateChange(change::SetDisplayNames{false});
            });
        };
        participant->leave();
        if (made == Made::BeforeTheJoin) edit();
        ASSERT_NO_FATAL_FAILURE(start_join());
        if (made == Made::WhileTheJoinWaits) {
            edit();
            // The link's worker task has taken them, before any studio came.
            ASSERT_TRUE(test_support::eventually([&] { return on_their_way() == 0; }));
        }
        const auto emitted = participant->bus().events("studio_event").size();
        ASSERT_NO_FATAL_FAILURE(finish_join());

        const auto first = next_msg(*peer);
        const auto second = next_msg(*peer);
        ASSERT_TRUE(first.is_object()) << "the service never got the edits";
        ASSERT_TRUE(second.is_object());
        EXPECT_EQ(first["body"]["data"]["type"], "setNodeAlpha");
        EXPECT_EQ(first["body"]["data"]["alpha"], alpha);
        EXPECT_EQ(second["body"]["data"]["type"], "setDisplayNames");
        // The join's first sync.
        ASSERT_TRUE(participant->bus().wait_for("studio_event", emitted));
        const auto local = participant->studio();
        EXPECT_EQ(local.graph.nodes.at(node).graphics->alpha, alpha) << "the sync took the studio without the edit";
        EXPECT_FALSE(local.settings.display_names);
        EXPECT_EQ(participant->pending(), 2u);
        peer->send_text(ack(first["id"], true));
        peer->send_text(ack(second["id"], true));
        ASSERT_TRUE(test_support::eventually([&] { return participant->pending() == 0; }));
    }
}

// The statuses the page was told of, in order.
std::vector<std::string> statuses(const RecordingBus& bus) {
    std::vector<std::string> told;
    for (const auto& event : bus.events("multiplayer_status"))
        told.push_back(nlohmann::json::parse(event.payload).at("status"));
    return told;
}

bool told_statuses(const RecordingBus& bus, const std::vector<std::string>& expected) {
    return bus.wait_until([&] { return statuses(bus) == expected; });
}

// The page learns that the link went down while it is brought back, and
// when it is back: once the service has acknowledged the participant's
// announcement, the first thing the new connection carries (until then the
// others could not name it). The closed link is the last it hears of.
TEST_F(MultiplayerLink, ThePageIsToldWhenTheLinkGoesDownAndComesBack) {
    ASSERT_TRUE(told_statuses(participant->bus(), {"Connected"})) << nlohmann::json(statuses(participant->bus()));
    const auto first = participant->bus().events("multiplayer_status").front().payload;
    EXPECT_EQ(first, R"({"status":"Connected"})");

    peer->drop();
    ASSERT_TRUE(told_statuses(participant->bus(), {"Connected", "Connecting"}));
    auto again = service.next_peer();
    ASSERT_TRUE(again);
    auto announced = next_msg(*again);
    ASSERT_TRUE(announced.is_object());
    EXPECT_EQ(announced["body"]["data"]["type"], "addClient");
    EXPECT_EQ(statuses(participant->bus()), (std::vector<std::string>{"Connected", "Connecting"}))
        << "the page heard of the link before the service took the announcement";
    again->send_text(ack(announced["id"], true));
    ASSERT_TRUE(told_statuses(participant->bus(), {"Connected", "Connecting", "Connected"}));

    participant->manager().close();
    ASSERT_TRUE(told_statuses(participant->bus(), {"Connected", "Connecting", "Connected", "Disconnected"}));
}

// A service that never sends the studio (down, or refusing every token)
// fails the join within its bound, with an error that says so, and leaves no
// link behind; the next join, once the service answers, starts afresh.
TEST(MultiplayerJoin, AServiceThatSendsNoStudioFailsTheJoinWithinItsBound) {
    auto runtime = shared_lib::async::Runtime::create(2);
    {
        StandIn service;
        service.set_token_script([](const auto&, std::size_t i) {
            if (i < 3) return local_service::loopback::ScriptedReply{503, R"({"message":"down"})"};
            return local_service::loopback::ScriptedReply{200, R"({"token":"t1","clientId":"client-1"})"};
        });
        auto participant = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        const auto started = std::chrono::steady_clock::now();
        auto failed = participant->join(service.service(), "studio-1", 300ms);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), shared_lib::ErrorCode::Disconnected);
        EXPECT_EQ(failed.error().message(), "The multiplayer service did not send the studio in time");
        EXPECT_LT(took, 5s);
        EXPECT_FALSE(participant->manager().clone_state());
        auto slot =
            boost::asio::co_spawn(runtime->executor(), participant->slot().studio_id(), boost::asio::use_future);
        EXPECT_EQ(slot.get(), std::nullopt);

        // The service answers now: a new join gets its studio.
        auto joined = std::async(std::launch::async, [&] { return participant->join(service.service()); });
        auto peer = service.next_peer(15s);
        ASSERT_TRUE(peer);
        peer->send_text(envelope("s1", "studioState",
                                 shared_lib::studio::state::studio_state_to_text(StudioState::with_default_scene())));
        auto rejoined = joined.get();
        EXPECT_TRUE(rejoined) << (rejoined ? "" : rejoined.error().message());
        peer.reset();
        release(participant);
    }
    test_support::end_runtime(runtime);
}

// The program ends while a join waits for a service that refuses every
// token: shutting the link down ends that join now, not at its bound, and a
// join that comes after it fails at once without asking the service.
TEST(MultiplayerJoin, ShuttingTheLinkDownEndsAJoinStillWaitingAndRefusesTheNext) {
    auto runtime = shared_lib::async::Runtime::create(2);
    {
        StandIn service;
        service.set_token_script([](const auto&, std::size_t) {
            return local_service::loopback::ScriptedReply{503, R"({"message":"down"})"};
        });
        auto participant = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        auto joining =
            std::async(std::launch::async, [&] { return participant->join(service.service(), "studio-1", 60s); });
        ASSERT_TRUE(test_support::eventually([&] { return !service.token_requests().empty(); }, 30s));

        participant->manager().shut_down();
        ASSERT_EQ(joining.wait_for(shared_lib::utils::stretched(2s)), std::future_status::ready)
            << "the join still waits for the service";
        const auto ended = joining.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), "Failed to receive init signal");

        const auto asked = service.token_requests().size();
        const auto refused = participant->join(service.service(), "studio-1", 60s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "The multiplayer link is shut down");
        EXPECT_EQ(service.token_requests().size(), asked);
        release(participant);
    }
    test_support::end_runtime(runtime);
}

app::commands::Call call(std::string command, std::string args) {
    auto doc = shared_lib::json::Document::parse(args);
    EXPECT_TRUE(doc);
    return app::commands::Call{app::AppHandle(app::AppOptions{}), webview::Invocation{.command = command, .args = args},
                               std::move(*doc), nullptr};
}

std::string answer(const app::commands::Reply& reply) {
    if (const auto* value = std::get_if<app::commands::Reply::Value>(&reply.answer)) return value->json;
    if (const auto* text = std::get_if<app::commands::Reply::Text>(&reply.answer)) return text->message;
    return std::get<shared_lib::AppError>(reply.answer).display();
}

TEST_F(MultiplayerLink, ChatRemovalAndRemoteCommandsGoOutAsTheyWereGiven) {
    namespace commands = app::commands;
    const auto& manager = participant->manager();
    EXPECT_EQ(answer(commands::create_private_chat_message(
                  call("create_private_chat_message",
                       R"({"payload":{"text":"hi","id":"m1","displayName":"Ann","createdAt":5}})"),
                  manager)),
              "null");
    EXPECT_EQ(next_msg(*peer)["body"].dump(),
              R"({"data":{"displayName":"Ann","id":"m1","text":"hi"},"type":"createPrivateChatMessage"})");
    EXPECT_EQ(answer(commands::remove_client(call("remove_client", R"({"id":"client-7"})"), manager)), "null");
    EXPECT_EQ(next_msg(*peer)["body"].dump(),
              R"({"data":{"id":"client-7","type":"removeClient"},"type":"appendStateChange"})");
    EXPECT_EQ(answer(commands::send_remote_command(
                  call("send_remote_command",
                       R"({"command":{"type":"unmute","audio":true,"video":false},"toClientId":null})"),
                  manager, "client-1")),
              "null");
    EXPECT_EQ(
        next_msg(*peer)["body"]["data"].dump(),
        R"({"command":{"audio":true,"type":"unmute","video":false},"fromClientId":"client-1","toClientId":null})");
    EXPECT_EQ(participant->studio().clients.size(), 0u) << "a removal waits for the service";
}

// Each edit takes its change's place under the studio's write lock; the
// change goes out in that place, whichever edit hands its change on first,
// and a place given up holds back nothing.
TEST_F(MultiplayerLink, TheStudioEditsSinkSendsChangesInTheOrderTheirPlacesWereTaken) {
    auto sink = app::multiplayer::manager_sink(
        std::shared_ptr<const app::multiplayer::MultiplayerManager>(participant, &participant->manager()));
    shared_lib::async::RwLock<StudioState> edited(StudioState::with_default_scene());
    std::optional<app::multiplayer::ChangeTicket> first;
    std::optional<app::multiplayer::ChangeTicket> given_up;
    std::optional<app::multiplayer::ChangeTicket> third;
    for (auto* ticket : {&first, &given_up, &third}) {
        auto held = edited.try_write();
        ASSERT_TRUE(held);
        ticket->emplace(sink->reserve(*held));
    }
    std::move(*third).send(change::SetActiveSceneId{"scene-3"});
    given_up.reset();
    std::move(*first).send(change::SetActiveSceneId{"scene-1"});
    EXPECT_EQ(next_msg(*peer)["body"].dump(),
              R"({"data":{"id":"scene-1","type":"setActiveSceneId"},"type":"appendStateChange"})");
    EXPECT_EQ(next_msg(*peer)["body"]["data"]["id"], "scene-3");
    {
        auto held = edited.try_write();
        ASSERT_TRUE(held);
        sink->send(*held, change::SetActiveSceneId{"scene-4"});
    }
    EXPECT_EQ(next_msg(*peer)["body"]["data"]["id"], "scene-4");
}

std::string add_client(const std::string& id, const std::string& name) {
    return R"({"type":"addClient","client":{"displayName":")" + name + R"(","id":")" + id +
           R"(","key":"k","role":"guest"}})";
}

// An edit that waits for the service's answer to its change hears it: taken;
// refused, with the reason the copy gives (the studio as the service held it
// when it answered, here without a participant it said left) or, where the
// copy would take the change, that the service refused it; or, when the
// connection ends first, that nobody answered, the change written again on
// the next connection.
TEST_F(MultiplayerLink, AnEditWaitingForTheServicesAnswerHearsItOrThatTheLinkWentDown) {
    using app::multiplayer::ChangeAnswer;
    using Kind = ChangeAnswer::Kind;
    peer->send_text(envelope("c1", "stateChanged", add_client("peer-2", "Peer Two")));
    peer->send_text(envelope("c2", "stateChanged", add_client("peer-3", "Peer Three")));
    peer->send_text(envelope("c3", "stateChanged", R"({"type":"removeClient","id":"peer-3"})"));
    ASSERT_TRUE(test_support::eventually([&] {
        const auto& manager = participant->manager();
        return manager.lists_client("peer-2") == true && manager.lists_client("peer-3") == false;
    }));
    auto sink = app::multiplayer::manager_sink(
        std::shared_ptr<const app::multiplayer::MultiplayerManager>(participant, &participant->manager()));
    shared_lib::async::RwLock<StudioState> edited(StudioState::with_default_scene());
    enum class Service { Takes, Refuses, Drops };
    const struct {
        const char* name;
        const char* client;
        Service service;
        Kind kind;
        const char* reason;
    } cases[] = {
        {"taken", "peer-2", Service::Takes, Kind::Taken, ""},
        {"refused, naming a participant the service said left", "peer-3", Service::Refuses, Kind::Refused,
         "Client not found"},
        {"refused for a reason the copy cannot tell", "peer-2", Service::Refuses, Kind::Refused,
         "The multiplayer service refused the change"},
        {"the connection ends first", "peer-2", Service::Drops, Kind::Unanswered, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<app::multiplayer::ChangeAnswerReceiver> receiver;
        {
            auto held = edited.try_write();
            ASSERT_TRUE(held);
            receiver.emplace(sink->send_for_answer(
                *held, change::RenameClient{.id = c.client, .key = "k9", .name = "Renamed", .headline = std::nullopt}));
        }
        const auto sent = next_msg(*peer);
        ASSERT_TRUE(sent.is_object());
        ASSERT_EQ(sent["body"]["data"]["type"], "renameClient");
        if (c.service == Service::Drops)
            peer->drop();
        else
            peer->send_text(ack(sent["id"], c.service == Service::Takes));
        auto wait = [&]() -> boost::asio::awaitable<std::expected<ChangeAnswer, shared_lib::async::RecvError>> {
            co_return co_await receiver->receive_until(std::chrono::steady_clock::now() + 10s);
        };
        const auto answered =
            boost::asio::co_spawn(participant->runtime()->executor(), wait(), boost::asio::use_future).get();
        ASSERT_TRUE(answered) << "no answer";
        EXPECT_EQ(answered->kind, c.kind);
        EXPECT_EQ(answered->reason.has_value(), c.kind == Kind::Refused);
        if (answered->reason) {
            EXPECT_EQ(answered->reason->message(), c.reason);
            EXPECT_EQ(answered->reason->id(), std::optional<std::string>(c.client));
        }
        if (c.service != Service::Drops) continue;
        peer = service.next_peer();
        ASSERT_TRUE(peer);
        const auto announced = next_msg(*peer);
        ASSERT_EQ(announced["body"]["data"]["type"], "addClient");
        peer->send_text(ack(announced["id"], true));
        EXPECT_EQ(next_msg(*peer)["id"], sent["id"]) << "the change was not written again on the next connection";
    }
}

// A refusal while another change of this participant's is pending takes the
// refused edit out of the local studio once that one is through, although
// the service relays nothing back: the studio is synced back then. It kept
// the refused rename until something else asked for a sync.
TEST_F(MultiplayerLink, ARefusalAmongPendingChangesSyncsTheStudioBackOnceTheyAreThrough) {
    using shared_lib::studio::state::StateChange;
    const auto node = studio.graph.nodes.begin()->second.id;
    const auto name_of = [](const StudioState& s) {
        const auto found = s.clients.find("peer-2");
        return found == s.clients.end() ? std::string() : found->second.display_name;
    };
    peer->send_text(envelope("c1", "stateChanged", add_client("peer-2", "Peer Two")));
    ASSERT_TRUE(participant->wait_studio([&](const StudioState& s) { return name_of(s) == "Peer Two"; }));
    participant->edit([&](StudioState& s) {
        StateChange hidden(change::SetNodeActive{node, "k1", false});
        EXPECT_TRUE(s.apply_change(hidden, ""));
        return hidden;
    });
    const auto first = next_msg(*peer);
    participant->edit([&](StudioState& s) {
        EXPECT_TRUE(s.rename_client("peer-2", "k2", "Too Late", std::nullopt));
        return StateChange(change::RenameClient{.id = "peer-2", .key = "k2", .name = "Too Late"});
    });
    const auto refused = next_msg(*peer);
    ASSERT_EQ(refused["body"]["data"]["type"], "renameClient");
    peer->send_text(ack(refused["id"], false));
    peer->send_text(ack(first["id"], true));
    EXPECT_TRUE(participant->wait_studio([&](const StudioState& s) { return name_of(s) == "Peer Two"; }))
        << "the local studio kept the refused rename: " << name_of(participant->studio());
    EXPECT_FALSE(participant->studio().graph.nodes.at(node).active) << "the sync lost the edit the service took";
}

TEST_F(MultiplayerLink, AnUnreadableArgumentSendsNothing) {
    namespace commands = app::commands;
    const auto& manager = participant->manager();
    EXPECT_EQ(answer(commands::create_private_chat_message(
                  call("create_private_chat_message", R"({"payload":{"id":"m1","displayName":"Ann"}})"), manager)),
              "invalid args `payload` for command `create_private_chat_message`: missing field `text`");
    EXPECT_EQ(answer(commands::send_remote_command(
                         call("send_remote_command",
                              R"({"command":{"type":"unmute","audio":"yes","video":false},"toClientId":"x"})"),
                         manager, "client-1"))
                  .find("invalid args `command`"),
              0u);
    EXPECT_EQ(answer(commands::remove_client(call("remove_client", R"({"id":"last"})"), manager)), "null");
    EXPECT_EQ(next_msg(*peer)["body"]["data"]["id"], "last") << "nothing went out before";
}

TEST(MultiplayerManager, SendingBeforeAnyStudioIsJoinedLogsAndDrops) {
    LogCapture log;
    app::multiplayer::MultiplayerManager manager;
    manager.send(app::multiplayer::OutgoingMessage::append_state_change(change::RemoveClient{"x"}));
    EXPECT_EQ(log.count(R"(MultiplayerManager.sendError: SendError(Msg(AppendStateChange(RemoveClient { id: "x" }))))"),
              1u);
    manager.close();
    EXPECT_EQ(log.count("MultiplayerManager.sendError: SendError(Close)"), 1u);
    EXPECT_EQ(manager.clone_state().error().message(), "Cannot clone studio before it is set");
}

}  // namespace
}  // namespace app_test

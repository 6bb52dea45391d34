#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "shared_lib/utils/rand.hpp"
#include "support/end_runtime.hpp"
#include "support/multiplayer_stand_in.hpp"
#include "support/participant.hpp"

namespace app_test {
namespace {

namespace change = shared_lib::studio::state::change;
using shared_lib::studio::state::StateChange;
using shared_lib::studio::state::StudioState;
using shared_lib::utils::rand::random_id;

// The shared part of a studio as peers exchange it (the run-time overlays
// are local to each participant), every map in the order of its keys so that
// two copies built in different orders compare byte for byte.
std::string wire(const StudioState& studio) { return shared_lib::studio::state::studio_state_to_value(studio).dump(); }

// The scene's node places the layout: scene is the source shown, node an entry in the graph, and
// layout the source that node points to. The cycle test depends on this arrangement.
struct Ids {
    std::string scene;
    std::string layout;
    std::string node;
};

// Takes the first node of the graph, so the studio must have at least one.
Ids ids_of(const StudioState& studio) {
    Ids ids;
    ids.scene = studio.settings.active_scene_id;
    ids.node = studio.graph.nodes.begin()->second.id;
    ids.layout = studio.graph.nodes.begin()->second.source_id;
    return ids;
}

// Applies the change locally, as the command that made it would, and gives it back to be sent.
std::function<StateChange(StudioState&)> local(StateChange change) {
    // The change is captured by value because the returned function is run later, when the
    // argument is gone. A failed application is reported with EXPECT, as ASSERT can't be used in a
    // function that returns a value, and the change is sent all the same.
    return [change](StudioState& studio) {
        auto applied = studio.apply_change(change, "");
        EXPECT_TRUE(applied) << (applied ? "" : applied.error().display());
        return change;
    };
}

class Collaboration : public ::testing::Test {
protected:
    // The ids come from the service's studio, not from a participant's, and are valid on both
    // sides once the copies agree at the end of the setup. A failed ASSERT here makes gtest skip
    // the test body, but TearDown still runs.
    void SetUp() override {
        service = std::make_unique<MultiplayerStandIn>(StudioState::with_default_scene());
        ids = ids_of(service->studio());
        a = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        b = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        ASSERT_TRUE(a->join(service->service()));
        ASSERT_TRUE(b->join(service->service()));
        // Joining answers before the service has taken the participant's announcement.
        ASSERT_TRUE(service->wait_until([&] { return service->studio().clients.size() == 2; }));
        ASSERT_TRUE(converged()) << "joined participants start from the service's studio";
    }

    // The participants were given the runtime and talk to the service, so they go first, then the
    // service, and the runtime is ended last.
    void TearDown() override {
        release(a);
        release(b);
        service.reset();
        test_support::end_runtime(runtime);
    }

    // Both participants hold the service's studio, byte for byte.
    bool converged(std::chrono::milliseconds limit = 10s) {
        // Read afresh on each check, because the service's studio may still change while a
        // participant is catching up; a copy taken once could be out of date and never match.
        auto expected = [&] { return wire(service->studio()); };
        // The two waits run one after the other with a limit each, so a failure can take up to
        // twice the limit. Tests wait for the service to take their edit before calling this, so
        // that the comparison is made with a studio that already contains it.
        return a->wait_studio([&](const StudioState& s) { return wire(s) == expected(); }, limit) &&
               b->wait_studio([&](const StudioState& s) { return wire(s) == expected(); }, limit);
    }

    std::shared_ptr<shared_lib::async::Runtime> runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    Ids ids;
    std::shared_ptr<Participant> a;
    std::shared_ptr<Participant> b;
};

TEST_F(Collaboration, EditsOnOneSideConvergeOnTheOther) {
    // Must stay alive for the whole test: scene_source is a reference into its graph.
    const auto second_scene = StudioState::with_preview_scene();
    const auto& scene_source = second_scene.graph.sources.begin()->second;
    struct Case {
        const char* name;
        StateChange change;
    };
    // The cases run in order on one studio and build on each other: the switch to the new scene
    // works because the case before it added that scene.
    const std::vector<Case> cases = {
        {"alpha", change::SetNodeAlpha{ids.node, random_id(), 0.25f}},
        {"rename", change::SetSourceName{ids.scene, random_id(), "Renamed \"scene\""}},
        {"hide", change::SetNodeActive{ids.node, random_id(), false}},
        {"sort order", change::SetNodeSortOrder{ids.node, 7}},
        {"new scene", change::AddSubgraph{shared_lib::studio::graph::SourceGraph::from(scene_source)}},
        {"switch scene", change::SetActiveSceneId{scene_source.id()}},
    };
    for (const auto& c : cases) {
        // Read before the edit. If it were read afterwards, a quick service might already have
        // counted the edit, and the wait for a higher number would run out.
        const auto taken = service->accepted();
        a->edit(local(c.change));
        ASSERT_TRUE(service->wait_until([&] { return service->accepted() > taken; })) << c.name;
        ASSERT_TRUE(converged()) << c.name;
        EXPECT_EQ(wire(b->studio()), wire(a->studio())) << c.name;
    }
    // The last case in the list leaves the new scene active on the side that didn't make the
    // change.
    EXPECT_EQ(b->studio().settings.active_scene_id, scene_source.id());
    // An acknowledgement may arrive after the copies already agree, so the queue is waited for and
    // not just read.
    EXPECT_TRUE(a->bus().wait_until([&] { return a->pending() == 0; })) << "every edit was acknowledged";
}

TEST_F(Collaboration, ANodeHiddenElsewhereGetsItsHideTransitionHere) {
    // Transitions recorded during setup don't count; the search below starts at this index.
    const auto before = b->synced_transitions().size();
    const auto taken = service->accepted();
    a->edit(local(change::SetNodeActive{ids.node, random_id(), false}));
    ASSERT_TRUE(service->wait_until([&] { return service->accepted() > taken; }));
    ASSERT_TRUE(converged());
    // The expected transition is taken from the receiving side's own node, so the test doesn't
    // depend on which transition the default scene has.
    const auto hide = b->studio().graph.nodes.at(ids.node).graphics->hide_transition;
    // The transitions reach the engines after the studio event: wait for them.
    auto hidden = [&] {
        // The two lists are read as a pair: entry i of both stands for the same update. A match
        // needs the node's id, its hide transition and the node marked as updated, all at one
        // index, so that parts of different updates can't add up to a pass.
        const auto synced = b->synced_transitions();
        const auto diffs = b->synced_diffs();
        for (std::size_t i = before; i < synced.size(); ++i)
            for (const auto& [id, transition] : synced[i].nodes)
                if (id == ids.node && transition == hide && diffs[i].nodes.updated.contains(ids.node)) return true;
        return false;
    };
    EXPECT_TRUE(b->bus().wait_until(hidden));
}

TEST_F(Collaboration, ChangesAreSentWireExact) {
    // The key is chosen here and not inside the edit, since the expected message has to contain
    // it.
    const std::string key = "k" + random_id();
    const auto taken = service->accepted();
    // 0.1 has no exact float value. Widened to double it would print as 0.10000000149011612, so
    // this catches a writer that doesn't keep to the short form.
    a->edit(local(change::SetNodeAlpha{ids.node, key, 0.1f}));
    ASSERT_TRUE(service->wait_until([&] { return service->accepted() > taken; }));
    ASSERT_TRUE(converged());
    const auto bodies = service->bodies_from(a->client_id());
    // Compared as text, so the order of the fields and the absence of spaces count as well as the
    // values.
    const std::string expected = R"({"type":"appendStateChange","data":{"type":"setNodeAlpha","id":")" + ids.node +
                                 R"(","key":")" + key + R"(","alpha":0.1}})";
    // Searched for among the bodies and not expected at a fixed place, because the connection
    // sends other messages too.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), expected), bodies.end());
    // Every connection announces the participant first.
    ASSERT_FALSE(bodies.empty());
    EXPECT_TRUE(bodies.front().starts_with(R"({"type":"appendStateChange","data":{"type":"addClient","client":{)"));
}

TEST_F(Collaboration, ConcurrentEditsFromBothSidesConverge) {
    const auto taken = service->accepted();
    // The two sides change different things, the node's alpha and the scene's name, so no edit
    // depends on one from the other side having arrived.
    for (int i = 0; i < 10; ++i) {
        a->edit(local(change::SetNodeAlpha{ids.node, random_id(), 0.1f * static_cast<float>(i)}));
        b->edit(local(change::SetSourceName{ids.scene, random_id(), "b" + std::to_string(i)}));
    }
    // Ten rounds with one edit per side make 20. Waiting for exactly that number means a single
    // refused edit fails the test, and the message then shows where the edits got stuck.
    ASSERT_TRUE(service->wait_until([&] { return service->accepted() == taken + 20; }))
        << "accepted " << service->accepted() - taken << ", refused " << service->refused() << ", unacknowledged "
        << a->pending() << " and " << b->pending();
    ASSERT_TRUE(converged());
    EXPECT_EQ(wire(a->studio()), wire(b->studio()));
}

TEST_F(Collaboration, ADroppedConnectionReconnectsAndCarriesTheEditsMadeMeanwhile) {
    const auto a_id = a->client_id();
    // The id is kept from before the drop, both to name the connection and to compare after the
    // return.
    service->drop(a_id);
    // Edits on both sides while a is away: a's wait in its queue, b's in the service.
    a->edit(local(change::SetSourceName{ids.scene, random_id(), "made offline"}));
    b->edit(local(change::SetNodeAlpha{ids.node, random_id(), 0.5f}));
    // Waits for the edit from b by its content and not by the counter, since messages from a
    // returning could raise the counter as well.
    ASSERT_TRUE(service->wait_until([&] {
        auto studio = service->studio();
        return studio.graph.source_opt(ids.scene) && studio.graph.nodes.at(ids.node).graphics &&
               studio.graph.nodes.at(ids.node).graphics->alpha == 0.5f;
    }));
    // With a longer limit than usual, because a first has to reconnect and send its queue before
    // the copies can agree.
    ASSERT_TRUE(converged(15s));
    EXPECT_EQ(std::get<shared_lib::studio::source::SceneSource>(a->studio().graph.sources.at(ids.scene).variant()).name,
              "made offline");
    EXPECT_EQ(a->client_id(), a_id) << "the same key gives the same client id";
}

TEST_F(Collaboration, APeersChangeThatDoesNotApplyIsRefusedAndLogged) {
    // Capturing must start before the faulty changes are sent, or their log lines would be missed.
    shared_lib::logging::LogCapture log;
    const auto before = wire(b->studio());
    // A change naming a node nobody has, and one that does not even read.
    service->relay_raw_change(R"({"type":"setNodeAlpha","id":"no-such-node","key":"k","alpha":0.5})");
    // Here alpha is a string, so reading the message fails. The change before it reads well and
    // fails only when applied; the two log texts checked below tell these cases apart.
    service->relay_raw_change(R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":"loud"})");
    const auto taken = service->accepted();
    // A valid edit after the faulty ones shows that the participants still take changes, and gives
    // the test something to wait for.
    a->edit(local(change::SetNodeAlpha{ids.node, random_id(), 0.75f}));
    ASSERT_TRUE(service->wait_until([&] { return service->accepted() > taken; }));
    ASSERT_TRUE(converged());
    // The valid edit has arrived, so agreement doesn't merely mean that nothing happened.
    EXPECT_NE(wire(b->studio()), before);
    EXPECT_TRUE(log.contains("Refused state change "));
    EXPECT_TRUE(log.contains("Failed to deserialize message: "));
}

TEST_F(Collaboration, AChangeTheServiceRefusesIsUndoneLocally) {
    // A cycle: the scene placed inside its own layout.
    auto node = a->studio().graph.nodes.at(ids.node);
    // A new id makes the copy a second node instead of a replacement. The scene's node already
    // places the layout, and this one places the scene in that layout, which closes the circle.
    node.id = "cycle_" + random_id();
    node.source_id = ids.scene;
    node.parent_source_id = ids.layout;
    shared_lib::studio::graph::SourceGraph subgraph;
    subgraph.upsert_node(node);
    // The shared helper isn't used here because it applies the change with its checks and would
    // report a failure. The node is put straight into the graph, so the refusal has to come from
    // the service.
    a->edit([&](StudioState& studio) -> StateChange {
        studio.graph.upsert_node(node);  // applied locally without the checks, as a faulty peer would
        return change::AddSubgraph{subgraph};
    });
    // An exact count works because the fixture makes a new service for each test, with no refusals
    // so far.
    ASSERT_TRUE(service->wait_until([&] { return service->refused() == 1; }));
    ASSERT_TRUE(converged()) << "the failed acknowledgement brings a back to the service's studio";
    EXPECT_FALSE(a->studio().graph.node_opt(node.id));
}

// The service lets media be created and pointed elsewhere by its owner only:
// a peer that names a page or file for another participant's machine is
// refused, and nobody's studio takes it.
TEST_F(Collaboration, TheServiceRefusesAChangeToAnotherParticipantsMedia) {
    namespace src = shared_lib::studio::source;
    // The owner is the client_id in the source, which may differ from the participant that sends
    // it; the cases below rely on that difference.
    const auto page_of = [&](const std::string& id, const std::string& owner) {
        src::BrowserSource page;
        page.id = id;
        page.key = random_id();
        page.client_id = owner;
        page.url = "https://example.org/" + id;
        page.video = src::VideoSourceData{.device_name = page.url, .width = 640, .height = 360};
        return shared_lib::studio::graph::SourceGraph::from(src::Source(page));
    };
    // Gives a bare source and not a graph, since SwitchNodeDevice takes the source itself.
    const auto file_of = [&](const std::string& id, const std::string& owner) {
        src::FileSource file;
        file.id = id;
        file.key = random_id();
        file.client_id = owner;
        file.audio = src::AudioSourceData{.device_name = "/tmp/" + id + ".wav", .sample_rate = 48000, .channels = 2};
        return src::Source(file);
    };
    struct Case {
        const char* name;
        // Not owned: the fixture keeps the participants alive for longer than the list of cases.
        Participant* sender;
        StateChange change;
        bool accepted;
    };
    // The order matters. The first case creates page-a, which the two address changes need, and
    // file-b is refused from b while it names a as its owner, then accepted under the same id once
    // b owns it.
    const std::vector<Case> cases = {
        {"a's own page", a.get(), change::AddSubgraph{page_of("page-a", a->client_id())}, true},
        {"a page for a, from b", b.get(), change::AddSubgraph{page_of("page-b", a->client_id())}, false},
        {"a's page pointed elsewhere by b", b.get(),
         change::SetBrowserUrl{"page-a", random_id(), "http://127.0.0.1:9/"}, false},
        {"a's page pointed elsewhere by a", a.get(),
         change::SetBrowserUrl{"page-a", random_id(), "https://example.net/"}, true},
        {"a file for a, from b", b.get(), change::SwitchNodeDevice{{}, file_of("file-b", a->client_id())}, false},
        {"b's own file", b.get(), change::SwitchNodeDevice{{}, file_of("file-b", b->client_id())}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto accepted = service->accepted();
        const auto refused = service->refused();
        c.sender->edit(local(c.change));
        // The sum rises whichever way the service decides, so a wrong decision ends the wait at
        // once and is reported by the next line instead of as a timeout.
        ASSERT_TRUE(service->wait_until([&] { return service->accepted() + service->refused() > accepted + refused; }));
        EXPECT_EQ(service->accepted(), accepted + (c.accepted ? 1 : 0));
        ASSERT_TRUE(converged()) << "a refused change is undone where it was made";
    }
    const auto studio = service->studio();
    // The address is the one a set itself; the one b tried to set has left no trace.
    EXPECT_EQ(studio.graph.sources.at("page-a").as<src::BrowserSource>()->url, "https://example.net/");
    EXPECT_FALSE(studio.graph.source_opt("page-b"));
    // The accepted version is the one in the studio: its owner is b, not a, as the refused one
    // claimed.
    EXPECT_EQ(studio.graph.sources.at("file-b").as<src::FileSource>()->client_id, b->client_id());
}

// The clients are who is in the studio now: a participant whose connection
// ends leaves them, on the service and on the other side, while what it made
// stays; once it is back it is among them again.
TEST_F(Collaboration, AParticipantWhoseConnectionEndsLeavesTheClientsAndKeepsItsMedia) {
    namespace src = shared_lib::studio::source;
    // Media owned by a, added before the connection is cut, so that the test can tell leaving the
    // client list from losing what was made.
    src::DevicesSource camera;
    camera.id = "camera-a";
    camera.key = random_id();
    camera.client_id = a->client_id();
    camera.stream_id = random_id();
    camera.video = src::VideoSourceData{.device_name = "Camera", .width = 640, .height = 360};
    const auto taken = service->accepted();
    a->edit(local(change::AddSubgraph{shared_lib::studio::graph::SourceGraph::from(src::Source(camera))}));
    ASSERT_TRUE(service->wait_until([&] { return service->accepted() > taken; }));
    ASSERT_TRUE(converged());

    // Read before the drop, as the checks after it look for this id in the client lists.
    const auto a_id = a->client_id();
    service->drop(a_id);
    ASSERT_TRUE(service->wait_until([&] { return !service->studio().clients.contains(a_id); }));
    EXPECT_TRUE(b->wait_studio([&](const StudioState& s) { return !s.clients.contains(a_id); }))
        << "the other side is told";
    // Only the participant that was cut off goes; the other one stays listed.
    EXPECT_TRUE(service->studio().clients.contains(b->client_id()));
    EXPECT_TRUE(service->studio().graph.source_opt("camera-a")) << "an owner's media stays";
    ASSERT_TRUE(b->wait_studio([&](const StudioState& s) { return s.graph.source_opt("camera-a") != nullptr; }));

    // A reconnects by itself and announces itself again.
    ASSERT_TRUE(service->wait_until([&] { return service->studio().clients.contains(a_id); }));
    ASSERT_TRUE(converged(15s));
}

// A service started again from its kept studio has nobody connected yet: it
// keeps the studio without the clients its last process knew.
TEST(StandInService, AKeptStudioComesBackWithoutItsClients) {
    // The random part keeps runs at the same time from sharing a folder.
    const auto folder = std::filesystem::temp_directory_path() / ("quillmoor-kept-" + random_id());
    std::filesystem::create_directories(folder);
    const auto file = folder / "studio.json";
    {
        // The block ends the first service before a second one is given the same file.
        auto studio = StudioState::with_default_scene();
        studio.upsert_client({.display_name = "Gone", .id = "gone", .key = random_id()});
        MultiplayerStandIn first(studio, file);
        EXPECT_TRUE(first.studio().clients.contains("gone")) << "a studio it is given keeps its clients";
    }
    MultiplayerStandIn again(StudioState::with_default_scene(), file);
    const auto kept = again.studio();
    EXPECT_TRUE(kept.clients.empty());
    // Only the clients are dropped: the graph still has its nodes.
    EXPECT_FALSE(kept.graph.nodes.empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace app_test

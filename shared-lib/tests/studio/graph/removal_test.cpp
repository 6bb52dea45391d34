/*
 * Checks which sources and nodes leave a graph when a scene, a source or a single node is removed.
 * Each removal returns the part it took out as a graph of its own, so the tests look at both
 * halves: what was removed and what stayed. A source goes along once no node shows it any more,
 * unless its kind and owner demand an explicit removal; the set of guest clients feeds that
 * decision.
 */
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace graph_test;
using graph::GuestClients;

TEST(ExplicitRemoval, ByKindAndOwner) {
    GraphFixture f;
    const GuestClients guests{"guest"};
    struct Case {
        const char* name;
        Source source;
        bool expected;
    };
    // Builds an extra camera, marked by the last argument, with a separate id for each client so
    // that the calls do not overwrite one another.
    auto extra = [&](std::string client) { return f.camera("x-" + client, 10, 10, client, true); };
    // An ordinary camera needs explicit removal whoever owns it. For extra cameras and screens the
    // owner decides: the client has to be in the guest set, so the owner and a stranger are
    // treated alike.
    const std::vector<Case> cases{
        {"scene", f.scene("s"), true},
        {"assigned placeholder", f.placeholder("p1", "", true), true},
        {"free placeholder", f.placeholder("p2"), false},
        {"camera", f.camera("cam"), true},
        {"owner's extra camera", extra("owner"), false},
        {"guest's extra camera", extra("guest"), true},
        {"unknown client's extra camera", extra("stranger"), false},
        {"guest's screen", f.screen("sg", 10, 10, "guest"), true},
        {"owner's screen", f.screen("so", 10, 10, "owner"), false},
        {"text", f.text("t"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(graph::requires_explicit_removal(c.source, guests), c.expected) << c.name;
}

TEST(Pruning, IsPrunable) {
    GraphFixture f;
    f.image("img");
    f.scene("s");
    f.place("n", "img").inactive();
    // An unknown id counts as prunable. The image does not, because an inactive node is still a
    // use, and the unused scene does not, because scenes have to be removed explicitly.
    EXPECT_TRUE(f.graph.is_prunable("ghost", {}));
    EXPECT_FALSE(f.graph.is_prunable("img", {}));
    EXPECT_FALSE(f.graph.is_prunable("s", {}));
}

TEST(SubgraphRemoval, RemovingASceneTakesWhatOnlyLivedThere) {
    GraphFixture f;
    f.scene("s");
    f.scene("other");
    f.file("own-file");
    f.file("shared-file");
    f.camera("cam");
    f.screen("guest-screen", 10, 10, "guest");
    f.image("img");
    for (const char* src : {"own-file", "shared-file", "cam", "guest-screen", "img"})
        f.place(std::string("n-") + src, src).in("s");
    f.place("n-shared-elsewhere", "shared-file").in("other");

    // The screen survives because its client is in the guest set; cam survives as an ordinary
    // camera, and shared-file because another scene still shows it.
    auto removed = f.graph.remove_source_subgraph("s", GuestClients{"guest"});
    for (const char* gone : {"s", "own-file", "img"}) {
        EXPECT_TRUE(removed.sources.contains(gone)) << gone;
        EXPECT_FALSE(f.graph.source_opt(gone)) << gone;
    }
    for (const char* kept : {"shared-file", "cam", "guest-screen", "other"})
        EXPECT_TRUE(f.graph.source_opt(kept)) << kept;
    // The five nodes placed in s leave even where their sources stay.
    EXPECT_EQ(removed.nodes.size(), 5u);
    EXPECT_TRUE(f.graph.node_opt("n-shared-elsewhere"));
}

TEST(SubgraphRemoval, GroupThatLosesItsLastChildGoes) {
    GraphFixture f;
    f.scene("s");
    f.group("g");
    f.group("g2");
    f.image("img");
    f.image("keep");
    f.place("n-g", "g").in("s");
    f.place("n-img", "img").in("g");
    f.place("n-g2", "g2").in("s");
    f.place("n-img2", "img").in("g2");
    f.place("n-keep", "keep").in("g2");
    // Removal also works upwards. Taking img away empties g, so g goes together with n-g, the node
    // that showed it, while g2 still holds n-keep and stays.
    auto removed = f.graph.remove_source_subgraph("img", {});
    EXPECT_TRUE(removed.sources.contains("g"));
    EXPECT_TRUE(removed.nodes.contains("n-g"));
    EXPECT_TRUE(f.graph.source_opt("g2"));
    EXPECT_TRUE(f.graph.node_opt("n-keep"));
}

TEST(SubgraphRemoval, MissingParentAndMissingSource) {
    shared_lib::logging::LogCapture capture;
    GraphFixture f;
    f.image("img");
    f.place("orphan", "img").in("gone-parent");
    // The node names a parent that is not in the graph. The failed lookup is logged and the
    // removal carries on.
    auto removed = f.graph.remove_source_subgraph("img", {});
    EXPECT_TRUE(removed.nodes.contains("orphan"));
    EXPECT_TRUE(capture.contains("No source found"));

    GraphFixture g;
    g.image("child");
    g.place("a", "missing").in("s");
    g.place("b", "missing").in("t");
    g.place("under", "child").in("missing");
    // The source shown by a does not exist and is therefore prunable, so its removal follows: b
    // shows the same id and goes too, then the node under it, then the child source that nothing
    // shows any more.
    auto r = g.graph.remove_node_subgraph("a", {});
    EXPECT_TRUE(g.graph.nodes.empty());
    EXPECT_TRUE(r.nodes.contains("b"));
    EXPECT_TRUE(r.nodes.contains("under"));
    EXPECT_TRUE(r.sources.contains("child"));
}

TEST(SubgraphRemoval, RemoveNode) {
    GraphFixture f;
    f.image("img");
    f.placeholder("ph", "", true);
    f.place("n-img", "img").in("s");
    f.place("n-ph", "ph").in("s").dynamic();
    // An unknown node id is no error; the removed part is just empty.
    EXPECT_TRUE(f.graph.remove_node_subgraph("ghost", {}).nodes.empty());
    auto r1 = f.graph.remove_node_subgraph("n-img", {});
    EXPECT_TRUE(r1.nodes.contains("n-img"));
    EXPECT_TRUE(r1.sources.contains("img"));
    // The assigned placeholder needs explicit removal, so it stays behind without a node and the
    // removed part lists no source.
    auto r2 = f.graph.remove_node_subgraph("n-ph", {});
    EXPECT_TRUE(r2.nodes.contains("n-ph"));  // into the persisted map of the removed part
    EXPECT_TRUE(r2.dynamic_nodes.empty());
    EXPECT_TRUE(r2.sources.empty());
}

TEST(SubgraphRemoval, DisplayNames) {
    GraphFixture f;
    f.camera("cam", 10, 10, "c1");
    f.text("display_name_c1");
    f.text("name_headline_c1");
    // An empty client list removes nothing. With c1 given, both texts whose ids end in that client
    // go, and the client's camera is left alone.
    EXPECT_TRUE(f.graph.remove_display_names({}, {}).sources.empty());
    auto r = f.graph.remove_display_names({"c1"}, {});
    EXPECT_TRUE(r.sources.contains("display_name_c1"));
    EXPECT_TRUE(r.sources.contains("name_headline_c1"));
    EXPECT_TRUE(f.graph.source_opt("cam"));
}

TEST(SubgraphRemoval, CyclicGraphEnds) {
    GraphFixture f;
    f.group("a");
    f.group("b");
    f.place("b-in-a", "b").in("a");
    f.place("a-in-b", "a").in("b");
    // The removal comes back to its starting source through b, so it has to stop at what is
    // already gone. Both nodes are reported, and the graph ends up empty.
    auto r = f.graph.remove_source_subgraph("a", {});
    EXPECT_TRUE(f.graph.nodes.empty());
    EXPECT_EQ(r.nodes.size(), 2u);
}

}  // namespace

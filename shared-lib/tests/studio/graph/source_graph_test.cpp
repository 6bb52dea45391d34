/*
 * Checks how SourceGraph stores its entries: persisted and run-time sources and nodes live in
 * separate maps, and lookups by id cover both, with the persisted entry winning. The tests fill
 * the maps through a fixture, then merge, drain or rebuild graphs and look at which map an entry
 * ends up in. The last test covers Diff, whose sets report changed ids once each.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "graph_fixture.hpp"

namespace {

using namespace graph_test;
using graph::Diff;

// The order in which ids come out of the graph is not part of the check, so it is removed before
// comparing.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(SourceGraphStore, RunTimeEntriesAreFoundButNotStatically) {
    GraphFixture f;
    f.image("img");
    // The entry is a copy of "img" stored under another key, so finding "overlay" shows that the
    // lookup goes by map key.
    f.graph.dynamic_sources.insert_or_assign("overlay", f.graph.sources.at("img"));
    f.place("n1", "img").in("scene").dynamic();
    EXPECT_TRUE(f.graph.source_opt("overlay"));
    EXPECT_TRUE(f.graph.source("overlay"));
    EXPECT_TRUE(f.graph.source_mut("overlay"));
    // The static lookups see the persisted maps alone, which is why the same id fails here.
    EXPECT_FALSE(f.graph.static_source_opt("overlay"));
    EXPECT_TRUE(f.graph.node_opt("n1"));
    EXPECT_FALSE(f.graph.static_node_opt("n1"));
    auto missing = f.graph.node("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No node found");
    // The error carries the id that was asked for apart from its message.
    EXPECT_EQ(missing.error().id(), "nope");
    EXPECT_EQ(f.graph.source("nope").error().message(), "No source found");
}

TEST(SourceGraphStore, PersistedShadowsRunTime) {
    GraphFixture f;
    f.place("n1", "a").in("p").dynamic();
    Node persisted = f.node("n1");
    persisted.name = "persisted";
    // upsert_node writes to the persisted map even though the id exists as a run-time node. Both
    // entries then remain, and the const and the mutable lookup must agree on the persisted one.
    f.graph.upsert_node(persisted);
    EXPECT_EQ(f.graph.nodes.size(), 1u);
    EXPECT_EQ(f.graph.dynamic_nodes.size(), 1u);
    EXPECT_EQ(f.graph.node_opt("n1")->name, "persisted");
    EXPECT_EQ((*f.graph.node_mut("n1"))->name, "persisted");
}

TEST(SourceGraphStore, ExtendReplacesEqualKeys) {
    GraphFixture a;
    a.place("n1", "x").in("p");
    GraphFixture b;
    b.place("n1", "y").in("p");
    b.image("img");
    a.graph.extend(std::move(b.graph));
    // The incoming entry wins over the one already there.
    EXPECT_EQ(a.graph.node_opt("n1")->source_id, "y");
    EXPECT_TRUE(a.graph.source_opt("img"));
}

TEST(SourceGraphStore, InsertSubgraphReturnsTransitionsToPlay) {
    GraphFixture sub;
    sub.place("A", "s").in("p");
    sub.place("B", "s").in("p").inactive();
    sub.place("C", "s").in("p").without_graphics();
    SourceGraph g;
    // Each node with graphics contributes one transition, whether active or not: "A" its stored
    // show transition, the inactive "B" one running Forwards with progress 1. "C" has no graphics
    // and gives none, yet it is still inserted.
    auto transitions = g.insert_subgraph(std::move(sub.graph));
    ASSERT_EQ(transitions.size(), 2u);
    // Sorted by node id, so the checks below do not depend on the order of the returned list.
    std::sort(transitions.begin(), transitions.end(), [](auto& x, auto& y) { return x.first < y.first; });
    EXPECT_EQ(transitions[0].first, "A");
    EXPECT_EQ(transitions[0].second, node::GraphicsNodeBuilder::defaults().show_transition);
    EXPECT_EQ(transitions[1].first, "B");
    EXPECT_EQ(transitions[1].second.direction, state::TransitionDirection::Forwards);
    EXPECT_EQ(transitions[1].second.last_progress, 1.0f);
    EXPECT_TRUE(g.node_opt("C"));
}

TEST(SourceGraphStore, DrainAndIds) {
    GraphFixture f;
    f.image("img");
    f.place("n1", "img").in("p");
    f.place("n2", "img").in("p").dynamic();
    auto [sources, nodes] = f.graph.ids();
    EXPECT_EQ(sources, std::vector<std::string>{"img"});
    EXPECT_EQ(sorted(nodes), (std::vector<std::string>{"n1", "n2"}));
    // Draining takes persisted and run-time nodes together and leaves the graph empty, as the
    // second call to ids() confirms.
    EXPECT_EQ(f.graph.drain_nodes().size(), 2u);
    EXPECT_EQ(f.graph.drain_sources().size(), 1u);
    auto [s2, n2] = f.graph.ids();
    EXPECT_TRUE(s2.empty());
    EXPECT_TRUE(n2.empty());
}

TEST(SourceGraphStore, ConstructorsUseEachEntrysId) {
    GraphFixture f;
    f.image("img");
    f.place("n1", "img");
    // The drained entries were persisted, yet from_dynamic files them all as run-time ones, each
    // under its own id.
    auto g = SourceGraph::from_dynamic(f.graph.drain_sources(), f.graph.drain_nodes());
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.dynamic_nodes.contains("n1"));
    EXPECT_TRUE(g.dynamic_sources.contains("img"));
}

TEST(GraphDiff, UpdateHoldsEachIdOnce) {
    EXPECT_EQ(Diff::update(std::vector<std::string>{}), Diff::empty());
    // The repeated "a" collapses because updated is a set, leaving two ids.
    auto d = Diff::update(std::vector<std::string>{"a", "a", "b"});
    EXPECT_EQ(d.updated.size(), 2u);
    EXPECT_TRUE(d.added.empty());
    EXPECT_TRUE(d.removed.empty());
    EXPECT_EQ(Diff::update(std::string("x")).updated, (std::unordered_set<std::string>{"x"}));
}

}  // namespace

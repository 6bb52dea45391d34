/*
 * Exercises swapping a source for another on the nodes that show it, and turning a source back
 * into placeholders. Each test builds a small graph, runs assign_source or unassign_source on a
 * StudioState, then inspects the nodes and sources left behind. The placeholders returned by one
 * unassign can be fed to a second state, which is how two peers end up with matching graphs.
 */
#include <gtest/gtest.h>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;

// A placeholder at half scale, x 100, in "main"; another node of it inside a layout.
StudioState placeholder_studio() {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", source::LayoutName::Group);
    f.placeholder("ph");
    f.camera("cam720", 1280, 720);
    f.camera("cam480", 640, 480);
    f.image("wide", 960, 540);
    f.place("n-lay", "lay").in("main");
    f.place("n-ph", "ph").in("main").scale(0.5f, 0.5f).at(100, 0);
    f.place("n-ph-lay", "ph").in("lay");
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    return s;
}

// The placeholder is displayed 960 by 540 from x 100, so its centre is at x 580. A 720-high camera
// needs 540 / 720 = 0.75 and is again 960 wide, so x stays 100. A 480-high one needs 540 / 480 =
// 1.125 and is 720 wide, so x becomes 580 - 360 = 220.
TEST(AssignSource, KeepsTheDisplayedHeightAndCentre) {
    struct Case {
        std::string next;
        float scale;
        float x;
    };
    const Case cases[] = {{"cam720", 0.75f, 100.0f}, {"cam480", 1.125f, 220.0f}};
    for (const auto& c : cases) {
        // Assignment changes the graph in place, so each case needs a fresh state.
        auto s = placeholder_studio();
        auto r = s.assign_source("ph", c.next, false, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->node_ids, (std::vector<std::string>{"n-ph"}));  // the layout's child keeps its source
        const auto& n = s.graph.nodes.at("n-ph");
        EXPECT_EQ(n.source_id, c.next);
        EXPECT_FLOAT_EQ(n.graphics->scale_x, c.scale);
        EXPECT_FLOAT_EQ(n.graphics->scale_y, c.scale);
        EXPECT_FLOAT_EQ(n.graphics->x, c.x);
        EXPECT_EQ(s.graph.nodes.at("n-ph-lay").source_id, "ph");
        EXPECT_TRUE(s.graph.sources.contains("ph"));  // still shown inside the layout
    }
}

// One height ratio multiplies both axes, which preserves the existing stretch: 1080 / 540 = 2
// turns scales 1 and 2 into 2 and 4. The displayed width remains 1920, so x does not move.
TEST(AssignSource, UnevenScaleScalesEachAxis) {
    auto s = placeholder_studio();
    s.graph.nodes.at("n-ph").graphics->scale_x = 1;
    s.graph.nodes.at("n-ph").graphics->scale_y = 2;
    ASSERT_TRUE(s.assign_source("ph", "wide", false, "main"));
    const auto& g = *s.graph.nodes.at("n-ph").graphics;
    EXPECT_FLOAT_EQ(g.scale_x, 2);
    EXPECT_FLOAT_EQ(g.scale_y, 4);
    EXPECT_FLOAT_EQ(g.x, 100);
}

TEST(AssignSource, MissingSourceChangesNothing) {
    auto s = placeholder_studio();
    // The snapshot is taken before the call so that a failed lookup can be shown to leave no
    // partial edit.
    const auto before = s;
    EXPECT_EQ(s.assign_source("ph", "nope", true, std::nullopt).error().message(), "No source found");
    EXPECT_TRUE(same_studio(before, s));
}

TEST(UnassignSource, MakesOnePlaceholderPerNodeAndReplaysThePeersPlaceholders) {
    GraphFixture f;
    f.scene("main");
    f.image("img");
    f.place("a", "img").in("main");
    f.place("b", "img").in("main");
    f.place("c", "img").in("main");
    StudioState s;
    s.graph = f.graph;
    // Kept from before the unassign so the peer starts from the same graph.
    const StudioState before = s;
    auto r = s.unassign_source("img", std::nullopt, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->placeholders.size(), 3u);
    // A set drops duplicates, so three entries prove that the nodes do not share a placeholder.
    std::set<std::string> ids;
    for (const auto& p : r->placeholders) {
        ids.insert(p.source.id());
        EXPECT_EQ(std::get<source::PlaceholderSource>(p.source.variant()).name, "Placeholder");
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(s.graph.sources.contains("img"));  // pruned

    // A peer that saw another key for node "b" gives it a fresh key.
    StudioState peer = before;
    peer.graph.nodes.at("b").key = "edited-meanwhile";
    ASSERT_TRUE(peer.unassign_source("img", std::nullopt, r->placeholders));
    EXPECT_EQ(peer.graph.nodes.at("a").key, s.graph.nodes.at("a").key);
    EXPECT_NE(peer.graph.nodes.at("b").key, s.graph.nodes.at("b").key);
    // Node "c" was not edited on the peer, so it takes the very placeholder id that the first
    // state generated.
    EXPECT_EQ(peer.graph.nodes.at("c").source_id, s.graph.nodes.at("c").source_id);
}

}  // namespace

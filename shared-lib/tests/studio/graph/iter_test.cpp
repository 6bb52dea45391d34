/*
 * Exercises the depth-first walk over a source graph: the order in which nodes come out, the
 * matrices gathered on the way, the filters that prune it and the way it ends on cycles. A step
 * goes from a node to the source it shows, and from there to the nodes whose parent is that
 * source, so one source can be reached through several nodes. The last tests cover two users of
 * walked data, the search for exotic children and the conversion of an item to a source node with
 * its quad.
 */
#include <gtest/gtest.h>

#include <glm/vec4.hpp>

#include "graph_fixture.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/iter.hpp"

namespace {

using namespace graph_test;
using graph::FilterDecision;
using graph::IterNode;
using graph::NodeFilter;
using graph::NoExt;

// Takes the walk by reference, so a named walk is the one that gets consumed and the caller can
// still ask it about cycles afterwards.
template <typename Walk>
std::vector<std::string> ids_of(Walk&& walk) {
    std::vector<std::string> out;
    for (auto& item : walk) out.push_back(item.node->id);
    return out;
}

template <typename Walk>
std::vector<std::string> paths_of(Walk&& walk) {
    std::vector<std::string> out;
    for (auto& item : walk) out.push_back(item.path().text());
    return out;
}

// A scene holding a layout with two cameras, a nested scene, a group with an
// image, and a text on top.
GraphFixture studio() {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", source::LayoutName::Solo);
    f.camera("cam1", 1280, 720);
    f.camera("cam2", 1280, 720);
    f.scene("inner", 1280, 720);
    f.image("logo", 200, 100);
    f.group("grp", 400, 400);
    f.text("title");
    // Sort orders run against the order of the calls: under main the values 30, 20, 10 and 5 put
    // the title first and the group last, because higher values are visited first.
    f.place("n-lay", "lay").in("main").order(10);
    f.place("n-cam1", "cam1").in("lay").order(2).at(100, 50).scale(0.5f, 0.5f);
    f.place("n-cam2", "cam2").in("lay").order(3);
    f.place("n-inner", "inner").in("main").order(20).at(10, 10);
    f.place("n-logo-inner", "logo").in("inner").at(5, 5);
    f.place("n-grp", "grp").in("main").order(5).at(100, 200).scale(2, 2);
    f.place("n-logo", "logo").in("grp").at(10, 20).scale(0.5f, 0.5f);
    f.place("n-title", "title").in("main").order(30);
    return f;
}

TEST(NodeWalk, DepthFirstInSortOrderWithPaths) {
    auto f = studio();
    // A node comes before its own subtree, and that subtree is finished before the next sibling:
    // n-logo-inner follows n-inner directly although n-lay is a child of main.
    EXPECT_EQ(ids_of(graph::iterate_from_source(f.graph, "main")),
              (std::vector<std::string>{"n-title", "n-inner", "n-logo-inner", "n-lay", "n-cam2", "n-cam1", "n-grp",
                                        "n-logo"}));
    auto paths = paths_of(graph::iterate_from_source(f.graph, "main"));
    EXPECT_EQ(paths[0], "/n-title");
    EXPECT_EQ(paths[2], "/n-inner/n-logo-inner");
    EXPECT_EQ(paths[7], "/n-grp/n-logo");
}

TEST(NodeWalk, AccumulatesMatricesDownThePath) {
    auto f = studio();
    auto start = graph::IterAccumulator<NoExt>::identity();
    // glm matrices are indexed by column, so [3][0] is the x translation.
    start.transform[3][0] = 1000.0f;  // the start matrix enters on the left
    for (auto& item : graph::iterate_from_source<NoExt>(f.graph, "main", start)) {
        if (item.node->id != "n-logo") continue;
        // The factors run from the root to the node. In contrast, x, scale_x and width in the
        // accumulator are the node's own values and not products along the path.
        const auto expected =
            start.transform * f.graphics("n-grp").transform(400, 400) * f.graphics("n-logo").transform(200, 100);
        EXPECT_EQ(item.accumulator.transform, expected);
        EXPECT_EQ(item.accumulator.x, 10.0f);
        EXPECT_EQ(item.accumulator.scale_x, 0.5f);
        EXPECT_EQ(item.accumulator.width, 200.0f);
        glm::vec4 corner = item.accumulator.transform * glm::vec4(0, 0, 0, 1);
        // The logo's corner lies at (10, 20) inside a group scaled by 2 and placed at (100, 200),
        // so it lands at 1000 + 100 + 20 = 1120 and 200 + 40 = 240.
        EXPECT_FLOAT_EQ(corner.x, 1000.0f + 100.0f + 2 * 10.0f);
        EXPECT_FLOAT_EQ(corner.y, 200.0f + 2 * 20.0f);
    }
}

TEST(NodeWalk, SiblingOrders) {
    struct Case {
        const char* name;
        std::function<void(GraphFixture&)> parent;
        std::vector<std::string> order;
    };
    // 4000000000 does not fit a signed 32-bit integer and would turn negative there, so finding it
    // first proves an unsigned comparison. The file has order 9: Cinema lifts it above the larger
    // value, and Solo drops it below the image with order 5.
    const std::vector<Case> cases{
        {"unsigned descending", [](GraphFixture& f) { f.group("p"); }, {"big", "file", "img"}},
        {"cinema puts media first",
         [](GraphFixture& f) { f.layout("p", source::LayoutName::Cinema); },
         {"file", "big", "img"}},
        {"solo puts media last",
         [](GraphFixture& f) { f.layout("p", source::LayoutName::Solo); },
         {"big", "img", "file"}},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        c.parent(f);
        f.image("i");
        f.file("fl");
        f.place("img", "i").in("p").order(5);
        f.place("big", "i").in("p").order(4000000000u);
        f.place("file", "fl").in("p").order(9);
        EXPECT_EQ(ids_of(graph::iterate_from_source(f.graph, "p")), c.order) << c.name;
    }
}

TEST(NodeWalk, EqualSortOrderPutsPersistedFirst) {
    GraphFixture f;
    f.group("p");
    f.image("i");
    // The run-time node is placed first and has the smaller id, so neither insertion order nor
    // alphabetical order would give the expected result.
    f.place("a-dyn", "i").in("p").order(7).dynamic();
    f.place("z-persisted", "i").in("p").order(7);
    EXPECT_EQ(ids_of(graph::iterate_from_source(f.graph, "p")), (std::vector<std::string>{"z-persisted", "a-dyn"}));
}

TEST(NodeWalk, Filters) {
    auto f = studio();
    EXPECT_EQ(
        ids_of(graph::iterate_from_source<NoExt>(f.graph, "main", std::nullopt, NodeFilter<NoExt>::direct_children())),
        (std::vector<std::string>{"n-title", "n-inner", "n-lay", "n-grp"}));
    // The children of the root scene still come out; the filter stops below the nested scene
    // n-inner, while the layout and the group are entered as usual.
    EXPECT_EQ(ids_of(graph::iterate_from_source<NoExt>(f.graph, "main", std::nullopt,
                                                       NodeFilter<NoExt>::exclude_scene_children())),
              (std::vector<std::string>{"n-title", "n-inner", "n-lay", "n-cam2", "n-cam1", "n-grp", "n-logo"}));
    // Skip drops the node together with everything below it, so both cameras disappear along with
    // the layout.
    auto skip_layout = NodeFilter<NoExt>([](const IterNode<NoExt>& item) {
        return item.node->id == "n-lay" ? FilterDecision::Skip : FilterDecision::YieldAndDescend;
    });
    EXPECT_EQ(ids_of(graph::iterate_from_source<NoExt>(f.graph, "main", std::nullopt, skip_layout)),
              (std::vector<std::string>{"n-title", "n-inner", "n-logo-inner", "n-grp", "n-logo"}));
    // An id already in the set hides that node and its subtree, here the group and its logo. The
    // walk adds the ids it yields to the same set, which is handed over by pointer and must
    // outlive the walk.
    graph::IdSet visited{"n-grp"};
    EXPECT_EQ(ids_of(graph::iterate_from_source<NoExt>(f.graph, "main", std::nullopt, graph::VisitedFilter{&visited})),
              (std::vector<std::string>{"n-title", "n-inner", "n-logo-inner", "n-lay", "n-cam2", "n-cam1"}));
    EXPECT_TRUE(visited.contains("n-cam1"));
}

TEST(NodeWalk, ChildWithoutSizeIsLeftOutWithItsSubtree) {
    GraphFixture f;
    f.scene("s");
    f.microphone("mic");
    f.image("img");
    // Both nodes show the same microphone, which has no size. The one with graphics cannot be
    // given a matrix and is dropped with its subtree, so n-under-mic is reached once, through the
    // plain node.
    f.place("n-mic", "mic").in("s").order(2);
    f.place("n-under-mic", "img").in("mic");
    f.place("n-mic-plain", "mic").in("s").order(1).without_graphics();
    std::vector<std::string> ids;
    for (auto& item : graph::iterate_from_source(f.graph, "s")) {
        ids.push_back(item.node->id);
        if (item.node->id != "n-mic-plain") continue;
        EXPECT_EQ(item.accumulator.width, 0.0f);
        EXPECT_EQ(item.accumulator.transform, graph::Mat4(1.0f));
    }
    // The plain node is entered: its source's children follow it.
    EXPECT_EQ(ids, (std::vector<std::string>{"n-mic-plain", "n-under-mic"}));
}

TEST(NodeWalk, MissingRootLogsAndYieldsNothing) {
    shared_lib::logging::LogCapture capture;
    GraphFixture f;
    // An unknown root is no error for the caller: the walk is simply empty and leaves a message in
    // the log.
    EXPECT_TRUE(ids_of(graph::iterate_from_source(f.graph, "ghost")).empty());
    EXPECT_TRUE(capture.contains("Source 'ghost' not found during graph iteration, skipping children: "));
}

TEST(NodeWalk, FromNodeStartsWithTheNode) {
    auto f = studio();
    // A walk from a source yields that source's children, whereas from_node yields the given node
    // first and starts the paths with it.
    EXPECT_EQ(paths_of(graph::NodeIter<SourceGraph>::from_node(f.graph, "n-grp")),
              (std::vector<std::string>{"/n-grp", "/n-grp/n-logo"}));
    EXPECT_TRUE(ids_of(graph::NodeIter<SourceGraph>::from_node(f.graph, "ghost")).empty());
}

TEST(NodeWalk, SceneIdsReachableFromARoot) {
    auto f = studio();
    std::vector<std::string> scenes;
    for (auto& item : graph::iterate_from_source(f.graph, "main"))
        if (item.source->kind() == source::SourceKind::Scene) scenes.push_back(item.source->id());
    // The walk yields nodes, and the root scene main was not reached through one, so it is absent
    // from the list.
    EXPECT_EQ(scenes, std::vector<std::string>{"inner"});
}

// Cycles: every shape of cycle is cut where it closes, and the walk ends.
TEST(NodeWalk, CyclesAreCutNotFollowed) {
    struct Case {
        const char* name;
        std::function<void(GraphFixture&)> build;
        std::vector<std::string> ids;
    };
    // All the walks start at source g. The node that closes a cycle is still yielded, but the
    // source it shows is not entered again. In the second case a-in-b is the last item, because a
    // is already on the path through a-in-g.
    const std::vector<Case> cases{
        {"group inside itself",
         [](GraphFixture& f) {
             f.group("g");
             f.place("self", "g").in("g");
         },
         {"self"}},
        {"scene nested in itself through another",
         [](GraphFixture& f) {
             f.group("g");
             f.scene("a");
             f.scene("b");
             f.place("a-in-g", "a").in("g");
             f.place("b-in-a", "b").in("a");
             f.place("a-in-b", "a").in("b");
         },
         {"a-in-g", "b-in-a", "a-in-b"}},
        {"two groups holding each other",
         [](GraphFixture& f) {
             f.group("x");
             f.group("g");
             f.place("x-in-g", "x").in("g").order(2);
             f.place("g-in-x", "g").in("x");
         },
         {"x-in-g", "g-in-x"}},
    };
    for (const auto& c : cases) {
        shared_lib::logging::LogCapture capture;
        GraphFixture f;
        c.build(f);
        auto walk = graph::iterate_from_source(f.graph, "g");
        std::vector<std::string> ids;
        for (auto& item : walk) {
            ids.push_back(item.node->id);
            // Keeps a walk that follows the cycle from running forever; the longest expected list
            // has three ids.
            ASSERT_LT(ids.size(), 100u) << c.name;
        }
        EXPECT_EQ(ids, c.ids) << c.name;
        // The flag is read once the loop has run the walk to its end.
        EXPECT_TRUE(walk.cycle_detected()) << c.name;
        EXPECT_TRUE(capture.contains("Cycle detected")) << c.name;
    }
}

TEST(NodeWalk, TwoGraphsReadAsOne) {
    GraphFixture current;
    current.scene("main");
    current.scene("new");
    current.place("n-new", "new").in("main");
    GraphFixture added;
    // The second graph holds a node whose parent and source exist in the first one. Neither graph
    // has a cycle alone; read together, main leads to new and back to main.
    added.place("n-main-in-new", "main").in("new");
    graph::GraphList both({&current.graph, &added.graph});
    auto walk = graph::iterate_from_source(both, "main");
    EXPECT_EQ(ids_of(walk), (std::vector<std::string>{"n-new", "n-main-in-new"}));
    EXPECT_TRUE(walk.cycle_detected());
}

TEST(ExoticChildren, FoundOnlyUnderDevices) {
    GraphFixture f;
    // The overlays are recognised by id: the text carries the client id, client7, and the shape
    // carries the source id, cam.
    f.camera("cam", 1920, 1080, "client7");
    f.text("display_name_client7");
    f.shape("bg_avatar_cam");
    f.place("dn", "display_name_client7").in("cam");
    f.place("av", "bg_avatar_cam").in("cam");
    std::vector<const Node*> kids{f.graph.node_opt("dn"), f.graph.node_opt("av")};
    auto acc = graph::IterAccumulator<NoExt>::identity();
    auto e = graph::find_exotic_children<NoExt>(f.graph, kids, f.graph.sources.at("cam"), acc);
    EXPECT_EQ(e.display_name, "dn");
    EXPECT_EQ(e.bg_avatar, "av");
    EXPECT_FALSE(e.name_headline);
    f.scene("s");
    // The same child list under a scene gives nothing, so the kind of the parent decides before
    // the ids count.
    auto none = graph::find_exotic_children<NoExt>(f.graph, kids, f.graph.sources.at("s"), acc);
    EXPECT_FALSE(none.display_name || none.bg_avatar || none.name_headline);
}

TEST(SourceNodes, QuadOfAWalkedNode) {
    struct Case {
        float scale, rotation;
        float width, height;
    };
    // Width and height are the side lengths of the quad and not of a box around it: at scale 0.5
    // they are 640 and 360, with or without the turn by 90 degrees. The tolerance leaves room for
    // rounding.
    for (const auto& c : std::vector<Case>{{1, 0, 1280, 720}, {0.5f, 0, 640, 360}, {0.5f, 90, 640, 360}}) {
        GraphFixture f;
        f.scene("s");
        f.camera("cam", 1280, 720);
        f.place("n", "cam").in("s").at(100, 50).scale(c.scale, c.scale).rotate(c.rotation);
        auto item = graph::iterate_from_source(f.graph, "s").next();
        auto sn = item->to_source_node();
        ASSERT_TRUE(sn.rect);
        EXPECT_NEAR(sn.rect->width, c.width, 1e-3);
        EXPECT_NEAR(sn.rect->height, c.height, 1e-3);
        EXPECT_EQ(sn.rect->rotation, c.rotation);
        if (c.scale == 1) {
            EXPECT_EQ(sn.rect->top_left, (shared_lib::utils::math::Vector2{100, 50}));
            // The unscaled corner is the position plus the source size: 100 + 1280 = 1380 and 50 +
            // 720 = 770.
            EXPECT_EQ(sn.rect->bottom_right, (shared_lib::utils::math::Vector2{1380, 770}));
        }
        EXPECT_EQ(sn.node, f.node("n"));
    }
    GraphFixture f;
    f.scene("s");
    f.microphone("mic");
    f.place("n", "mic").in("s").without_graphics();
    // With neither graphics nor a source size there is nothing to build a quad from, yet the item
    // itself is yielded.
    EXPECT_FALSE(graph::iterate_from_source(f.graph, "s").next()->to_source_node().rect);
}

}  // namespace

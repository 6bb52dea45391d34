/*
 * Checks how sort orders are handed out and respread for the children of a parent and for scenes.
 * Orders are unsigned 32-bit values normally spaced 0x100000 apart: a new child goes one step
 * below the lowest sibling, a new scene one step above the highest scene. When no step fits, the
 * result is empty, and the rebalance calls spread the existing values again from the top without
 * changing their order.
 */
#include <gtest/gtest.h>

#include "graph_fixture.hpp"

namespace {

using namespace graph_test;

// The result is the lowest order above 1, less 0x100000. Without such a child it is 0xFFFFFFFF -
// 0x100000 = 0xFFEFFFFF. The values 0 and 1 are neither counted nor handed out: 0x100002 still
// yields 2, while 0x100001 would yield 1 and gives an empty result.
TEST(SortOrder, NextChild) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> children;
        std::optional<std::uint32_t> next;
    };
    const std::vector<Case> cases{
        {"no children", {}, 0xFFEFFFFFu},
        {"only 0 and 1", {0, 1}, 0xFFEFFFFFu},
        {"below the lowest", {0xFFEFFFFFu, 0xFFDFFFFFu}, 0xFFDFFFFFu - 0x100000u},
        {"exactly fits", {0x100002u}, 2u},
        {"full at 0x100001", {0x100001u}, std::nullopt},
        {"full at 0x100000", {0x100000u}, std::nullopt},
        {"full at 2", {2}, std::nullopt},
        {"full at 0xFFFFF", {0xFFFFFu}, std::nullopt},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        for (std::size_t i = 0; i < c.children.size(); ++i)
            f.place("n" + std::to_string(i), "x").in("p").order(c.children[i]);
        // A child of another parent with a very low order. Were it counted, "p" would seem full in
        // every case.
        f.place("elsewhere", "x").in("q").order(5);
        EXPECT_EQ(f.graph.get_next_node_sort_order("p"), c.next) << c.name;
    }
    GraphFixture f;
    // Run-time nodes take up room like persisted ones: 0x200000 - 0x100000 = 0x100000.
    f.place("dyn", "x").in("p").order(0x200000u).dynamic();
    EXPECT_EQ(f.graph.get_next_node_sort_order("p"), 0x100000u);
}

TEST(SortOrder, NextScene) {
    GraphFixture f;
    EXPECT_EQ(f.graph.get_next_scene_sort_order(), 0x100002u);
    f.scene("a", 1, 1, 0x100002u);
    f.scene("b", 1, 1, 0x200002u);
    EXPECT_EQ(f.graph.get_next_scene_sort_order(), 0x300002u);
    // 0xFFEFFFFF + 0x100000 is exactly 0xFFFFFFFF, the last value that fits. The next scene, at
    // 0xFFF00000, would need 2^32.
    f.scene("top", 1, 1, 0xFFEFFFFFu);
    EXPECT_EQ(f.graph.get_next_scene_sort_order(), 0xFFFFFFFFu);
    f.scene("over", 1, 1, 0xFFF00000u);
    EXPECT_EQ(f.graph.get_next_scene_sort_order(), std::nullopt);  // no wrap-around
}

TEST(SortOrder, SetSceneSortOrder) {
    GraphFixture f;
    f.scene("s");
    f.text("t");
    EXPECT_TRUE(f.graph.set_scene_sort_order("s", 9));
    EXPECT_EQ(f.graph.sources.at("s").as<source::SceneSource>()->sort_order, 9u);
    // A new order leaves the scene's key alone.
    EXPECT_EQ(f.graph.sources.at("s").as<source::SceneSource>()->key, "key-s");
    EXPECT_EQ(f.graph.set_scene_sort_order("t", 9).error().message(), "Source is not a scene");
    EXPECT_EQ(f.graph.set_scene_sort_order("x", 9).error().message(), "No source found");
}

// The step is the smaller of 0x100000 and 0xFFFFFFFD / (n + 1), rounded down. With 4094 children
// the quotient is 1048832, above 0x100000 = 1048576, so the usual step stays. With 4095 it is
// 1048575, and the step starts to shrink.
TEST(SortOrder, RebalanceChildren) {
    struct Case {
        std::size_t n;
        std::uint32_t step;
    };
    for (const auto& c :
         std::vector<Case>{{3, 0x100000u}, {4094, 0x100000u}, {4095, 0xFFFFFFFDu / 4096u}, {5000, 858821u}}) {
        GraphFixture f;
        f.group("p");
        f.image("i");
        for (std::size_t i = 0; i < c.n; ++i)
            f.place("n" + std::to_string(i), "i").in("p").order(static_cast<std::uint32_t>(i * 7 + 3));
        f.graph.rebalance_node_sort_order("p");
        // The highest former value comes first.
        for (std::size_t i = 0; i < c.n; ++i) {
            const auto& node = f.node("n" + std::to_string(c.n - 1 - i));
            EXPECT_EQ(node.sort_order, 0xFFFFFFFFu - c.step * (i + 1)) << c.n << " at " << i;
            EXPECT_EQ(node.key, "key-" + node.id);
        }
        if (c.n == 5000) {
            // The lowest child in plain numbers: 4294967295 - 5000 * 858821 = 862295, still above
            // the values 0 and 1.
            EXPECT_EQ(f.node("n0").sort_order, 862295u);
        }
    }
}

TEST(SortOrder, RebalanceKeepsWalkOrderForEqualValues) {
    GraphFixture f;
    f.group("p");
    f.image("i");
    f.place("a", "i").in("p").order(0xFFEFFFFFu);
    f.place("b", "i").in("p").order(0x00300000u);
    f.graph.rebalance_node_sort_order("p");
    // The node "a" already holds the first slot and keeps it, while "b" moves up to the second,
    // one step below.
    EXPECT_EQ(f.node("a").sort_order, 0xFFEFFFFFu);
    EXPECT_EQ(f.node("b").sort_order, 0xFFDFFFFFu);
    // A parent without children must simply be accepted.
    f.graph.rebalance_node_sort_order("empty");
}

TEST(SortOrder, RebalanceScenes) {
    GraphFixture f;
    f.scene("low", 1, 1, 5);
    f.scene("high", 1, 1, 0xFFFFFFF0u);
    // The text sits among the scenes in the same map and has to be passed over.
    f.text("t");
    f.graph.rebalance_scene_sort_order();
    EXPECT_EQ(f.graph.sources.at("high").as<source::SceneSource>()->sort_order, 0xFFEFFFFFu);
    EXPECT_EQ(f.graph.sources.at("low").as<source::SceneSource>()->sort_order, 0xFFDFFFFFu);
}

}  // namespace

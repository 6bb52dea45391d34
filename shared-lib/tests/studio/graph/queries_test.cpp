/*
 * Covers the read-only questions asked of a source graph, such as id lists, typed lookups and
 * searches within a scene, along with the building of a node that fits a video into its parent.
 * Lookups that can fail return a result with an error, and the tests pin both message and code.
 * Several tests name parents that do not exist as sources, which is enough for queries that
 * compare the ids stored in nodes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "graph_fixture.hpp"
#include "shared_lib/studio/graph/iter.hpp"

namespace {

using namespace graph_test;

// The persisted maps are hashed and give no fixed order, so id lists are sorted before they are
// compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(GraphQueries, IdListsIncludeInactiveAndRunTimeNodes) {
    GraphFixture f;
    f.image("img");
    f.place("a", "img").in("p").inactive();
    f.place("b", "img").in("p").dynamic();
    f.place("c", "other").in("q");
    EXPECT_EQ(sorted(f.graph.child_node_ids("p")), (std::vector<std::string>{"a", "b"}));
    // Order is promised between the two maps, not within one: the run-time b follows the persisted
    // a.
    EXPECT_EQ(f.graph.child_node_ids("p").back(), "b");  // run-time nodes after persisted
    EXPECT_EQ(sorted(f.graph.source_node_ids("img")), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(f.graph.child_node_ids("none").empty());
}

TEST(GraphQueries, TypedLookupErrors) {
    GraphFixture f;
    f.text("t");
    f.image("img");
    f.scene("s");
    f.microphone("mic");
    auto* mic = f.graph.sources.at("mic").as<source::DevicesSource>();
    // Leaves a devices source in place but without audio, which must fail in the same way as a
    // scene or an unknown id.
    mic->audio.reset();
    f.place("plain", "img").without_graphics();
    struct Case {
        const char* name;
        // Each lambda returns its error by value, so the error outlives the temporary result it
        // was taken from.
        std::function<shared_lib::AppError()> call;
        std::string message;
        shared_lib::ErrorCode code;
    };
    using shared_lib::ErrorCode;
    // The lookups differ in how they report a source of the wrong kind: text gives InvalidType,
    // while scene and audio_source answer NotFound, just as they do for a missing id.
    const std::vector<Case> cases{
        {"scene of a text", [&] { return f.graph.scene("t").error(); }, "Scene not found", ErrorCode::NotFound},
        {"text missing", [&] { return f.graph.text("x").error(); }, "No source found", ErrorCode::NotFound},
        {"text of image", [&] { return f.graph.text("img").error(); }, "Source is not a text", ErrorCode::InvalidType},
        {"audio absent", [&] { return f.graph.audio_source("mic").error(); }, "No source audio found",
         ErrorCode::NotFound},
        {"audio of scene", [&] { return f.graph.audio_source("s").error(); }, "No source audio found",
         ErrorCode::NotFound},
        {"audio missing", [&] { return f.graph.audio_source("x").error(); }, "No source audio found",
         ErrorCode::NotFound},
        {"graphics absent", [&] { return f.graph.graphics_node("plain").error(); }, "Node is not a graphics node",
         ErrorCode::InvalidType},
    };
    for (const auto& c : cases) {
        auto e = c.call();
        EXPECT_EQ(e.message(), c.message) << c.name;
        EXPECT_EQ(e.code(), c.code) << c.name;
    }
    EXPECT_TRUE(f.graph.scene_map().contains("s"));
    EXPECT_TRUE(SourceGraph{}.scene_map().empty());
}

TEST(GraphQueries, LayoutBannerTickerAndSourceNodesInScene) {
    GraphFixture f;
    f.scene("main");
    f.scene("nested");
    f.group("grp");
    f.layout("lay-in-group", source::LayoutName::Cinema);
    f.banner("tick", source::BannerType::Ticker);
    f.image("logo");
    f.place("n-grp", "grp").in("main");
    f.place("n-lay", "lay-in-group").in("grp");
    f.place("n-tick", "tick").in("main");
    f.place("n-nested", "nested").in("main");
    f.place("n-logo-top", "logo").in("main");
    f.place("n-logo-deep", "logo").in("nested");
    // The layout sits in the group, so it is found from grp and not from main: the search looks at
    // direct children.
    EXPECT_FALSE(f.graph.layout("main"));
    EXPECT_TRUE(f.graph.layout("grp"));
    // The ticker is stored as a banner source, but its type keeps it out of the search for an
    // active banner.
    EXPECT_FALSE(f.graph.active_banner("main"));
    auto ticker = f.graph.active_ticker("main");
    ASSERT_TRUE(ticker);
    EXPECT_EQ(ticker->first->id, "n-tick");
    // The nested scene is not entered, so the logo placed inside it does not count as part of
    // main.
    EXPECT_EQ(f.graph.source_node_ids_within_scene("logo", "main"), std::vector<std::string>{"n-logo-top"});
}

TEST(GraphQueries, FindSameDevicesSource) {
    GraphFixture f;
    f.camera("cam", 1920, 1080, "c1");
    f.microphone("mic", "c1");
    EXPECT_EQ(f.graph.find_same_devices_source("c1", std::nullopt, std::nullopt, "mic")->id, "mic");
    // The video device id outweighs the last argument: mic is passed, yet the camera that owns the
    // device is found. Passing true as the second argument leaves no match, and neither does an
    // unknown client.
    EXPECT_EQ(f.graph.find_same_devices_source("c1", std::nullopt, "video-device", "mic")->id, "cam");
    EXPECT_FALSE(f.graph.find_same_devices_source("c1", true, "video-device", "mic"));
    EXPECT_FALSE(f.graph.find_same_devices_source("c2", std::nullopt, std::nullopt, "mic"));
}

TEST(GraphQueries, VideoNodeFitsAndCentres) {
    struct Case {
        std::uint32_t sw, sh;
        float scale, x, y;
    };
    // The smaller of the two ratios to the 1920x1080 scene wins, and the remaining space is split
    // evenly. For 1080x1920 that is 1080 / 1920 = 0.5625, the width becomes 607.5 and x is (1920 -
    // 607.5) / 2 = 656.25. For 3840x1080 the width decides, the height becomes 540 and y is 270.
    const std::vector<Case> cases{
        {1080, 1920, 0.5625f, 656.25f, 0}, {1920, 1080, 1, 0, 0}, {960, 540, 2, 0, 0}, {3840, 1080, 0.5f, 0, 270}};
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("s");
        auto& cam = f.camera("cam", c.sw, c.sh);
        auto n = f.graph.create_video_media_stream_node(cam, "s", 42);
        ASSERT_TRUE(n);
        EXPECT_FLOAT_EQ(n->graphics->scale_x, c.scale);
        EXPECT_FLOAT_EQ(n->graphics->scale_y, c.scale);
        EXPECT_FLOAT_EQ(n->graphics->x, c.x);
        EXPECT_FLOAT_EQ(n->graphics->y, c.y);
        EXPECT_EQ(n->graphics->overflow, node::NodeOverflow::Hidden);
        EXPECT_EQ(n->sort_order, 42u);
        EXPECT_EQ(n->parent_source_id, "s");
    }
    GraphFixture f;
    auto& cam = f.camera("cam");
    // The camera exists here; it is the parent that cannot be found.
    EXPECT_EQ(f.graph.create_video_media_stream_node(cam, "nope", 1).error().message(), "No source found");
    f.scene("s");
    // A zero size has no ratio to the scene, so the call fails and returns no node.
    auto& zero = f.camera("zero", 0, 0);
    EXPECT_FALSE(f.graph.create_video_media_stream_node(zero, "s", 1));
}

TEST(GraphQueries, SubtreeIdsOfNodes) {
    GraphFixture f;
    f.group("g");
    f.image("img");
    f.place("n-g", "g").in("s");
    f.place("n-img", "img").in("g");
    // The given node comes first, followed by the nodes below the source it shows. Unknown ids add
    // nothing and do not fail the call.
    EXPECT_EQ(f.graph.subtree_node_ids({"n-g", "ghost"}), (std::vector<std::string>{"n-g", "n-img"}));
}

}  // namespace

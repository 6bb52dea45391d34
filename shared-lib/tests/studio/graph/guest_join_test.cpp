/*
 * Checks what happens to nodes when the source they show is replaced by one of another size,
 * either directly through upsert_source or when a guest's camera takes over a placeholder in
 * join_guest. In both cases the scale is recomputed from the old and new sizes so that the picture
 * keeps its place on screen. The tests place nodes first, swap the source, then read the graphics
 * back from the same graph.
 */
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace graph_test;

// Returns a copy, so the source outlives the local fixture that built it.
Source camera_of(std::string id, std::uint32_t w, std::uint32_t h, std::string client = "owner") {
    GraphFixture f;
    return f.camera(std::move(id), w, h, std::move(client));
}

TEST(UpsertSource, RescalesTheNodesThatShowIt) {
    struct Case {
        const char* name;
        float sx, sy, x;
        float new_sx, new_sy, new_x;
    };
    // Going from 1920x1080 to 1280x720, a uniform scale of 1 becomes 1080 / 720 = 1.5, and the
    // width stays 1280 * 1.5 = 1920, so x does not move. With unequal scales each axis has its own
    // ratio: 1 * 1920 / 1280 = 1.5 and 2 * 1080 / 720 = 3.
    const std::vector<Case> cases{
        {"uniform keeps height and centre", 1, 1, 0, 1.5f, 1.5f, 0},
        {"uniform half", 0.5f, 0.5f, 100, 0.75f, 0.75f, 100},
        {"unequal keeps width and height", 1, 2, 7, 1.5f, 3, 7},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        f.camera("cam", 1920, 1080);
        f.place("n", "cam").in("s").at(c.x, 0).scale(c.sx, c.sy);
        f.graph.upsert_source(camera_of("cam", 1280, 720));
        EXPECT_FLOAT_EQ(f.graphics("n").scale_x, c.new_sx) << c.name;
        EXPECT_FLOAT_EQ(f.graphics("n").scale_y, c.new_sy) << c.name;
        EXPECT_FLOAT_EQ(f.graphics("n").x, c.new_x) << c.name;
    }
}

TEST(UpsertSource, RuleOfThePart) {
    GraphFixture f;
    f.camera("cam", 1920, 1080);
    f.place("n", "cam").at(100, 0).scale(0.5f, 0.5f);
    f.graph.upsert_source(camera_of("cam", 640, 480));
    // The shown height of 540 is kept: 540 / 480 = 1.125. The width falls from 960 to 640 * 1.125
    // = 720, and half of the lost 240 is added to x, 100 + 120 = 220, which keeps the centre.
    EXPECT_FLOAT_EQ(f.graphics("n").scale_y, 1.125f);
    EXPECT_FLOAT_EQ(f.graphics("n").x, 220.0f);
}

TEST(UpsertSource, NothingToRescale) {
    GraphFixture f;
    f.camera("cam", 1920, 1080);
    f.place("n", "cam").scale(1, 1);
    f.graph.upsert_source(camera_of("new", 10, 10));
    // A source without video is made by copying a microphone out of the graph and giving the copy
    // the camera's id. The original is erased so that it plays no part in the upsert.
    Source no_video = f.microphone("tmp");
    f.graph.sources.erase("tmp");
    no_video.as<source::DevicesSource>()->id = "cam";
    f.graph.upsert_source(no_video);
    EXPECT_EQ(f.graphics("n").scale_x, 1.0f);
    // A zero size would divide by zero: the node keeps its place.
    f.graph.upsert_source(camera_of("cam", 1920, 1080));
    // The call before this one gave the source a real size again, so here a known old size meets a
    // zero new one.
    f.graph.upsert_source(camera_of("cam", 0, 0));
    EXPECT_EQ(f.graphics("n").scale_x, 1.0f);
    // A run-time source of the same id stays, shadowed.
    GraphFixture g;
    g.graph.dynamic_sources.insert_or_assign("cam", camera_of("cam", 1920, 1080));
    g.graph.upsert_source(camera_of("cam", 1280, 720));
    EXPECT_TRUE(g.graph.dynamic_sources.contains("cam"));
    EXPECT_TRUE(g.graph.sources.contains("cam"));
}

TEST(JoinGuest, RedirectsEveryNodeOfThePlaceholder) {
    shared_lib::logging::LogCapture capture;
    GraphFixture f;
    f.placeholder("ph", "guest-cam");
    f.place("n1", "ph").in("s1").at(100, 0).scale(0.5f, 0.5f);
    f.place("n2", "ph").in("s2").dynamic();
    f.place("n3", "ph").in("s3").without_graphics();
    const std::string key_before = f.node("n1").key;
    // The placeholder is matched by the id it was created with, guest-cam. Its persisted, run-time
    // and plain nodes are all redirected, and n1 keeps its height: 0.5 * 1080 / 720 = 0.75.
    f.graph.join_guest(camera_of("guest-cam", 1280, 720, "guest"), std::nullopt);
    EXPECT_FALSE(f.graph.source_opt("ph"));
    for (const char* id : {"n1", "n2", "n3"}) EXPECT_EQ(f.node(id).source_id, "guest-cam") << id;
    EXPECT_FLOAT_EQ(f.graphics("n1").scale_x, 0.75f);
    EXPECT_FLOAT_EQ(f.graphics("n1").x, 100.0f);
    EXPECT_EQ(f.node("n1").key, key_before);
    EXPECT_FALSE(f.node("n3").graphics);
    EXPECT_TRUE(
        capture.contains("Redirecting nodes (prev size: Some((1920.0, 1080.0))), (next size: Some((1280.0, 720.0)))"));
}

TEST(JoinGuest, SubgraphReplacesTheEarlierDevicesSource) {
    GraphFixture f;
    f.camera("old-cam", 1280, 720, "guest");
    f.place("n-old", "old-cam");
    f.graph.join_guest(camera_of("new-cam", 1280, 720, "guest"), std::nullopt);
    EXPECT_TRUE(f.graph.source_opt("old-cam"));  // no subgraph: nothing removed

    GraphFixture sub;
    sub.text("display_name_guest");
    f.graph.join_guest(camera_of("newer-cam", 1280, 720, "guest"), std::move(sub.graph));
    EXPECT_TRUE(f.graph.source_opt("display_name_guest"));
    EXPECT_TRUE(f.graph.node_opt("n-old"));
    // Two cameras and the newer one plus the text would make four; which earlier camera went is
    // left open.
    EXPECT_EQ(f.graph.sources.size(), 3u);  // one of the two earlier cameras went
}

}  // namespace

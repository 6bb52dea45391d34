#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_event.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;
using Ids = std::vector<std::string>;

// main > n-logo; main > n-g (group at 100,50) > n-cam (half scale);
// main > n-inner (scene "inner") > n-txt. "other" > n-other-txt.
StudioState nested_studio() {
    GraphFixture f;
    f.scene("main");
    f.scene("inner");
    f.scene("other");
    f.group("g");
    f.image("logo", 1920, 1080);
    f.camera("cam", 1920, 1080);
    f.text("txt", 400, 90);
    f.place("n-logo", "logo").in("main").order(30);
    f.place("n-g", "g").in("main").at(100, 50).order(20);
    f.place("n-cam", "cam").in("g").scale(0.5f, 0.5f);
    f.place("n-inner", "inner").in("main").order(10);
    f.place("n-txt", "txt").in("inner").at(10, 20);
    f.place("n-other-txt", "txt").in("other");
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    return s;
}

template <typename Nodes>
Ids ids_of(const Nodes& nodes) {
    Ids ids;
    for (const auto& n : nodes) ids.push_back(n.node.id);
    return ids;
}

TEST(SceneQueries, CurrentSceneNodesEnterNestedScenesWhereTheEventDoesNot) {
    const auto s = nested_studio();
    Ids walked;
    for (auto& item : current_scene_nodes(s)) {
        walked.push_back(item.node->id);
        EXPECT_EQ(item.node, s.graph.node_opt(item.node->id));  // borrowed, not copied
    }
    EXPECT_EQ(walked, (Ids{"n-logo", "n-g", "n-cam", "n-inner", "n-txt"}));
    EXPECT_EQ(ids_of(active_source_nodes(s)), (Ids{"n-logo", "n-g", "n-cam", "n-inner"}));
}

// "main" > n-lay, a Solo layout "lay" with nothing in it yet.
GraphFixture solo_layout() {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", source::LayoutName::Solo);
    f.place("n-lay", "lay").in("main");
    return f;
}

// A layout's children are reported where its slots put them, as they are
// drawn, whatever their own graphics data says: a lone 4:3 camera fills the
// Solo layout, two cameras in a Group layout get a place each. A camera the
// layout has no slot left for is not drawn, and has no rectangle: with two
// cameras in Solo, the one walked first (the higher sort order) fills it.
TEST(SceneQueries, TheEventPlacesALayoutsChildrenInTheirSlots) {
    struct Case {
        source::LayoutName name;
        int cameras;
        int placed;
    };
    for (const Case c : {Case{source::LayoutName::Solo, 1, 1}, Case{source::LayoutName::Group, 2, 2},
                         Case{source::LayoutName::Solo, 2, 1}}) {
        SCOPED_TRACE(testing::Message() << c.cameras << " cameras in layout " << static_cast<int>(c.name));
        GraphFixture f;
        f.scene("main");
        f.layout("lay", c.name);
        f.place("n-lay", "lay").in("main");
        for (int i = 0; i < c.cameras; ++i) {
            const std::string id = "cam" + std::to_string(i);
            f.camera(id, 320, 240);
            // Where a camera added by hand would stand, centred and whole.
            f.place("n-" + id, id).in("lay").at(240, 0).scale(4.5f, 4.5f).order(10 - i);
        }
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        std::vector<graph::SourceNodeRect> rects;
        Ids outlined;
        for (const auto& item : active_source_nodes(s))
            if (item.node.parent_source_id == "lay" && item.rect) {
                rects.push_back(*item.rect);
                outlined.push_back(item.node.id);
            }
        Ids first_placed;
        for (int i = 0; i < c.placed; ++i) first_placed.push_back("n-cam" + std::to_string(i));
        EXPECT_EQ(outlined, first_placed);
        for (const auto& r : rects) {
            EXPECT_GE(r.top_left.x, -0.01f);
            EXPECT_GE(r.top_left.y, -0.01f);
            EXPECT_LE(r.bottom_right.x, 1920.01f);
            EXPECT_LE(r.bottom_right.y, 1080.01f);
        }
        if (c.placed == 1) {
            ASSERT_EQ(rects.size(), 1u);
            EXPECT_NEAR(rects[0].width, 1920.0f, 0.01f);
            EXPECT_NEAR(rects[0].height, 1080.0f, 0.01f);
        } else {
            ASSERT_EQ(rects.size(), 2u);
            EXPECT_NE(rects[0].top_left, rects[1].top_left);
        }
    }
}

// The Solo layout's one place goes to the first camera whose owner is in the
// studio: the camera of a participant who left (its picture no longer comes)
// stays in the studio but takes no place, also in the transitions that move
// cameras to their places. A studio that names nobody counts every owner.
TEST(SceneQueries, ACameraWhoseOwnerLeftTakesNoPlaceInALayout) {
    struct Case {
        const char* name;
        std::vector<std::string> clients;
        std::string placed;  // the node that fills the layout
    };
    const std::vector<Case> cases = {
        {"only this participant", {"here"}, "n-here"},
        {"both in the studio", {"here", "gone"}, "n-gone"},
        {"a studio not shared", {}, "n-gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = solo_layout();
        f.camera("gone-cam", 320, 240, "gone");
        f.camera("here-cam", 320, 240, "here");
        // Added earlier, the camera of the participant who left comes first.
        f.place("n-gone", "gone-cam").in("lay").at(240, 0).scale(4.5f, 4.5f).order(10);
        f.place("n-here", "here-cam").in("lay").at(240, 0).scale(4.5f, 4.5f).order(9);
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        for (const auto& id : c.clients) s.upsert_client({.display_name = id, .id = id, .key = id});
        for (const auto& item : active_source_nodes(s)) {
            if (item.node.parent_source_id != "lay") continue;
            // Only the camera the layout places is drawn, so only it has an
            // outline: one left out, absent or without a slot, has none.
            if (item.node.id != c.placed) {
                EXPECT_FALSE(item.rect) << item.node.id;
                continue;
            }
            ASSERT_TRUE(item.rect) << item.node.id;
            EXPECT_NEAR(item.rect->width, 1920.0f, 0.01f);
            EXPECT_NEAR(item.rect->height, 1080.0f, 0.01f);
        }
        // The placements that layout transitions start from hold the same one.
        const auto placements = s.init_layout_transitions();
        EXPECT_EQ(placements.contains("n-here"), c.placed == "n-here");
        EXPECT_EQ(placements.contains("n-gone"), c.placed == "n-gone");
    }
}

// A microphone has no picture, so nothing that places pictures may ask it
// for a size: each such question makes (and logs) a size error, and the
// list is built at every edit. Only a node that claims graphics over a
// source without a size is the studio's fault, said once per list (the
// walk leaves such a node out).
TEST(SceneQueries, AMicrophoneIsListedWithoutBeingAskedForASize) {
    struct Case {
        const char* name;
        const char* parent;  // where the microphone stands
        bool with_graphics;
        std::size_t said;  // size errors logged by one list
        bool listed;
    };
    const std::vector<Case> cases = {
        {"in the scene", "main", false, 0, true},
        {"in a layout beside a camera", "lay", false, 0, true},
        {"a node that claims graphics over it", "lay", true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = solo_layout();
        f.camera("cam", 320, 240);
        f.microphone("mic");
        f.place("n-cam", "cam").in("lay").order(5);
        // Walked before the camera: it must not take the camera's slot.
        auto mic = f.place("n-mic", "mic").in(c.parent).order(10);
        if (!c.with_graphics) mic.without_graphics();
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        logging::LogCapture logs;
        const auto nodes = active_source_nodes(s);
        const auto said = std::ranges::count_if(
            logs.records(), [](const auto& r) { return r.message.find("does not have size") != std::string::npos; });
        EXPECT_EQ(static_cast<std::size_t>(said), c.said);
        const auto cam = std::ranges::find(nodes, std::string("n-cam"), [](const auto& n) { return n.node.id; });
        const auto listed = std::ranges::find(nodes, std::string("n-mic"), [](const auto& n) { return n.node.id; });
        ASSERT_NE(cam, nodes.end());
        EXPECT_EQ(listed != nodes.end(), c.listed);
        if (listed != nodes.end()) EXPECT_FALSE(listed->rect);
        ASSERT_TRUE(cam->rect) << "the camera keeps the layout's one place";
        EXPECT_NEAR(cam->rect->width, 1920.0f, 0.01f);
    }
}

TEST(SceneQueries, CurrentSceneNodesOfAMissingSceneYieldNothing) {
    auto s = nested_studio();
    s.settings.active_scene_id = "gone";
    auto walk = current_scene_nodes(s);
    EXPECT_FALSE(walk.next());
}

TEST(SceneQueries, DeltaSceneNodesListEveryNodeOfTheGivenSceneWithItsQuad) {
    const auto s = nested_studio();
    const auto nodes = delta_scene_media_stream_source_nodes(s, "main");
    ASSERT_EQ(ids_of(nodes), (Ids{"n-logo", "n-g", "n-cam", "n-inner", "n-txt"}));

    ASSERT_TRUE(nodes[2].rect);
    const auto& cam = *nodes[2].rect;
    EXPECT_EQ(cam.top_left, (utils::math::Vector2{100, 50}));
    EXPECT_EQ(cam.bottom_right, (utils::math::Vector2{1060, 590}));
    EXPECT_FLOAT_EQ(cam.width, 960);
    EXPECT_FLOAT_EQ(cam.height, 540);
    ASSERT_TRUE(nodes[4].rect);  // the text inside the nested scene, placed on main's canvas
    EXPECT_EQ(nodes[4].rect->top_left, (utils::math::Vector2{10, 20}));
    EXPECT_EQ(nodes[4].rect->bottom_right, (utils::math::Vector2{410, 110}));

    // Not tied to the active scene: the switch asks for both sides.
    EXPECT_EQ(ids_of(delta_scene_media_stream_source_nodes(s, "other")), (Ids{"n-other-txt"}));
    EXPECT_TRUE(delta_scene_media_stream_source_nodes(s, "gone").empty());
}

}  // namespace

namespace {

// The box a rect covers: its smallest and largest corner coordinates.
struct Bounds {
    float x0, y0, x1, y1;
};
Bounds bounds_of(const graph::SourceNodeRect& r) {
    Bounds b{r.top_left.x, r.top_left.y, r.top_left.x, r.top_left.y};
    for (const auto& p : {r.top_right, r.bottom_left, r.bottom_right}) {
        b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
        b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
    }
    return b;
}

}  // namespace

// A camera's name tag is laid out for a 1920 x 1080 picture; the page's
// outline of it is where the picture shows it: in the camera's lower left
// corner, inside the camera and the canvas, however small the camera's own
// picture and wherever a layout puts it (two participants' cameras side by
// side in a group, one camera stretched over the canvas).
TEST(StudioEventQueries, ANameTagsOutlineLiesInItsCameraAsDrawn) {
    struct Case {
        const char* name;
        std::vector<std::string> clients;
        bool in_layout;
    };
    const std::vector<Case> cases = {
        {"two participants in a group", {"a", "b"}, true},
        {"one camera stretched over the scene", {"a"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphFixture f;
        f.scene("main");
        if (c.in_layout) {
            f.layout("lay", source::LayoutName::Group);
            f.place("n-lay", "lay").in("main");
        }
        std::uint32_t order = 10;
        for (const auto& client : c.clients) {
            const std::string cam = client + "-cam";
            f.camera(cam, 320, 240, client);
            auto& placed = f.place("n-" + cam, cam).in(c.in_layout ? "lay" : "main").order(order--);
            if (!c.in_layout) placed.scale(6.0f, 4.5f);
            // The tag as it is built: its boxes where a 1920 x 1080 picture has them.
            f.shape("name_headline_" + client, 700, 90);
            f.shape("display_name_" + client, 520, 108);
            f.place("hl-" + client, "name_headline_" + client).in(cam).at(160, 970).order(1).dynamic();
            f.place("dn-" + client, "display_name_" + client).in(cam).at(160, 866).order(0).dynamic();
        }
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        for (const auto& id : c.clients) s.upsert_client({.display_name = id, .id = id, .key = id});
        std::map<std::string, Bounds> drawn;
        for (const auto& item : active_source_nodes(s))
            if (item.rect) drawn.emplace(item.node.id, bounds_of(*item.rect));
        for (const auto& client : c.clients) {
            SCOPED_TRACE(client);
            ASSERT_TRUE(drawn.contains("n-" + client + "-cam"));
            ASSERT_TRUE(drawn.contains("dn-" + client)) << "the name box has no outline";
            ASSERT_TRUE(drawn.contains("hl-" + client)) << "the headline box has no outline";
            const auto cam = drawn.at("n-" + client + "-cam");
            for (const auto* id : {"dn-", "hl-"}) {
                const auto tag = drawn.at(id + client);
                SCOPED_TRACE(id);
                EXPECT_GE(tag.x0, cam.x0 - 0.5f);
                EXPECT_LE(tag.x1, cam.x1 + 0.5f);
                EXPECT_GE(tag.y0, cam.y0 - 0.5f);
                EXPECT_LE(tag.y1, cam.y1 + 0.5f);
                EXPECT_GE(tag.x0, 0.0f);
                EXPECT_LE(tag.x1, 1920.0f);
                EXPECT_LE(tag.y1, 1080.0f);
                // In the lower left corner: a 48th of the camera's width in,
                // in its lowest quarter.
                EXPECT_NEAR(tag.x0, cam.x0 + (cam.x1 - cam.x0) / 48, 1.0f);
                EXPECT_GT(tag.y0, cam.y1 - (cam.y1 - cam.y0) / 4);
            }
            // The name box sits on the headline box.
            EXPECT_LT(drawn.at("dn-" + client).y0, drawn.at("hl-" + client).y0);
        }
    }
}

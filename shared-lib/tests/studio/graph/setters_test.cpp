/*
 * Exercises the setters of SourceGraph on small graphs built with GraphFixture: a setter is
 * called, then the stored fields, keys, returned values and error messages are read back. A table
 * of failing calls compares the graph's debug text before and after each call. The geometric tests
 * use numbers traced from a 1920 by 1080 camera shown at a known scale, and check what stays in
 * place when scale, rotation, resolution or device changes. Tests build their own fixtures, so no
 * graph state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_fixture.hpp"

namespace {

using namespace graph_test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The nodes differ on purpose: "n" has graphics at half scale, while "plain" has none and so
// reaches the setters' "not a graphics node" branch. The text, shape and layout are not placed,
// since their setters address a source by id. Later tests rely on "n" starting at x = 0.
GraphFixture small_studio() {
    GraphFixture f;
    f.scene("s");
    f.camera("cam", 1920, 1080);
    f.text("t");
    f.image("img");
    f.shape("shape");
    f.layout("lay", source::LayoutName::Solo);
    f.place("n", "cam").in("s").scale(0.5f, 0.5f);
    f.place("plain", "img").in("s").without_graphics();
    return f;
}

// Every failing setter leaves the whole graph as it was (the debug form shows all of it).
TEST(Setters, FailuresLeaveTheGraphUnchanged) {
    struct Case {
        const char* name;
        // The call takes the graph as an argument because the loop below builds a new one for each
        // case.
        std::function<shared_lib::AppResult<void>(SourceGraph&)> call;
        std::string message;
    };
    // Some setters return the previous value or a diff instead of nothing. This drops that value
    // and passes the error on, so that all cases fit one function type.
    auto v = [](auto r) -> shared_lib::AppResult<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::vector<Case> cases{
        {"alpha NaN", [](SourceGraph& g) { return g.set_node_alpha("n", "k2", kNaN); }, "Non-finite value for `alpha`"},
        {"alpha without graphics", [](SourceGraph& g) { return g.set_node_alpha("plain", "k2", 0.5f); },
         "Node is not a graphics node"},
        {"missing node", [](SourceGraph& g) { return g.set_node_alpha("ghost", "k2", 0.5f); }, "No node found"},
        {"transform infinite", [](SourceGraph& g) { return g.set_node_transform("n", "k2", 0, 0, kInf, 1, 0); },
         "Non-finite value for `scaleX`"},
        {"position NaN", [](SourceGraph& g) { return g.set_node_position("n", "k2", 1, kNaN); },
         "Non-finite value for `y`"},
        {"crop NaN",
         [](SourceGraph& g) {
             return g.set_node_crop("n", "k2", node::RectCrop{kNaN, 0, 1, 1});
         },
         "Non-finite value for `crop`"},
        {"corner NaN",
         [](SourceGraph& g) {
             return g.set_node_corner_radius("n", "k2", node::CornerRadius{1, kNaN, 1, 1});
         },
         "Non-finite value for `cornerRadius`"},
        {"effects NaN",
         [&](SourceGraph& g) {
             // The capture by reference is for v alone, which outlives the table.
             return v(g.set_node_effects("n", "k2", {node::BlurEffect{kInf, true}}));
         },
         "Non-finite value for `effects`"},
        {"scale NaN", [](SourceGraph& g) { return g.set_node_scale("n", "k2", 0, 0, kNaN, 1); },
         "Non-finite value for `scaleX`"},
        {"scale without graphics", [](SourceGraph& g) { return g.set_node_scale("plain", "k2", 0, 0, 1, 1); },
         "Node is not a graphics node"},
        {"scale of a source without width", [](SourceGraph& g) { return g.set_node_scale("words", "k2", 0, 0, 2, 2); },
         "Size must not be zero"},
        {"rotation infinite", [](SourceGraph& g) { return g.set_node_rotation("n", "k2", kInf); },
         "Non-finite value for `rotation`"},
        {"rotation without graphics", [](SourceGraph& g) { return g.set_node_rotation("plain", "k2", 10); },
         "Node is not a graphics node"},
        {"rotation of a missing node", [](SourceGraph& g) { return g.set_node_rotation("ghost", "k2", 10); },
         "No node found"},
        {"device source not in graph",
         [](SourceGraph& g) {
             // This source has valid video but is never inserted into the graph, so the call can
             // only fail on the lookup of its id.
             source::DevicesSource d;
             d.id = "elsewhere";
             d.video = video(1280, 720);
             return g.change_node_device_source("n", "k2", std::pair{1920u, 1080u}, d);
         },
         "No source found"},
        {"device source without video",
         [](SourceGraph& g) {
             // "mic" is added by the loop below, not by small_studio, so this lookup works only on
             // a graph prepared there.
             return g.change_node_device_source("n", "k2", std::pair{1920u, 1080u},
                                                *g.sources.at("mic").as<source::DevicesSource>());
         },
         "Failed to get video size, device source does not have video"},
        {"text colour NaN",
         [](SourceGraph& g) {
             // One non-finite channel is enough to refuse the whole colour.
             return g.set_text_font_color("t", "k2", {1, kNaN, 1, 1});
         },
         "Non-finite value for `fontColor`"},
        {"font size infinite", [](SourceGraph& g) { return g.set_text_font_size("t", "k2", kInf, 1, 1); },
         "Non-finite value for `fontSize`"},
        {"text of image", [](SourceGraph& g) { return g.set_text_text("img", "k2", "x", 1, 1); },
         "Source is not a text"},
        {"shape of text",
         [](SourceGraph& g) {
             return g.set_shape_color("t", "k2", {1, 1, 1, 1});
         },
         "Source is not a shape"},
        {"layout of text", [&](SourceGraph& g) { return v(g.set_layout("t", "k2", source::LayoutName::Group)); },
         "Source is not a layout"},
        {"browser of text", [&](SourceGraph& g) { return v(g.set_browser_url("t", "k2", "https://x")); },
         "Source is not a browser"},
        {"file of text", [&](SourceGraph& g) { return v(g.set_file_looping("t", "k2", true)); },
         "Source is not a file"},
        {"screen of text", [](SourceGraph& g) { return g.set_screen_show_cursor("t", "k2", true); },
         "Source is not a screen source"},
        {"volume NaN", [](SourceGraph& g) { return g.set_audio_volume("cam", "k2", std::nan("")); },
         "Non-finite value for `volume`"},
        {"audio device of text", [&](SourceGraph& g) { return v(g.set_audio_device("t", "k2", "m", 48000, 2)); },
         "No source audio found"},
        {"audio of missing", [](SourceGraph& g) { return g.set_audio_mute("ghost", "k2", true, std::nullopt); },
         "No source audio found"},
        {"video of text", [](SourceGraph& g) { return g.set_video_mute("t", "k2", true, std::nullopt); },
         "No source video found"},
        {"camera resolution zero", [](SourceGraph& g) { return g.set_camera_resolution("cam", "k2", 0, 1080); },
         "Size must not be zero"},
    };
    for (const auto& c : cases) {
        auto f = small_studio();
        f.microphone("mic");
        // A text of width 0 and height 90: a single zero side already makes scaling about an
        // origin fail. The node "words" shows it, because set_node_scale takes a node and not a
        // source.
        f.text("empty", 0, 90);
        f.place("words", "empty").in("s");
        // The snapshot must come after the last fixture call, or the additions themselves would
        // count as a change.
        const std::string before = f.graph.debug_form().compact();
        auto r = c.call(f.graph);
        // This has to stop the test and not just record a failure, since the next line reads
        // error(), which a successful result does not hold.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(f.graph.debug_form().compact(), before) << c.name;
    }
}

TEST(Setters, NodeSettersStoreValueAndKey) {
    auto f = small_studio();
    ASSERT_TRUE(f.graph.set_node_alpha("n", "k-alpha", 0.25f));
    // 0.25 is exact in binary, so plain equality holds without a tolerance.
    EXPECT_EQ(f.graphics("n").alpha, 0.25f);
    EXPECT_EQ(f.node("n").key, "k-alpha");
    // The arguments after the key are x, y, scale x, scale y and rotation. Distinct values make a
    // swapped pair show up: 4 must land in scale_y and 5 in rotation.
    ASSERT_TRUE(f.graph.set_node_transform("n", "k-t", 1, 2, 3, 4, 5));
    EXPECT_EQ(f.graphics("n").rotation, 5.0f);
    EXPECT_EQ(f.graphics("n").scale_y, 4.0f);
    // The setter hands back the list it replaced. The first call therefore returns an empty list,
    // and the second, which clears the effects, returns the one blur stored here.
    auto previous = f.graph.set_node_effects("n", "k-e", {node::BlurEffect{3, true}});
    ASSERT_TRUE(previous);
    EXPECT_TRUE(previous->empty());
    EXPECT_EQ(f.graph.set_node_effects("n", "k-e2", {})->size(), 1u);
    // A name belongs to the node itself, so this setter works on a node without graphics.
    ASSERT_TRUE(f.graph.set_node_name("plain", "k-name", "Renamed"));
    EXPECT_EQ(f.node("plain").name, "Renamed");
}

TEST(Setters, SetNodeActive) {
    auto f = small_studio();
    // A leftover progress of 0.7 makes the reset to 0 visible.
    f.graphics("n").show_transition.last_progress = 0.7f;
    auto shown = f.graph.set_node_active("n", "k1", true);
    // Two layers are tested here: the outer one says that the call succeeded, the inner one that
    // there is a transition to play, given as node id and transition.
    ASSERT_TRUE(shown && *shown);
    EXPECT_EQ((*shown)->first, "n");
    EXPECT_EQ((*shown)->second.last_progress, 0.0f);
    EXPECT_EQ((*shown)->second.direction, state::TransitionDirection::Backwards);
    EXPECT_EQ(f.graphics("n").show_transition.last_progress, 0.0f);
    auto plain = f.graph.set_node_active("plain", "k2", false);
    ASSERT_TRUE(plain);
    // Without graphics there is no transition, so the call succeeds with an empty inner value. The
    // active flag and the key are stored all the same.
    EXPECT_FALSE(*plain);
    EXPECT_FALSE(f.node("plain").active);
    EXPECT_EQ(f.node("plain").key, "k2");
}

// At a width of 1920, a scale of 0.0001 would show 0.192 pixels. The setter raises it to 1/1920,
// exactly one pixel, and keeps the sign. A scale of exactly 0 is not raised. "double" takes the
// node from its starting 0.5 to 1 on both axes.
TEST(Setters, ScaleAboutAnOrigin) {
    struct Case {
        const char* name;
        float sx, sy;
        float expect_sx, expect_sy;
    };
    const std::vector<Case> cases{
        {"zero stored as is", 0, 1, 0, 1},
        {"tiny positive", 0.0001f, 1, 1.0f / 1920, 1},
        {"tiny negative", -0.0001f, 1, -1.0f / 1920, 1},
        {"double", 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        auto f = small_studio();
        ASSERT_TRUE(f.graph.set_node_scale("n", "k", 100, 100, c.sx, c.sy)) << c.name;
        EXPECT_FLOAT_EQ(f.graphics("n").scale_x, c.expect_sx) << c.name;
        EXPECT_FLOAT_EQ(f.graphics("n").scale_y, c.expect_sy) << c.name;
    }
    // The point under the origin stays in place.
    auto f = small_studio();
    f.graphics("n").rotation = 30;
    const auto before = f.graphics("n").transform(1920, 1080);
    // The inverse matrix gives the point of the source that lies under (300, 200) before the call.
    // It exists because the starting scale of 0.5 is not zero on either axis.
    const glm::vec4 local = glm::inverse(before) * glm::vec4(300, 200, 0, 1);
    ASSERT_TRUE(f.graph.set_node_scale("n", "k", 300, 200, 0.8f, 0.6f));
    // The same source point goes through the new matrix. The two scales differ and the node is
    // turned by 30 degrees, so the setter must correct x and y along the rotated axes to bring it
    // back to (300, 200).
    const glm::vec4 after = f.graphics("n").transform(1920, 1080) * local;
    EXPECT_NEAR(after.x, 300, 1e-2);
    EXPECT_NEAR(after.y, 200, 1e-2);
}

TEST(Setters, RotationTurnsARectangleCutAboutItsCentre) {
    // Reads the node's current placement on each call, so one formula measures the centre before
    // and after the rotation.
    const auto centre = [](const node::GraphicsNodeData& g, const node::RectCrop& r) {
        return node::crop_center(1920, 1080, r, g.x, g.y, g.rotation, g.scale_x, g.scale_y);
    };
    const node::RectCrop cut{0.5f, 0.25f, 0.25f, 0.5f};
    auto f = small_studio();
    // The crop is written straight into the node, which keeps set_node_crop out of this test.
    f.graphics("n").crop = cut;
    const auto before = centre(f.graphics("n"), cut);
    ASSERT_TRUE(f.graph.set_node_rotation("n", "k-r", 90));
    EXPECT_EQ(f.graphics("n").rotation, 90.0f);
    EXPECT_EQ(f.node("n").key, "k-r");
    const auto after = centre(f.graphics("n"), cut);
    EXPECT_NEAR(after.x, before.x, 1e-3);
    EXPECT_NEAR(after.y, before.y, 1e-3);
    // The node started at x = 0. If x were still 0, the rotation would not have been offset, and
    // the cut would have had to stay put by itself.
    EXPECT_NE(f.graphics("n").x, 0.0f) << "the node moved to keep the cut in place";

    struct Case {
        const char* name;
        node::Crop crop;
        float scale_x;
    };
    // Two cases in which only the angle may change: a fit crop, which gives no rectangle to turn
    // about, and a rectangle whose horizontal scale is 0. The odd position (7, 9) would reveal any
    // shift.
    for (const auto& c : std::vector<Case>{{"fit", node::CropFit{}, 0.5f}, {"rect, zero scale", cut, 0.0f}}) {
        auto g = small_studio();
        g.graphics("n").crop = c.crop;
        g.graphics("n").scale_x = c.scale_x;
        g.graphics("n").x = 7;
        g.graphics("n").y = 9;
        ASSERT_TRUE(g.graph.set_node_rotation("n", "k", 45)) << c.name;
        EXPECT_EQ(g.graphics("n").rotation, 45.0f) << c.name;
        EXPECT_EQ(g.graphics("n").x, 7.0f) << c.name;
        EXPECT_EQ(g.graphics("n").y, 9.0f) << c.name;
    }
}

// The displayed height is kept: the scales are multiplied by old height / new height. From
// 1920x1080 to 1440x1080 the factor is 1, the shown width drops from 960 to 720, and x moves by
// half the difference, 120, to hold the centre. From 1920x1080 to 1280x720 the factor is 1.5, so
// 0.5 becomes 0.75 and 0.25 becomes 0.375. The shown width stays 960, and x stays 0.
TEST(Setters, CameraResolutionKeepsDisplayedSize) {
    struct Case {
        std::uint32_t w, h;
        float sx, sy, new_sx, new_sy, dx;
    };
    for (const auto& c :
         std::vector<Case>{{1440, 1080, 0.5f, 0.5f, 0.5f, 0.5f, 120}, {1280, 720, 0.5f, 0.25f, 0.75f, 0.375f, 0}}) {
        auto f = small_studio();
        f.graphics("n").scale_x = c.sx;
        f.graphics("n").scale_y = c.sy;
        // Only the camera receives the new key. The node's scale and position change while its own
        // key must stay as it was.
        const std::string node_key = f.node("n").key;
        ASSERT_TRUE(f.graph.set_camera_resolution("cam", "k-cam", c.w, c.h));
        EXPECT_FLOAT_EQ(f.graphics("n").scale_x, c.new_sx);
        EXPECT_FLOAT_EQ(f.graphics("n").scale_y, c.new_sy);
        EXPECT_FLOAT_EQ(f.graphics("n").x, c.dx);
        EXPECT_EQ(f.node("n").key, node_key);
        EXPECT_EQ(f.graph.sources.at("cam").as<source::DevicesSource>()->key, "k-cam");
    }
}

TEST(Setters, ChangeNodeDeviceSourceAndAvatar) {
    auto f = small_studio();
    f.camera("cam2", 1280, 720);
    f.shape("bg_avatar_cam2", 100, 100);
    // The avatar is a node inside the camera source itself, showing a 100 by 100 shape whose id
    // ends in the camera's id.
    f.place("avatar", "bg_avatar_cam2").in("cam2");
    ASSERT_TRUE(f.graph.change_node_device_source("n", "k", std::pair{1920u, 1080u},
                                                  *f.graph.sources.at("cam2").as<source::DevicesSource>()));
    EXPECT_EQ(f.node("n").source_id, "cam2");
    // The shown height was 0.5 * 1080 = 540, and 540 / 720 = 0.75 keeps it on the smaller camera.
    EXPECT_FLOAT_EQ(f.graphics("n").scale_y, 0.75f);
    // The 100 by 100 shape has to cover the 1280 by 720 camera: 1280 / 100 = 12.8 and 720 / 100 =
    // 7.2.
    EXPECT_FLOAT_EQ(f.graphics("avatar").scale_x, 12.8f);
    EXPECT_FLOAT_EQ(f.graphics("avatar").scale_y, 7.2f);
    // A source without an avatar is no error.
    EXPECT_TRUE(f.graph.update_avatar_size("no-avatar", 1, 1));
}

TEST(Setters, SourceSetters) {
    auto f = small_studio();
    // The shape now has two nodes, a persisted one without graphics and a run-time one with
    // graphics. The type change has to pass over the first and still reach the second.
    f.node("plain").source_id = "shape";
    f.place("dyn-shape", "shape").dynamic();
    ASSERT_TRUE(f.graph.set_shape_type("shape", "k-shape", source::ShapeType::Circle));
    EXPECT_EQ(f.graphics("dyn-shape").corner_radius, (node::CornerRadius{540, 540, 540, 540}));
    // The new corners follow from the source, so the key goes to the source and the node keeps the
    // one it was placed with.
    EXPECT_EQ(f.node("dyn-shape").key, "key-dyn-shape");
    ASSERT_TRUE(f.graph.set_shape_type("shape", "k-shape", source::ShapeType::Rectangle));
    // Going back to a rectangle removes the radius altogether, instead of storing zeros.
    EXPECT_FALSE(f.graphics("dyn-shape").corner_radius);

    ASSERT_TRUE(f.graph.set_source_name("lay", "k-lay", "ignored"));
    // For a layout the call succeeds and its key is stored.
    EXPECT_EQ(f.graph.sources.at("lay").as<source::LayoutSource>()->key, "k-lay");
    // The returned value is the layout that was replaced.
    EXPECT_EQ(f.graph.set_layout("lay", "k2", source::LayoutName::Group).value(), source::LayoutName::Solo);

    auto audio_fail = f.graph.set_audio_device("t", "k-t", "m", 1, 1);
    EXPECT_FALSE(audio_fail);
    auto diff = f.graph.set_audio_device("cam", "k-a", "new-mic", 44100, 1);
    ASSERT_TRUE(diff);
    EXPECT_TRUE(diff->updated.contains("cam"));
    EXPECT_EQ(f.graph.sources.at("cam").as<source::DevicesSource>()->audio->device_name, "new-mic");

    GraphFixture g;
    auto& screen = g.screen("scr");
    screen.as<source::ScreenSource>()->audio = audio();
    // A volume other than 1.0 shows whether enabling keeps the audio that is there or replaces it.
    // It is replaced, so the volume reads 1.0 afterwards.
    screen.as<source::ScreenSource>()->audio->volume = 0.3;
    ASSERT_TRUE(g.graph.set_screen_enable_audio("scr", "k", true));
    EXPECT_EQ(g.graph.sources.at("scr").as<source::ScreenSource>()->audio->volume, 1.0);
    ASSERT_TRUE(g.graph.set_screen_enable_audio("scr", "k", false));
    EXPECT_FALSE(g.graph.sources.at("scr").as<source::ScreenSource>()->audio);

    // Updating a source that the graph does not hold returns nothing, and the next line checks
    // that it was not inserted either.
    EXPECT_FALSE(f.graph.update_source_opt(g.graph.sources.at("scr")));
    EXPECT_FALSE(f.graph.source_opt("scr"));
}

}  // namespace

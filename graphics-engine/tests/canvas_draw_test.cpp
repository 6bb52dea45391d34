// The main canvas drawn into the output texture, read back pixel by pixel:
// placement in the reference space, crops, rounded corners, borders,
// opacity, clipping, mirroring and the back-to-front order.

#include <algorithm>
#include <functional>
#include <map>

#include "shared_lib/studio/state/studio_event.hpp"
#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace node = studio::node;

void colour(GraphFixture& f, const std::string& shape, std::array<float, 3> rgb, std::uint32_t w, std::uint32_t h) {
    auto& s = *f.shape(shape, w, h).as<studio::source::ShapeSource>();
    s.color = {rgb[0], rgb[1], rgb[2], 1.0f};
}

using Probes = std::vector<std::pair<std::array<std::uint32_t, 2>, Bgra>>;  // output pixel, colour

class CanvasDraw : public RenderTest {
protected:
    // Draws a fresh main canvas over the fixture and checks the probes.
    void expect_frame(const GraphFixture& f, const Probes& probes, const char* name) {
        state_.canvases.clear();
        main_canvas(studio_of(f));
        frame();
        const auto out = output_pixels();
        for (const auto& [p, expected] : probes)
            EXPECT_TRUE(near(pixel(out, kWidth, p[0], p[1]), expected, 3)) << name << " at " << p[0] << ", " << p[1];
    }
};

TEST_F(CanvasDraw, AShapeLandsAtItsPlaceInTheReferenceSpace) {
    GraphFixture f;
    f.scene("main");
    colour(f, "red", {1, 0, 0}, 400, 200);
    f.place("n", "red").in("main").at(200, 100);
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 400, 200), kRed));
    EXPECT_TRUE(near(at(out, 205, 105), kRed)) << "just inside the top-left corner";
    EXPECT_TRUE(near(at(out, 595, 295), kRed)) << "just inside the bottom-right corner";
    EXPECT_TRUE(near(at(out, 190, 200), kClear));
    EXPECT_TRUE(near(at(out, 610, 200), kClear));
    EXPECT_TRUE(near(at(out, 400, 310), kClear));
}

// A 200 × 100 image of four stripes (red, green, blue, white) placed at
// (100, 100) with scale (1, 2): a 200 × 200 box, which a fifth-size output
// draws from pixel 20 to 60 in both directions.
TEST_F(CanvasDraw, CropModesSampleTheirPartOfTheTexture) {
    struct Case {
        const char* name;
        node::Crop crop;
        Probes probes;
    };
    const std::vector<Case> cases{
        {"stretch: all four stripes",
         node::CropStretch{},
         {{{25, 40}, kRed}, {{35, 40}, kGreen}, {{45, 40}, kBlue}, {{55, 40}, kWhite}}},
        {"fill: the middle half, cropped to the square box",
         node::CropFill{},
         {{{25, 40}, kGreen}, {{35, 40}, kGreen}, {{45, 40}, kBlue}, {{55, 25}, kBlue}}},
        {"fit: letterboxed, the whole picture centred",
         node::CropFit{},
         {{{25, 25}, kClear}, {{25, 55}, kClear}, {{25, 40}, kRed}, {{55, 40}, kWhite}}},
        {"user crop of a quarter on each side",
         node::UserCrop{0.25f, 0.25f, 0.0f, 0.0f},
         {{{25, 40}, kGreen}, {{55, 40}, kBlue}}},
        {"rect crop of the middle half",
         node::RectCrop{0.25f, 0.0f, 0.5f, 1.0f},
         {{{25, 40}, kClear}, {{35, 40}, kGreen}, {{45, 40}, kBlue}, {{55, 40}, kClear}}},
    };
    images_["stripes"] = stripes();
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        f.image("stripes", 200, 100);
        f.place("n", "stripes").in("main").at(100, 100).scale(1, 2).crop(c.crop);
        expect_frame(f, c.probes, c.name);
    }
}

TEST_F(CanvasDraw, MirroredNodeShowsItsStripesReversed) {
    GraphFixture f;
    f.scene("main");
    f.image("stripes", 200, 100);
    images_["stripes"] = stripes();
    f.place("n", "stripes").in("main").at(500, 100).scale(-1, 2);
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    // Where the mirrored box lies follows from the node's own matrix.
    const glm::mat4 m = node::node_transform(200, 100, node::CropStretch{}, 500, 100, 0, -1, 2);
    const glm::vec4 a = m * glm::vec4(0, 50, 0, 1);
    const glm::vec4 b = m * glm::vec4(200, 50, 0, 1);
    const float left = std::min(a.x, b.x);
    ASSERT_GE(left, 0.0f) << "the mirrored box lies on the canvas: " << a.x << ", " << b.x << ", " << a.y;
    auto probe = [&](float fraction) { return at(out, left + 200.0f * fraction, a.y); };
    EXPECT_TRUE(near(probe(0.125f), kWhite, 3));
    EXPECT_TRUE(near(probe(0.375f), kBlue, 3));
    EXPECT_TRUE(near(probe(0.875f), kRed, 3));
}

// A 400 × 400 shape at (100, 100): an 80 × 80 pixel box from pixel 20.
struct EdgeCase {
    const char* name;
    std::function<void(graph_test::NodeSpec&)> setup;
    Probes probes;
};

TEST_F(CanvasDraw, RoundedCornersBordersAndOpacity) {
    // Radius 200 of 1080 on an 80-pixel side: r = 80 × 200 / 1080 ≈ 14.8 px.
    // Within 4 px of a straight edge the alpha rises as distance ÷ 4.
    const std::vector<EdgeCase> cases{
        {"rounded corners",
         [](auto& n) {
             n.graphics().corner_radius = node::CornerRadius{200, 200, 200, 200};
         },
         {{{20, 20}, kClear},          // the corner itself is cut away
          {{21, 21}, kClear},          // still outside the arc
          {{60, 20}, {0, 0, 32, 32}},  // half a pixel from the top edge: alpha 0.5 ÷ 4
          {{60, 60}, kRed}}},
        {"a border of 10 px",
         [](auto& n) {
             n.graphics().border = node::GraphicsNodeBorder{10, {0, 0, 1}};
         },
         {{{27, 60}, kBlue},              // 7.5 px in: the pure stroke
          {{32, 60}, {96, 0, 159, 255}},  // 12.5 px in: stroke blends into the picture
          {{60, 60}, kRed},               // well inside: the picture
          // 1.5 px in: the stroke fades in at alpha 0.375, mixed with the
          // transparent picture's colour: (0.625 red + 0.375 blue) × 0.375.
          {{21, 60}, {36, 0, 60, 96}}}},
        {"half opacity", [](auto& n) { n.alpha(0.5f); }, {{{60, 60}, {0, 0, 128, 128}}}},
        {"zero opacity is not drawn", [](auto& n) { n.alpha(0.0f); }, {{{60, 60}, kClear}}},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        colour(f, "red", {1, 0, 0}, 400, 400);
        auto n = f.place("n", "red").in("main").at(100, 100);
        c.setup(n);
        expect_frame(f, c.probes, c.name);
    }
}

TEST_F(CanvasDraw, LaterNodesBlendOverEarlierOnes) {
    GraphFixture f;
    f.scene("main");
    colour(f, "red", {1, 0, 0}, 400, 400);
    colour(f, "blue", {0, 0, 1}, 400, 400);
    // Higher sort orders come first in the walk, so they lie behind.
    f.place("back", "red").in("main").at(100, 100).order(2);
    f.place("front", "blue").in("main").at(300, 100).order(1).alpha(0.5f);
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 400, 300), {128, 0, 128, 255}, 3)) << "half blue over red";
    EXPECT_TRUE(near(at(out, 200, 300), kRed));
    EXPECT_TRUE(near(at(out, 650, 300), {128, 0, 0, 128}, 3));
}

TEST_F(CanvasDraw, OverflowHiddenClipsChildrenToTheParent) {
    for (bool hidden : {true, false}) {
        state_.canvases.clear();
        GraphFixture f;
        f.scene("main");
        f.group("g", 400, 400);
        colour(f, "wide", {0, 1, 0}, 800, 100);
        auto group = f.place("n-g", "g").in("main").at(100, 100);
        if (hidden) group.overflow_hidden();
        f.place("n-wide", "wide").in("g").at(0, 100);
        main_canvas(studio_of(f));
        frame();
        const auto out = output_pixels();
        EXPECT_TRUE(near(at(out, 400, 250), kGreen)) << "inside the group";
        EXPECT_TRUE(near(at(out, 700, 250), hidden ? kClear : kGreen)) << (hidden ? "clipped" : "not clipped");
    }
}

// The clip a hidden overflow makes reaches the grandchildren through a child
// that does not hide its own, in the space the clipping node was placed in:
// a camera's name tag (a box that does not clip, its text inside) keeps its
// text where the camera is scaled into its place.
TEST_F(CanvasDraw, AClipHandedOnThroughAChildStaysWhereTheClippingNodeIs) {
    GraphFixture f;
    f.scene("main");
    f.group("frame", 400, 300);
    f.group("box", 200, 100);
    colour(f, "ink", {0, 1, 0}, 50, 40);
    colour(f, "spill", {0, 1, 0}, 50, 40);
    // The frame covers (100, 100) to (900, 700).
    f.place("n-frame", "frame").in("main").at(100, 100).scale(2, 2).overflow_hidden();
    f.place("n-box", "box").in("frame").at(20, 150);
    // Inside the frame: (160, 420) to (260, 500).
    f.place("n-ink", "ink").in("box").at(10, 10);
    // Beyond its right edge: (940, 420) to (1040, 500).
    f.place("n-spill", "spill").in("box").at(400, 10);
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 210, 460), kGreen)) << "inside the frame, two levels down";
    EXPECT_TRUE(near(at(out, 990, 460), kClear)) << "beyond the frame, two levels down";
}

TEST_F(CanvasDraw, DepthCounterRunsOutAfterTheLastRepresentableStep) {
    cs::DepthCounter counter;
    EXPECT_FLOAT_EQ(counter.depth(), 0.99999988f);
    counter.lower(0.5f);
    counter.lower(0.6f);
    EXPECT_EQ(counter.depth(), 0.0f) << "a spent counter draws at 0";
    shared_lib::logging::LogCapture logs;
    counter.report();
    EXPECT_TRUE(logs.contains("Depth limit reached! "));
}

TEST_F(CanvasDraw, AMissingTextureHidesTheNodeAndIsLoggedOnce) {
    GraphFixture f;
    f.scene("main");
    colour(f, "red", {1, 0, 0}, 400, 400);
    f.place("n", "red").in("main").at(100, 100);
    auto& canvas = main_canvas(studio_of(f));
    canvas.renderer.resources.remove_texture("red");
    shared_lib::logging::LogCapture logs;
    frame();
    frame();
    EXPECT_TRUE(near(at(output_pixels(), 300, 300), kClear));
    EXPECT_EQ(logs.count("Cannot draw texture for source red, not found"), 1U);
}

TEST_F(CanvasDraw, TheWindowShowsTheOutputInTheMainCanvasViewport) {
    GraphFixture f;
    f.scene("main");
    colour(f, "red", {1, 0, 0}, 1920, 1080);
    f.place("n", "red").in("main");
    auto& canvas = main_canvas(studio_of(f));
    canvas.transformer = cs::animation::Transformer({kWidth / 2.0, 0, kWidth / 2.0, kHeight / 2.0});
    frame();
    auto presented = pipeline_->surface().read_presented_frame();
    ASSERT_TRUE(presented);
    EXPECT_TRUE(near(pixel(*presented, kWidth, 300, 50), kRed));
    EXPECT_TRUE(near(pixel(*presented, kWidth, 100, 50), kClear));
    EXPECT_TRUE(near(pixel(*presented, kWidth, 300, 150), kClear));
}

TEST_F(CanvasDraw, TheLowerThirdCoversTheTargetInFrontWhileItHasSomethingToShow) {
    for (bool comment_on_air : {true, false}) {
        state_.canvases.clear();
        GraphFixture f;
        f.scene("main");
        colour(f, "red", {1, 0, 0}, 1920, 1080);
        f.place("n", "red").in("main");
        studio::source::CommentSource comment;
        comment.id = "comment";
        f.graph.sources.insert_or_assign("comment", studio::source::Source(comment));
        auto studio = studio_of(f);
        if (comment_on_air) studio.settings.active_comment_id = "comment";
        auto& canvas = main_canvas(std::move(studio));
        const auto& layouts = pipeline_->bind_group_layouts();
        auto page = ge::passes::texture::TextureResource::create_for_shape("lower-third", device_, queue(),
                                                                           layouts.texture, 50, 20, {0, 1, 0});
        ASSERT_TRUE(page);
        canvas.renderer.resources.insert_texture("lower-third", std::move(*page));
        auto uniform = ge::passes::UniformResource::create({}, "/lower-third", device_, layouts);
        ASSERT_TRUE(uniform);
        canvas.renderer.resources.insert_uniform("lower-third", studio::node::NodePath::root_node("lower-third"),
                                                 std::move(*uniform));
        frame();
        const auto out = output_pixels();
        // A 50 × 20 page stretched over the whole output, whatever its own size.
        for (const auto& [x, y] :
             {std::pair{40u, 15u}, std::pair{kWidth - 2, kHeight - 2}, std::pair{kWidth - 2, 2u}}) {
            EXPECT_TRUE(near(pixel(out, kWidth, x, y), comment_on_air ? kGreen : kRed))
                << comment_on_air << " at " << x << ", " << y;
        }
    }
}

// Two participants' cameras side by side in a group, each with its name
// tag (laid out for a 1920 x 1080 picture, on cameras of 320 x 240): each
// tag is drawn inside its own camera's picture, on the canvas, and where the
// page's outline of it says, so that what the page outlines is what shows.
TEST_F(CanvasDraw, EachParticipantsNameTagIsDrawnInsideItsCameraWhereItsOutlineIs) {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", studio::source::LayoutName::Group);
    f.place("n-lay", "lay").in("main");
    const std::vector<std::pair<std::string, std::array<float, 3>>> participants{{"a", {1, 0, 0}}, {"b", {0, 0, 1}}};
    std::uint32_t order = 10;
    for (const auto& [client, rgb] : participants) {
        const std::string cam = client + "-cam";
        f.camera(cam, 320, 240, client);
        f.place("n-" + cam, cam).in("lay").order(order--);
        // A green picture, so that the camera's place shows.
        std::vector<std::byte> green(320 * 240 * 4);
        for (std::size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = std::byte{255};
        images_[cam] = std::move(green);
        colour(f, "display_name_" + client, rgb, 520, 108);
        f.place("dn-" + client, "display_name_" + client).in(cam).at(160, 952).order(0).dynamic();
    }
    auto studio = studio_of(f);
    for (const auto& [client, rgb] : participants)
        studio.upsert_client({.display_name = client, .id = client, .key = client});
    std::map<std::string, studio::graph::SourceNodeRect> outlines;
    for (const auto& item : studio::state::active_source_nodes(studio))
        if (item.rect) outlines.emplace(item.node.id, *item.rect);
    main_canvas(studio);
    frame();
    const auto out = output_pixels();
    for (const auto& [client, rgb] : participants) {
        SCOPED_TRACE(client);
        const Bgra tint{int(rgb[2] * 255), int(rgb[1] * 255), int(rgb[0] * 255), 255};
        std::uint32_t x0 = kWidth, y0 = kHeight, x1 = 0, y1 = 0;
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                if (near(pixel(out, kWidth, x, y), tint, 8))
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ASSERT_LE(x0, x1) << "the tag is not drawn";
        ASSERT_TRUE(outlines.contains("n-" + client + "-cam") && outlines.contains("dn-" + client));
        // Output pixels are a fifth of the reference space.
        const auto& cam = outlines.at("n-" + client + "-cam");
        EXPECT_GE(x0 * 5.0f, cam.top_left.x - 5);
        EXPECT_LE(x1 * 5.0f, cam.bottom_right.x + 5);
        EXPECT_GE(y0 * 5.0f, cam.top_left.y - 5);
        EXPECT_LE(y1 * 5.0f, cam.bottom_right.y + 5);
        const auto& tag = outlines.at("dn-" + client);
        EXPECT_NEAR(x0 * 5.0f, tag.top_left.x, 10.0f);
        EXPECT_NEAR(y0 * 5.0f, tag.top_left.y, 10.0f);
        EXPECT_NEAR((x1 + 1) * 5.0f, tag.bottom_right.x, 10.0f);
        EXPECT_NEAR((y1 + 1) * 5.0f, tag.bottom_right.y, 10.0f);
    }
}

TEST_F(CanvasDraw, PreviewCanvasesAreShownOnlyWithAnAreaInPreviewMode3) {
    GraphFixture f;
    f.scene("main");
    main_canvas(studio_of(f));
    // A preview studio: one 270 × 200 scene filled with blue.
    GraphFixture p;
    p.scene("preview", 270, 200);
    colour(p, "blue", {0, 0, 1}, 270, 200);
    p.place("n", "blue").in("preview");
    struct Case {
        const char* name;
        cs::animation::Rect rect;
        std::uint8_t mode;
        bool shown;
    };
    const std::vector<Case> cases{
        {"shown", {100, 50, 135, 100}, 3, true},
        {"no width", {100, 50, 0, 100}, 3, false},
        {"a source with an error", {100, 50, 135, 100}, 0, false},
    };
    for (const auto& c : cases) {
        state_.canvases.erase({.canvas_id = "preview"});
        cs::CanvasState preview({.canvas_id = "preview"}, std::make_shared<const StudioState>(studio_of(p, "preview")));
        preview.transformer = cs::animation::Transformer(c.rect);
        preview.preview_mode = c.mode;
        auto [it, added] = state_.canvases.insert_or_assign(preview.key, std::move(preview));
        sync(it->second);
        frame();
        auto presented = pipeline_->surface().read_presented_frame();
        ASSERT_TRUE(presented);
        EXPECT_TRUE(near(pixel(*presented, kWidth, 160, 100), c.shown ? kBlue : kClear)) << c.name;
        EXPECT_TRUE(near(pixel(*presented, kWidth, 90, 100), kClear)) << c.name << ": outside its viewport";
    }
}

}  // namespace

namespace {

using namespace render_test;

class InspectorPreview : public RenderTest {};

TEST_F(InspectorPreview, TheInspectedNodeIsStretchedOverItsRectangle) {
    graph_test::GraphFixture f;
    f.scene("main");
    f.image("stripes", 200, 100);
    images_["stripes"] = stripes();
    f.place("n", "stripes").in("main").at(1000, 800).scale(0.5f, 0.5f);
    f.camera("muted", 64, 48).as<studio::source::DevicesSource>()->video->mute = true;
    f.place("n-muted", "muted").in("main");
    auto& canvas = main_canvas(studio_of(f));
    canvas.transformer = cs::animation::Transformer({0, 0, double(kWidth), double(kHeight)});
    canvas.inspector_preview = cs::InspectorPreview{.node_id = "n", .rect = {40, 20, 160, 80}};
    frame();
    auto presented = pipeline_->surface().read_presented_frame();
    ASSERT_TRUE(presented);
    EXPECT_TRUE(near(pixel(*presented, kWidth, 60, 60), kRed, 3)) << "first stripe";
    EXPECT_TRUE(near(pixel(*presented, kWidth, 180, 60), kWhite, 3)) << "last stripe";
    EXPECT_TRUE(near(pixel(*presented, kWidth, 250, 60), kClear)) << "outside the rectangle";

    // A muted camera has no picture: the rectangle shows the main canvas.
    canvas.inspector_preview = cs::InspectorPreview{.node_id = "n-muted", .rect = {40, 20, 160, 80}};
    frame();
    presented = pipeline_->surface().read_presented_frame();
    EXPECT_TRUE(near(pixel(*presented, kWidth, 60, 60), kClear));
}

}  // namespace

// The node pipelines: every draw of a canvas walk picks the variant of the
// features its node uses (clip, rounded corners, border; none: the plain
// one), and each variant gives the pixels the full node shader gives the
// same node.

#include <set>

#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace node = studio::node;
namespace wp = ge::passes;

TEST(NodeShaderChoice, EachBlockGetsTheVariantOfTheFeaturesItUses) {
    struct Case {
        const char* name;
        std::function<void(wp::Uniforms&)> setup;
        std::uint32_t features;
    };
    const std::vector<Case> cases{
        {"a plain block", [](wp::Uniforms&) {}, 0},
        {"half opacity and a fitted crop",
         [](wp::Uniforms& u) {
             u.alpha = 0.5f;
             u.crop_mode = {wp::kFitCropMode, wp::kFitCropMode, wp::kFitCropMode, wp::kFitCropMode};
             u.crop = {0.1f, 0.2f, 0.3f, 0.4f};
         },
         0},
        {"one rounded corner", [](wp::Uniforms& u) { u.corner_radius.w = 0.01f; }, wp::kNodeCorners},
        {"a border", [](wp::Uniforms& u) { u.border_width = 1; }, wp::kNodeBorder},
        {"clipped to its parent", [](wp::Uniforms& u) { u.overflow = 1; }, wp::kNodeClip},
        {"clipped and rounded",
         [](wp::Uniforms& u) {
             u.overflow = 1;
             u.corner_radius = glm::vec4(0.1f);
         },
         wp::kNodeClip | wp::kNodeCorners},
        {"everything",
         [](wp::Uniforms& u) {
             u.overflow = 1;
             u.corner_radius.x = 0.1f;
             u.border_width = 3;
         },
         wp::kAllNodeFeatures},
    };
    for (const auto& c : cases) {
        wp::Uniforms u;
        c.setup(u);
        EXPECT_EQ(wp::node_features(u), c.features) << c.name;
        EXPECT_EQ(wp::needs_node_shader(u), c.features != 0) << c.name;
    }
}

class NodePipelinesDraw : public RenderTest {
protected:
    // The main canvas drawn by `pipelines` into a fresh target of the
    // output's size (with a depth target when they test depth), read back.
    std::vector<std::byte> draw_with(cs::CanvasState& canvas, const wp::NodePipelines& pipelines,
                                     wp::DepthTarget depth_target = wp::DepthTarget::Tested) {
        const auto& layouts = pipeline_->bind_group_layouts();
        auto target = wp::texture::RenderTextureResource::create("probe", width_, height_, pipeline_->surface_format(),
                                                                 device_, layouts.texture);
        EXPECT_TRUE(target) << target.error().message();
        auto depth = wp::create_depth_texture("probe_depth", device_, width_, height_);
        auto projection = wp::ProjectionResource::create(width_, height_, device_, layouts);
        auto encoder = device_.create_command_encoder("probe");
        if (!target || !depth || !projection || !encoder) return {};
        {
            auto pass = depth_target == wp::DepthTarget::Tested ? target->begin_render_pass(*encoder, *depth)
                                                                : target->begin_render_pass(*encoder);
            wp::NodePass nodes(pass, pipelines, width_, height_);
            pass.set_bind_group(2, projection->bind_group());
            canvas.draw(nodes, queue(), width_, height_);
        }
        auto commands = encoder->finish();
        EXPECT_TRUE(commands) << commands.error().message();
        if (!commands) return {};
        EXPECT_TRUE(queue().submit({std::move(*commands)}));
        auto bytes = device_.read_texture(target->texture());
        EXPECT_TRUE(bytes) << bytes.error().message();
        return bytes ? *bytes : std::vector<std::byte>{};
    }
};

// Plain nodes of every kind of quad (a stretched and scaled image, a fitted
// one at half opacity, a mirrored shape, a text's glyph quads) beside a
// node of every combination of the three features: each is drawn by its
// own variant and must give what the full shader gives, with or without a
// depth target. The clipped ones are children of a parent that hides its
// overflow, placed across its edge.
TEST_F(NodePipelinesDraw, EveryVariantDrawsWhatTheFullShaderDraws) {
    GraphFixture f;
    f.scene("main");
    f.image("stripes", 200, 100);
    images_["stripes"] = stripes();
    auto& red = *f.shape("red", 400, 400).as<studio::source::ShapeSource>();
    red.color = {1, 0, 0, 1};
    auto& title = *f.text("title", 420, 140).as<studio::source::TextSource>();
    title.text = "Hgjé";
    title.font_size = 100.0f;
    title.font_color = {0.2f, 0.9f, 0.4f, 1.0f};
    f.place("stretched", "stripes").in("main").at(37, 51).scale(1.3f, 2.1f).order(1);
    f.place("fitted", "stripes").in("main").at(400, 60).scale(1.5f, 3).crop(node::CropFit{}).alpha(0.5f).order(2);
    f.place("mirrored", "red").in("main").at(1500, 100).scale(-0.5f, 0.5f).order(3);
    f.place("text", "title").in("main").at(100, 700).order(4);
    // The rounded parent shows a source of its own, so that its children
    // are drawn inside it alone.
    f.shape("frame", 400, 400).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    auto rounded = f.place("rounded", "frame").in("main").at(900, 500).order(5);
    rounded.graphics().corner_radius = node::CornerRadius{200, 200, 200, 200};
    rounded.graphics().border = node::GraphicsNodeBorder{10, {0, 0, 1}};
    rounded.overflow_hidden();
    // Clipped children of the rounded parent, across each of its edges:
    // plain, rounded, bordered, both.
    f.place("child", "stripes").in("frame").at(300, 300).order(1);
    auto rounded_child = f.place("rounded-child", "stripes").in("frame").at(330, -30).order(2);
    rounded_child.graphics().corner_radius = node::CornerRadius{30, 0, 15, 40};
    auto bordered_child = f.place("bordered-child", "stripes").in("frame").at(-40, 340).order(3);
    bordered_child.graphics().border = node::GraphicsNodeBorder{7, {1, 1, 0}};
    auto both_child = f.place("both-child", "stripes").in("frame").at(250, 150).scale(0.7f, 0.7f).order(4);
    both_child.graphics().corner_radius = node::CornerRadius{25, 25, 25, 25};
    both_child.graphics().border = node::GraphicsNodeBorder{5, {0, 1, 1}};
    // Unclipped: rounded alone (one radius larger than the others), and a
    // border alone, rotated, at half opacity.
    auto rounded_only = f.place("rounded-only", "stripes").in("main").at(1400, 400).scale(1.5f, 1.5f).order(6);
    rounded_only.graphics().corner_radius = node::CornerRadius{60, 10, 0, 25};
    auto bordered_only = f.place("bordered-only", "stripes").in("main").at(1450, 750).alpha(0.5f).order(7);
    bordered_only.graphics().border = node::GraphicsNodeBorder{12, {1, 0, 1}};
    bordered_only.graphics().rotation = 20.0f;
    // Rounded and bordered as a picture-in-picture is, unclipped and
    // upright: drawn in parts, its inside by the plain variant.
    auto framed = f.place("framed", "stripes").in("main").at(1400, 880).scale(2.4f, 1.9f).order(8);
    framed.graphics().corner_radius = node::CornerRadius{20, 20, 20, 20};
    framed.graphics().border = node::GraphicsNodeBorder{8, {1, 1, 1}};
    auto& canvas = main_canvas(studio_of(f));

    auto variants = wp::NodePipelines::create(device_, pipeline_->bind_group_layouts(), pipeline_->surface_format());
    ASSERT_TRUE(variants) << variants.error().message();
    const auto chosen = draw_with(canvas, *variants);
    // Each block as the draw left it: every variant drew something.
    std::set<std::uint32_t> used;
    for (const auto& [path, uniform] : canvas.renderer.resources.uniforms)
        used.insert(wp::node_features(uniform.uniforms));
    EXPECT_EQ(used.size(), wp::kNodeVariants) << "variants drawn with";
    const auto reference = draw_with(canvas, wp::NodePipelines::only(variants->full()));
    ASSERT_EQ(chosen.size(), reference.size());
    ASSERT_FALSE(chosen.empty());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (std::abs(std::to_integer<int>(chosen[i]) - std::to_integer<int>(reference[i])) > 1) ++differing;
    EXPECT_EQ(differing, 0u) << "bytes that differ between the chosen variants and the full shader";
    // Draws go back to front, each in front of the last: without a depth
    // target (the output's pass) every byte is the same.
    auto flat = wp::NodePipelines::create(device_, pipeline_->bind_group_layouts(), pipeline_->surface_format(),
                                          wp::DepthTarget::None);
    ASSERT_TRUE(flat) << flat.error().message();
    EXPECT_EQ(draw_with(canvas, *flat, wp::DepthTarget::None), chosen) << "drawn without a depth target";

    // The features are on the frame: the picture, the rounded node's cut
    // corner and its border, the clipped child inside its parent only.
    EXPECT_TRUE(near(at(chosen, 60, 100), kRed));
    EXPECT_TRUE(near(at(chosen, 902, 502), kClear)) << "the rounded corner is cut away";
    EXPECT_TRUE(near(at(chosen, 938, 700), kBlue)) << "the border";
    EXPECT_TRUE(near(at(chosen, 1100, 700), kRed));
    EXPECT_TRUE(near(at(chosen, 1255, 850), kGreen)) << "the child is drawn over its parent's border";
    EXPECT_TRUE(near(at(chosen, 1310, 850), kClear)) << "the child ends at its parent's right edge";
    EXPECT_TRUE(near(at(chosen, 1250, 490), kClear)) << "a child ends at its parent's top edge";
    EXPECT_TRUE(near(at(chosen, 880, 860), kClear)) << "a child ends at its parent's left edge";
    EXPECT_FALSE(near(at(chosen, 920, 860), kClear)) << "that child is drawn inside its parent";
}

}  // namespace

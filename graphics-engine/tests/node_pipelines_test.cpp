// The two node pipelines: every draw of a canvas walk picks the plain one
// unless its node is clipped, rounded or bordered, and a plain draw gives
// the pixels the full node shader gives the same node.

#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace node = studio::node;
namespace wp = ge::passes;

TEST(NodeShaderChoice, OnlyClippedRoundedOrBorderedBlocksNeedTheFullShader) {
    struct Case {
        const char* name;
        std::function<void(wp::Uniforms&)> setup;
        bool full;
    };
    const std::vector<Case> cases{
        {"a plain block", [](wp::Uniforms&) {}, false},
        {"half opacity and a fitted crop",
         [](wp::Uniforms& u) {
             u.alpha = 0.5f;
             u.crop_mode = {wp::kFitCropMode, wp::kFitCropMode, wp::kFitCropMode, wp::kFitCropMode};
             u.crop = {0.1f, 0.2f, 0.3f, 0.4f};
         },
         false},
        {"one rounded corner", [](wp::Uniforms& u) { u.corner_radius.w = 0.01f; }, true},
        {"a border", [](wp::Uniforms& u) { u.border_width = 1; }, true},
        {"clipped to its parent", [](wp::Uniforms& u) { u.overflow = 1; }, true},
    };
    for (const auto& c : cases) {
        wp::Uniforms u;
        c.setup(u);
        EXPECT_EQ(wp::needs_node_shader(u), c.full) << c.name;
    }
}

class NodePipelinesDraw : public RenderTest {
protected:
    // The main canvas drawn by `pipelines` into a fresh target of the
    // output's size, read back.
    std::vector<std::byte> draw_with(cs::CanvasState& canvas, const wp::NodePipelines& pipelines) {
        const auto& layouts = pipeline_->bind_group_layouts();
        auto target = wp::texture::RenderTextureResource::create("probe", width_, height_, pipeline_->surface_format(),
                                                                 device_, layouts.texture);
        EXPECT_TRUE(target) << target.error().message();
        auto depth = wp::create_depth_texture("probe_depth", device_, width_, height_);
        auto projection = wp::ProjectionResource::create(width_, height_, device_, layouts);
        auto encoder = device_.create_command_encoder("probe");
        if (!target || !depth || !projection || !encoder) return {};
        {
            auto pass = target->begin_render_pass(*encoder, *depth);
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
// rounded, bordered node and a clipped child.
TEST_F(NodePipelinesDraw, PlainAndRoundedNodesSideBySideDrawWhatTheFullShaderDraws) {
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
    auto rounded = f.place("rounded", "red").in("main").at(900, 500).order(5);
    rounded.graphics().corner_radius = node::CornerRadius{200, 200, 200, 200};
    rounded.graphics().border = node::GraphicsNodeBorder{10, {0, 0, 1}};
    rounded.overflow_hidden();
    f.place("child", "stripes").in("rounded").at(300, 300).order(1);
    auto& canvas = main_canvas(studio_of(f));

    auto both = wp::NodePipelines::create(device_, pipeline_->bind_group_layouts(), pipeline_->surface_format());
    ASSERT_TRUE(both) << both.error().message();
    const wp::NodePipelines full_only{both->full, both->full};
    const auto chosen = draw_with(canvas, *both);
    const auto reference = draw_with(canvas, full_only);
    ASSERT_EQ(chosen.size(), reference.size());
    ASSERT_FALSE(chosen.empty());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (std::abs(std::to_integer<int>(chosen[i]) - std::to_integer<int>(reference[i])) > 1) ++differing;
    EXPECT_EQ(differing, 0u) << "bytes that differ between the chosen pipelines and the full shader";

    // Both kinds are on the frame: the picture, the rounded node's cut
    // corner and its border, the clipped child inside its parent only.
    EXPECT_TRUE(near(at(chosen, 60, 100), kRed));
    EXPECT_TRUE(near(at(chosen, 902, 502), kClear)) << "the rounded corner is cut away";
    EXPECT_TRUE(near(at(chosen, 938, 700), kBlue)) << "the border";
    EXPECT_TRUE(near(at(chosen, 1100, 700), kRed));
    EXPECT_FALSE(near(at(chosen, 1220, 850), kRed)) << "the child is drawn over its parent";
    EXPECT_TRUE(near(at(chosen, 1310, 850), kClear)) << "the child ends at its parent's edge";
}

}  // namespace

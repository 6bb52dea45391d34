// Nested scenes and blurred effect layers, rendered in the pre-tick and
// composited by the main canvas.

#include <cmath>
#include <functional>
#include <limits>

#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace node = studio::node;

void colour_shape(GraphFixture& f, const std::string& shape, std::array<float, 3> rgb, std::uint32_t w,
                  std::uint32_t h) {
    f.shape(shape, w, h).as<studio::source::ShapeSource>()->color = {rgb[0], rgb[1], rgb[2], 1.0f};
}

class PreRender : public RenderTest {
protected:
    // A white shape over the left half of the output, blurred by `effects`:
    // its right edge falls between output pixels 191 and 192.
    std::vector<std::byte> blurred_edge(std::vector<node::GraphicsEffect> effects) {
        state_.canvases.clear();
        GraphFixture f;
        f.scene("main");
        colour_shape(f, "white", {1, 1, 1}, 960, 1080);
        f.place("n", "white").in("main").graphics().effects = std::move(effects);
        main_canvas(studio_of(f));
        frame();
        return output_pixels();
    }
    int alpha_at(const std::vector<std::byte>& out, std::uint32_t x) { return pixel(out, kWidth, x, kHeight / 2)[3]; }
};

TEST_F(PreRender, BlurWeightsFollowTheGaussianOfTheRadius) {
    // The layer's alpha beside the edge is the sum of the weights of the taps
    // that land on the shape: radius 3 (sigma 1, seven taps) weighs
    // 0.00443, 0.05401, 0.24204, 0.39905, …; radius 2.5 five taps
    // 0.02691, 0.23337, 0.47944, ….
    struct Case {
        const char* name;
        float radius;
        std::array<double, 3> alphas;  // pixels 191 (last inside), 192, 193
    };
    const std::vector<Case> cases{
        {"radius 3", 3.0f, {0.39905 + 0.24204 + 0.05401 + 0.00443, 0.24204 + 0.05401 + 0.00443, 0.05401 + 0.00443}},
        {"radius 2.5", 2.5f, {0.47944 + 0.23337 + 0.02691, 0.23337 + 0.02691, 0.02691}},
        {"radius 0 copies", 0.0f, {1, 0, 0}},
        {"a negative radius copies", -4.0f, {1, 0, 0}},
        {"a radius that is not a number copies", std::numeric_limits<float>::quiet_NaN(), {1, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto out = blurred_edge({node::BlurEffect{c.radius, true}});
        for (std::uint32_t i = 0; i < 3; ++i)
            EXPECT_NEAR(alpha_at(out, 191 + i), c.alphas[i] * 255.0, 2.0) << c.name << ", pixel " << 191 + i;
        EXPECT_EQ(alpha_at(out, 100), 255) << c.name << ": far from the edge";
    }
}

TEST_F(PreRender, AHugeRadiusIsHeldToABoundedKernel) {
    const auto out = blurred_edge({node::BlurEffect{1e30f, true}});
    EXPECT_GT(alpha_at(out, 192), 60);
    EXPECT_LT(alpha_at(out, 192), 200);
    EXPECT_GT(alpha_at(out, 240), 0) << "a 64-texel kernel reaches 48 pixels out";
}

TEST_F(PreRender, InactiveEffectsLeaveTheLayerSharpAndTwoBlursCompound) {
    auto sharp = blurred_edge({node::BlurEffect{3.0f, false}});
    EXPECT_EQ(alpha_at(sharp, 191), 255);
    EXPECT_EQ(alpha_at(sharp, 192), 0);

    const auto once = blurred_edge({node::BlurEffect{3.0f, true}});
    const auto twice = blurred_edge({node::BlurEffect{3.0f, true}, node::BlurEffect{3.0f, true}});
    EXPECT_GT(alpha_at(twice, 193), alpha_at(once, 193) + 5) << "the second blur spreads the first";
    // Both passes of both blurs leave the pair where the frame found it.
    const auto& pair =
        state_.canvases.begin()->second.renderer.pre_render_resources->resources.effects_textures.begin()->second;
    EXPECT_EQ(pair.current, 0U);
}

TEST_F(PreRender, NestedScenesAreRenderedInnermostFirst) {
    GraphFixture f;
    f.scene("main");
    f.scene("a");
    f.scene("b");
    colour_shape(f, "red", {1, 0, 0}, 1920, 1080);
    colour_shape(f, "blue", {0, 0, 1}, 1920, 1080);
    f.place("n-a", "a").in("main").at(960, 0).scale(0.5f, 0.5f);
    f.place("n-red", "red").in("a").order(2);
    f.place("n-b", "b").in("a").scale(0.5f, 0.5f).order(1);
    f.place("n-blue", "blue").in("b");
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 1200, 100), kBlue)) << "b inside a";
    EXPECT_TRUE(near(at(out, 1700, 400), kRed)) << "the rest of a";
    EXPECT_TRUE(near(at(out, 400, 400), kClear)) << "outside a";
    EXPECT_TRUE(near(at(out, 1200, 700), kClear)) << "below a";
}

// A nested scene is rendered at the size it is shown at: its pixels match
// those of its content placed straight in the output (one pixel's blend at
// the edges aside), also where it lies partly off the output's edges.
TEST_F(PreRender, ANestedSceneShowsWhatItsContentShowsPlacedDirectly) {
    struct Case {
        const char* name;
        float x, y, scale;
    };
    const std::vector<Case> cases{
        {"half size, partly off the right and bottom edges", 1200.0f, 600.0f, 0.5f},
        {"half size, partly off the left and top edges", -300.0f, -200.0f, 0.5f},
        {"a quarter, past the bottom right corner", 1700.0f, 950.0f, 0.25f},
        {"the whole output", 0.0f, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        auto draw = [&](bool nested) {
            GraphFixture f;
            f.scene("main");
            colour_shape(f, "red", {1, 0, 0}, 960, 540);
            colour_shape(f, "blue", {0, 0, 1}, 960, 540);
            if (nested) {
                f.scene("a");
                f.place("n-a", "a").in("main").at(c.x, c.y).scale(c.scale, c.scale);
                f.place("n-red", "red").in("a").order(2);
                f.place("n-blue", "blue").in("a").at(960, 540).order(1);
            } else {
                f.place("n-red", "red").in("main").at(c.x, c.y).scale(c.scale, c.scale).order(2);
                f.place("n-blue", "blue")
                    .in("main")
                    .at(c.x + 960.0f * c.scale, c.y + 540.0f * c.scale)
                    .scale(c.scale, c.scale)
                    .order(1);
            }
            state_.canvases.clear();
            auto& canvas = main_canvas(studio_of(f));
            frame();
            if (nested && c.scale < 1.0f) {
                const auto size =
                    canvas.renderer.pre_render_resources->resources.scene_textures.at("a").texture().size();
                EXPECT_LT(size.width, kWidth) << c.name << ": the scene's target is the size it is shown at";
                EXPECT_LT(size.height, kHeight) << c.name;
            }
            return output_pixels();
        };
        const auto direct = draw(false);
        const auto nested = draw(true);
        ASSERT_EQ(nested.size(), direct.size()) << c.name;
        std::size_t differing = 0;
        for (std::uint32_t y = 1; y + 1 < kHeight; ++y)
            for (std::uint32_t x = 1; x + 1 < kWidth; ++x) {
                // Only where the direct picture is uniform around the pixel.
                bool uniform = true;
                for (int dy = -1; dy <= 1 && uniform; ++dy)
                    for (int dx = -1; dx <= 1 && uniform; ++dx)
                        for (std::size_t ch = 0; ch < 4; ++ch)
                            uniform =
                                uniform && pixel(direct, kWidth, x + dx, y + dy)[ch] == pixel(direct, kWidth, x, y)[ch];
                if (!uniform) continue;
                for (std::size_t ch = 0; ch < 4; ++ch)
                    if (std::abs(pixel(nested, kWidth, x, y)[ch] - pixel(direct, kWidth, x, y)[ch]) > 3) {
                        ++differing;
                        break;
                    }
            }
        EXPECT_EQ(differing, 0u) << c.name;
        const float red_x = c.x + 480.0f * c.scale;
        const float red_y = c.y + 270.0f * c.scale;
        if (red_x >= 0.0f && red_y >= 0.0f)
            EXPECT_TRUE(near(at(nested, red_x, red_y), kRed)) << c.name << ": the red part is drawn";
        else
            EXPECT_TRUE(near(at(nested, c.x + 1440.0f * c.scale, c.y + 810.0f * c.scale), kBlue))
                << c.name << ": the blue part is drawn";
    }
}

// A nested scene's target keeps its picture while nothing it shows
// changes, and the first frame after a change inside it, of the studio or
// of a texture it samples, also two scenes deep, shows the change. Scene
// "a" (half size, top left) holds a red shape over its top left quarter, an
// image in its bottom left quarter and scene "b" (half of "a", top right),
// which holds a blue shape over all of it.
TEST_F(PreRender, ANestedSceneIsDrawnAgainAtOnceWhenSomethingInsideItChanges) {
    struct Case {
        const char* name;
        // Applied to the studio, which is then synchronised; none: the
        // image's pixels are rewritten in place instead.
        std::function<void(GraphFixture&)> edit;
        float rx, ry;  // where the change shows, in the output's reference space
        Bgra before, after;
    };
    const std::vector<Case> cases{
        {"a node inside moved", [](GraphFixture& f) { f.place("n-red", "red").in("a").at(960, 540).order(3); }, 200,
         100, kRed, kClear},
        {"a shape inside recoloured",
         [](GraphFixture& f) {
             colour_shape(f, "red", {0, 1, 0}, 960, 540);
         },
         200, 100, kRed, kGreen},
        {"a node inside faded out", [](GraphFixture& f) { f.place("n-red", "red").in("a").alpha(0).order(3); }, 200,
         100, kRed, kClear},
        {"the image's pixels rewritten", nullptr, 100, 400, kRed, kGreen},
        {"a node two scenes deep moved", [](GraphFixture& f) { f.place("n-blue", "blue").in("b").at(0, 1080); }, 700,
         100, kBlue, kClear},
    };
    images_["image"] = stripes();
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        f.scene("a");
        f.scene("b");
        colour_shape(f, "red", {1, 0, 0}, 960, 540);
        colour_shape(f, "blue", {0, 0, 1}, 1920, 1080);
        f.image("image", 200, 100);
        f.place("n-a", "a").in("main").scale(0.5f, 0.5f);
        f.place("n-red", "red").in("a").order(3);
        f.place("n-image", "image").in("a").at(0, 540).scale(4.8f, 5.4f).order(2);
        f.place("n-b", "b").in("a").at(960, 0).scale(0.5f, 0.5f).order(1);
        f.place("n-blue", "blue").in("b");
        state_.canvases.clear();
        auto& canvas = main_canvas(studio_of(f));
        const auto& pre = canvas.renderer.pre_render_resources->resources;
        frame();
        const auto drawn = pre.scene_passes;
        ++state_.changes;
        frame();
        EXPECT_EQ(pre.scene_passes, drawn) << c.name << ": a frame in which nothing inside them changed";
        EXPECT_TRUE(near(at(output_pixels(), c.rx, c.ry), c.before)) << c.name << ": before";
        if (c.edit) {
            c.edit(f);
            canvas.studio = std::make_shared<const StudioState>(studio_of(f));
            sync(canvas);
        } else {
            std::vector<std::byte> green(200 * 100 * 4);
            for (std::size_t i = 0; i < green.size(); i += 4) {
                green[i + 1] = std::byte{255};
                green[i + 3] = std::byte{255};
            }
            const auto* image = canvas.renderer.resources.get_texture("image");
            ASSERT_NE(image, nullptr);
            ASSERT_TRUE(queue().write_texture({.texture = image->texture()}, green, {}, {200, 100, 1}));
        }
        frame();
        EXPECT_TRUE(near(at(output_pixels(), c.rx, c.ry), c.after)) << c.name << ": the next frame";
    }
}

// A nested scene is composited only where its last pass drew, which is
// little of it here: the output is the same, pixel for pixel, as with its
// whole quad drawn, wherever the scene lies (partly off the output, turned,
// off the target's texels).
TEST_F(PreRender, ANestedSceneDrawnWhereItHoldsSomethingLooksAsDrawnWhole) {
    struct Case {
        const char* name;
        float x, y, scale, rotation;
        float content_x, content_y;  // the image's place in the scene
        bool bordered = false;       // a border runs along the scene's quad, far from its content
    };
    const std::vector<Case> cases{
        {"a quarter, its content at its bottom, partly off the right edge", 1700.0f, 300.0f, 0.25f, 0.0f, 401.0f,
         975.0f},
        {"half size, partly off the left and top edges", -300.0f, -200.0f, 0.5f, 0.0f, 705.0f, 505.0f},
        {"a third, turned, off the texels", 601.0f, 333.0f, 0.33f, 30.0f, 1003.0f, 101.0f},
        {"past the bottom edge, its content at its top left", 300.0f, 900.0f, 0.4f, 0.0f, 0.0f, 0.0f},
        {"the whole output", 0.0f, 0.0f, 1.0f, 0.0f, 1201.0f, 601.0f},
        {"half size, bordered", 400.0f, 300.0f, 0.5f, 0.0f, 801.0f, 401.0f, true},
    };
    images_["image"] = stripes();
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        f.scene("a");
        f.image("image", 200, 100);
        auto placed = f.place("n-a", "a").in("main").at(c.x, c.y).scale(c.scale, c.scale).rotate(c.rotation);
        if (c.bordered) placed.graphics().border = node::GraphicsNodeBorder{6, {1, 1, 1}};
        f.place("n-image", "image").in("a").at(c.content_x, c.content_y);
        state_.canvases.clear();
        auto& canvas = main_canvas(studio_of(f));
        frame();
        const auto trimmed = output_pixels();
        // The next frame with what the scene's pass touched forgotten: its
        // target as it was, drawn over the whole quad.
        ++state_.changes;
        ASSERT_TRUE(pipeline_->pre_tick(state_, 16ms));
        canvas.renderer.pre_render_resources->resources.scene_contents.clear();
        ASSERT_TRUE(pipeline_->tick(state_, 16ms));
        const auto whole = output_pixels();
        ASSERT_EQ(trimmed.size(), whole.size()) << c.name;
        std::size_t differing = 0;
        std::size_t shown = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            differing += trimmed[i] != whole[i] ? 1 : 0;
            shown += i % 4 == 3 && whole[i] != std::byte{0} ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u) << c.name;
        EXPECT_GT(shown, 0u) << c.name << ": the image is drawn";
    }
}

// A scene's target holds what its draws blended over transparent black:
// colour premultiplied by its alpha. Composited so, a half-transparent
// pixel inside it shows as it does placed directly, over the picture below
// the scene and over nothing, however deep the scene and whatever its own
// opacity; as a straight colour it would come out darker at each level.
TEST_F(PreRender, HalfTransparentPixelsOfANestedSceneBlendAsTheyWereDrawn) {
    struct Case {
        const char* name;
        int depth;
        float scene_alpha;  // of each scene node
    };
    const std::vector<Case> cases{
        {"one scene deep", 1, 1.0f},
        {"two scenes deep", 2, 1.0f},
        {"one scene deep at half opacity", 1, 0.5f},
        {"two scenes deep, each at half opacity", 2, 0.5f},
    };
    constexpr float kShapeAlpha = 0.5f;
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        colour_shape(f, "blue", {0, 0, 1}, 1920, 540);
        colour_shape(f, "red", {1, 0, 0}, 960, 1080);
        f.place("n-blue", "blue").in("main").order(2);
        std::string holder = "main";
        for (int level = 0; level < c.depth; ++level) {
            const std::string scene = "s" + std::to_string(level);
            f.scene(scene);
            f.place("n-" + scene, scene).in(holder).alpha(c.scene_alpha).order(1);
            holder = scene;
        }
        f.place("n-red", "red").in(holder).alpha(kShapeAlpha);
        state_.canvases.clear();
        main_canvas(studio_of(f));
        frame();
        const auto out = output_pixels();
        const float a = kShapeAlpha * std::pow(c.scene_alpha, static_cast<float>(c.depth));
        const int red = static_cast<int>(std::lround(255.0f * a));
        EXPECT_TRUE(near(at(out, 480, 270), {255 - red, 0, red, 255})) << c.name << ": over the blue shape";
        EXPECT_TRUE(near(at(out, 480, 810), {0, 0, red, red})) << c.name << ": over nothing";
        EXPECT_TRUE(near(at(out, 1440, 270), kBlue)) << c.name << ": beside the red shape";
    }
}

// A blurred node's layer holds what its draw blended over transparent
// black, colour premultiplied by its alpha, as a scene's target does:
// composited so, a half-transparent node shows through a layer that copies
// as it does drawn directly, and a blurred white edge over nothing keeps
// white's colour at every alpha. As a straight colour both came out darker
// (a half-transparent red at a quarter red, the edge's colour at its alpha
// squared).
TEST_F(PreRender, ABlurredNodesSoftPixelsBlendAsItsDrawDoes) {
    const auto half_red_over_blue = [&](std::vector<node::GraphicsEffect> effects) {
        state_.canvases.clear();
        GraphFixture f;
        f.scene("main");
        colour_shape(f, "blue", {0, 0, 1}, 1920, 540);
        colour_shape(f, "red", {1, 0, 0}, 960, 1080);
        f.place("n-blue", "blue").in("main").order(2);
        f.place("n-red", "red").in("main").alpha(0.5f).graphics().effects = std::move(effects);
        main_canvas(studio_of(f));
        frame();
        return output_pixels();
    };
    const auto direct = half_red_over_blue({});
    const auto layered = half_red_over_blue({node::BlurEffect{0.0f, true}});
    for (const auto& [x, y, where] : {std::tuple{480U, 270U, "over the blue shape"}, {480U, 810U, "over nothing"}})
        EXPECT_TRUE(near(at(layered, x, y), at(direct, x, y))) << where;

    const auto edge = blurred_edge({node::BlurEffect{3.0f, true}});
    for (std::uint32_t x = 190; x < 196; ++x) {
        const auto p = pixel(edge, kWidth, x, kHeight / 2);
        EXPECT_TRUE(near(p, {p[3], p[3], p[3], p[3]})) << "pixel " << x << " of the blurred white edge";
    }
}

// While a transition slides out the scene the canvas leaves, the nested
// scenes and blurred nodes in it are rendered too, where the transition
// puts them: half way through, each shows as it does placed directly at
// its halfway place in the active scene.
TEST_F(PreRender, TheOutgoingScenesNestedScenesAndBlurredNodesShowWhereItSlides) {
    struct Case {
        const char* name;
        std::function<void(GraphFixture&, const std::string& in, float shift)> content;
    };
    const std::vector<Case> cases{
        {"a nested scene",
         [](GraphFixture& f, const std::string& in, float shift) {
             f.scene("a");
             f.place("n-a", "a").in(in).at(shift, 0).scale(0.5f, 0.5f);
             f.place("n-red", "red").in("a").at(400, 300);
         }},
        {"a blurred node", [](GraphFixture& f, const std::string& in,
                              float shift) { f.place("n-red", "red").in(in).at(300.0f + shift, 400).blur(6.0f); }},
        {"a blurred node in a nested scene",
         [](GraphFixture& f, const std::string& in, float shift) {
             f.scene("a");
             f.place("n-a", "a").in(in).at(shift, 0);
             f.place("n-red", "red").in("a").at(300, 400).blur(6.0f);
         }},
    };
    constexpr float kSlide = 400.0f;  // reference pixels over the whole transition
    for (const auto& c : cases) {
        auto draw = [&](bool outgoing) {
            GraphFixture f;
            f.scene("main");
            colour_shape(f, "red", {1, 0, 0}, 600, 400);
            if (outgoing) {
                f.scene("old");
                c.content(f, "old", 0.0f);
            } else {
                c.content(f, "main", kSlide / 2);
            }
            state_.canvases.clear();
            auto& canvas = main_canvas(studio_of(f));
            if (outgoing) {
                canvas.renderer.outgoing_scene = "old";
                canvas.renderer.animation_composer.add_transitions(
                    {{"old", studio::state::make_transition(studio::state::AnimationTranslate{{0, 0}, {kSlide, 0}},
                                                            1000, studio::state::EasingLinear{},
                                                            studio::state::TransitionDirection::Forwards)}},
                    {});
            }
            frame(500ms);
            return output_pixels();
        };
        const auto direct = draw(false);
        const auto slid = draw(true);
        ASSERT_EQ(slid.size(), direct.size());
        std::size_t apart = 0;
        std::size_t shown = 0;
        for (std::size_t i = 0; i < direct.size(); i += 4) {
            shown += std::to_integer<int>(direct[i + 3]) > 0 ? 1 : 0;
            for (std::size_t ch = 0; ch < 4; ++ch)
                if (std::abs(std::to_integer<int>(slid[i + ch]) - std::to_integer<int>(direct[i + ch])) > 2) {
                    ++apart;
                    break;
                }
        }
        EXPECT_GT(shown, 1000u) << c.name << ": placed directly";
        EXPECT_EQ(apart, 0u) << c.name;
    }
}

TEST_F(PreRender, ASceneInsideItselfIsRenderedOnceAndTheFrameGoesOn) {
    GraphFixture f;
    f.scene("main");
    f.scene("a");
    colour_shape(f, "red", {1, 0, 0}, 1920, 1080);
    f.place("n-a", "a").in("main").scale(0.5f, 0.5f);
    f.place("n-red", "red").in("a").order(2);
    f.place("n-self", "a").in("a").at(960, 540).scale(0.5f, 0.5f).order(1);
    main_canvas(studio_of(f));
    frame();
    frame();
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 400, 200), kRed));
    EXPECT_TRUE(near(at(out, 1400, 200), kClear));
}

TEST_F(PreRender, ASceneNodeWithEffectsIsDrawnFromItsLayer) {
    GraphFixture f;
    f.scene("main");
    f.scene("a");
    colour_shape(f, "white", {1, 1, 1}, 960, 1080);
    f.place("n-a", "a").in("main").blur(3.0f);
    f.place("n-white", "white").in("a");
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_NEAR(pixel(out, kWidth, 192, kHeight / 2)[3], 0.30048 * 255.0, 2.0);
}

TEST_F(PreRender, RemovingANodeReleasesEverythingKeptForIt) {
    GraphFixture f;
    f.scene("main");
    f.scene("a");
    colour_shape(f, "white", {1, 1, 1}, 960, 1080);
    f.place("n-a", "a").in("main");
    f.place("n-blur", "white").in("main").blur(2.0f);
    auto& canvas = main_canvas(studio_of(f));
    auto& pre = *canvas.renderer.pre_render_resources;
    ASSERT_EQ(pre.blur.uniforms.size(), 1U);
    canvas.renderer.remove_node_resources_by_id("n-blur");
    EXPECT_TRUE(pre.blur.uniforms.empty());
    EXPECT_TRUE(pre.resources.effects_textures.empty());
    EXPECT_FALSE(canvas.renderer.resources.paths_by_node.contains("n-blur"));
    EXPECT_TRUE(pre.resources.remove_effects_resources("n-blur").empty()) << "a second removal finds nothing";
    canvas.renderer.remove_node_resources_by_id("n-a");
    EXPECT_FALSE(pre.resources.scene_uniforms.contains("n-a"));
    EXPECT_TRUE(pre.resources.scene_textures.contains("a")) << "the scene's target stays until the scene goes";
}

// A rounded node in an effect layer that lies away from the output's
// corner is drawn as it is without the layer: the node shader draws its
// edges and its inside apart, each within a scissor, which must land on
// the layer's target where its viewport puts the node.
TEST_F(PreRender, ARoundedNodeInALayerAwayFromTheCornerIsDrawnWhole) {
    auto draw = [&](bool layered) {
        state_.canvases.clear();
        GraphFixture f;
        f.scene("main");
        colour_shape(f, "red", {1, 0, 0}, 600, 400);
        auto placed = f.place("n", "red").in("main").at(1000, 500);
        placed.graphics().corner_radius = node::CornerRadius{60, 60, 60, 60};
        // A radius below one texel copies the layer as it is.
        if (layered) placed.blur(0.5f);
        main_canvas(studio_of(f));
        frame();
        return output_pixels();
    };
    const auto plain = draw(false);
    const auto layered = draw(true);
    ASSERT_TRUE(near(at(plain, 1300, 700), kRed));
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            if (!near(pixel(layered, kWidth, x, y), pixel(plain, kWidth, x, y), 3)) ++differing;
    EXPECT_EQ(differing, 0U);
    EXPECT_TRUE(near(at(layered, 1300, 700), kRed)) << "the inside";
    EXPECT_TRUE(near(at(layered, 1040, 700), kRed)) << "by the left edge";
}

// A preview of scene "s" as the page shows one in a card: the 270 x 200
// preview scene, stretched over 320 x 180 pixels of the window at (40, 8),
// holding "s". Scene "s" holds scene "t" over its top left quarter (a red
// shape over all of "t") and, over its right half, a green shape blurred by
// `radius`.
class PreviewPreRender : public RenderTest {
protected:
    static constexpr cs::animation::Rect kShown{40, 8, 320, 180};

    static StudioState scene_preview(float radius) {
        GraphFixture p;
        p.scene("preview", 270, 200);
        p.scene("s");
        p.place("n-s", "s").in("preview").scale(270.0f / 1920.0f, 200.0f / 1080.0f);
        colour_shape(p, "green", {0, 1, 0}, 960, 1080);
        p.place("n-green", "green").in("s").at(960, 0).blur(radius);
        colour_shape(p, "red", {1, 0, 0}, 1920, 1080);
        p.scene("t");
        p.place("n-t", "t").in("s").scale(0.5f, 0.5f);
        p.place("n-red", "red").in("t");
        return studio_of(p, "preview");
    }
    cs::CanvasState& preview(StudioState studio, std::uint8_t mode = 3) {
        cs::CanvasState canvas({.canvas_id = "preview", .source_id = "s"},
                               std::make_shared<const StudioState>(std::move(studio)));
        canvas.transformer = cs::animation::Transformer(kShown);
        canvas.preview_mode = mode;
        auto [it, added] = state_.canvases.insert_or_assign(canvas.key, std::move(canvas));
        sync(it->second);
        return it->second;
    }
    std::vector<std::byte> window() {
        auto shown = pipeline_->surface().read_presented_frame();
        EXPECT_TRUE(shown);
        return shown ? *shown : std::vector<std::byte>{};
    }
    // The window's pixel at the preview scene's coordinates (0..270, 0..200).
    Bgra in_preview(const std::vector<std::byte>& bytes, float px, float py) const {
        return pixel(bytes, kWidth, static_cast<std::uint32_t>(kShown.x + px * kShown.width / 270.0),
                     static_cast<std::uint32_t>(kShown.y + py * kShown.height / 200.0));
    }
};

TEST_F(PreviewPreRender, APreviewShowsItsNestedScenesAndBlurredLayersFromTargetsOfItsOwnSize) {
    GraphFixture f;
    f.scene("main");
    main_canvas(studio_of(f));
    auto& canvas = preview(scene_preview(60.0f));
    frame();
    auto out = window();
    EXPECT_TRUE(near(in_preview(out, 60, 45), kRed, 3)) << "the scene nested in the previewed scene";
    EXPECT_TRUE(near(in_preview(out, 60, 150), kClear)) << "below it";
    EXPECT_TRUE(near(in_preview(out, 205, 100), kGreen, 3)) << "the blurred layer, far from its edges";
    // Across the layer's left edge, at 135, its alpha falls off gradually,
    // as its blur spreads it, where a sharp edge would jump from 0 to 255.
    const int outside = in_preview(out, 131, 100)[3];
    const int inside = in_preview(out, 139, 100)[3];
    EXPECT_GT(outside, 5) << "the blur spreads the layer past its edge";
    EXPECT_LT(outside, 128);
    EXPECT_GT(inside, 128);
    EXPECT_LT(inside, 250) << "and softens it inside";
    EXPECT_TRUE(near(pixel(out, kWidth, 20, 100), kClear)) << "outside the preview";

    // Every target is about the size the preview shows it at, nowhere near
    // the output's reference space it is laid out in.
    ASSERT_TRUE(canvas.renderer.pre_render_resources);
    const auto& pre = canvas.renderer.pre_render_resources->resources;
    std::vector<std::pair<std::string, gpu::Extent3d>> targets;
    for (const auto& [id, target] : pre.scene_textures) targets.emplace_back(id, target.texture().size());
    for (const auto& [path, pair] : pre.effects_textures)
        if (pair.has_targets()) targets.emplace_back(path.text(), pair.textures[0].texture().size());
    EXPECT_EQ(targets.size(), 3U) << "scenes s and t and the blurred layer";
    for (const auto& [id, size] : targets) {
        EXPECT_LE(size.width, 384U) << id;
        EXPECT_LE(size.height, 256U) << id;
    }
}

TEST_F(PreviewPreRender, APreviewIsPreRenderedOnlyForAFrameThatDrawsItAndKeepsNothingWithoutScenes) {
    GraphFixture f;
    f.scene("main");
    main_canvas(studio_of(f));
    auto& hidden = preview(scene_preview(8.0f), 0);
    frame();
    EXPECT_FALSE(hidden.renderer.pre_render_resources) << "a preview the window does not show";

    auto& shown = preview(scene_preview(8.0f));
    frame();
    ASSERT_TRUE(shown.renderer.pre_render_resources);
    const auto passes = shown.renderer.pre_render_resources->resources.scene_passes;
    EXPECT_EQ(passes, 2U) << "s and t";
    frame();
    EXPECT_EQ(shown.renderer.pre_render_resources->resources.scene_passes, passes) << "nothing changed";

    // The same picture without the scenes: shapes placed as they were.
    GraphFixture flat;
    flat.scene("preview", 270, 200);
    colour_shape(flat, "red", {1, 0, 0}, 1920, 1080);
    flat.place("n-red", "red").in("preview").scale(135.0f / 1920.0f, 100.0f / 1080.0f);
    shown.studio = std::make_shared<const StudioState>(studio_of(flat, "preview"));
    sync(shown);
    frame();
    EXPECT_FALSE(shown.renderer.pre_render_resources) << "a preview that holds no scene and no effect keeps nothing";
    EXPECT_TRUE(near(in_preview(window(), 60, 45), kRed, 3));
}

}  // namespace

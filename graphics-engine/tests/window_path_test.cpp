// The main canvas on its way to the window: drawn there itself while nobody
// takes the output, through the output's texture while someone does, the
// same picture either way; a taker that comes while the window is drawn
// directly gets whole frames from its first; the output's premultiplied
// colour reaches the window as it is.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "support/private_fonts.hpp"
#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace node = studio::node;
namespace state = studio::state;

using Build = std::function<void(GraphFixture&)>;

class WindowPath : public RenderTest {
protected:
    static void SetUpTestSuite() {
        RenderTest::SetUpTestSuite();
        text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR);
    }

    // A window of w × h with the main canvas over `studio` at `rect`.
    cs::CanvasState& placed_canvas(const GraphFixture& f, std::uint32_t w, std::uint32_t h, cs::animation::Rect rect) {
        state_.window_size.pending = {w, h};
        auto& canvas = main_canvas(studio_of(f));
        canvas.transformer = cs::animation::Transformer(rect);
        return canvas;
    }

    std::vector<std::byte> window_pixels() {
        auto bytes = pipeline_->surface().read_presented_frame();
        EXPECT_TRUE(bytes) << bytes.error().message();
        return bytes ? *bytes : std::vector<std::byte>{};
    }

    // Whether the output is taken (here by a reader of its texture).
    void take_output(bool taken) { state_.output->texture_read = taken; }

    static GraphFixture shapes(std::array<float, 4> colour, float alpha = 1.0f) {
        GraphFixture f;
        f.scene("main");
        f.shape("s", 1920, 1080).as<studio::source::ShapeSource>()->color = colour;
        f.place("n", "s").in("main").alpha(alpha);
        return f;
    }
};

struct PictureCase {
    const char* name;
    Build build;
    // Applied to the main canvas once it is placed.
    std::function<void(cs::CanvasState&)> adjust = {};
    std::chrono::nanoseconds elapsed = 16ms;
};

std::vector<PictureCase> picture_cases() {
    const auto shape = [](GraphFixture& f, const std::string& id, std::uint32_t w, std::uint32_t h,
                          std::array<float, 4> colour) {
        f.shape(id, w, h).as<studio::source::ShapeSource>()->color = colour;
    };
    return {
        {"translucent shapes over nothing",
         [&](GraphFixture& f) {
             f.scene("main");
             shape(f, "red", 960, 540, {1, 0, 0, 1});
             shape(f, "green", 960, 540, {0, 1, 0, 1});
             f.place("n-red", "red").in("main").at(200, 100).alpha(0.5f).order(1);
             f.place("n-green", "green").in("main").at(700, 400).alpha(0.7f).order(2);
         }},
        {"a nested scene",
         [&](GraphFixture& f) {
             f.scene("main");
             f.scene("a");
             shape(f, "red", 960, 540, {1, 0, 0, 1});
             shape(f, "blue", 960, 540, {0, 0, 1, 0.6f});
             f.place("n-a", "a").in("main").at(480, 270).scale(0.5f, 0.5f);
             f.place("n-red", "red").in("a").order(1);
             f.place("n-blue", "blue").in("a").at(480, 270).order(2);
         }},
        {"a blurred node",
         [&](GraphFixture& f) {
             f.scene("main");
             shape(f, "white", 600, 400, {1, 1, 1, 1});
             f.place("n", "white").in("main").at(600, 300).graphics().effects = {node::BlurEffect{12.0f, true}};
         }},
        {"a text over nothing",
         [&](GraphFixture& f) {
             f.scene("main");
             auto& text = *f.text("title", 593, 472).as<studio::source::TextSource>();
             text.text = "Hg";
             text.font_size = 500.0f;
             text.font_color = {1.0f, 0.9f, 0.2f, 1.0f};
             f.place("n", "title").in("main").at(100, 300);
         }},
        {"the inspector's preview over the canvas",
         [&](GraphFixture& f) {
             f.scene("main");
             shape(f, "red", 960, 540, {1, 0, 0, 1});
             f.place("n", "red").in("main").at(100, 100);
         },
         [](cs::CanvasState& canvas) {
             canvas.inspector_preview = cs::InspectorPreview{.node_id = "n", .rect = {300, 40, 80, 60}};
         }},
        {"a fade midway",
         [&](GraphFixture& f) {
             f.scene("main");
             shape(f, "red", 1920, 1080, {1, 0, 0, 1});
             f.place("n", "red").in("main");
         },
         [](cs::CanvasState& canvas) {
             canvas.renderer.animation_composer.add_transitions(
                 {}, {{"n", state::make_transition(state::AnimationFade{}, 1000, state::EasingLinear{},
                                                   state::TransitionDirection::Forwards)}});
         },
         500ms},
    };
}

// The window's picture of each case drawn both ways: with the canvas at the
// output's own size (every pixel of the quad one texel of the output), equal
// within rounding everywhere; shrunk to half, equal wherever the picture is
// flat (an edge resampled from 1080p is not the edge drawn at the window's
// size), and the same flat pixels both ways.
TEST_F(WindowPath, TheWindowShowsTheSamePictureWhetherOrNotTheOutputIsTaken) {
    struct Placement {
        const char* name;
        std::uint32_t window_w, window_h;
        cs::animation::Rect rect;
        bool flat_only;
    };
    const std::vector<Placement> placements{
        {"one to one, offset", kWidth + 24, kHeight + 20, {8, 12, double(kWidth), double(kHeight)}, false},
        {"at half size", kWidth / 2 + 10, kHeight / 2 + 10, {4, 6, kWidth / 2.0, kHeight / 2.0}, true},
    };
    for (const auto& at : placements) {
        for (const auto& c : picture_cases()) {
            const auto draw = [&](bool taken) {
                GraphFixture f;
                c.build(f);
                auto& canvas = placed_canvas(f, at.window_w, at.window_h, at.rect);
                if (c.adjust) c.adjust(canvas);
                take_output(taken);
                frame(c.elapsed);
                return window_pixels();
            };
            const auto direct = draw(false);
            const auto through_output = draw(true);
            const std::string what = std::string(c.name) + ", " + at.name;
            ASSERT_EQ(direct.size(), std::size_t{at.window_w} * at.window_h * 4) << what;
            ASSERT_EQ(through_output.size(), direct.size()) << what;
            std::size_t compared = 0, differing = 0, shown = 0;
            std::string first;
            for (std::uint32_t y = 1; y + 1 < at.window_h; ++y)
                for (std::uint32_t x = 1; x + 1 < at.window_w; ++x) {
                    const auto want = pixel(through_output, at.window_w, x, y);
                    if (at.flat_only) {
                        bool flat = true;
                        for (int dy = -1; dy <= 1 && flat; ++dy)
                            for (int dx = -1; dx <= 1 && flat; ++dx)
                                flat = near(pixel(through_output, at.window_w, x + dx, y + dy), want, 1);
                        if (!flat) continue;
                    }
                    ++compared;
                    if (want[3] > 0) ++shown;
                    if (auto same = near(pixel(direct, at.window_w, x, y), want); !same) {
                        if (differing++ == 0) first = fmt::format("at {},{}: {}", x, y, same.message());
                    }
                }
            EXPECT_EQ(differing, 0U) << what << ": " << differing << " of " << compared << " pixels differ, first "
                                     << first;
            EXPECT_GT(shown, compared / 100) << what << ": the picture shows";
        }
    }
}

// While nobody takes the output, its 1080p pass is skipped: a change reaches
// the window and not the output. A taker that then comes gets the canvas as
// it is in its very first frame, though nothing changed since.
TEST_F(WindowPath, ARecordingStartedWhileTheWindowIsDrawnDirectGetsWholeFramesFromItsFirst) {
    take_output(false);
    auto red = shapes({1, 0, 0, 1});
    placed_canvas(red, kWidth, kHeight, {0, 0, double(kWidth), double(kHeight)});
    take_output(false);
    frame();
    EXPECT_TRUE(near(pixel(window_pixels(), kWidth, 10, 10), kRed));
    const auto before = output_pixels();

    main_canvas(studio_of(shapes({0, 1, 0, 1})));
    frame();
    frame();
    EXPECT_TRUE(near(pixel(window_pixels(), kWidth, 10, 10), kGreen)) << "the window follows the change";
    EXPECT_EQ(output_pixels(), before) << "the output is not drawn while nobody takes it";

    frames_wanted_ = true;
    for (int i = 0; i < 4; ++i) frame();
    ASSERT_FALSE(taken_.empty()) << "the frames reach the taker";
    const auto window = window_pixels();
    for (const auto& taken : taken_) {
        ASSERT_EQ(taken.bgra.size(), window.size()) << "frame " << taken.number;
        for (const auto& [x, y] : {std::pair{1u, 1u}, {kWidth / 2, kHeight / 2}, {kWidth - 2, kHeight - 2}})
            EXPECT_TRUE(near(pixel(taken.bgra, kWidth, x, y), kGreen))
                << "frame " << taken.number << " at " << x << "," << y;
        EXPECT_EQ(taken.bgra, window) << "frame " << taken.number << " is the window's picture";
    }

    // The taker gone, the window goes on alone.
    frames_wanted_ = false;
    main_canvas(studio_of(shapes({0, 0, 1, 1})));
    frame();
    EXPECT_TRUE(near(pixel(window_pixels(), kWidth, 10, 10), kBlue));
}

// The output holds premultiplied colour; shown through its quad (the canvas
// at another size than the output, the output taken), a translucent pixel
// reaches the window as the output holds it, not darkened by its alpha again.
TEST_F(WindowPath, TheOutputsTranslucentPixelsReachTheWindowAsTheOutputHoldsThem) {
    struct Case {
        float alpha;
        Bgra expected;
    };
    for (const auto& c : {Case{1.0f, {0, 0, 255, 255}}, Case{0.5f, {0, 0, 128, 128}}, Case{0.25f, {0, 0, 64, 64}}}) {
        placed_canvas(shapes({1, 0, 0, 1}, c.alpha), kWidth / 2, kHeight / 2, {0, 0, kWidth / 2.0, kHeight / 2.0});
        take_output(true);
        frame();
        const auto output = output_pixels();
        EXPECT_TRUE(near(pixel(output, kWidth, kWidth / 2, kHeight / 2), c.expected)) << "the output at " << c.alpha;
        EXPECT_TRUE(near(pixel(window_pixels(), kWidth / 2, kWidth / 4, kHeight / 4), c.expected))
            << "the window at " << c.alpha;
    }
}

}  // namespace

// The blur of an effect node: its weights, and its pixels read back against
// the separable Gaussian worked out on the CPU over the whole output
// (clamped at the output's edges), pass by pass in the 8 bits a target
// holds, whatever part of the target the passes actually shade.

#include <cmath>

#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace blur = ge::passes::blur;

TEST(BlurWeights, AreTheNormalisedGaussianOfAThirdOfTheRadius) {
    struct Case {
        float radius;
        std::int32_t taps;
        std::vector<float> weights;  // offsets 0, 1, 2, …
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {3.0f, 3, {0.39905f, 0.24204f, 0.05401f, 0.00443f}},
        // The fraction only widens the Gaussian.
        {2.5f, 2, {0.47944f, 0.23337f, 0.02691f}},
        {0.5f, 0, {1.0f}},
        {0.0f, 0, {1.0f}},
        {-4.0f, 0, {1.0f}},
        {nan, 0, {1.0f}},
        {500.0f, 64, {}},
    };
    for (const auto& c : cases) {
        const auto b = blur::BlurWeights::for_radius(c.radius);
        EXPECT_EQ(b.taps, c.taps) << "radius " << c.radius;
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_NEAR(b.weights[i], c.weights[i], 1e-5) << "radius " << c.radius << ", offset " << i;
        float total = b.weights[0];
        for (std::int32_t i = 1; i <= b.taps; ++i) total += 2.0f * b.weights[static_cast<std::size_t>(i)];
        EXPECT_NEAR(total, 1.0f, 1e-5) << "radius " << c.radius;
        for (std::size_t i = static_cast<std::size_t>(b.taps) + 1; i < b.weights.size(); ++i)
            EXPECT_EQ(b.weights[i], 0.0f);
    }
}

// Which copy a radius is blurred on, and the Gaussian it is blurred with
// there: the full-size filter's spread less what the copy spreads already,
// measured in the copy's texels.
TEST(BlurWeights, AReducedBlurSpreadsAsFarAsTheFullSizeFilter) {
    struct Case {
        float radius;
        std::uint32_t factor;
    };
    const std::vector<Case> choices{{0.0f, 1},  {8.0f, 1},  {14.9f, 1}, {15.0f, 2}, {24.0f, 2},
                                    {47.9f, 2}, {48.0f, 4}, {64.0f, 4}, {100.0f, 4}};
    for (const auto& c : choices) EXPECT_EQ(blur::reduction_for(c.radius), c.factor) << "radius " << c.radius;
    EXPECT_NEAR(blur::copy_variance(2), 0.25f + 4.0f / 6.0f, 1e-6);
    EXPECT_NEAR(blur::copy_variance(4), 15.0f / 12.0f + 16.0f / 6.0f, 1e-6);
    for (const auto& c : std::vector<Case>{{24.0f, 2}, {48.0f, 4}, {64.0f, 4}, {20.0f, 2}}) {
        const auto b = blur::BlurWeights::reduced(c.radius, c.factor, blur::copy_variance(c.factor));
        double variance = 0.0;
        double total = b.weights[0];
        for (std::int32_t i = 1; i <= b.taps; ++i) {
            total += 2.0 * b.weights[std::size_t(i)];
            variance += 2.0 * b.weights[std::size_t(i)] * i * i;
        }
        EXPECT_NEAR(total, 1.0, 1e-5) << "radius " << c.radius;
        // In layer pixels, with the copy's own spread: the full-size
        // filter's variance (σ = radius / 3), within the truncation.
        const double sigma = c.radius / 3.0;
        const double spread = variance * c.factor * c.factor + blur::copy_variance(c.factor);
        EXPECT_NEAR(spread, sigma * sigma, 0.02 * sigma * sigma) << "radius " << c.radius;
    }
    // A copy that spreads more than the blur leaves nothing to filter.
    EXPECT_EQ(blur::BlurWeights::reduced(2.0f, 2, blur::copy_variance(2)).taps, 0);
}

// The copy pass: each texel of the copy the mean of its block of the layer,
// whatever the layer holds, from (factor / 2)² linear fetches.
TEST(BlurTaps, TheCopysFetchesGiveTheMeanOfEachBlock) {
    std::vector<double> row(64);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::fmod(static_cast<double>(i) * 0.618034, 1.0);
    // Texel i's centre lies at i + 0.5.
    auto linear = [&](double x) {
        const double f = std::floor(x - 0.5);
        const double t = x - 0.5 - f;
        return row[std::size_t(f)] * (1.0 - t) + row[std::size_t(f) + 1] * t;
    };
    for (const std::uint32_t factor : {2u, 4u}) {
        const auto taps = blur::BlurTaps::copy(factor, {1, 1, 0, 0});
        EXPECT_EQ(taps.count, static_cast<std::int32_t>(std::max(factor / 2, 1u))) << "factor " << factor;
        for (std::size_t block = 2; block < 10; ++block) {
            double mean = 0.0;
            for (std::size_t i = 0; i < factor; ++i) mean += row[block * factor + i] / factor;
            // The target texel's centre falls on the block's centre.
            const double centre = static_cast<double>(block * factor) + factor / 2.0;
            double fetched = 0.0;
            for (std::int32_t k = 0; k < taps.count; ++k)
                fetched += linear(centre + taps.taps[2 * std::size_t(k)]) * taps.taps[2 * std::size_t(k) + 1];
            EXPECT_NEAR(fetched, mean, 1e-9) << "factor " << factor << ", block " << block;
        }
    }
}

// A pass fetches through a linear filter: each fetch of the block, read
// between the texels it lands on, must give what the Gaussian's taps give
// one by one, on any row of texels, and adjacent taps must share a fetch.
TEST(BlurTaps, LinearFetchesGiveTheWeightedSumOfTheTaps) {
    struct Case {
        float radius;
        float step;
        std::int32_t fetches;
    };
    const std::vector<Case> cases{
        {3.0f, 1.0f, 2},
        {8.0f, 1.0f, 4},
        {15.0f, 1.0f, 8},
        {64.0f, 1.0f, 32},
        {500.0f, 1.0f, 32},
        {0.0f, 1.0f, 0},
        {1.0f, 1.0f, 1},
        // Taps two texels apart have a texel between them: one fetch each.
        {8.0f, 2.0f, 8},
        {32.0f, 2.0f, 32},
    };
    std::vector<double> row(301);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = std::fmod(static_cast<double>(i) * 0.618034, 1.0);
    auto linear = [&](double x) {
        const double f = std::floor(x);
        const double t = x - f;
        const auto i = static_cast<std::size_t>(f);
        return row[i] * (1.0 - t) + row[i + 1] * t;
    };
    for (const auto& c : cases) {
        const auto weights = blur::BlurWeights::for_radius(c.radius, c.step);
        const auto taps = blur::BlurTaps::of(weights);
        EXPECT_EQ(taps.count, c.fetches) << "radius " << c.radius << ", step " << c.step;
        for (double x = 140.0; x <= 160.0; x += 1.0) {
            double expected = row[std::size_t(x)] * weights.weights[0];
            for (std::int32_t i = 1; i <= weights.taps; ++i)
                expected += (row[std::size_t(x - i * c.step)] + row[std::size_t(x + i * c.step)]) *
                            weights.weights[std::size_t(i)];
            double fetched = row[std::size_t(x)] * taps.centre;
            for (std::int32_t k = 0; k < taps.count; ++k) {
                const double offset = taps.taps[2 * std::size_t(k)];
                fetched += (linear(x - offset) + linear(x + offset)) * taps.taps[2 * std::size_t(k) + 1];
            }
            EXPECT_NEAR(fetched, expected, 1e-5) << "radius " << c.radius << ", step " << c.step << ", x " << x;
        }
    }
}

// One channel plane per BGRA channel, 0..1.
using Picture = std::vector<std::array<double, 4>>;

Picture to_picture(const std::vector<std::byte>& bytes) {
    Picture p(bytes.size() / 4);
    for (std::size_t i = 0; i < p.size(); ++i)
        for (std::size_t c = 0; c < 4; ++c) p[i][c] = std::to_integer<int>(bytes[i * 4 + c]) / 255.0;
    return p;
}

// What a blur pass writes into its 8-bit target: its sums as they are
// (the layer holds colour premultiplied by its alpha), each rounded to 8
// bits.
std::array<double, 4> written(const std::array<double, 4>& f) {
    auto q = [](double v) { return std::round(std::clamp(v, 0.0, 1.0) * 255.0) / 255.0; };
    return {q(f[0]), q(f[1]), q(f[2]), q(f[3])};
}

Picture blur_pass(const Picture& in, int width, int height, float radius, bool horizontal) {
    const int n = static_cast<int>(radius);
    const double sigma = radius / 3.0;
    Picture out(in.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::array<double, 4> sum{};
            double weights = 0.0;
            for (int i = -n; i <= n; ++i) {
                const int sx = horizontal ? std::clamp(x + i, 0, width - 1) : x;
                const int sy = horizontal ? y : std::clamp(y + i, 0, height - 1);
                const double w = n == 0 ? 1.0 : std::exp(-(i * i) / (2.0 * sigma * sigma));
                for (std::size_t c = 0; c < 4; ++c) sum[c] += in[std::size_t(sy) * width + sx][c] * w;
                weights += w;
            }
            for (auto& c : sum) c /= weights;
            out[std::size_t(y) * width + x] = written(sum);
        }
    return out;
}

class BlurDraw : public RenderTest {};

// Wide blurs run on a reduced copy of the layer (1/2 from radius 15, 1/4
// from 48), filtered with the Gaussian that spreads as far as the
// full-size filter does, within a few levels of 255 of it: the copy's means
// and the stretch back do not give a Gaussian's exact shape, most where a
// sharp edge of the layer falls inside one of the copy's texels rather
// than between two. Each case places the node's edges on the copy's texels
// (x, y multiples of 20 reference units: 4 output pixels) or off them
// (odd output pixels), in the middle, against the output's edges and
// partly off them, where the copy must repeat the output's edge pixels as
// the full-size filter does, not its own edge texels.
TEST_F(BlurDraw, ABlurredNodeMatchesTheFilterOverTheWholeOutput) {
    struct Case {
        const char* name;
        std::vector<float> radii;
        float x, y;
        std::uint32_t reduction = 1;
        int tolerance = 3;
        int node_alpha = 200;  // at least, inside the node: wide blurs spread it thinner
    };
    const std::vector<Case> cases{
        {"radius 6 against the output's left edge", {6.0f}, 0.0f, 300.0f},
        {"radius 1 in the middle", {1.0f}, 700.0f, 400.0f},
        {"radii 2 then 5, the second spreading the first's result", {2.0f, 5.0f}, 900.0f, 100.0f},
        {"radius 8 reaching past the bottom edge", {8.0f}, 1500.0f, 900.0f},
        {"radius 12 at full size", {12.0f}, 700.0f, 400.0f, 1, 3, 150},
        {"radius 10 at full size, off the texels", {10.0f}, 705.0f, 405.0f, 1, 3, 150},
        {"radius 16 at half size", {16.0f}, 700.0f, 400.0f, 2, 5, 150},
        {"radius 15 at half size, off the texels", {15.0f}, 705.0f, 405.0f, 2, 8, 150},
        {"radius 24 at half size, off the texels, past the top edge", {24.0f}, 705.0f, -15.0f, 2, 8, 100},
        {"radius 30 at half size, past the top edge", {30.0f}, 900.0f, 0.0f, 2, 5, 100},
        {"radii 16 then 20 at half size", {16.0f, 20.0f}, 600.0f, 500.0f, 2, 5, 100},
        {"radii 3 then 16: the narrow one keeps both at full size", {3.0f, 16.0f}, 800.0f, 300.0f, 1, 3, 150},
        {"radius 48 at a quarter, off the texels", {48.0f}, 705.0f, 405.0f, 4, 5, 40},
        {"radius 64 at a quarter, against the left edge", {64.0f}, 0.0f, 400.0f, 4, 5, 30},
        {"radius 100 at a quarter, held at 64, partly off the right edge", {100.0f}, 1700.0f, 500.0f, 4, 5, 30},
        {"radii 48 then 60 at a quarter", {48.0f, 60.0f}, 600.0f, 300.0f, 4, 5, 20},
        {"radii 20 then 48: the narrower keeps both at half size", {20.0f, 48.0f}, 805.0f, 305.0f, 2, 8, 20},
        // The layer's targets hold only the node and its spread: where
        // those reach an edge of the output, the targets end there too.
        {"radius 6 partly off the right edge", {6.0f}, 1700.0f, 500.0f},
        {"radius 8 partly off the left and top edges", {8.0f}, -150.0f, -50.0f},
        {"radius 20 at half size, partly off the right and bottom edges", {20.0f}, 1650.0f, 950.0f, 2, 5, 100},
        {"radius 32 at half size, off the texels, partly off the left and bottom edges",
         {32.0f},
         -155.0f,
         955.0f,
         2,
         8,
         100},
        {"radius 56 at a quarter, partly off the left and top edges", {56.0f}, -150.0f, -60.0f, 4, 5, 30},
    };
    images_["stripes"] = stripes();
    for (const auto& c : cases) {
        std::uint32_t reduction = 0;
        auto draw = [&](bool blurred) {
            GraphFixture f;
            f.scene("main");
            f.image("stripes", 200, 100);
            auto n = f.place("n", "stripes").in("main").at(c.x, c.y).scale(2, 2);
            if (blurred)
                for (float r : c.radii) n.blur(r);
            state_.canvases.clear();
            auto& canvas = main_canvas(studio_of(f));
            frame();
            for (const auto& [path, pair] : canvas.renderer.pre_render_resources->resources.effects_textures)
                reduction = pair.reduced_layer ? pair.reduction : 1;
            return output_pixels();
        };
        // The node alone is opaque: its layer holds the unblurred frame.
        Picture expected = to_picture(draw(false));
        const int w = static_cast<int>(kWidth);
        const int h = static_cast<int>(kHeight);
        for (float r : c.radii) {
            const float held = blur::clamp_radius(r);
            expected = blur_pass(blur_pass(expected, w, h, held, true), w, h, held, false);
        }
        // Composited over the cleared output as premultiplied colour: the
        // output holds the layer's texels as they are.

        const auto actual = draw(true);
        ASSERT_EQ(actual.size(), expected.size() * 4) << c.name << ": a whole frame";
        std::size_t differing = 0;
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            for (std::size_t ch = 0; ch < 4; ++ch) {
                const int e = static_cast<int>(std::lround(expected[i][ch] * 255.0));
                const int d = std::abs(std::to_integer<int>(actual[i * 4 + ch]) - e);
                worst = std::max(worst, d);
                if (d > c.tolerance) ++differing;
            }
        EXPECT_EQ(differing, 0u) << c.name << ": worst difference " << worst;
        EXPECT_EQ(reduction, c.reduction) << c.name << ": the copy blurred on";
        // Output pixels are a fifth of the reference space's.
        const auto inside_x = std::size_t(std::max(c.x, 0.0f) / 5.0f) + 5;
        const auto inside_y = std::size_t(std::max(c.y, 0.0f) / 5.0f) + 10;
        EXPECT_GT(std::to_integer<int>(actual[(inside_y * kWidth + inside_x) * 4 + 3]), c.node_alpha)
            << c.name << ": the node itself is drawn";
    }
}

// The targets of an effect layer are the size of the node with its blur's
// spread, rounded up, not the output's, and stay while the node moves about
// a little. The node covers output pixels 100..140 × 60..80, then 110..150.
TEST_F(BlurDraw, AnEffectLayerHasTargetsOfItsOwnSize) {
    images_["stripes"] = stripes();
    auto place = [&](float x) {
        GraphFixture f;
        f.scene("main");
        f.image("stripes", 200, 100);
        f.place("n", "stripes").in("main").at(x, 300.0f).blur(6.0f);
        return studio_of(f);
    };
    auto& canvas = main_canvas(place(500.0f));
    frame();
    auto& pair = canvas.renderer.pre_render_resources->resources.effects_textures.begin()->second;
    const auto size = pair.textures[0].texture().size();
    const auto step = static_cast<std::uint32_t>(cs::pre_render_resources::kTargetStep);
    EXPECT_LE(size.width, 2 * step);
    EXPECT_LE(size.height, 2 * step);
    EXPECT_TRUE(pair.region.x0 >= pair.placed.x0 && pair.region.x1 <= pair.placed.x1 &&
                pair.region.y0 >= pair.placed.y0 && pair.region.y1 <= pair.placed.y1)
        << "the layer's pixels lie within its targets";
    const auto before = output_pixels();
    EXPECT_GT(pixel(before, kWidth, 120, 70)[3], 200);
    EXPECT_GT(pixel(before, kWidth, 104, 70)[3], 150);
    EXPECT_LT(pixel(before, kWidth, 146, 70)[3], 30);
    EXPECT_EQ(pixel(before, kWidth, 60, 70)[3], 0) << "nothing beyond the blur's reach";

    const auto* kept = &pair.textures[0].texture();
    const auto kept_size = kept->size();
    canvas.studio = std::make_shared<const StudioState>(place(550.0f));
    sync(canvas);
    frame();
    const auto after_size = pair.textures[0].texture().size();
    EXPECT_EQ(after_size.width, kept_size.width) << "moved by ten pixels, the node keeps its targets";
    EXPECT_EQ(after_size.height, kept_size.height);
    const auto after = output_pixels();
    EXPECT_LT(pixel(after, kWidth, 104, 70)[3], 30) << "drawn at its new place";
    EXPECT_GT(pixel(after, kWidth, 146, 70)[3], 150);
}

}  // namespace

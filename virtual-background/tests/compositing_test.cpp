// The full-screen passes on synthetic frames: mask refinement, masked blur,
// blend (golden pixels) and the greenscreen key; and the CPU passes that
// stand in for them on a software renderer, against them.

#include <cmath>
#include <random>

#include "vb_fixture.hpp"
#include "virtual_background/cpu_compositing.hpp"
#include "virtual_background/fragment_shaders/compositing.hpp"
#include "virtual_background/fragment_shaders/greenscreen.hpp"

namespace virtual_background::testing {
namespace {

using namespace fragment_shaders;
using greenscreen::BackDrop;

using Rgba = std::array<std::uint8_t, 4>;

class CompositingTest : public VbGpuTest {
protected:
    void SetUp() override {
        VbGpuTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto sampler =
            device_.create_sampler({.mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
        ASSERT_TRUE(sampler);
        sampler_ = *sampler;
    }

    // An rgba8 texture of the pixels (row-major, top row first).
    gpu::Texture image(std::uint32_t w, std::uint32_t h, const std::vector<Rgba>& pixels) {
        auto t = device_.create_texture({.label = "camera",
                                         .size = {w, h, 1},
                                         .format = gpu::TextureFormat::Rgba8Unorm,
                                         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        EXPECT_TRUE(t);
        EXPECT_TRUE(resources().queue.write_texture({.texture = *t}, std::as_bytes(std::span(pixels)), {}, {w, h, 1}));
        return *t;
    }
    gpu::Texture solid(std::uint32_t w, std::uint32_t h, Rgba colour) {
        return image(w, h, std::vector<Rgba>(w * h, colour));
    }

    gpu::Texture target(std::uint32_t w, std::uint32_t h) {
        auto t = device_.create_texture({.label = "target",
                                         .size = {w, h, 1},
                                         .format = gpu::TextureFormat::Bgra8Unorm,
                                         .usage = gpu::TextureUsage::RenderAttachment |
                                                  gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopySrc});
        EXPECT_TRUE(t);
        return *t;
    }

    // R, G, B, A of a bgra8unorm texel.
    Rgba at(const gpu::Texture& t, std::uint32_t x, std::uint32_t y) {
        auto pixels = device_.read_texture(t);
        EXPECT_TRUE(pixels);
        const auto* p = reinterpret_cast<const std::uint8_t*>(pixels->data()) + (std::size_t{y} * t.width() + x) * 4;
        return {p[2], p[1], p[0], p[3]};
    }

    // An rgba8 texture of RGBA bytes, and a texture's bytes as they are.
    gpu::Texture texture(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
        auto t = device_.create_texture({.size = {w, h, 1},
                                         .format = gpu::TextureFormat::Rgba8Unorm,
                                         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        EXPECT_TRUE(t);
        EXPECT_TRUE(resources().queue.write_texture({.texture = *t}, std::as_bytes(rgba), {}, {w, h, 1}));
        return *t;
    }
    std::vector<std::uint8_t> read(const gpu::Texture& t) {
        auto pixels = device_.read_texture(t);
        EXPECT_TRUE(pixels);
        const auto* p = reinterpret_cast<const std::uint8_t*>(pixels->data());
        return {p, p + pixels->size()};
    }

    void bilateral(const gpu::Texture& camera, const gpu::Texture& mask, const gpu::Texture& out) {
        auto refined = bilateral_on_mask(resources(), camera, mask, out, sampler_, 2.0F, 0.5F, 0.5F);
        ASSERT_TRUE(refined) << refined.error().display();
    }

    gpu::Sampler sampler_;
};

std::vector<Rgba> distinct_pixels(std::uint32_t w, std::uint32_t h) {
    std::vector<Rgba> out;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x)
            out.push_back({static_cast<std::uint8_t>(x * 60), static_cast<std::uint8_t>(y * 60), 200, 255});
    }
    return out;
}

TEST_F(CompositingTest, BlendPicksPersonOrBackgroundByTheMaskTopRowFirst) {
    const auto camera = image(4, 4, distinct_pixels(4, 4));
    const auto background = solid(4, 4, {10, 20, 30, 255});
    const Rgba bg{10, 20, 30, 255};
    struct Case {
        std::uint8_t mask;
        const char* what;
    };
    for (const auto& c : {Case{0, "person"}, Case{255, "background"}, Case{128, "half"}}) {
        const auto mask = solid(4, 4, {c.mask, 0, 0, 255});
        const auto out = target(4, 4);
        ASSERT_TRUE(blend_2d(resources(), camera, mask, background, out, sampler_));
        const float m = static_cast<float>(c.mask) / 255.0F;
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                const Rgba p = distinct_pixels(4, 4)[y * 4 + x];
                const Rgba got = at(out, x, y);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(got[k], p[k] * (1 - m) + bg[k] * m, 1.0)
                        << c.what << " at " << x << "," << y << " channel " << k;
                }
                EXPECT_EQ(got[3], 255);
            }
        }
    }
    EXPECT_EQ(resources().render_pipelines.count("Blend 2D Shader"), 1U);

    // A transparent camera pixel shows the background even where the mask says person.
    const auto transparent = solid(2, 2, {255, 255, 255, 0});
    const auto out = target(2, 2);
    ASSERT_TRUE(blend_2d(resources(), transparent, solid(2, 2, {0, 0, 0, 255}), solid(2, 2, bg), out, sampler_));
    EXPECT_EQ(at(out, 1, 1), bg);
}

TEST_F(CompositingTest, RefinementKeepsUniformMasksAndTheCameraEdge) {
    const auto camera = image(8, 8, distinct_pixels(8, 8));
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{255}}) {
        const auto out = target(8, 8);
        bilateral(camera, solid(4, 4, {value, 0, 0, 255}), out);
        for (auto [x, y] : {std::pair{0U, 0U}, std::pair{7U, 3U}, std::pair{4U, 7U}})
            EXPECT_EQ(at(out, x, y)[0], value);
    }
    EXPECT_EQ(resources().render_pipelines.count("Bilateral on Mask Shader 2 0.5 0.5"), 1U);
    EXPECT_EQ(resources().render_pipelines.size(), 1U);
    // A camera edge and a mask edge in the same place: far from it the mask
    // keeps its value.
    std::vector<Rgba> halves;
    for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 16; ++x) halves.push_back(x < 8 ? Rgba{0, 0, 0, 255} : Rgba{255, 255, 255, 255});
    }
    std::vector<Rgba> mask_halves;
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 8; ++x) mask_halves.push_back(x < 4 ? Rgba{0, 0, 0, 255} : Rgba{255, 0, 0, 255});
    }
    const auto out = target(16, 16);
    bilateral(image(16, 16, halves), image(8, 8, mask_halves), out);
    EXPECT_LE(at(out, 2, 8)[0], 2);
    EXPECT_GE(at(out, 13, 8)[0], 253);
}

TEST_F(CompositingTest, MaskedBlurKeepsAUniformBackgroundAndDropsThePerson) {
    const auto camera = solid(16, 8, {40, 120, 200, 255});
    const auto first = target(16, 8);
    const auto second = target(16, 8);
    ASSERT_TRUE(masked_blur_2d(resources(), camera, solid(16, 8, {255, 0, 0, 255}), first, second, sampler_));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at(second, 5, 4)[k], (Rgba{40, 120, 200, 255})[k], 1.0);
    // Nothing of the background in the window: black, not a division by zero.
    ASSERT_TRUE(masked_blur_2d(resources(), camera, solid(16, 8, {0, 0, 0, 255}), first, second, sampler_));
    EXPECT_EQ(at(second, 5, 4), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(resources().render_pipelines.count("Masked Blur 2D Shader 5"), 1U);
    EXPECT_TRUE(resources().uniform_buffers.contains("Masked Blur 2D Uniforms X 5"));
    EXPECT_TRUE(resources().uniform_buffers.contains("Masked Blur 2D Uniforms Y 5"));
    EXPECT_EQ(resources().uniform_buffers.size(), 2U);
}

// The key's measure of a uniform colour, from its definition.
float chroma_measure(float r, float g, float b, float theta) {
    const float u = std::clamp(-0.101F * r - 0.338F * g + 0.439F * b + 0.5F, 0.0F, 1.0F) * 2.0F - 1.0F;
    const float v = std::clamp(0.439F * r - 0.399F * g - 0.040F * b + 0.5F, 0.0F, 1.0F) * 2.0F - 1.0F;
    const float ru = u * std::cos(theta) + v * std::sin(theta);
    const float rv = -u * std::sin(theta) + v * std::cos(theta);
    return std::max(ru - std::abs(rv) * 0.57735026F, 0.0F);
}

TEST_F(CompositingTest, GreenscreenKeysTheBackdropColourByItsSensitivity) {
    EXPECT_NEAR(chroma_measure(0, 1, 0, -2.2736146F), 1.046F, 1e-3F);
    EXPECT_NEAR(chroma_measure(0, 0, 1, -0.09086525F), 0.882F, 1e-3F);
    const Rgba bg{200, 30, 60, 255};
    const auto background = solid(8, 8, bg);
    auto key = [&](Rgba colour, BackDrop backdrop, std::optional<std::uint32_t> sensitivity) {
        const auto out = target(8, 8);
        auto keyed = greenscreen::greenscreen_key(resources(), "camera-1", solid(8, 8, colour),
                                                  {&out, &background, &sampler_}, backdrop, sensitivity);
        EXPECT_TRUE(keyed) << keyed.error().message();
        return at(out, 4, 4);
    };
    for (std::uint32_t s : {0U, 11U, 50U, 70U, 100U}) {
        EXPECT_EQ(key({0, 255, 0, 255}, BackDrop::GreenScreen, s), bg) << "green at sensitivity " << s;
        EXPECT_EQ(key({255, 0, 0, 255}, BackDrop::GreenScreen, s), (Rgba{255, 0, 0, 255}))
            << "red at sensitivity " << s;
    }
    EXPECT_EQ(key({0, 255, 0, 255}, BackDrop::GreenScreen, std::nullopt), bg);
    EXPECT_EQ(key({0, 0, 255, 255}, BackDrop::BlueScreen, 12), bg);
    // Kept, with the blue spill taken out: b limited to 0.33 (g + 2 r) = 0.
    EXPECT_EQ(key({0, 0, 255, 255}, BackDrop::BlueScreen, 11), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(resources().render_pipelines.count("green_backdrop"), 1U);
    EXPECT_EQ(resources().render_pipelines.count("blue_backdrop"), 1U);
}

TEST_F(CompositingTest, GreenscreenSourcesOfOneColourShareTheBufferWithTheirOwnThresholds) {
    // A pale green whose measure lies between the two sources' cuts.
    const Rgba pale{128, 255, 128, 255};
    const float m = chroma_measure(128 / 255.0F, 1.0F, 128 / 255.0F, -2.2736146F);
    ASSERT_GT(m, 0.3F + 0.05F);
    ASSERT_LT(m, 0.9F - 0.05F);
    const Rgba bg{0, 0, 255, 255};
    const auto background = solid(4, 4, bg);
    const auto camera = solid(4, 4, pale);
    const auto first = target(4, 4), second = target(4, 4);
    ASSERT_TRUE(greenscreen::greenscreen_key(resources(), "a", camera, {&first, &background, &sampler_},
                                             BackDrop::GreenScreen, 70));
    ASSERT_TRUE(greenscreen::greenscreen_key(resources(), "b", camera, {&second, &background, &sampler_},
                                             BackDrop::GreenScreen, 10));
    EXPECT_EQ(at(first, 1, 1), bg);
    // Kept, despilled: g limited to 0.33 (b + 2 r).
    const auto kept = at(second, 1, 1);
    EXPECT_EQ(kept[0], 128);
    EXPECT_NEAR(kept[1], 0.33 * (128 + 2 * 128), 1.0);
    EXPECT_EQ(kept[2], 128);
    EXPECT_EQ(resources().uniform_buffers.size(), 1U);
    EXPECT_EQ(resources().uniform_buffers.at("green_backdrop").size(), 4U);
}

TEST_F(CompositingTest, GreenscreenRefusesInOrderAndDrawsNothing) {
    const auto camera = solid(4, 4, {0, 255, 0, 255});
    const auto background = solid(4, 4, {1, 2, 3, 255});
    const auto out = target(4, 4);
    struct Case {
        greenscreen::GreenscreenTargets targets;
        std::optional<std::uint32_t> sensitivity;
        std::string message;
    };
    for (const auto& c : {
             Case{{nullptr, &background, &sampler_}, 101, "Source texture not found for ID: cam"},
             Case{{&out, nullptr, &sampler_}, 101, "Background texture not found for ID: cam"},
             Case{{&out, &background, nullptr}, 70, "Sampler not found for ID: cam"},
             Case{{&out, &background, &sampler_},
                  101,
                  "Failed to get backdrop parameters: Shader validation error: Threshold must be between 0.0 and 100"},
         }) {
        auto keyed =
            greenscreen::greenscreen_key(resources(), "cam", camera, c.targets, BackDrop::GreenScreen, c.sensitivity);
        ASSERT_FALSE(keyed);
        EXPECT_EQ(keyed.error().message(), c.message);
        EXPECT_EQ(keyed.error().kind(), shared_lib::errors::ErrorKind::Graphics);
    }
    EXPECT_TRUE(resources().render_pipelines.empty());
}

// The CPU passes of a software renderer against the GPU passes they stand
// in for, on the same synthetic frames: the blend texel for texel, the
// refinement over its edge band against the same filter over every pixel,
// and the quarter-size blur against the full-size GPU blur.
using cpu_compositing::BackgroundBlur;
using cpu_compositing::Coverage;
using cpu_compositing::MaskRefiner;
using cpu_compositing::Picture;
using cpu_compositing::WeightMap;

// A mask as the GPU passes read it: the weight in red.
std::vector<std::uint8_t> mask_rgba(const WeightMap& m) {
    std::vector<std::uint8_t> out(m.values.size() * 4, 255);
    for (std::size_t i = 0; i < m.values.size(); ++i) out[i * 4] = m.values[i], out[i * 4 + 1] = out[i * 4 + 2] = 0;
    return out;
}

// Random pixels, some of them transparent, in RGBA.
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool transparent_ones) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = transparent_ones && (rng() % 8 == 0) ? 0 : 255;
    return out;
}

// The CPU blend reads mask and background where the GPU sampler does:
// every channel of every texel within rounding of the blend pass, for a
// mask and a picture smaller and larger than the camera.
TEST_F(CompositingTest, CpuBlendEqualsTheGpuBlendTexelForTexel) {
    struct Case {
        std::uint32_t mask, background_w, background_h;
    };
    const std::uint32_t w = 96, h = 54;
    const auto camera = noise(w, h, 1, true);
    for (const auto& c : {Case{16, 24, 14}, Case{40, 150, 90}}) {
        SCOPED_TRACE(::testing::Message() << "mask " << c.mask << ", background " << c.background_w);
        WeightMap mask{std::vector<std::uint8_t>(std::size_t{c.mask} * c.mask), c.mask, c.mask};
        std::mt19937 rng(c.mask);
        for (auto& v : mask.values) v = static_cast<std::uint8_t>(rng());
        const auto background_rgba = noise(c.background_w, c.background_h, 3, false);
        Picture background{background_rgba, c.background_w, c.background_h};
        for (std::size_t i = 0; i < background.bgra.size(); i += 4)
            std::swap(background.bgra[i], background.bgra[i + 2]);

        const auto out = target(w, h);
        ASSERT_TRUE(blend_2d(resources(), texture(w, h, camera), texture(c.mask, c.mask, mask_rgba(mask)),
                             texture(c.background_w, c.background_h, background_rgba), out, sampler_));
        const auto gpu = read(out);
        std::vector<std::uint8_t> cpu(std::size_t{w} * h * 4);
        cpu_compositing::composite({camera.data(), w, h, w * 4, false}, mask, background, cpu);
        int worst = 0;
        for (std::size_t i = 0; i < cpu.size(); ++i) worst = std::max(worst, std::abs(int{cpu[i]} - int{gpu[i]}));
        EXPECT_LE(worst, 2);
        // Widened whole first (a picture many frames are put over is) or
        // row by row inside the blend: the same bytes.
        WeightMap wide_mask;
        Picture wide_background;
        cpu_compositing::widen(mask, w, wide_mask);
        cpu_compositing::widen(background, w, wide_background);
        std::vector<std::uint8_t> widened(cpu.size(), 7);
        cpu_compositing::composite({camera.data(), w, h, w * 4, false}, wide_mask, wide_background, widened);
        EXPECT_EQ(widened, cpu);
        // Rows shared among helpers (54 rows: parts of 27, 18 and 6 or 7),
        // the same helpers pass after pass.
        for (int threads : {2, 3, 8}) {
            cpu_compositing::RowHelpers helpers(threads - 1);
            for (int pass = 0; pass < 3; ++pass) {
                std::vector<std::uint8_t> shared(cpu.size(), 7);
                cpu_compositing::composite({camera.data(), w, h, w * 4, false}, mask, background, shared, &helpers);
                EXPECT_EQ(shared, cpu) << threads << " threads, pass " << pass;
            }
        }
    }
}

// A guide frame of three bands and a mask with a soft disc (a ramp of
// weights) and a hard edge (0 beside 255), the two kinds of mask edge.
struct RefineFixture {
    std::vector<std::uint8_t> frame;
    WeightMap raw;
};
RefineFixture refine_fixture() {
    constexpr std::uint32_t kFrameW = 320, kFrameH = 180, kMask = 64;
    RefineFixture f{std::vector<std::uint8_t>(std::size_t{kFrameW} * kFrameH * 4),
                    {std::vector<std::uint8_t>(std::size_t{kMask} * kMask), kMask, kMask}};
    for (std::uint32_t y = 0; y < kFrameH; ++y)
        for (std::uint32_t x = 0; x < kFrameW; ++x) {
            auto* p = &f.frame[(std::size_t{y} * kFrameW + x) * 4];
            const std::uint8_t v = x < 100 ? 30 : (x < 200 ? 140 : 230);
            p[0] = v, p[1] = static_cast<std::uint8_t>(255 - v), p[2] = static_cast<std::uint8_t>(y), p[3] = 255;
        }
    for (std::uint32_t y = 0; y < kMask; ++y)
        for (std::uint32_t x = 0; x < kMask; ++x) {
            const double d = std::hypot(x - 20.0, y - 32.0);
            const double soft = std::clamp((d - 8.0) / 6.0, 0.0, 1.0);
            f.raw.values[y * kMask + x] = x >= 44 ? (y < 32 ? 0 : 255) : static_cast<std::uint8_t>(soft * 255.0 + 0.5);
        }
    return f;
}

// The band must be grown by the window's reach: a pixel of 0 or 1 beside
// the edge has the edge in its window.
TEST_F(CompositingTest, CpuRefinementOverTheEdgeBandEqualsTheWholeFilter) {
    auto f = refine_fixture();
    const cpu_compositing::FrameView frame{f.frame.data(), 320, 180, 320 * 4, false};
    MaskRefiner refiner;
    WeightMap whole, band;
    refiner.refine(f.raw, frame, 2.0F, 0.5F, whole, Coverage::Whole);
    EXPECT_EQ(refiner.filtered(), f.raw.values.size());
    refiner.refine(f.raw, frame, 2.0F, 0.5F, band, Coverage::EdgeBand);
    EXPECT_LT(refiner.filtered(), f.raw.values.size() / 2) << "the band is the edge, not the mask";
    int worst = 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < whole.values.size(); ++i) {
        worst = std::max(worst, std::abs(int{whole.values[i]} - int{band.values[i]}));
        // The refinement does something at the edges.
        changed += std::abs(int{whole.values[i]} - int{f.raw.values[i]}) > 8;
    }
    EXPECT_LE(worst, 1);
    EXPECT_GT(changed, 20U);
    // Away from every edge the value is kept: inside the disc all person,
    // far outside all background.
    EXPECT_EQ(band.values[32 * 64 + 20], 0);
    EXPECT_EQ(band.values[2 * 64 + 30], 255);
}

// The refinement at the mask's size follows the GPU refinement at 512 × 512:
// read at the mask's texel centres, within a tolerance that the two
// resolutions allow, and both sharpen the same edges.
TEST_F(CompositingTest, CpuRefinementFollowsTheGpuRefinement) {
    auto f = refine_fixture();
    MaskRefiner refiner;
    WeightMap cpu;
    refiner.refine(f.raw, {f.frame.data(), 320, 180, 320 * 4, false}, 2.0F, 0.5F, cpu);
    const auto out = target(512, 512);
    ASSERT_TRUE(bilateral_on_mask(resources(), texture(320, 180, f.frame), texture(64, 64, mask_rgba(f.raw)), out,
                                  sampler_, 2.0F, 0.5F, 0.5F));
    const auto gpu = read(out);
    double sum = 0;
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            const int g = gpu[(std::size_t{y * 8 + 4} * 512 + x * 8 + 4) * 4 + 2];
            sum += std::abs(g - int{cpu.values[y * 64 + x]});
        }
    EXPECT_LT(sum / (64.0 * 64.0), 6.0);
}

// The quarter-size blur against the GPU blur at the frame's size: a person
// of pure red on the left (weight 0), a wall of green and blue stripes.
// The wall comes out as the stripes' mean, and no red reaches it.
TEST_F(CompositingTest, CpuQuarterBlurFollowsTheFullSizeBlurAndKeepsThePersonOut) {
    constexpr std::uint32_t w = 320, h = 180;
    std::vector<std::uint8_t> frame(std::size_t{w} * h * 4);
    WeightMap mask{std::vector<std::uint8_t>(64 * 64), 64, 64};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &frame[(std::size_t{y} * w + x) * 4];
            const bool person = x < 120;
            const bool green = (x / 3) % 2 == 0;
            p[0] = person ? 255 : 0, p[1] = !person && green ? 255 : 0, p[2] = !person && !green ? 255 : 0, p[3] = 255;
        }
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) mask.values[y * 64 + x] = x * 320 < 120 * 64 ? 0 : 255;
    BackgroundBlur blur;
    Picture cpu;
    blur.blur({frame.data(), w, h, w * 4, false}, mask, cpu);
    ASSERT_EQ(cpu.width, 80U);
    ASSERT_EQ(cpu.height, 45U);

    const auto first = target(w, h), second = target(w, h);
    ASSERT_TRUE(
        masked_blur_2d(resources(), texture(w, h, frame), texture(64, 64, mask_rgba(mask)), first, second, sampler_));
    const auto gpu = read(second);
    double sum = 0;
    std::size_t n = 0;
    int red = 0;
    for (std::uint32_t y = 0; y < cpu.height; ++y)
        for (std::uint32_t x = 32; x < cpu.width; ++x) {  // the wall, from its edge on
            const auto* c = &cpu.bgra[(std::size_t{y} * cpu.width + x) * 4];
            const auto* g = &gpu[(std::size_t{y * 4 + 2} * w + x * 4 + 2) * 4];
            red = std::max(red, int{c[2]});
            for (int k = 0; k < 3; ++k) sum += std::abs(int{c[k]} - int{g[k]});
            n += 3;
        }
    EXPECT_LE(red, 2) << "the person bleeds into the wall";
    EXPECT_LT(sum / static_cast<double>(n), 12.0);
    // The stripes are gone: green and blue near their mean.
    const auto* mid = &cpu.bgra[(std::size_t{20} * cpu.width + 60) * 4];
    EXPECT_NEAR(mid[1], 127, 20);
    EXPECT_NEAR(mid[0], 127, 20);
}

}  // namespace
}  // namespace virtual_background::testing

/*
 * Draws frames off screen and reads their pixels back, so that a test can compare them with
 * colours it expects. `start` makes the instance, device, surface, pipeline and output in that
 * order, as each is built from those before it. `main_canvas` then stores a canvas in `state_` and
 * has `sync` build its resources; `frame` runs the pipeline over that shared state, and
 * `output_pixels` fetches the result for `at` or `pixel` to look up. Pixels of image sources must
 * be in `images_` before `main_canvas` is called.
 */
#pragma once

// Owns what the graphics engine state will own, for the render core's tests:
// a real device on Mesa through EGL surfaceless, a headless window surface,
// the frame pipeline, the output buffer and the canvases. `sync` gives a
// canvas what the engine's resource synchronisation gives it: textures of
// its shapes, texts and images, a uniform per node path, and on the main canvas the
// targets of nested scenes and effect nodes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "graphics_engine/frame/gpu_pipeline.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/requirements.hpp"

namespace render_test {

namespace gpu = shared_lib::gpu;
namespace studio = shared_lib::studio;
namespace ge = graphics_engine;
namespace cs = graphics_engine::graphics_engine_state::canvas_state;
using ge::frame::FrameState;
using ge::frame::GpuPipeline;
using studio::state::StudioState;
using namespace std::chrono_literals;

// B, G, R, A as read back from a bgra8unorm texture.
using Bgra = std::array<int, 4>;

// Rows follow each other without padding, four bytes a pixel, and x and y must lie inside the
// picture. With a width of 384, pixel (10, 2) starts at byte (2 * 384 + 10) * 4 = 3112.
inline Bgra pixel(const std::vector<std::byte>& bytes, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
    return {std::to_integer<int>(bytes[at]), std::to_integer<int>(bytes[at + 1]), std::to_integer<int>(bytes[at + 2]),
            std::to_integer<int>(bytes[at + 3])};
}

// The tolerance holds for each channel by itself and is inclusive: with the default of 2, 253
// passes for 255 and 252 fails. The first channel outside it ends the comparison, and the message
// shows both pixels whole.
inline ::testing::AssertionResult near(Bgra actual, Bgra expected, int tolerance = 2) {
    for (std::size_t i = 0; i < 4; ++i)
        if (std::abs(actual[i] - expected[i]) > tolerance)
            return ::testing::AssertionFailure() << "BGRA (" << actual[0] << ", " << actual[1] << ", " << actual[2]
                                                 << ", " << actual[3] << "), expected (" << expected[0] << ", "
                                                 << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
    return ::testing::AssertionSuccess();
}

// Alpha is 0 as well, so opaque black does not equal it.
inline constexpr Bgra kClear{0, 0, 0, 0};
// The channels run B, G, R, A, which puts red's 255 third and blue's first.
inline constexpr Bgra kRed{0, 0, 255, 255};
inline constexpr Bgra kGreen{0, 255, 0, 255};
inline constexpr Bgra kBlue{255, 0, 0, 255};
inline constexpr Bgra kWhite{255, 255, 255, 255};

// 200 × 100 pixels in four vertical stripes: red, green, blue, white.
inline std::vector<std::byte> stripes(std::uint32_t w = 200, std::uint32_t h = 100) {
    // These bytes run R, G, B, A, unlike the `Bgra` constants above.
    const std::array<std::array<std::uint8_t, 4>, 4> colours{
        {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}};
    std::vector<std::byte> pixels(std::size_t{w} * h * 4);
    // Integer division picks the stripe: at a width of 200, x = 49 gives 196 / 200 = 0, x = 50
    // gives 1 and x = 199 gives 796 / 200 = 3, so the index stays within the four colours.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            std::memcpy(&pixels[(std::size_t{y} * w + x) * 4], colours[x * 4 / w].data(), 4);
    return pixels;
}

class RenderTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kWidth = 384;  // a fifth of the reference space
    // A fifth of 1080, so one output pixel covers 5 × 5 reference units.
    static constexpr std::uint32_t kHeight = 216;

    // The final 0 keeps a value the environment already has. A derived fixture with its own
    // SetUpTestSuite hides this one and has to call it, before the first instance is made.
    static void SetUpTestSuite() { setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0); }

    // Derived fixtures override this to start at another size.
    void SetUp() override { start(kWidth, kHeight); }

    // The ASSERT macros return from this function only. Called from SetUp, a fatal failure also
    // keeps GoogleTest from running the test body.
    void start(std::uint32_t width, std::uint32_t height) {
        auto instance = gpu::Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        instance_.emplace(std::move(*instance));
        auto adapter = instance_->request_adapter();
        ASSERT_TRUE(adapter) << adapter.error().message();
        auto device = adapter->request_device({.label = "renderer"});
        ASSERT_TRUE(device) << device.error().message();
        device_ = *device;
        auto surface = instance_->create_headless_surface();
        ASSERT_TRUE(
            surface.configure(device_, {.format = gpu::TextureFormat::Bgra8Unorm, .width = width, .height = height}));
        auto pipeline = GpuPipeline::create("test", device_, surface, width, height);
        ASSERT_TRUE(pipeline) << pipeline.error().message();
        pipeline_.emplace(std::move(*pipeline));
        ASSERT_TRUE(pipeline_->on_register());
        // Both callbacks and the announcement handler capture the fixture itself, so
        // `frames_wanted_` can be switched in the middle of a test without making the output
        // again.
        auto output = ge::passes::output_buffer::OutputBuffer::create(
            device_, width, height, pipeline_->bind_group_layouts(),
            [this](const auto& announcement) { announcements_.push_back(announcement); },
            {.wanted = [this] { return frames_wanted_; },
             .take =
                 [this](const ge::passes::output_buffer::OutputFrame& f) {
                     // The bytes are copied, so a test can still compare this frame after later
                     // ones are drawn.
                     taken_.push_back({std::vector<std::byte>(f.bgra.begin(), f.bgra.end()), f.width, f.height,
                                       f.number, f.drawn_at});
                 }});
        ASSERT_TRUE(output) << output.error().message();
        state_.output.emplace(std::move(*output));
        state_.output_resolution.current = {width, height};
        state_.window_size.current = {width, height};
        width_ = width;
        height_ = height;
    }

    // The main canvas over `studio`, its rectangle the whole window.
    cs::CanvasState& main_canvas(StudioState studio) {
        auto pre = cs::PreRenderResources::create(width_, height_, pipeline_->surface_format(), device_);
        EXPECT_TRUE(pre);
        cs::CanvasState canvas({.canvas_id = "main-canvas"}, std::make_shared<const StudioState>(std::move(studio)),
                               std::move(*pre));
        const ge::graphics_engine_state::canvas_state::animation::Rect whole{0, 0, double(width_), double(height_)};
        canvas.transformer = cs::animation::Transformer(whole);
        // A canvas already held under this key is replaced, resources included.
        auto [it, added] = state_.canvases.insert_or_assign(canvas.key, std::move(canvas));
        // The local canvas has been moved from by now; the stored one is what gets its resources.
        // The reference returned ends with the canvas, for instance when a test clears `canvases`.
        sync(it->second);
        return it->second;
    }

    static StudioState studio_of(const graph_test::GraphFixture& f, std::string active_scene = "main") {
        StudioState s;
        s.graph = f.graph;
        s.settings.active_scene_id = std::move(active_scene);
        return s;
    }

    // Textures, node uniforms and pre-render targets, as the engine's
    // resource synchronisation makes them.
    void sync(cs::CanvasState& canvas) {
        // What the engine's messages count.
        ++state_.changes;
        const auto& graph = canvas.studio->graph;
        const auto& layouts = pipeline_->bind_group_layouts();
        auto& resources = canvas.renderer.resources;
        // A source that is neither shape nor text and has no entry in `images_` is passed over
        // without a failure and gets no texture here.
        graph.for_each_source([&](const studio::source::Source& s) {
            const auto kind = s.kind();
            if (kind == studio::source::SourceKind::Shape || kind == studio::source::SourceKind::Text) {
                // A brush the test has put in place is kept, which lets it choose the atlas budget
                // first. Shapes seen before any text are built with a null brush.
                if (kind == studio::source::SourceKind::Text && !brush_) brush_.emplace();
                auto t = ge::passes::texture::TextureResource::create_from_source(s, device_, queue(), layouts.texture,
                                                                                  brush_ ? &*brush_ : nullptr);
                // Inside the lambda this leaves only the current source; the loop goes on with the
                // next, and the node resources are still made.
                ASSERT_TRUE(t) << t.error().message();
                resources.insert_texture(s.id(), std::move(*t));
            } else if (auto pixels = images_.find(s.id()); pixels != images_.end()) {
                // The source must report a size, since it is read without a check.
                auto size = s.size();
                auto t = ge::passes::texture::TextureResource::create_from_pixels(
                    s.id(), pixels->second, size->first, size->second, device_, queue(), layouts.texture);
                ASSERT_TRUE(t) << t.error().message();
                resources.insert_texture(s.id(), std::move(*t));
            }
        });
        auto made = canvas.renderer.create_node_resources(*canvas.studio, device_, layouts, width_, height_);
        ASSERT_TRUE(made) << made.error().message();
    }

    // One frame: pre-tick then tick.
    void frame(std::chrono::nanoseconds elapsed = 16ms) {
        // Time moves by `elapsed` alone, with no waiting: one frame of 500 ms shows a one-second
        // transition half way. A failed pre-tick ends the frame before the tick.
        auto pre = pipeline_->pre_tick(state_, elapsed);
        ASSERT_TRUE(pre) << pre.error().message();
        auto tick = pipeline_->tick(state_, elapsed);
        ASSERT_TRUE(tick) << tick.error().message();
    }

    // A failed read is recorded as a non-fatal failure and gives an empty vector, which must not
    // be passed on to `pixel`.
    std::vector<std::byte> output_pixels() {
        auto bytes = device_.read_texture(state_.output->render_texture.texture());
        EXPECT_TRUE(bytes) << bytes.error().message();
        return bytes ? *bytes : std::vector<std::byte>{};
    }
    // The output's pixel at reference-space coordinates.
    Bgra at(const std::vector<std::byte>& bytes, float rx, float ry) const {
        // The casts round down. At 384 × 216, (960, 540) is pixel (192, 108) and rx = 1919 is
        // column 383; rx = 1920 would already be past the row.
        return pixel(bytes, width_, static_cast<std::uint32_t>(rx * width_ / 1920.0f),
                     static_cast<std::uint32_t>(ry * height_ / 1080.0f));
    }

    gpu::Queue queue() const { return device_.queue(); }

    // Members are destroyed in reverse order, so the state and the pipeline go before the device
    // and the instance they were made from.
    std::optional<gpu::Instance> instance_;
    gpu::Device device_;
    std::optional<GpuPipeline> pipeline_;
    FrameState state_;
    std::vector<ge::passes::output_buffer::OutputAnnouncement> announcements_;
    // The output's frames handed over while `frames_wanted_`.
    struct TakenFrame {
        std::vector<std::byte> bgra;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint64_t number = 0;
        std::chrono::steady_clock::time_point drawn_at;
    };
    bool frames_wanted_ = false;
    std::vector<TakenFrame> taken_;
    // Lays out the text sources `sync` builds textures for; made with the
    // first of them.
    std::optional<ge::passes::glyphon_brush::GlyphonBrush> brush_;
    // Pixels of the image sources `sync` builds textures for.
    std::unordered_map<std::string, std::vector<std::byte>> images_;
    // Both sizes stay 0 until `start` has succeeded; the canvas, `sync` and `at` all rely on them.
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace render_test

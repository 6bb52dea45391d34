// A frame of 500 textured, blended 256 × 256 quads drawn into a 1920 × 1080
// bgra8unorm target and read back, beside the floor: clearing the same target
// and reading it back. Frames per second are the "fps" counters.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "shared_lib/gpu/device.hpp"

// Shared with the tests: the same quad shader.
#include "../tests/gpu/quad_shader.hpp"

namespace {

using namespace shared_lib::gpu;

// The projection, the quad positions and the target's size all follow from these two; both must
// stay above 256, as the placement below takes a remainder by the size less 256.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kQuads = 500;

// A view of the value's own bytes, not a copy: the value must outlive the span, and padding inside
// T would be uploaded with it.
template <typename T>
std::span<const std::byte> bytes(const T& value) {
    return std::as_bytes(std::span(&value, 1));
}

// Everything a frame needs, made once so that the timed loop creates no pipelines, buffers or
// textures. Members are destroyed in reverse order, so the device handle goes last.
struct Scene {
    Device device;
    Texture target;
    RenderPipeline pipeline;
    Buffer vertices;
    Buffer indices;
    BindGroup texture_group;
    BindGroup projection_group;
    std::vector<BindGroup> quad_groups;
};

// Builds everything once; nullopt when no GPU is to be had.
std::optional<Scene> build(float quad_size) {
    // Asks Mesa for software rendering, which makes results comparable between machines. The final
    // 0 keeps a value already set in the environment, and the call must come before the instance
    // loads the driver.
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    auto instance = Instance::create();
    if (!instance) return std::nullopt;
    auto adapter = instance->request_adapter();
    if (!adapter) return std::nullopt;
    auto device = adapter->request_device({.label = "bench"});
    if (!device) return std::nullopt;
    Scene s{.device = *device};
    auto& d = s.device;
    auto both = ShaderStage::Vertex | ShaderStage::Fragment;
    auto texture_layout =
        *d.create_bind_group_layout({.label = "texture",
                                     .entries = {BindGroupLayoutEntry::texture(0, ShaderStage::Fragment),
                                                 BindGroupLayoutEntry::sampler(1, ShaderStage::Fragment)}});
    auto uniform_layout =
        *d.create_bind_group_layout({.label = "uniform", .entries = {BindGroupLayoutEntry::uniform_buffer(0, both)}});
    // The position in this list is the group index used when drawing: 0 is the texture, 1 the
    // quad's own uniform, 2 the projection. The last two share one layout.
    auto layout = *d.create_pipeline_layout(
        {.label = "bench", .bind_group_layouts = {texture_layout, uniform_layout, uniform_layout}});
    auto module = *d.create_shader_module({.label = "quad", .glsl = shared_lib::gpu::testing::kQuadShader});
    // A vertex is 32 bytes: three floats at offset 0, two at 12 and three at 20. These offsets
    // must match the order of the floats in the quad array below.
    s.pipeline = *d.create_render_pipeline(
        {.label = "bench",
         .layout = layout,
         .vertex = {.module = module,
                    .entry_point = "vs_main",
                    .buffers = {{.array_stride = 32,
                                 .attributes = {{VertexFormat::Float32x3, 0, 0},
                                                {VertexFormat::Float32x2, 12, 1},
                                                {VertexFormat::Float32x3, 20, 2}}}}},
         .depth_stencil = std::nullopt,
         .fragment = FragmentState{.module = module,
                                   .entry_point = "fs_main",
                                   .targets = {ColorTargetState{.format = TextureFormat::Bgra8Unorm,
                                                                .blend = BlendState::alpha_blending()}}}});
    // RenderAttachment lets the pass draw into the target and CopySrc lets the frame be read back
    // from it.
    s.target = *d.create_texture({.label = "output",
                                  .size = {kWidth, kHeight, 1},
                                  .format = TextureFormat::Bgra8Unorm,
                                  .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    const float q = quad_size;
    // Four vertices of eight floats: bottom left, bottom right, top left, top right, with y
    // growing downwards. The second group of values in each is the texture coordinate, from (0, 0)
    // at the top left to (1, 1) at the bottom right.
    std::array<float, 32> quad{0, q, 0, 0, 1, 1, 1, 1, q, q, 0, 1, 1, 1, 1, 1,
                               0, 0, 0, 0, 0, 1, 1, 1, q, 0, 0, 1, 0, 1, 1, 1};
    // Two triangles that share the diagonal between vertices 1 and 2 and have the same winding.
    std::array<std::uint32_t, 6> index{0, 1, 2, 1, 3, 2};
    s.vertices = *d.create_buffer_init({.label = "quad", .contents = bytes(quad), .usage = BufferUsage::Vertex});
    s.indices = *d.create_buffer_init({.label = "indices", .contents = bytes(index), .usage = BufferUsage::Index});
    auto source = *d.create_texture({.label = "source",
                                     .size = {256, 256, 1},
                                     .format = TextureFormat::Rgba8Unorm,
                                     .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    std::vector<std::uint8_t> texels(256 * 256 * 4);
    // The cast wraps at 256, so the texels vary along a row and sampling does not work on one flat
    // colour.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(i * 7);
    (void)d.queue().write_texture({.texture = source}, std::as_bytes(std::span(texels)), {}, {256, 256, 1});
    auto sampler =
        *d.create_sampler({.label = "linear", .mag_filter = FilterMode::Linear, .min_filter = FilterMode::Linear});
    s.texture_group = *d.create_bind_group(
        {.label = "source", .layout = texture_layout, .entries = {{0, source.create_view()}, {1, sampler}}});
    // Maps pixels to clip space, with the translation in the last four values: x becomes 2x / 1920
    // - 1 and y becomes 1 - 2y / 1080. Pixel (0, 0) goes to (-1, 1) and (960, 540) to (0, 0).
    std::array<float, 16> projection{2.0F / kWidth, 0, 0, 0, 0, -2.0F / kHeight, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1};
    auto projection_buffer =
        *d.create_buffer_init({.label = "projection", .contents = bytes(projection), .usage = BufferUsage::Uniform});
    s.projection_group = *d.create_bind_group(
        {.label = "projection", .layout = uniform_layout, .entries = {{0, BufferBinding{projection_buffer}}}});
    // Positions are scattered but the same in every run, and a 256-pixel quad stays inside the
    // target: i = 20 gives x = 1940 % 1664 = 276 and y = 1060 % 824 = 236.
    for (int i = 0; i < kQuads; ++i) {
        struct {
            std::array<float, 16> transform;
            float alpha;
            // Fills the struct up to 80 bytes, a multiple of 16, as uniform blocks are laid out in
            // units of 16 bytes.
            float pad[3];
        } u{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, static_cast<float>((i * 97) % (kWidth - 256)),
             static_cast<float>((i * 53) % (kHeight - 256)), 0, 1},
            0.8F,
            {}};
        // Each quad has a buffer and bind group of its own, so the uniform binding changes with
        // every draw, and that cost is part of what is measured.
        auto buffer = *d.create_buffer_init({.label = "uniform", .contents = bytes(u), .usage = BufferUsage::Uniform});
        s.quad_groups.push_back(*d.create_bind_group(
            {.label = "uniform", .layout = uniform_layout, .entries = {{0, BufferBinding{buffer}}}}));
    }
    return s;
}

// Records, submits and reads back one frame. With draw false only the clear remains, which makes
// the rest of the path identical for the floor.
void frame(Scene& s, bool draw) {
    auto encoder = *s.device.create_command_encoder("frame");
    {
        // The pass lives in its own block so that it is destroyed, and thereby ended, before the
        // encoder is finished.
        auto pass =
            encoder.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                           .view = s.target.create_view(), .ops = {.clear_value = {0, 0, 0, 1}}}}});
        if (draw) {
            pass.set_pipeline(s.pipeline);
            pass.set_bind_group(0, s.texture_group);
            // Texture, projection and vertex data are bound once for the whole pass; inside the
            // loop only group 1 changes.
            pass.set_bind_group(2, s.projection_group);
            pass.set_vertex_buffer(0, s.vertices);
            pass.set_index_buffer(s.indices, IndexFormat::Uint32);
            for (const auto& group : s.quad_groups) {
                pass.set_bind_group(1, group);
                pass.draw_indexed(6);
            }
        }
    }
    (void)s.device.queue().submit({*encoder.finish()});
    // The pixels can be read only after the GPU work is done, so an iteration covers the rendering
    // itself and not just its submission. It also includes copying 1920 * 1080 * 4 bytes, about
    // 8.3 MB.
    auto pixels = s.device.read_texture(s.target);
    benchmark::DoNotOptimize(pixels);
}

// The scene is built before the timed loop, so setup does not count. Without a usable device the
// benchmark is reported as skipped with an error, instead of ending the program.
void run(benchmark::State& state, bool draw, float quad_size = 256) {
    auto scene = build(quad_size);
    if (!scene) {
        state.SkipWithError("no EGL device");
        return;
    }
    for (auto _ : state) frame(*scene, draw);
    // As a rate, the iteration count is divided by the measured time, and one iteration is one
    // frame.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ClearAndReadBack1080p(benchmark::State& state) { run(state, false); }
void BM_FiveHundredQuadsAndReadBack1080p(benchmark::State& state) { run(state, true); }
// The same 500 draws at 4 × 4 pixels: the per-draw cost without the fill
// (on llvmpipe mostly the driver storing its fragment state anew for every
// draw whose uniform buffer changes).
void BM_FiveHundredTinyQuadsAndReadBack1080p(benchmark::State& state) { run(state, true, 4); }

// Wall time is used because llvmpipe rasterises on threads of its own, whose work the CPU time of
// the benchmark's thread would miss.
BENCHMARK(BM_ClearAndReadBack1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveHundredQuadsAndReadBack1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiveHundredTinyQuadsAndReadBack1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#include "graphics_engine/passes/blur.hpp"

#include <cmath>

#include "passes/blur.glsl.hpp"

namespace graphics_engine::passes::blur {

float clamp_radius(float radius) {
    if (!std::isfinite(radius) || !(radius > 0.0f)) return 0.0f;
    return radius > kMaxBlurRadius ? kMaxBlurRadius : radius;
}

std::int32_t taps_of(float radius) { return static_cast<std::int32_t>(clamp_radius(radius)); }

BlurWeights BlurWeights::for_radius(float radius, float step) {
    BlurWeights b;
    b.step = step;
    const float r = clamp_radius(radius);
    b.taps = taps_of(r);
    if (b.taps <= 0) {
        b.taps = 0;
        b.weights[0] = 1.0f;
        return b;
    }
    const float sigma = r / 3.0f;
    // Summed from -n to n in single precision, as the filter was specified.
    float total = 0.0f;
    for (std::int32_t i = -b.taps; i <= b.taps; ++i) {
        const float x = static_cast<float>(i);
        total += std::exp(-(x * x) / (2.0f * sigma * sigma));
    }
    for (std::int32_t i = 0; i <= b.taps; ++i) {
        const float x = static_cast<float>(i);
        b.weights[static_cast<std::size_t>(i)] = std::exp(-(x * x) / (2.0f * sigma * sigma)) / total;
    }
    return b;
}

BlurTaps BlurTaps::of(const BlurWeights& weights) {
    BlurTaps t;
    t.centre = weights.weights[0];
    auto add = [&](float offset, float weight) {
        const auto k = static_cast<std::size_t>(t.count++);
        t.taps[2 * k] = offset;
        t.taps[2 * k + 1] = weight;
    };
    const std::int32_t n = weights.taps;
    if (weights.step != 1.0f) {
        for (std::int32_t i = 1; i <= n; ++i)
            add(static_cast<float>(i) * weights.step, weights.weights[static_cast<std::size_t>(i)]);
        return t;
    }
    for (std::int32_t i = 1; i <= n; i += 2) {
        const float a = weights.weights[static_cast<std::size_t>(i)];
        if (i == n) {
            add(static_cast<float>(i), a);
            break;
        }
        const float b = weights.weights[static_cast<std::size_t>(i + 1)];
        add(static_cast<float>(i) + b / (a + b), a + b);
    }
    return t;
}

std::string blur_shader_source() { return std::string(vertex_prelude()) + std::string(glsl::kBlur); }

AppResult<gpu::RenderPipeline> create_pipeline(std::string_view entry_point, const gpu::Device& device,
                                               gpu::TextureFormat format, const BindGroupLayouts& layouts) {
    auto module = device.create_shader_module({.label = "blur.glsl", .glsl = blur_shader_source()});
    if (!module) return std::unexpected(module.error());
    auto layout =
        device.create_pipeline_layout({.label = "blur_pipeline_layout",
                                       .bind_group_layouts = {layouts.texture, layouts.uniform, layouts.projection}});
    if (!layout) return std::unexpected(layout.error());
    return device.create_render_pipeline(
        {.label = std::string(entry_point) + "_blur_render_pipeline",
         .layout = *layout,
         .vertex = {.module = *module, .entry_point = "vs_main", .buffers = {vertex_layout()}},
         .fragment = gpu::FragmentState{
             .module = *module,
             .entry_point = std::string(entry_point),
             .targets = {gpu::ColorTargetState{.format = format, .blend = gpu::BlendState::alpha_blending()}}}});
}

AppResult<EffectPipelines> EffectPipelines::create(const gpu::Device& device, gpu::TextureFormat format,
                                                   const BindGroupLayouts& blur_layouts) {
    auto horizontal = create_pipeline("fs_horizontal", device, format, blur_layouts);
    if (!horizontal) return std::unexpected(horizontal.error());
    auto vertical = create_pipeline("fs_vertical", device, format, blur_layouts);
    if (!vertical) return std::unexpected(vertical.error());
    return EffectPipelines{std::move(*horizontal), std::move(*vertical)};
}

AppResult<BlurUniformResource> BlurUniformResource::create(const NodePath& path, const gpu::Device& device,
                                                           const BindGroupLayouts& layouts, float radius) {
    BlurUniformResource r;
    r.radius_ = clamp_radius(radius);
    const BlurTaps taps = BlurTaps::of(BlurWeights::for_radius(r.radius_));
    auto buffer = device.create_buffer_init({.label = "blur_uniform_buffer_" + path.text(),
                                             .contents = taps.bytes(),
                                             .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    if (!buffer) return std::unexpected(buffer.error());
    auto group = device.create_bind_group({.label = "blur_uniform_bind_group_" + path.text(),
                                           .layout = layouts.uniform,
                                           .entries = {{.binding = 0, .resource = gpu::BufferBinding{*buffer}}}});
    if (!group) return std::unexpected(group.error());
    r.buffer_ = std::move(*buffer);
    r.bind_group_ = std::move(*group);
    return r;
}

AppResult<void> BlurUniformResource::write_radius(float radius, const gpu::Queue& queue, float step) {
    radius_ = clamp_radius(radius);
    return queue.write_buffer(buffer_, 0, BlurTaps::of(BlurWeights::for_radius(radius_, step)).bytes());
}

AppResult<void> BlurResources::create_node_path_resources(NodePath path, const gpu::Device& device,
                                                          const BindGroupLayouts& layouts, float radius) {
    auto uniform = BlurUniformResource::create(path, device, layouts, radius);
    if (!uniform) return std::unexpected(uniform.error());
    uniforms.insert_or_assign(std::move(path), std::move(*uniform));
    return {};
}

}  // namespace graphics_engine::passes::blur

#include "graphics_engine/gpu_pipeline/blur.hpp"

#include <cmath>

#include "gpu_pipeline/blur.glsl.hpp"

namespace graphics_engine::gpu_pipeline::blur {

float clamp_radius(float radius) {
    if (!std::isfinite(radius) || !(radius > 0.0f)) return 0.0f;
    return radius > kMaxBlurRadius ? kMaxBlurRadius : radius;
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
         .depth_stencil = depth_state(),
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
    auto buffer = device.create_buffer_init({.label = "blur_uniform_buffer_" + path.text(),
                                             .contents = std::as_bytes(std::span(&r.radius_, 1)),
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

AppResult<void> BlurUniformResource::write_radius(float radius, const gpu::Queue& queue) {
    radius_ = clamp_radius(radius);
    return queue.write_buffer(buffer_, 0, std::as_bytes(std::span(&radius_, 1)));
}

AppResult<void> BlurResources::create_node_path_resources(NodePath path, const gpu::Device& device,
                                                          const BindGroupLayouts& layouts, float radius) {
    auto uniform = BlurUniformResource::create(path, device, layouts, radius);
    if (!uniform) return std::unexpected(uniform.error());
    uniforms.insert_or_assign(std::move(path), std::move(*uniform));
    return {};
}

}  // namespace graphics_engine::gpu_pipeline::blur

#pragma once

// The node blur: a separable Gaussian filter run as a horizontal and a
// vertical full-target pass between the two targets of an effect node's
// ping-pong pair, with the radius in a 4-byte uniform per effect node path.
//
// Threads: the graphics engine's loop thread.

#include <string>
#include <string_view>
#include <unordered_map>

#include "graphics_engine/gpu_pipeline/node_shader.hpp"
#include "shared_lib/studio/node/path.hpp"

namespace graphics_engine::gpu_pipeline::blur {

using shared_lib::studio::node::NodePath;

// The largest radius a pass filters with: 2 × 64 + 1 taps per texel.
inline constexpr float kMaxBlurRadius = 64.0f;

// The radius a pass filters with: a radius that is not finite or not above 0
// copies the source (0), one above the limit is held at the limit.
float clamp_radius(float radius);

// The shader's GLSL text (entry points vs_main, fs_horizontal, fs_vertical).
std::string blur_shader_source();

// `entry_point` + "_blur_render_pipeline" over the blur layouts.
AppResult<gpu::RenderPipeline> create_pipeline(std::string_view entry_point, const gpu::Device& device,
                                               gpu::TextureFormat format, const BindGroupLayouts& layouts);

struct EffectPipelines {
    gpu::RenderPipeline blur_horizontal;
    gpu::RenderPipeline blur_vertical;

    static AppResult<EffectPipelines> create(const gpu::Device& device, gpu::TextureFormat format,
                                             const BindGroupLayouts& blur_layouts);
};

class BlurUniformResource {
public:
    // "blur_uniform_buffer_" + path and "blur_uniform_bind_group_" + path.
    static AppResult<BlurUniformResource> create(const NodePath& path, const gpu::Device& device,
                                                 const BindGroupLayouts& layouts, float radius);
    // Stores the (clamped) radius and writes it, so the next pass reads it.
    AppResult<void> write_radius(float radius, const gpu::Queue& queue);

    float radius() const { return radius_; }
    const gpu::BindGroup& bind_group() const { return bind_group_; }

private:
    gpu::Buffer buffer_;
    float radius_ = 0.0f;
    gpu::BindGroup bind_group_;
};

struct BlurResources {
    std::unordered_map<NodePath, BlurUniformResource> uniforms;

    // Replaces the path's uniform.
    AppResult<void> create_node_path_resources(NodePath path, const gpu::Device& device,
                                               const BindGroupLayouts& layouts, float radius);
};

}  // namespace graphics_engine::gpu_pipeline::blur

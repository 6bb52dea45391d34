#pragma once

// The compositing passes of the virtual background, each a full-screen
// render pass into a target of the runtime's `target_format`, submitted at
// once, with pipelines and uniform blocks cached in the ShaderResources:
// - `bilateral_on_mask`: the raw mask refined against the camera frame
//   (edges of the frame kept), into the target;
// - `masked_blur_2d`: the image blurred where the mask says background,
//   horizontally into the first target, then that vertically into the
//   second (radius 5, 11 taps per pass);
// - `blend_2d`: the image over the background by the mask (red channel:
//   0 person, 1 background), opaque.
// Every pass clears and overwrites its whole target.
//
// Thread contract: the graphics engine's loop thread, with exclusive use of
// the ShaderResources.

#include <string>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::fragment_shaders {

inline constexpr std::uint32_t kBlurRadius = 5;

// The refinement's pipeline is cached under "Bilateral on Mask Shader p q r"
// (shortest decimals), one per set of constants.
VbResult<void> bilateral_on_mask(ShaderResources& resources, const shared_lib::gpu::Texture& camera,
                                 const shared_lib::gpu::Texture& mask, const shared_lib::gpu::Texture& target,
                                 const shared_lib::gpu::Sampler& sampler, float p, float q, float r);

VbResult<void> masked_blur_2d(ShaderResources& resources, const shared_lib::gpu::Texture& image,
                              const shared_lib::gpu::Texture& mask, const shared_lib::gpu::Texture& first_target,
                              const shared_lib::gpu::Texture& second_target, const shared_lib::gpu::Sampler& sampler);

VbResult<void> blend_2d(ShaderResources& resources, const shared_lib::gpu::Texture& image,
                        const shared_lib::gpu::Texture& mask, const shared_lib::gpu::Texture& background,
                        const shared_lib::gpu::Texture& target, const shared_lib::gpu::Sampler& sampler);

// The render pipeline cached under `label`, built by `build` when absent.
template <typename Build>
VbResult<shared_lib::gpu::RenderPipeline> cached_render_pipeline(ShaderResources& resources, const std::string& label,
                                                                 Build&& build) {
    if (!resources.render_pipelines.contains(label)) {
        auto made = build();
        if (!made) return VbUnexpected(made.error());
        resources.render_pipelines.insert_or_assign(label, std::move(*made));
    }
    auto it = resources.render_pipelines.find(label);
    if (it == resources.render_pipelines.end()) {
        return VbUnexpected(OrtelkitError::shader_validation("Render pipeline for label '" + label + "' not found."));
    }
    return it->second;
}

// The uniform buffer under `label`: a missing entry and an empty one are
// told apart.
VbResult<shared_lib::gpu::Buffer> cached_uniform_buffer(const ShaderResources& resources, const std::string& label);

// A fragment-visible bind-group layout of sampled float textures at the
// given bindings, a filtering sampler and optionally a uniform buffer.
VbResult<shared_lib::gpu::BindGroupLayout> pass_layout(const shared_lib::gpu::Device& device, const std::string& label,
                                                       std::initializer_list<std::uint32_t> textures,
                                                       std::uint32_t sampler, std::optional<std::uint32_t> uniform);

}  // namespace virtual_background::fragment_shaders

/*
 * Runs fragment-shader passes that filter a mask, blur an image under a mask and blend an image
 * with a background. Each pass gets its pipeline through cached_render_pipeline, whose lambda
 * builds the bind group layout and the pipeline, then binds views and sampler and draws into the
 * target's view. Uniform buffers live in ShaderResources under string labels, so a label here has
 * to spell out every value the buffer's content depends on. The first step that fails ends the
 * pass and its error goes back to the caller.
 */
#include "virtual_background/fragment_shaders/compositing.hpp"

#include <fmt/format.h>

#include <array>

#include "virtual_background/fragment_shaders/shader_texts.hpp"
#include "virtual_background/gpu_helpers/shader.hpp"

namespace virtual_background::fragment_shaders {

namespace gpu = shared_lib::gpu;
namespace shader = gpu_helpers::shader;

// Only looks the buffer up and never creates it, so the caller has to cache it under the same
// label first. A label that is absent and a label with an empty entry give different messages.
VbResult<gpu::Buffer> cached_uniform_buffer(const ShaderResources& resources, const std::string& label) {
    auto it = resources.uniform_buffers.find(label);
    if (it == resources.uniform_buffers.end()) {
        return VbUnexpected(OrtelkitError::shader_validation("Uniform buffer for label '" + label + "' not found."));
    }
    if (!it->second)
        return VbUnexpected(OrtelkitError::shader_validation("Uniform buffer for label '" + label + "' is None."));
    return it->second;
}

// The binding numbers must agree with those in the bind group and in the shader. For example {0,
// 1}, 2, 3 puts textures at 0 and 1, the sampler at 2 and the uniform buffer at 3; nullopt leaves
// the uniform entry out. Every entry is visible to the fragment stage alone.
VbResult<gpu::BindGroupLayout> pass_layout(const gpu::Device& device, const std::string& label,
                                           std::initializer_list<std::uint32_t> textures, std::uint32_t sampler,
                                           std::optional<std::uint32_t> uniform) {
    std::vector<gpu::BindGroupLayoutEntry> entries;
    for (auto binding : textures)
        entries.push_back(gpu::BindGroupLayoutEntry::texture(binding, gpu::ShaderStage::Fragment));
    entries.push_back(gpu::BindGroupLayoutEntry::sampler(sampler, gpu::ShaderStage::Fragment));
    if (uniform) entries.push_back(gpu::BindGroupLayoutEntry::uniform_buffer(*uniform, gpu::ShaderStage::Fragment));
    auto layout = device.create_bind_group_layout({.label = label, .entries = std::move(entries)});
    if (!layout) return VbUnexpected(OrtelkitError::render_pipeline(layout.error().message()));
    return std::move(*layout);
}

namespace {

// Asks the pipeline for the layout of group 0 instead of taking it from pass_layout, because that
// layout exists only inside the lambda that builds the pipeline.
VbResult<gpu::BindGroup> bind_group(const ShaderResources& resources, const gpu::RenderPipeline& pipeline,
                                    const std::string& label, std::vector<gpu::BindGroupEntry> entries) {
    auto layout = pipeline.get_bind_group_layout(0);
    if (!layout) return VbUnexpected(OrtelkitError::render_pipeline(layout.error().message()));
    auto group = resources.device.create_bind_group({.label = label, .layout = *layout, .entries = std::move(entries)});
    if (!group) return VbUnexpected(OrtelkitError::render_pipeline(group.error().message()));
    return std::move(*group);
}

// Packs the pair into four floats, 16 bytes in all, with the last two left at zero. The bytes are
// copied into a vector because the array ends with this call.
std::vector<std::byte> sigma_bytes(float x, float y) {
    const std::array<float, 4> sigma{x, y, 0.0F, 0.0F};
    const auto bytes = std::as_bytes(std::span(sigma));
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// The three floats go into the pipeline as stage constants, not into a uniform buffer. They are
// therefore part of the label: another set of values needs another pipeline. The target must have
// the format resources.target_format, with which the pipeline is built.
VbResult<void> bilateral_on_mask(ShaderResources& resources, const gpu::Texture& camera, const gpu::Texture& mask,
                                 const gpu::Texture& target, const gpu::Sampler& sampler, float p, float q, float r) {
    const auto label =
        fmt::format("Bilateral on Mask Shader {} {} {}", shader::shortest(p), shader::shortest(q), shader::shortest(r));
    auto pipeline = cached_render_pipeline(resources, label, [&]() -> VbResult<gpu::RenderPipeline> {
        auto layout = pass_layout(resources.device, "Bilateral on Mask Shader", {0, 1}, 2, std::nullopt);
        if (!layout) return VbUnexpected(layout.error());
        return shader::generate_render_pipeline_for_shader_dec(
            resources.device, resources.target_format, *layout, {std::string(kBilateralOnMaskFile), kBilateralOnMask},
            {std::string(kVertexShaderFile), kVertexShader},
            shader::StageOptions{{{"p", double{p}}, {"q", double{q}}, {"r", double{r}}}}, std::nullopt,
            "Bilateral on Mask Shader", "fs_main");
    });
    if (!pipeline) return VbUnexpected(pipeline.error());
    auto group = bind_group(resources, *pipeline, "Bilateral on Mask Bind Group",
                            {{0, camera.create_view()}, {1, mask.create_view()}, {2, sampler}});
    if (!group) return VbUnexpected(group.error());
    return shader::run_render_pass(resources, *pipeline, target.create_view(), *group, label);
}

// Blurs in two passes with one pipeline: image into first_target along x, then first_target into
// second_target along y. The second pass samples the first target while it draws, so the two
// targets must be different textures. The same mask and sampler serve both passes, and the result
// is in second_target.
VbResult<void> masked_blur_2d(ShaderResources& resources, const gpu::Texture& image, const gpu::Texture& mask,
                              const gpu::Texture& first_target, const gpu::Texture& second_target,
                              const gpu::Sampler& sampler) {
    const auto label = fmt::format("Masked Blur 2D Shader {}", kBlurRadius);
    const auto uniform_x = fmt::format("Masked Blur 2D Uniforms X {}", kBlurRadius);
    const auto uniform_y = fmt::format("Masked Blur 2D Uniforms Y {}", kBlurRadius);
    // The sigma is the square of the radius, so a radius of 4 would give 16.
    const float sigma = static_cast<float>(kBlurRadius * kBlurRadius);
    // The x sigma depends on the radius alone, which the label holds, so a buffer that is already
    // cached can be used as it is.
    if (!resources.uniform_buffers.contains(uniform_x)) {
        if (auto ok = resources.cache_uniform_buffer(uniform_x, sigma_bytes(sigma, 0.0F)); !ok) return ok;
    }
    // Both directions share this pipeline, since the direction comes from the uniform buffer:
    // (sigma, 0) for the first pass and (0, sigma) for the second.
    auto pipeline = cached_render_pipeline(resources, label, [&]() -> VbResult<gpu::RenderPipeline> {
        auto layout = pass_layout(resources.device, "Masked Blur 2D Shader", {0, 1}, 2, 3);
        if (!layout) return VbUnexpected(layout.error());
        return shader::generate_render_pipeline_for_shader_dec(
            resources.device, resources.target_format, *layout, {std::string(kBlur2dFile), kBlur2d},
            {std::string(kVertexShaderFile), kVertexShader},
            shader::StageOptions{{{"blur_radius", static_cast<double>(kBlurRadius)}}}, std::nullopt,
            "Masked Blur 2D Shader", "fs_main");
    });
    if (!pipeline) return VbUnexpected(pipeline.error());
    const auto mask_view = mask.create_view();
    auto horizontal = cached_uniform_buffer(resources, uniform_x);
    if (!horizontal) return VbUnexpected(horizontal.error());
    auto first_group =
        bind_group(resources, *pipeline, "Masked Blur 2D Bind Group",
                   {{0, image.create_view()}, {1, mask_view}, {2, sampler}, {3, gpu::BufferBinding{*horizontal}}});
    if (!first_group) return VbUnexpected(first_group.error());
    if (auto ok = shader::run_render_pass(resources, *pipeline, first_target.create_view(), *first_group, label); !ok)
        return ok;

    // The vertical pass reads the first target, whose width sets its offsets:
    // a target smaller than the image gets a sigma as much smaller, so that
    // the blur spans the same part of the frame.
    const float scale =
        image.width() == 0 ? 1.0F : static_cast<float>(first_target.width()) / static_cast<float>(image.width());
    // The scale joins the label because it changes the buffer's content. An image 1280 wide with a
    // first target 640 wide gives 0.5, so the y sigma is halved and stored under a label of its
    // own. Equal widths divide to exactly 1 and keep the plain label, as does an image of width 0,
    // for which the division is skipped.
    const auto uniform_y_scaled = scale == 1.0F ? uniform_y : fmt::format("{} x{}", uniform_y, shader::shortest(scale));
    if (!resources.uniform_buffers.contains(uniform_y_scaled)) {
        if (auto ok = resources.cache_uniform_buffer(uniform_y_scaled, sigma_bytes(0.0F, sigma * scale)); !ok)
            return ok;
    }
    auto vertical = cached_uniform_buffer(resources, uniform_y_scaled);
    if (!vertical) return VbUnexpected(vertical.error());
    // Binding 0 now holds the output of the first pass in place of the image, so this pass has to
    // come after it.
    auto second_group =
        bind_group(resources, *pipeline, "Masked Blur 2D Bind Group",
                   {{0, first_target.create_view()}, {1, mask_view}, {2, sampler}, {3, gpu::BufferBinding{*vertical}}});
    if (!second_group) return VbUnexpected(second_group.error());
    return shader::run_render_pass(resources, *pipeline, second_target.create_view(), *second_group, label);
}

// Reads image, mask and background in one pass and draws into target. No parameter shapes the
// shader, so the label is a fixed string.
VbResult<void> blend_2d(ShaderResources& resources, const gpu::Texture& image, const gpu::Texture& mask,
                        const gpu::Texture& background, const gpu::Texture& target, const gpu::Sampler& sampler) {
    const std::string label = "Blend 2D Shader";
    auto pipeline = cached_render_pipeline(resources, label, [&]() -> VbResult<gpu::RenderPipeline> {
        // The third texture takes binding 2 and moves the sampler to 3, unlike in the other
        // passes, where the sampler sits at 2.
        auto layout = pass_layout(resources.device, label, {0, 1, 2}, 3, std::nullopt);
        if (!layout) return VbUnexpected(layout.error());
        return shader::generate_render_pipeline_for_shader_dec(
            resources.device, resources.target_format, *layout, {std::string(kBlend2dFile), kBlend2d},
            {std::string(kVertexShaderFile), kVertexShader}, std::nullopt, std::nullopt, label, "fs_main");
    });
    if (!pipeline) return VbUnexpected(pipeline.error());
    auto group =
        bind_group(resources, *pipeline, "Blend 2D Bind Group",
                   {{0, image.create_view()}, {1, mask.create_view()}, {2, background.create_view()}, {3, sampler}});
    if (!group) return VbUnexpected(group.error());
    return shader::run_render_pass(resources, *pipeline, target.create_view(), *group, label);
}

}  // namespace virtual_background::fragment_shaders

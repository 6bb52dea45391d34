/*
 * Keys a camera picture against a green or blue backdrop and draws the result into the source's
 * texture. greenscreen_key checks the targets, turns the sensitivity into a threshold and hands
 * both to key_pass with the name of a shader entry point. That name also labels the pipeline and
 * the uniform buffer in ShaderResources, so sources with the same backdrop colour share them.
 */
#include "virtual_background/fragment_shaders/greenscreen.hpp"

#include <array>
#include <cstring>

#include "virtual_background/fragment_shaders/compositing.hpp"
#include "virtual_background/fragment_shaders/shader_texts.hpp"
#include "virtual_background/gpu_helpers/shader.hpp"

namespace virtual_background::fragment_shaders::greenscreen {

namespace gpu = shared_lib::gpu;
namespace shader = gpu_helpers::shader;
using shared_lib::errors::application::create_graphics_error;

namespace {

// Angles (radians) of pure green and pure blue in the normalised chroma
// plane, and the tangent of 30°.
const shader::StageOptions kKeyConstants{
    {{"THETA_GREEN", -2.2736146}, {"THETA_BLUE", -0.09086525}, {"ACCEPTANCE_ANGLE", 0.57735026}}};

// Dereferences the pointers in targets without a test, so they must have been checked before, as
// greenscreen_key does.
VbResult<void> key_pass(ShaderResources& resources, const std::string& label, const gpu::Texture& camera,
                        const GreenscreenTargets& targets, float threshold) {
    std::array<std::byte, 4> bytes{};
    std::memcpy(bytes.data(), &threshold, 4);
    // The first call for a colour creates the buffer; later calls find it with an older threshold
    // in it and depend on the write further down.
    if (!resources.uniform_buffers.contains(label)) {
        if (auto ok = resources.cache_uniform_buffer(label, bytes); !ok) return ok;
    }
    // The threshold travels in the uniform buffer and is no part of this label, so changing the
    // sensitivity does not call for a new pipeline.
    auto pipeline = cached_render_pipeline(resources, label, [&]() -> VbResult<gpu::RenderPipeline> {
        auto layout = pass_layout(resources.device, label, {0, 1}, 2, 3);
        if (!layout) return VbUnexpected(layout.error());
        // The label is passed twice at the end: first as the pipeline's label, then as the entry
        // point in the shader.
        return shader::generate_render_pipeline_for_shader_dec(
            resources.device, resources.target_format, *layout, {std::string(kGreenscreenFile), kGreenscreen},
            {std::string(kVertexShaderFile), kVertexShader}, kKeyConstants, std::nullopt, label, label);
    });
    if (!pipeline) return VbUnexpected(pipeline.error());
    auto uniform = cached_uniform_buffer(resources, label);
    if (!uniform) return VbUnexpected(uniform.error());
    // Sources keyed with one colour share the buffer: each writes its own
    // threshold right before its own pass, which the queue keeps in order.
    if (!resources.queue.write_buffer(*uniform, 0, bytes)) {
        return VbUnexpected(OrtelkitError::render_pipeline("Failed to write the threshold of " + label));
    }
    // Repeats the steps of bind_group in compositing.cpp, which sits in an unnamed namespace there
    // and cannot be called from here.
    auto layout = pipeline->get_bind_group_layout(0);
    if (!layout) return VbUnexpected(OrtelkitError::render_pipeline(layout.error().message()));
    auto group = resources.device.create_bind_group({.label = label,
                                                     .layout = *layout,
                                                     .entries = {{0, camera.create_view()},
                                                                 {1, targets.background->create_view()},
                                                                 {2, *targets.sampler},
                                                                 {3, gpu::BufferBinding{*uniform}}}});
    if (!group) return VbUnexpected(OrtelkitError::render_pipeline(group.error().message()));
    return shader::run_render_pass(resources, *pipeline, targets.source_texture->create_view(), *group, label);
}

}  // namespace

// Any value other than BlueScreen selects green. The strings must match function names in the
// shader text.
std::string_view entry_point(BackDrop backdrop) {
    return backdrop == BackDrop::BlueScreen ? "blue_backdrop" : "green_backdrop";
}

// Maps 0 to 100, both ends included, onto 0.0 to 1.0: 40 gives 0.4, while 101 is an error. Without
// a value the default goes through the same check.
VbResult<float> backdrop_threshold(std::optional<std::uint32_t> sensitivity) {
    const auto s = sensitivity.value_or(kDefaultSensitivity);
    if (s > 100) return VbUnexpected(OrtelkitError::shader_validation("Threshold must be between 0.0 and 100"));
    return static_cast<float>(s) / 100.0F;
}

// All checks come before key_pass, so a bad argument returns an error before any drawing.
// source_id serves only to name the source in error messages.
shared_lib::AppResult<void> greenscreen_key(ShaderResources& resources, const std::string& source_id,
                                            const gpu::Texture& camera, const GreenscreenTargets& targets,
                                            BackDrop backdrop, std::optional<std::uint32_t> sensitivity) {
    auto missing = [&](std::string_view what) {
        return std::unexpected(create_graphics_error(shared_lib::ErrorCode::Error, std::string(what) + source_id));
    };
    // The pointer is tested before the handle it points to; a null pointer and an empty handle
    // give the same error.
    if (targets.source_texture == nullptr || !*targets.source_texture)
        return missing("Source texture not found for ID: ");
    if (targets.background == nullptr || !*targets.background) return missing("Background texture not found for ID: ");
    if (targets.sampler == nullptr || !*targets.sampler) return missing("Sampler not found for ID: ");
    auto threshold = backdrop_threshold(sensitivity);
    if (!threshold)
        return std::unexpected(
            nn::errors::into_graphics_error("Failed to get backdrop parameters: ", threshold.error()));
    // The prefix tells a failed pass apart from a sensitivity that was out of range.
    if (auto keyed = key_pass(resources, std::string(entry_point(backdrop)), camera, targets, *threshold); !keyed) {
        return std::unexpected(nn::errors::into_graphics_error("Backdrop rendering failed: ", keyed.error()));
    }
    return {};
}

}  // namespace virtual_background::fragment_shaders::greenscreen

#pragma once

// Kernel-text assembly, declaration, compilation, activation and dispatch
// helpers of the generated compute kernels, and the two helpers of the
// full-screen render passes.
//
// Kernels are GLSL 450 compute shaders (the GPU layer prepends the version
// line and the BINDING macro). Tensor variables are declared through
// `set_bind_group_vars` with a type text: "array<vec4<f32>>" (one vec4 per
// element), "array<vec4<f16>>" (four halves packed in a uvec2),
// "array<f32>" and "array<f16>" (scalars; halves packed two per uint). Every
// such variable NAME comes with `NAME_load(i)` and `NAME_store(i, v)`, which
// convert to and from f32 and do nothing (read zero) past the end of the
// bound buffer: GLSL does not check buffer indexes, so every kernel reaches
// its tensors only through them.
//
// Thread contract: as ShaderResources (the device's owner thread).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"
#include "virtual_background/nn/errors.hpp"
#include "virtual_background/nn/tensor.hpp"

namespace virtual_background::gpu_helpers::shader {

// The shortest decimal that reads back to the same f32 ("2", "0.498").
std::string shortest(float value);

// "array<vec4<f32>>" and "array<f32>" for the type.
std::string vec4_array_type(TensorDataType type);
std::string scalar_array_type(TensorDataType type);

// The complete text of a kernel: the index helper library (with
// `safeDivisionF16` when `use_f16`), the invocation ids `GlobalID`,
// `LocalID`, `localIndex`, `workgpID` and `numWorkgps` with `global2DIndex`,
// the declarations, and the entry point `main`, which copies the ids and
// then runs `body`.
std::string compute_main(std::uint32_t x, std::uint32_t y, std::uint32_t z, bool use_f16, std::string_view declarations,
                         std::string_view body);

struct BindGroupVars {
    std::vector<IOVarsBindGroupProperties> properties;
    std::string declarations;
};
// Binding i for the pair at position i, group 0.
VbResult<BindGroupVars> set_bind_group_vars(const std::vector<std::pair<std::string, std::string>>& variables);

// Compiles the text under the label (shader module and pipeline), with the
// layout derived from the kernel.
VbResult<shared_lib::gpu::ComputePipeline> nn_compute_pipeline(const shared_lib::gpu::Device& device,
                                                               const std::string& text, const std::string& label);

// Statements applying "relu", "relu6", "sigmoid" or "softmax" in place to a
// vec4 variable.
VbResult<std::string> get_activation_snippet(std::string_view activation, std::string_view variable);
// Absent and "none" mean no activation.
inline bool has_activation(const std::optional<std::string>& activation) { return activation && *activation != "none"; }

// Binds the tensors (one per storage variable, in declaration order) and the
// uniform buffer under `uniform_label`, dispatches and submits one pass of
// the kernel cached under `pipeline_label`.
VbResult<void> run_compute_pass(ShaderResources& resources, std::span<const TensorHandle> tensors,
                                std::span<const std::uint32_t> workgroups, const std::string& pipeline_label,
                                const std::string& uniform_label);

// Records one compute pass of the pipeline with the bind group as group 0
// (timed when timing is active), submits it at once and runs the timing step
// under `timing_label`. GPU refusals are ComputePass errors naming the label.
VbResult<void> submit_compute_pass(ShaderResources& resources, const shared_lib::gpu::ComputePipeline& pipeline,
                                   const shared_lib::gpu::BindGroup& bind_group,
                                   std::array<std::uint32_t, 3> workgroups, const std::string& encoder_label,
                                   const std::string& pass_label, const std::string& timing_label);

// A compiled kernel with its variables and the binding of its uniform block.
struct CompiledKernel {
    shared_lib::gpu::ComputePipeline pipeline;
    std::vector<IOVarsBindGroupProperties> properties;
    std::uint32_t uniform_binding = 0;
};

// A compiled kernel that encodes its own pass: its pipeline and its layout
// of group 0 stored under the label.
VbResult<void> cache_pipeline(ShaderResources& resources, const std::string& label,
                              shared_lib::gpu::ComputePipeline pipeline);

// The bind-group layout of group 0 of a freshly compiled kernel, stored
// under the label together with the pipeline, its variables and uniform
// binding: the caching step every network kernel ends its build with.
VbResult<void> cache_kernel(ShaderResources& resources, const std::string& label,
                            shared_lib::gpu::ComputePipeline pipeline,
                            std::vector<IOVarsBindGroupProperties> properties, std::uint32_t uniform_index);

// Override constants of a render stage (name, value).
struct StageOptions {
    std::vector<std::pair<std::string, double>> constants;
    bool zero_initialize_workgroup_memory = true;
};

struct ShaderSource {
    std::string label;  // the file name, "./shaders/blend_2d.wgsl"
    std::string_view text;
};

// A render pipeline drawing the full-screen triangle pair of the vertex
// shader with the fragment shader into one `target_format` colour target,
// replacing what is there; no depth, no culling.
VbResult<shared_lib::gpu::RenderPipeline> generate_render_pipeline_for_shader_dec(
    const shared_lib::gpu::Device& device, shared_lib::gpu::TextureFormat target_format,
    const shared_lib::gpu::BindGroupLayout& layout, const ShaderSource& fragment, const ShaderSource& vertex,
    const std::optional<StageOptions>& fragment_options, const std::optional<StageOptions>& vertex_options,
    const std::string& pipeline_label, std::optional<std::string> fragment_entry_point = std::nullopt);

// Records one full-screen pass into the target (cleared to opaque black
// first), submits it and runs the timing step under `timing_label`.
VbResult<void> run_render_pass(ShaderResources& resources, const shared_lib::gpu::RenderPipeline& pipeline,
                               const shared_lib::gpu::TextureView& target, const shared_lib::gpu::BindGroup& bind_group,
                               const std::string& timing_label);

}  // namespace virtual_background::gpu_helpers::shader

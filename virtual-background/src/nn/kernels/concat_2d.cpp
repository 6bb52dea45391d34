/*
 * Joins two height x width x channel tensors along the channel axis on the GPU. The host code
 * checks the shapes, builds one copy shader per data type, creates the output tensor and then runs
 * that shader twice, once per source. Both runs write to the same output; the uniform block tells
 * each one how many channel vectors to copy and where they start.
 */
#include "virtual_background/nn/kernels/concat_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::concat_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

VbResult<CompiledKernel> concat_2d_string(const shared_lib::gpu::Device& device, TensorDataType type,
                                          const std::string& pipeline_label) {
    auto vars =
        shader::set_bind_group_vars({{"a", shader::vec4_array_type(type)}, {"b", shader::vec4_array_type(type)}});
    if (!vars) return VbUnexpected(vars.error());
    const std::string declarations = "struct Uniforms { uvec4 d; uvec4 g; };\n" + vars->declarations +
                                     "layout(BINDING(0, 2), std140) uniform Uniforms_block { Uniforms UNIFORMS; };\n";
    const std::string body = R"(    uint i = GlobalID.x;
    uvec4 d = UNIFORMS.d;
    uvec4 g = UNIFORMS.g;
    if (i < d.x * d.y * d.z) {
        vec4 val = a_load(i);
        uvec3 c = indexCoord3D(i, d.xyz);
        uint index = coord3DIndex(uvec3(c.x, c.y, c.z + g.w), g.xyz);
        if (index < g.x * g.y * g.z) b_store(index, val);
    })";
    auto pipeline = shader::nn_compute_pipeline(
        device, shader::compute_main(64, 1, 1, type == TensorDataType::F16, declarations, body), pipeline_label);
    if (!pipeline) return VbUnexpected(pipeline.error());
    // The 2 is the uniform block's slot and must agree with BINDING(0, 2) in the declarations
    // above, after the two tensor arrays.
    return CompiledKernel{std::move(*pipeline), std::move(vars->properties), 2};
}

VbResult<TensorHandle> concat_2d(ShaderResources& resources, const TensorHandle& first, const TensorHandle& second) {
    for (const auto* t : {&first, &second}) {
        // The rank test comes first so that shape[2] is not read from a shorter shape. Whole
        // vectors of four channels are needed because the shader moves vec4 values and cannot
        // split one.
        if ((*t)->shape.size() < 3 || (*t)->shape[2] % 4 != 0) {
            if ((*t)->shape.size() < 3) return runtime_error("Tensor shapes must be 3D");
            return runtime_error("Tensor channels must be divisible by 4");
        }
    }
    if (first->data_type != second->data_type) return runtime_error("Tensor data types do not match");
    if (first->shape.size() != 3 || second->shape.size() != 3) return runtime_error("Tensor shapes must be 3D");
    if (first->shape[0] != second->shape[0] || first->shape[1] != second->shape[1]) {
        return runtime_error("Tensor shapes do not match");
    }
    const auto h = first->shape[0], w = first->shape[1], c1 = first->shape[2], c2 = second->shape[2];
    const auto pipeline_label = fmt::format("concat_2d_{}", type_name(first));
    // Only the data type changes the shader text, so sizes stay out of this label and one pipeline
    // serves tensors of different shapes.
    if (!resources.pipelines.contains(pipeline_label)) {
        auto compiled = concat_2d_string(resources.device, first->data_type, pipeline_label);
        if (!compiled) return VbUnexpected(compiled.error());
        auto cached = shader::cache_kernel(resources, pipeline_label, std::move(compiled->pipeline),
                                           std::move(compiled->properties), compiled->uniform_binding);
        if (!cached) return VbUnexpected(cached.error());
    }
    const std::array<std::uint32_t, 3> shape{h, w, c1 + c2};
    auto output = resources.create_tensor(shape, first->data_type);
    if (!output) return VbUnexpected(output.error());
    const auto g4 = (c1 + c2) / 4;
    struct Part {
        const TensorHandle& source;
        std::uint32_t c4;
        std::uint32_t offset;
    };
    // Offsets and counts are in vectors of four channels. With c1 = 8 and c2 = 4, g4 is 3: the
    // first run copies 2 vectors per pixel to offset 0, the second copies 1 to offset 2.
    for (const Part& part : {Part{first, c1 / 4, 0}, Part{second, c2 / 4, c1 / 4}}) {
        const auto uniform_label = fmt::format("Concat_2D_{}_{}_{}", first->label, g4, part.offset);
        auto uniform = ensure_uniform(resources, uniform_label,
                                      uniform_bytes<std::uint32_t>({h, w, part.c4, 0, h, w, g4, part.offset}));
        if (!uniform) return VbUnexpected(uniform.error());
        // Dividing four scalars per vector by 256 gives one group per 64 vectors, the shader's
        // local size. 200 vectors need 4 groups, or 256 invocations, and the shader's test on i
        // idles the last 56. The 64-bit product avoids overflow before the division.
        auto ran = run(resources, {part.source, *output}, {ceil_div(std::uint64_t{h} * w * part.c4 * 4, 256), 1, 1},
                       pipeline_label, uniform_label);
        if (!ran) return VbUnexpected(ran.error());
    }
    return *output;
}

}  // namespace virtual_background::nn::kernels::concat_2d

/*
 * Combines two tensors element by element with add, subtract or multiply. Either operand may be a
 * 1 x 1 x C tensor, whose channel values are then applied to every pixel of the other.
 * operation_2d validates the shapes, decides which operands are spatial and runs the pass;
 * operation_2d_string generates and compiles the kernel for that combination. The choice of
 * operands and operator is fixed in the kernel text, while the output dimensions come from a
 * uniform block.
 */
#include "virtual_background/nn/kernels/operation_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::operation_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// Decides how the kernel indexes the operand: a spatial tensor by the full output index, another
// by the channel vector alone.
bool spatial(const TensorHandle& t) { return t->shape[0] >= 2 && t->shape[1] >= 2; }

// The return after the switch covers a value outside the enumeration and yields addition.
std::string_view op_symbol(Operation op) {
    switch (op) {
        case Operation::Add: return "+";
        case Operation::Subtract: return "-";
        case Operation::Multiply: return "*";
    }
    return "+";
}

}  // namespace

// Compiles without touching the caches, which are left to the caller. It returns the uniform
// binding along with the pipeline because caching the kernel needs that number.
VbResult<CompiledKernel> operation_2d_string(const shared_lib::gpu::Device& device, bool a_spatial, bool b_spatial,
                                             TensorDataType type, Operation operation,
                                             const std::string& pipeline_label) {
    auto vars = shader::set_bind_group_vars({{"f", shader::vec4_array_type(type)},
                                             {"p", shader::vec4_array_type(type)},
                                             {"q", shader::vec4_array_type(type)}});
    if (!vars) return VbUnexpected(vars.error());
    // The three tensors take bindings 0 to 2, which puts the uniform block at 3. That number must
    // match the one returned in CompiledKernel.
    const std::string declarations = "struct Uniforms { uvec3 dims; };\n" + vars->declarations +
                                     "layout(BINDING(0, 3), std140) uniform Uniforms_block { Uniforms UNIFORMS; };\n";
    // With a 16 x 16 x 64 first operand and a 1 x 1 x 64 second one, the first is read at i and
    // the second at outputCoords.z, from 0 to 15, so the same 16 vectors repeat for each pixel.
    const std::string body = substitute(
        R"(    uint i = GlobalID.x;
    uvec3 dims = UNIFORMS.dims;
    uvec3 outputCoords = indexCoord3D(i, dims);
    vec4 first = f_load({a_index});
    vec4 second = p_load({b_index});
    if (i < dims.x * dims.y * dims.z) q_store(i, first {op} second);)",
        {{"{a_index}", a_spatial ? "i" : "outputCoords.z"},
         {"{b_index}", b_spatial ? "i" : "outputCoords.z"},
         {"{op}", op_symbol(operation)}});
    auto pipeline = shader::nn_compute_pipeline(
        device, shader::compute_main(64, 1, 1, type == TensorDataType::F16, declarations, body), pipeline_label);
    if (!pipeline) return VbUnexpected(pipeline.error());
    return CompiledKernel{std::move(*pipeline), std::move(vars->properties), 3};
}

VbResult<TensorHandle> operation_2d(ShaderResources& resources, const TensorHandle& a, const TensorHandle& b,
                                    Operation operation) {
    if (a->shape.size() != 3 || b->shape.size() != 3 || a->shape[2] != b->shape[2]) {
        return runtime_error("Tensor shapes must be 3D with same number of channels");
    }
    const bool a_spatial = spatial(a), b_spatial = spatial(b);
    const bool same_size = a->shape[0] == b->shape[0] && a->shape[1] == b->shape[1];
    // Two spatial operands must agree in height and width, as must two non-spatial ones. A mixed
    // pair may differ, since the non-spatial side is repeated.
    if (a_spatial && b_spatial && !same_size) return runtime_error("both 2D Tensor shapes must be the same");
    if (!a_spatial && !b_spatial && !same_size) return runtime_error("both 1D Tensor shapes must be the same");
    if (a->shape[2] % 4 != 0) return runtime_error("Tensor channels must be divisible by 4");
    if (a->data_type != b->data_type) return runtime_error("Tensor data types do not match");
    // The result takes the spatial operand's shape. If neither is spatial the shapes are equal, so
    // b's serves as well.
    const auto& shape = a_spatial ? a->shape : b->shape;
    auto output = resources.create_tensor(shape, a->data_type);
    if (!output) return VbUnexpected(output.error());
    // Type, both spatial flags and the operator each change the kernel text, so two combinations
    // must not share a label.
    const auto pipeline_label = fmt::format("Operation_2D_{}_{}_{}_{}", type_name(a), a_spatial ? 1 : 0,
                                            b_spatial ? 1 : 0, static_cast<std::uint32_t>(operation));
    const auto uniform_label = "Operation_2D_" + (*output)->label;
    auto uniform =
        ensure_uniform(resources, uniform_label, uniform_bytes<std::uint32_t>({shape[0], shape[1], shape[2] / 4, 0}));
    if (!uniform) return VbUnexpected(uniform.error());
    if (!resources.pipelines.contains(pipeline_label)) {
        auto compiled =
            operation_2d_string(resources.device, a_spatial, b_spatial, a->data_type, operation, pipeline_label);
        if (!compiled) return VbUnexpected(compiled.error());
        auto cached = shader::cache_kernel(resources, pipeline_label, std::move(compiled->pipeline),
                                           std::move(compiled->properties), compiled->uniform_binding);
        if (!cached) return VbUnexpected(cached.error());
    }
    // The handles must be in the order of f, p and q, because that order fixes their bindings. It
    // also matters for subtraction, which computes a - b.
    auto ran = run(resources, {a, b, *output}, {ceil_div((*output)->size, 64), 1, 1}, pipeline_label, uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::operation_2d

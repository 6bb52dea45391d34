/*
 * Averages each channel of a channel-first tensor (C x H x W) and returns a 1 x 1 x C tensor. The
 * shape is checked and a workgroup size chosen first; then the output, the uniform block and the
 * kernel are made ready and the pass runs. One workgroup handles one channel: its invocations sum
 * separate shares of it, then merge their partial sums through shared memory.
 */
#include "virtual_background/nn/kernels/global_average_pool_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::global_average_pool_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// In the while loop r is the number of partial sums left to merge, the upper ones being added onto
// the lower ones. With r = 5, slots 3 and 4 go onto 0 and 1 while slot 2 waits; r then becomes 3,
// 2 and 1, leaving the total in slot 0. The barrier in each round makes the sums written so far
// visible before the next round reads them.
constexpr std::string_view kBody = R"(    uint chunk = UNIFORMS.params.x;
    uint chunk4 = chunk / 4u;
    uint c = GlobalID.x / {N}u;
    uint start = c * chunk4;
    float sum = 0.0;
    for (uint i = LocalID.x; i < chunk4; i += {N}u) {
        vec4 v = inputTensor_load(start + i);
        sum += v.x + v.y + v.z + v.w;
    }
    partial_sums[LocalID.x] = sum;
    memoryBarrierShared();
    barrier();
    uint r = min(chunk, {N}u);
    while (r > 1u) {
        uint half_count = r / 2u;
        uint offset = (r + 1u) / 2u;
        if (LocalID.x < half_count) {
            sum += partial_sums[LocalID.x + offset];
            partial_sums[LocalID.x] = sum;
        }
        r = offset;
        memoryBarrierShared();
        barrier();
    }
    if (LocalID.x == 0u && c < UNIFORMS.params.y) outputTensor_store(c, sum / float(chunk));)";

}  // namespace

VbResult<TensorHandle> global_average_pool_2d(ShaderResources& resources, const TensorHandle& input) {
    // Emptiness is tested first because shape[0] is read right after it. That dimension is the
    // channel count here, as the input is channel-first.
    if (input->shape.empty() || input->shape[0] % 4 != 0) return runtime_error("Tensor height must be divisible by 4");
    if (input->shape.size() != 3) return runtime_error("Tensor shapes must be 3D");
    const auto c = input->shape[0], h = input->shape[1], w = input->shape[2];
    const std::uint32_t s = h * w;
    // The kernel reads each channel as whole 4-vectors.
    if (s % 4 != 0) return runtime_error("Tensor spatial size must be divisible by 4");
    const auto& limits = resources.device.limits();
    const auto limit = std::min(limits.max_compute_workgroup_size_x, limits.max_compute_invocations_per_workgroup);
    // A 128 x 256 channel has s = 32768, so with 512 invocations each reads 8192 / 512 = 16
    // vectors. Smaller channels or lower device limits step down to 256 or 64.
    const std::uint32_t n = s >= 32768 && limit >= 512 ? 512 : s >= 4096 && limit >= 256 ? 256 : 64;
    const std::array<std::uint32_t, 3> shape{1, 1, c};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    // n is baked into the kernel text and so belongs in the label; the sizes arrive through the
    // uniform block.
    const auto pipeline_label = fmt::format("global_average_pool_2d_{}_{}", n, type_name(input));
    const auto uniform_label = fmt::format("global_average_pool_2d_uniform_{}_{}", s, input->label);
    auto uniform = ensure_uniform(resources, uniform_label, uniform_bytes<std::uint32_t>({s, c, h, w}));
    if (!uniform) return VbUnexpected(uniform.error());
    const auto n_text = std::to_string(n);
    auto built = ensure_kernel(resources, pipeline_label,
                               {.variables = {{"inputTensor", shader::vec4_array_type(input->data_type)},
                                              {"outputTensor", shader::scalar_array_type(input->data_type)}},
                                .uniform_fields = "uvec4 params;",
                                .functions = "shared float partial_sums[" + n_text + "];\n",
                                .body = substitute(std::string(kBody), {{"{N}", n_text}}),
                                .workgroup = {n, 1, 1},
                                .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    // The workgroup count is c because the kernel derives its channel from GlobalID.x / n.
    auto ran = run(resources, {input, *output}, {c, 1, 1}, pipeline_label, uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::global_average_pool_2d

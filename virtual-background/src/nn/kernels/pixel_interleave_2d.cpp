/*
 * Spreads channel groups out over space: an H x W x C tensor becomes 2H x 2W x C/4, with four
 * quarters of the channels filling the four pixels of a 2 x 2 block. The network runs it after a
 * convolution to form a 2x2 transposed convolution. The kernel works backwards, finding for each
 * output vector the input vector it comes from.
 */
#include "virtual_background/nn/kernels/pixel_interleave_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::pixel_interleave_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// One invocation per output vector: its pixel's parity picks the group.
constexpr std::string_view kBody = R"(    uvec3 is = UNIFORMS.i_s.xyz;
    uvec3 os = UNIFORMS.o_s.xyz;
    uint i = global2DIndex(os);
    uvec3 oL = indexCoord3D(i, os);
    uint group = (oL.x % 2u) * 2u + oL.y % 2u;
    uvec3 from = uvec3(oL.x / 2u, oL.y / 2u, group * os.z + oL.z);
    if (i < os.x * os.y * os.z) b_store(i, a_load(coord3DIndex(from, is)));)";

}  // namespace

VbResult<TensorHandle> pixel_interleave_2d(ShaderResources& resources, const TensorHandle& input) {
    if (input->shape.size() != 3) return runtime_error("Input tensor must have 3 dimensions");
    // Each of the four groups has to be made of whole 4-vectors, so C must be a multiple of 4 * 4.
    if (input->shape[2] % 16 != 0) return runtime_error("Input tensor channels must be divisible by 16");
    const auto h = input->shape[0], w = input->shape[1], c = input->shape[2];
    const std::array<std::uint32_t, 3> shape{2 * h, 2 * w, c / 4};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    const auto pipeline_label = fmt::format("pixel_interleave_2d_{}", type_name(input));
    const auto uniform_label = fmt::format("Pixel_Interleave_2D_{}_{}", input->label, (*output)->label);
    auto uniform = ensure_uniform(resources, uniform_label,
                                  uniform_bytes<std::uint32_t>({h, w, c / 4, 1, 2 * h, 2 * w, c / 16, 1}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto built = ensure_kernel(resources, pipeline_label,
                               {.variables = {{"a", shader::vec4_array_type(input->data_type)},
                                              {"b", shader::vec4_array_type(input->data_type)}},
                                .uniform_fields = "uvec4 i_s; uvec4 o_s;",
                                .body = std::string(kBody),
                                .workgroup = {8, 8, 1},
                                .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    // The first axis runs over output rows and the second over the vectors of a row, columns times
    // C/16. The ULL factors widen the products to 64 bits.
    auto ran = run(resources, {input, *output}, {ceil_div(2ULL * h, 8), ceil_div(2ULL * w * c / 16, 8), 1},
                   pipeline_label, uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::pixel_interleave_2d

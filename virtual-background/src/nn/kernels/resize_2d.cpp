/*
 * Doubles the height and width of a tensor by bilinear interpolation and keeps its channels. The
 * kernel maps the centre of each output pixel back into the input, loads the four surrounding
 * vectors and blends them by distance. Positions outside the input repeat the edge pixels. Input
 * and output dimensions come from the uniform block, so one kernel per data type serves different
 * sizes.
 */
#include "virtual_background/nn/kernels/resize_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::resize_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// Flattens (row, column, vector) into a buffer index after clamping to the last valid coordinate.
// This handles the far edge, where the second neighbour lies one past the end.
constexpr std::string_view kFunctions = R"(uint kq(uvec3 c, uvec3 dims) {
    uvec3 k = min(c, dims - uvec3(1u));
    return k.x * dims.y * dims.z + k.y * dims.z + k.z;
}
)";

// Output row 3 maps to 3.5 * 0.5 - 0.5 = 1.25, which blends 0.75 of row 1 with 0.25 of row 2.
// Output row 0 maps to -0.25, with neighbours -1 and 0; max brings both to row 0 before the
// conversion to uint, which is undefined for negative values. The weights use the unclamped floor
// values, so they still add up to 1 at the edges.
constexpr std::string_view kBody = R"(    uvec3 is = UNIFORMS.i_s.xyz;
    uvec3 os = UNIFORMS.o_s.xyz;
    uint i = GlobalID.x * os.y * os.z + GlobalID.y;
    uvec3 oL = indexCoord3D(i, os);
    vec2 sf = vec2(float(is.x) / float(os.x), float(is.y) / float(os.y));
    float ip = (float(oL.x) + 0.5) * sf.x - 0.5;
    float jp = (float(oL.y) + 0.5) * sf.y - 0.5;
    float i0 = floor(ip);
    float j0 = floor(jp);
    float i1 = i0 + 1.0;
    float j1 = j0 + 1.0;
    uint ui0 = uint(max(i0, 0.0));
    uint uj0 = uint(max(j0, 0.0));
    uint ui1 = uint(max(i1, 0.0));
    uint uj1 = uint(max(j1, 0.0));
    vec4 q00 = a_load(kq(uvec3(ui0, uj0, oL.z), is));
    vec4 q01 = a_load(kq(uvec3(ui0, uj1, oL.z), is));
    vec4 q10 = a_load(kq(uvec3(ui1, uj0, oL.z), is));
    vec4 q11 = a_load(kq(uvec3(ui1, uj1, oL.z), is));
    vec4 result = ((i1 - ip) * (j1 - jp) * q00 + (i1 - ip) * (jp - j0) * q01 + (ip - i0) * (j1 - jp) * q10 +
                   (ip - i0) * (jp - j0) * q11) / ((i1 - i0) * (j1 - j0));
    if (all(lessThan(oL, os))) c_store(i, result);)";

}  // namespace

VbResult<TensorHandle> resize_2d(ShaderResources& resources, const TensorHandle& input) {
    if (input->shape.size() != 3) return runtime_error("Input tensor must have 3 dimensions");
    if (input->shape[2] % 4 != 0) return runtime_error("Input tensor channels must be divisible by 4");
    const auto h = input->shape[0], w = input->shape[1], c = input->shape[2];
    const std::array<std::uint32_t, 3> shape{2 * h, 2 * w, c};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    const auto pipeline_label = fmt::format("resize_2d_{}", type_name(input));
    const auto uniform_label = fmt::format("Resize_2D_{}_{}", input->label, (*output)->label);
    auto uniform = ensure_uniform(resources, uniform_label,
                                  uniform_bytes<std::uint32_t>({h, w, c / 4, 1, 2 * h, 2 * w, c / 4, 1}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto built = ensure_kernel(resources, pipeline_label,
                               {.variables = {{"a", shader::vec4_array_type(input->data_type)},
                                              {"c", shader::vec4_array_type(input->data_type)}},
                                .uniform_fields = "uvec4 i_s; uvec4 o_s;",
                                .functions = std::string(kFunctions),
                                .body = std::string(kBody),
                                .workgroup = {8, 8, 1},
                                .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    // Rows go along the first axis, and columns times channel vectors along the second, matching
    // how the kernel builds i from GlobalID.
    auto ran = run(resources, {input, *output}, {ceil_div(2ULL * h, 8), ceil_div(2ULL * w * c / 4, 8), 1},
                   pipeline_label, uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::resize_2d

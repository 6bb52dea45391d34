/*
 * Reorders a tensor from height x width x channels to channels x height x width, the layout
 * global_average_pool_2d reads. The input is bound as 4-vectors and the output as single scalars,
 * since the four channels of one input vector end up in four separate planes. The uniform block
 * carries height, width and the number of channel vectors, so one compiled kernel per data type
 * serves different sizes.
 */
#include "virtual_background/nn/kernels/hwc2chw.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::hwc2chw {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// hwc2chw splits a running index into channel group, row and column, with dim3D as (height, width,
// groups). s3I pairs its arguments in rotated order, so the call s3I(b, k) yields row * width *
// groups + column * groups + group, the input's vector index. For 2 x 3 pixels and 2 groups, index
// 10 gives group 1, row 1, column 1, and input vector 1 * 6 + 1 * 2 + 1 = 9. The output offset p
// is then 10 + 1 * 6 * 3 = 28, which is plane 4, pixel 4.
constexpr std::string_view kFunctions = R"(uvec3 hwc2chw(uint idx, uvec3 dim3D) {
    uint x = idx / (dim3D.y * dim3D.x);
    uint y = (idx - x * dim3D.y * dim3D.x) / dim3D.y;
    uint z = idx - x * dim3D.y * dim3D.x - y * dim3D.y;
    return uvec3(x, y, z);
}
uint s3I(uvec3 k, uvec3 b) { return k.x * b.y + k.y * b.z + k.z * b.x; }
)";

// One invocation moves the four channels of one channel group of one pixel.
constexpr std::string_view kBody = R"(    uvec4 in_dims = UNIFORMS.in_dims;
    uint i = GlobalID.x;
    uvec3 k = hwc2chw(i, in_dims.xyz);
    uvec3 b = uvec3(in_dims.y * in_dims.z, in_dims.z, 1u);
    uint inputIndex = s3I(b, k);
    uint hw = in_dims.x * in_dims.y;
    if (i < hw * in_dims.z && inputIndex < hw * in_dims.z) {
        vec4 v = inputTensor_load(inputIndex);
        uint p = i + k.x * hw * 3u;
        uint total = hw * in_dims.z * 4u;
        if (p < total) outputTensor_store(p, v.x);
        if (p + hw < total) outputTensor_store(p + hw, v.y);
        if (p + 2u * hw < total) outputTensor_store(p + 2u * hw, v.z);
        if (p + 3u * hw < total) outputTensor_store(p + 3u * hw, v.w);
    })";

}  // namespace

VbResult<TensorHandle> hwc2chw(ShaderResources& resources, const TensorHandle& input) {
    if (input->shape.size() != 3) return runtime_error("Input tensor must have 3 dimensions");
    // The kernel moves whole 4-vectors, so a partly filled last vector has no place in this
    // layout.
    if (input->shape[2] % 4 != 0) return runtime_error("Input tensor channels must be divisible by 4");
    const auto h = input->shape[0], w = input->shape[1], c = input->shape[2];
    const std::array<std::uint32_t, 3> shape{c, h, w};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    const auto pipeline_label = fmt::format("hwc2chw_{}", type_name(input));
    const auto uniform_label = "HWC2CHW_" + (*output)->label;
    auto uniform = ensure_uniform(resources, uniform_label, uniform_bytes<std::uint32_t>({h, w, c / 4, 1}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto built = ensure_kernel(resources, pipeline_label,
                               {.variables = {{"inputTensor", shader::vec4_array_type(input->data_type)},
                                              {"outputTensor", shader::scalar_array_type(input->data_type)}},
                                .uniform_fields = "uvec4 in_dims;",
                                .functions = std::string(kFunctions),
                                .body = std::string(kBody),
                                .workgroup = {64, 1, 1},
                                .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    // One invocation handles four scalars and a workgroup has 64 invocations, hence the divisor
    // 256. The product is taken in 64 bits so that it cannot wrap before the division.
    auto ran = run(resources, {input, *output}, {ceil_div(std::uint64_t{h} * w * c, 256), 1, 1}, pipeline_label,
                   uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::hwc2chw

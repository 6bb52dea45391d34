/*
 * Runs a depthwise convolution on the GPU, in which each channel is filtered by its own kernel
 * slice and channels are not mixed. The function checks the tensors, derives the output size from
 * the stride, stores the uniforms, builds the shader from the template text and dispatches it.
 * Each shader invocation computes four channels of one output pixel by summing input times kernel
 * over the window, then adds the bias and applies the activation. Sizes travel through uniforms,
 * while stride use, window shift and activation are written into the shader text.
 */
#include "virtual_background/nn/kernels/depthwise_2d.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::depthwise_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

// Positions above or left of the image wrap to huge unsigned values and
// fail the bounds test like those past the end.
constexpr std::string_view kBody = R"(    uvec3 outputDims = UNIFORMS.output_dims.xyz;
    uvec3 inputDims = UNIFORMS.input_dims.xyz;
    uint writeIndex = global2DIndex(outputDims);
    uvec3 writeCoords = indexCoord3D(writeIndex, outputDims);
    uvec2 inputCoords = writeCoords.xy{stride}{shift};
    vec4 acc = vec4(0.0);
    uint kh = UNIFORMS.kernel_dims.x;
    uint kw = UNIFORMS.kernel_dims.y;
    for (uint r = 0u; r < kh; ++r) {
        for (uint q = 0u; q < kw; ++q) {
            uint inputRow = inputCoords.x + r - kh / 2u;
            uint inputCol = inputCoords.y + q - kw / 2u;
            if (inputRow < inputDims.x && inputCol < inputDims.y) {
                acc += inputTensor_load(coord3DIndex(uvec3(inputRow, inputCol, writeCoords.z), inputDims)) *
                       kernelTensor_load(coord4DIndex(uvec4(r, q, 0u, writeCoords.z), UNIFORMS.kernel_dims));
            }
        }
    }
    acc += biasTensor_load(writeCoords.z);
    {activation}
    if (writeIndex < outputDims.x * outputDims.y * outputDims.z) outputTensor_store(writeIndex, acc);)";

}  // namespace

// Here stride is the real stride, not the stride minus one that conv_2d takes. The kernel is laid
// out as height, width, channels, 1.
VbResult<TensorHandle> depthwise_2d(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                    const TensorHandle& bias, std::uint32_t stride,
                                    const std::optional<std::string>& activation, Window window) {
    if (input->shape.size() != 3 || kernel->shape.size() != 4) {
        return runtime_error("Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions");
    }
    if (kernel->shape[0] != kernel->shape[1]) return runtime_error("Kernel must be square");
    // Unlike in conv_2d, the bias is required: the shader text adds it unconditionally and has no
    // variant without it.
    if (!bias || bias->shape.size() != 1 || bias->shape[0] != kernel->shape[2]) {
        return runtime_error("Bias tensor must have 1 dimension and the same number of channels as the kernel");
    }
    const auto c = input->shape[2];
    // The last kernel dimension must be 1 because each input channel yields exactly one output
    // channel, and the output below is created with the input's channel count.
    if (c != kernel->shape[2] || kernel->shape[3] != 1) {
        return runtime_error(fmt::format("Input tensor has {} channels, the depthwise kernel {} x {}", c,
                                         kernel->shape[2], kernel->shape[3]));
    }
    if (c % 4 != 0) return runtime_error("Tensor channels must be divisible by 4");
    if (kernel->data_type != input->data_type || bias->data_type != input->data_type) {
        return runtime_error("Tensor data types do not match");
    }
    // This has to come before the output size is computed, which divides by the stride.
    if (stride == 0) return runtime_error("Stride must be at least 1");
    const auto kh = kernel->shape[0];
    // Rounding up keeps a partial last step: 15 rows with stride 2 give 8.
    const auto oh = ceil_div(input->shape[0], stride), ow = ceil_div(input->shape[1], stride);
    const std::array<std::uint32_t, 3> size = oh == 1 && ow == 1   ? std::array<std::uint32_t, 3>{1, 1, 1}
                                              : ow == 1 && kh == 1 ? std::array<std::uint32_t, 3>{1, 64, 1}
                                                                   : std::array<std::uint32_t, 3>{8, 8, 1};
    const std::array<std::uint32_t, 3> shape{oh, ow, c};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    const std::string activation_name = activation.value_or("none");
    // Aligned moves the window one pixel down and right. With a 3x3 kernel and stride 2, output
    // row 1 reads input rows 2 to 4 instead of 1 to 3. At stride 1 the setting has no effect, so
    // both windows share one pipeline.
    const bool aligned = window == Window::Aligned && stride >= 2;
    // The fixed true stands where conv_2d writes its bias flag. Group size and the aligned suffix
    // are included because both change the compiled shader.
    const auto pipeline_label = fmt::format("depthwise_2d_{}_true_{}_{}_{}_{}_{}{}", type_name(input), stride,
                                            activation_name, size[0], size[1], size[2], aligned ? "_aligned" : "");
    // The window is left out of this name since it changes only the shader text, not the uniform
    // values.
    const auto uniform_label =
        fmt::format("Depthwise2D_{}_{}_{}_{}", input->label, (*output)->label, kernel->label, stride);
    const auto c4 = c / 4;
    // Four values each for kernel_dims, input_dims, output_dims and params, in the order of
    // uniform_fields below. Channels are given as vectors of four, so 16 channels are stored as 4.
    auto uniform =
        ensure_uniform(resources, uniform_label,
                       uniform_bytes<std::uint32_t>({kh, kernel->shape[1], c4, 1, input->shape[0], input->shape[1], c4,
                                                     0, oh, ow, c4, 0, stride, 0, 0, 0}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto snippet = activation_text(activation, "acc");
    if (!snippet) return VbUnexpected(snippet.error());
    auto built =
        ensure_kernel(resources, pipeline_label,
                      {.variables = {{"inputTensor", shader::vec4_array_type(input->data_type)},
                                     {"kernelTensor", shader::vec4_array_type(kernel->data_type)},
                                     {"outputTensor", shader::vec4_array_type(input->data_type)},
                                     {"biasTensor", shader::vec4_array_type(bias->data_type)}},
                       .uniform_fields = "uvec4 kernel_dims; uvec4 input_dims; uvec4 output_dims; uvec4 params;",
                       .body = substitute(std::string(kBody), {{"{stride}", stride >= 2 ? " * UNIFORMS.params.x" : ""},
                                                               {"{shift}", aligned ? " + uvec2(1u)" : ""},
                                                               {"{activation}", *snippet}}),
                       .workgroup = size,
                       .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    // The tensors are listed in the same order as the variables above. For a 30 x 40 output with
    // 16 channels and 8 by 8 groups this gives 4 groups over the rows and 640 / 32 = 20 over
    // columns and channel vectors; the index test before the store drops the two surplus rows.
    auto ran =
        run(resources, {input, kernel, *output, bias},
            {ceil_div(oh, size[0]), ceil_div(std::uint64_t{ow} * c, 4ULL * size[1]), 1}, pipeline_label, uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::depthwise_2d

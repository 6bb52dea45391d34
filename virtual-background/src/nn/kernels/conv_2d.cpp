/*
 * Runs a 2D convolution with optional bias and activation as a compute shader. conv_2d validates
 * the tensors, creates the output and then picks one of two shaders: a per-pixel one for 1x1
 * kernels, and a tiled matrix product for larger ones. Both preparation steps store their uniforms
 * and pipeline in the shared resources and hand back only labels and workgroup counts, which
 * conv_2d passes to a single run call. The output has to exist before preparation, since its shape
 * and label go into the uniforms and their names.
 */
#include "virtual_background/nn/kernels/conv_2d.hpp"

#include <fmt/format.h>

#include <cmath>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::conv_2d {

using namespace support;
namespace shader = gpu_helpers::shader;

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// A quotient rounded up in f32, as the output size is defined.
std::uint32_t output_size(std::uint32_t size, std::uint32_t stride) {
    const float q = std::ceil(static_cast<float>(size) / static_cast<float>(stride));
    // The float literal rounds to 2^32, so this test catches quotients that do not fit in 32 bits,
    // whose conversion would be undefined. In the ordinary case a size of 5 with stride 2 gives
    // 2.5 and so 3.
    return q >= 4294967295.0F ? 0xFFFFFFFFU : static_cast<std::uint32_t>(q);
}

// Kernels are laid out as height, width, input channels, output channels. A null bias is accepted
// and means that none is added, so each use of it here is guarded.
VbResult<void> validate(const TensorHandle& input, const TensorHandle& kernel, const TensorHandle& bias) {
    if (input->shape.size() != 3 || kernel->shape.size() != 4) {
        return runtime_error("Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions");
    }
    if (kernel->shape[0] != kernel->shape[1]) return runtime_error("Kernel must be square");
    const auto cout = kernel->shape[3];
    if (bias && (bias->shape.size() != 1 || bias->shape[0] != cout)) {
        return runtime_error("Bias tensor must have 1 dimension and the same number of channels as the kernel");
    }
    // The kernels read channels as 4-vectors of the input's type and trust
    // the kernel to match the input: anything else would read past a tensor.
    if (input->shape[2] != kernel->shape[2]) {
        return runtime_error(
            fmt::format("Input tensor has {} channels, the kernel expects {}", input->shape[2], kernel->shape[2]));
    }
    if (input->shape[2] % 4 != 0 || cout % 4 != 0) return runtime_error("Tensor channels must be divisible by 4");
    if (kernel->data_type != input->data_type || (bias && bias->data_type != input->data_type)) {
        return runtime_error("Tensor data types do not match");
    }
    return {};
}

// read_feature presents the input as a matrix with one row per output pixel and one column per
// kernel cell and input channel. With a 3x3 kernel, 8 input channels and output width 10, a_row 23
// is pixel (2, 3); a_col 11 means column 44, so w_row = 44 / 24 = 1, w_col = (44 / 8) % 3 = 2 and
// channel = 4. Dividing by k * in_c relies on the square kernel that validate demands. Positions
// outside the input read as zero, which is how padding works. prepare_tiled fills the marks in
// braces.
constexpr std::string_view kTiledFunctions = R"(shared vec4 a_tile[32][8];
shared vec4 b_tile[32][8];
vec4 read_feature(int a_row, int a_col) {
    int col_index = a_col * 4;
    if (a_row < UNIFORMS.dim_a_outer && col_index < UNIFORMS.dim_inner) {
        int out_w = UNIFORMS.output_dims.y;
        int out_row = a_row / out_w;
        int out_col = a_row % out_w;
        int k = UNIFORMS.weights_shape.x;
        int in_c = UNIFORMS.input_dims.z;
        int w_row = col_index / (k * in_c);
        int w_col = (col_index / in_c) % k;
        int feature_row = out_row * UNIFORMS.stride + w_row - UNIFORMS.padding.x + {shift};
        int feature_col = out_col * UNIFORMS.stride + w_col - UNIFORMS.padding.y + {shift};
        int channel = col_index % in_c;
        if (feature_row >= 0 && feature_row < UNIFORMS.input_dims.x && feature_col >= 0 &&
            feature_col < UNIFORMS.input_dims.y) {
            return input_tensor_load(uint(coord3DIndexInteger(ivec3(feature_row, feature_col, channel), UNIFORMS.input_dims.xyz) / 4));
        }
    }
    return vec4(0.0);
}
vec4 read_weights(int w_row, int w_col) {
    return kernel_tensor_load(uint((w_row * UNIFORMS.weights_shape.w) / 4 + w_col));
}
void write_feature(int row, int col, vec4 value) {
    int col_index = col * 4;
    if (row < UNIFORMS.dim_a_outer && col_index < UNIFORMS.dim_b_outer) {
        int out_w = UNIFORMS.output_dims.y;
        int index = coord3DIndexInteger(ivec3(row / out_w, row % out_w, col_index), UNIFORMS.output_dims.xyz) / 4;
        vec4 output_value = value{bias};
        {activation}
        output_tensor_store(uint(index), output_value);
    }
}
)";

// Every invocation owns four output pixels by one vector of four channels;
// the complete sums are written once, after the last tile.
constexpr std::string_view kTiledBody = R"(    int tile_row = int(LocalID.y) * 4;
    int tile_col = int(LocalID.x);
    int g_row = int(GlobalID.y) * 4;
    int g_col = int(GlobalID.x);
    int tiles = (UNIFORMS.dim_inner - 1) / 32 + 1;
    vec4 acc[4] = vec4[4](vec4(0.0), vec4(0.0), vec4(0.0), vec4(0.0));
    int k_start = 0;
    for (int t = 0; t < tiles; ++t) {
        for (int r = 0; r < 4; ++r) a_tile[tile_row + r][tile_col] = read_feature(g_row + r, k_start / 4 + tile_col);
        for (int r = 0; r < 4; ++r) b_tile[tile_row + r][tile_col] = read_weights(k_start + tile_row + r, g_col);
        memoryBarrierShared();
        barrier();
        for (int k = 0; k < 8; ++k) {
            vec4 b0 = b_tile[4 * k][tile_col];
            vec4 b1 = b_tile[4 * k + 1][tile_col];
            vec4 b2 = b_tile[4 * k + 2][tile_col];
            vec4 b3 = b_tile[4 * k + 3][tile_col];
            for (int i = 0; i < 4; ++i) {
                vec4 a = a_tile[tile_row + i][k];
                acc[i] = fma(b0, vec4(a.x), acc[i]);
                acc[i] = fma(b1, vec4(a.y), acc[i]);
                acc[i] = fma(b2, vec4(a.z), acc[i]);
                acc[i] = fma(b3, vec4(a.w), acc[i]);
            }
        }
        memoryBarrierShared();
        barrier();
        k_start += 32;
    }
    for (int r = 0; r < 4; ++r) write_feature(g_row + r, g_col, acc[r]);)";

// The order matches the tensor lists that conv_2d passes to run, and the two must change together.
// Bias comes last so that the first three places are the same with or without it. The output takes
// the input's type, as conv_2d creates it that way.
std::vector<std::pair<std::string, std::string>> variables(const TensorHandle& input, const TensorHandle& kernel,
                                                           const TensorHandle& bias) {
    std::vector<std::pair<std::string, std::string>> v{{"input_tensor", shader::vec4_array_type(input->data_type)},
                                                       {"kernel_tensor", shader::vec4_array_type(kernel->data_type)},
                                                       {"output_tensor", shader::vec4_array_type(input->data_type)}};
    if (bias) v.emplace_back("bias_tensor", shader::vec4_array_type(bias->data_type));
    return v;
}

// What conv_2d needs to start either shader: the names under which the pipeline and uniforms were
// stored, and the group counts.
struct Prepared {
    std::string pipeline_label;
    std::string uniform_label;
    std::array<std::uint32_t, 3> workgroups{};
};

// Sets up the convolution as a matrix product: oh * ow rows of gathered input values times a
// kernel matrix of kh * kw * in_c rows and cout columns. The shader walks the shared dimension in
// tiles of 32, so a 3x3 kernel with 32 input channels has 288 entries and takes 9 passes. Nothing
// is dispatched here.
VbResult<Prepared> prepare_tiled(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                 const TensorHandle& bias, const TensorHandle& output,
                                 const std::optional<std::string>& activation, std::uint32_t stride) {
    const auto kh = kernel->shape[0], kw = kernel->shape[1], cin = kernel->shape[2], cout = kernel->shape[3];
    const auto oh = output->shape[0], ow = output->shape[1];
    const auto in_c = input->shape[2];
    Prepared p;
    // The label names what alters the shader text: type, presence of a bias, stride and
    // activation. A new option that changes the text must be added here too, or two different
    // shaders would share one name.
    p.pipeline_label = fmt::format("conv_2d_tiled_{}_{}_{}", type_name(input), flag(bool(bias)), stride);
    if (activation) p.pipeline_label += "_" + *activation;
    p.uniform_label = fmt::format("Conv2D_Tiled_{}_{}_{}_{}_{}_{}_{}", input->label, output->label, kernel->label,
                                  oh * ow, cout, kh * kw * in_c, stride);
    // One group covers 32 output channels (8 invocations of one vec4) by 32 pixels (8 invocations
    // of four rows). For 48 channels and a 20 x 30 output that is 2 by 19 groups; write_feature
    // drops the rows and columns that rounding up adds.
    p.workgroups = {ceil_div(cout, 32), ceil_div(std::uint64_t{oh} * ow, 32), 1};
    // The shader works in signed integers because read_feature subtracts the padding and then
    // tests for coordinates below zero.
    auto to_i = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
    // The values follow the order of uniform_fields below: weights_shape, output_dims, input_dims
    // and padding with four each, then the four single ints. The zeros fill unused vector
    // components and keep later values in their places.
    auto uniform = ensure_uniform(resources, p.uniform_label,
                                  uniform_bytes<std::int32_t>({to_i(kh),
                                                               to_i(kw),
                                                               to_i(cin),
                                                               to_i(cout),
                                                               to_i(oh),
                                                               to_i(ow),
                                                               to_i(cout),
                                                               0,
                                                               to_i(input->shape[0]),
                                                               to_i(input->shape[1]),
                                                               to_i(in_c),
                                                               0,
                                                               to_i(kh / 2),
                                                               to_i(kw / 2),
                                                               0,
                                                               0,
                                                               to_i(oh * ow),
                                                               to_i(cout),
                                                               to_i(kh * kw * in_c),
                                                               to_i(stride)}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto snippet = activation_text(activation, "output_value");
    if (!snippet) return VbUnexpected(snippet.error());
    // The shift of one for strides of 2 and up moves the window down and right: with a 3x3 kernel
    // and stride 2, the first output pixel reads rows 0 to 2 instead of -1 to 1. Bias is added
    // before the activation is applied.
    const std::string functions =
        substitute(std::string(kTiledFunctions), {{"{shift}", stride >= 2 ? "1" : "0"},
                                                  {"{bias}", bias ? " + bias_tensor_load(uint(col))" : ""},
                                                  {"{activation}", *snippet}});
    // The 8 by 8 workgroup fits the shared arrays: LocalID.y times four rows fills 32 rows and
    // LocalID.x fills the 8 columns. Invocations read cells that others in the group loaded, so
    // the first barrier in the loop must precede the sums, and the second stops the next tile from
    // overwriting cells still being read.
    auto built = ensure_kernel(
        resources, p.pipeline_label,
        {.variables = variables(input, kernel, bias),
         .uniform_fields = "ivec4 weights_shape; ivec4 output_dims; ivec4 input_dims; ivec4 padding; int dim_a_outer; "
                           "int dim_b_outer; int dim_inner; int stride;",
         .functions = functions,
         .body = std::string(kTiledBody),
         .workgroup = {8, 8, 1},
         .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    return p;
}

}  // namespace

// Prepares the shader without dispatching it. The shader reads the kernel at spatial position (0,
// 0) only, so the result is a full convolution just for 1x1 kernels. It does no shape or type
// checks itself; conv_2d runs validate and tests the kernel size before calling it.
VbResult<NaiveDispatch> conv2d_naive(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                     const TensorHandle& bias, const TensorHandle& output,
                                     const std::optional<std::string>& activation, std::uint32_t stride) {
    const auto kh = kernel->shape[0], kw = kernel->shape[1], cin = kernel->shape[2], cout = kernel->shape[3];
    const auto oh = output->shape[0], ow = output->shape[1];
    // In this shader x runs over output rows and y over columns times channel vectors. A single
    // output pixel gets groups of one, a one-column output with a kernel of height 1 gets 64 along
    // y, and the rest use 8 by 8.
    const std::array<std::uint32_t, 3> size = oh == 1 && ow == 1   ? std::array<std::uint32_t, 3>{1, 1, 1}
                                              : ow == 1 && kh == 1 ? std::array<std::uint32_t, 3>{1, 64, 1}
                                                                   : std::array<std::uint32_t, 3>{8, 8, 1};
    NaiveDispatch d;
    d.pipeline_label = fmt::format("conv_2d_naive_{}_{}_{}", type_name(input), flag(bool(bias)), stride);
    if (activation) d.pipeline_label += "_" + *activation;
    // The group size is compiled into the shader, so outputs that need different sizes must not
    // share a pipeline name.
    d.pipeline_label += fmt::format("_{}_{}_{}", size[0], size[1], size[2]);
    d.uniform_label = fmt::format("Conv2D_Naive_{}_{}_{}_{}", input->label, output->label, kernel->label, stride);
    // A 16 x 16 output with 24 channels and 8 by 8 groups gives 2 groups along x and 384 / 32 = 12
    // along y.
    d.workgroups = {ceil_div(oh, size[0]), ceil_div(std::uint64_t{cout} * ow, 4ULL * size[1]), 1};
    const auto c4 = ceil_div(cout, 4);
    // The kernel's input channels stay a scalar count while its output channels are counted in
    // vectors, because the shader steps through input channels singly and loads four output
    // channels at once.
    auto uniform =
        ensure_uniform(resources, d.uniform_label,
                       uniform_bytes<std::uint32_t>({kh, kw, cin, c4, input->shape[0], input->shape[1],
                                                     ceil_div(input->shape[2], 4), 0, oh, ow, c4, 0, stride, 0, 0, 0}));
    if (!uniform) return VbUnexpected(uniform.error());
    auto snippet = activation_text(activation, "output_value");
    if (!snippet) return VbUnexpected(snippet.error());
    // Each load fetches the weights from one input channel to four output channels. e1 to e4
    // therefore form a 4x4 block, and every dot product gathers one output channel's weights
    // across the four input channels in i_v. Literal braces are doubled because this text goes
    // through fmt::format, unlike the tiled text, which uses substitute. Rounded-up groups can run
    // past the output, so the store is guarded by the index test.
    std::string body = fmt::format(
        R"(    uvec3 inputDims = UNIFORMS.input_dims.xyz;
    uvec3 outputDims = UNIFORMS.output_dims.xyz;
    uint write_index = global2DIndex(outputDims);
    uvec3 write_coords = indexCoord3D(write_index, outputDims);
    uvec2 input_coords = write_coords.xy{stride};
    vec4 output_value = vec4(0.0);
    for (uint inner_dim = 0u; inner_dim < inputDims.z; ++inner_dim) {{
        vec4 e1 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * inner_dim, write_coords.z), UNIFORMS.kernel_dims));
        vec4 e2 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * inner_dim + 1u, write_coords.z), UNIFORMS.kernel_dims));
        vec4 e3 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * inner_dim + 2u, write_coords.z), UNIFORMS.kernel_dims));
        vec4 e4 = kernel_tensor_load(coord4DIndex(uvec4(0u, 0u, 4u * inner_dim + 3u, write_coords.z), UNIFORMS.kernel_dims));
        vec4 i_v = input_tensor_load(coord3DIndex(uvec3(input_coords.x, input_coords.y, inner_dim), inputDims));
        output_value += vec4(dot(i_v, vec4(e1.x, e2.x, e3.x, e4.x)), dot(i_v, vec4(e1.y, e2.y, e3.y, e4.y)),
                             dot(i_v, vec4(e1.z, e2.z, e3.z, e4.z)), dot(i_v, vec4(e1.w, e2.w, e3.w, e4.w)));
    }}
{bias}    {activation}
    if (write_index < outputDims.x * outputDims.y * outputDims.z) output_tensor_store(write_index, output_value);)",
        fmt::arg("stride", stride >= 2 ? " * UNIFORMS.params.x" : ""),
        fmt::arg("bias", bias ? "    output_value += bias_tensor_load(write_coords.z);\n" : ""),
        fmt::arg("activation", *snippet));
    auto built =
        ensure_kernel(resources, d.pipeline_label,
                      {.variables = variables(input, kernel, bias),
                       .uniform_fields = "uvec4 kernel_dims; uvec4 input_dims; uvec4 output_dims; uvec4 params;",
                       .body = body,
                       .workgroup = size,
                       .use_f16 = is_f16(input)});
    if (!built) return VbUnexpected(built.error());
    return d;
}

VbResult<TensorHandle> conv_2d(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                               const TensorHandle& bias, std::uint32_t stride_less_one,
                               const std::optional<std::string>& activation) {
    if (auto ok = validate(input, kernel, bias); !ok) return VbUnexpected(ok.error());
    // Callers pass the stride minus one, so 0 means a stride of 1.
    const std::uint32_t stride = stride_less_one + 1;
    const std::array<std::uint32_t, 3> shape{output_size(input->shape[0], stride), output_size(input->shape[1], stride),
                                             kernel->shape[3]};
    auto output = resources.create_tensor(shape, input->data_type);
    if (!output) return VbUnexpected(output.error());
    Prepared p;
    // A 1x1 kernel has no neighbourhood to gather, so it skips the tile loading and barriers and
    // reads one input pixel per output pixel.
    if (kernel->shape[0] == 1 && kernel->shape[1] == 1) {
        auto d = conv2d_naive(resources, input, kernel, bias, *output, activation, stride);
        if (!d) return VbUnexpected(d.error());
        p = {d->pipeline_label, d->uniform_label, d->workgroups};
    } else {
        auto t = prepare_tiled(resources, input, kernel, bias, *output, activation, stride);
        if (!t) return VbUnexpected(t.error());
        p = std::move(*t);
    }
    VbResult<void> ran =
        bias ? run(resources, {input, kernel, *output, bias}, p.workgroups, p.pipeline_label, p.uniform_label)
             : run(resources, {input, kernel, *output}, p.workgroups, p.pipeline_label, p.uniform_label);
    if (!ran) return VbUnexpected(ran.error());
    return *output;
}

}  // namespace virtual_background::nn::kernels::conv_2d

/*
 * Turns a camera texture into the network's input tensor of height x width x 4. The compute kernel
 * picks the nearest lower texel for each tensor pixel, sets alpha to 1, subtracts the mean and
 * multiplies by the scale. Sizes, mean and scale are written into the kernel text instead of a
 * uniform block, so input_layer_label has to name them all for the pipeline cache to tell variants
 * apart. The pipeline is built on the first call for a label and looked up again on later ones,
 * while the bind group is made anew per call for the texture passed in.
 */
#include "virtual_background/nn/kernels/input_layer.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::input_layer {

using namespace support;
namespace gpu = shared_lib::gpu;
namespace shader = gpu_helpers::shader;

namespace {

// The first entry belongs to the height because the kernel uses GlobalID.x as the row. A dimension
// of 32 or less gets a workgroup size of 1 along its axis, a larger one gets 8.
std::array<std::uint32_t, 2> workgroup(const InputLayerOptions& o) {
    return {o.height < 33 ? 1U : 8U, o.width < 33 ? 1U : 8U};
}

// Writes the four floats as a GLSL constructor that can stand directly in the kernel's arithmetic.
std::string vec4_text(const std::array<float, 4>& v) {
    return fmt::format("vec4({}, {}, {}, {})", shader::shortest(v[0]), shader::shortest(v[1]), shader::shortest(v[2]),
                       shader::shortest(v[3]));
}

// x is the tensor's row, y its column; invocations past either edge (the
// last workgroups of sizes that are not multiples of 8) write nothing, or
// they would land on the next row. (GLSL reserves the name `output`.)
constexpr std::string_view kBody = R"(    vec2 textureDim = vec2(textureSize(image, 0)).yx;
    uvec2 outputDim = uvec2({H}u, {W}u);
    if (GlobalID.x < outputDim.x && GlobalID.y < outputDim.y) {
        uint writeIndex = coord2DIndex(GlobalID.xy, outputDim);
        vec2 scaleFactor = textureDim / vec2(outputDim);
        uvec2 readCoords = uvec2(floor(vec2(GlobalID.xy) * scaleFactor));
        vec4 pixel = texelFetch(image, ivec2(readCoords.y, readCoords.x), 0);
        pixel.a = 1.0;
        pixel = (pixel - {MEAN}) * {SCALE};
        output_tensor_store(writeIndex, pixel);
    })";

}  // namespace

// The workgroup sizes and the tensor type are part of the text too. The camera's size is left out
// because the kernel asks the texture for it at run time: a 1280 x 720 camera and a 256 x 160
// tensor give factors of 4.5 for rows and 5 for columns, so row 3, column 2 reads texel row 13,
// column 10.
std::string input_layer_label(const InputLayerOptions& o) {
    const auto [wx, wy] = workgroup(o);
    return fmt::format("input_layer_{}_{}_{}_{}_{}_{}_{}_{}_{}_{}_{}_{}_{}", nn::tensor::type_name(o.type), o.height,
                       o.width, shader::shortest(o.mean[0]), shader::shortest(o.mean[1]), shader::shortest(o.mean[2]),
                       shader::shortest(o.mean[3]), shader::shortest(o.scale[0]), shader::shortest(o.scale[1]),
                       shader::shortest(o.scale[2]), shader::shortest(o.scale[3]), wx, wy);
}

VbResult<TensorHandle> input_layer(ShaderResources& resources, const gpu::Texture& camera, const InputLayerOptions& o) {
    // The kernel reads the camera with texelFetch, which needs a texture created for sampled
    // binding.
    if (!camera || !gpu::has(camera.usage(), gpu::TextureUsage::TextureBinding)) {
        return runtime_error("Camera texture must be a sampled texture");
    }
    const auto label = input_layer_label(o);
    const std::array<std::uint32_t, 3> shape{o.height, o.width, 4};
    auto tensor = resources.create_tensor(shape, o.type);
    if (!tensor) return VbUnexpected(tensor.error());
    const auto [wx, wy] = workgroup(o);
    if (!resources.pipelines.contains(label)) {
        // The order sets the binding numbers: image is 0 and output_tensor is 1, as the bind group
        // entries below expect.
        auto vars = shader::set_bind_group_vars(
            {{"image", "texture_2d<f32>"}, {"output_tensor", shader::vec4_array_type(o.type)}});
        if (!vars) return VbUnexpected(vars.error());
        const auto body = substitute(std::string(kBody), {{"{H}", std::to_string(o.height)},
                                                          {"{W}", std::to_string(o.width)},
                                                          {"{MEAN}", vec4_text(o.mean)},
                                                          {"{SCALE}", vec4_text(o.scale)}});
        auto pipeline = shader::nn_compute_pipeline(
            resources.device, shader::compute_main(wx, wy, 1, o.type == TensorDataType::F16, vars->declarations, body),
            label);
        if (!pipeline) return VbUnexpected(pipeline.error());
        if (auto cached = shader::cache_pipeline(resources, label, std::move(*pipeline)); !cached) {
            return VbUnexpected(cached.error());
        }
    }
    // Looking both up by label serves a pipeline cached earlier and one cached just above alike.
    auto pipeline = resources.pipelines.find(label);
    auto layout = resources.bind_group_layouts.find(label);
    if (pipeline == resources.pipelines.end() || layout == resources.bind_group_layouts.end()) {
        return VbUnexpected(
            OrtelkitError::shader_validation("Input layer pipeline for label '" + label + "' not found."));
    }
    auto fail = [&](const std::string& m) { return VbUnexpected(OrtelkitError::compute_pass(label + ": " + m)); };
    auto group = resources.device.create_bind_group(
        {.label = "Input Layer Bind Group",
         .layout = layout->second,
         .entries = {{0, camera.create_view()}, {1, gpu::BufferBinding{(*tensor)->buffer}}}});
    if (!group) return fail(group.error().message());
    // Rounding up covers the last partial workgroup: a height of 36 needs 5 groups of 8, and the
    // kernel's bounds test drops the 4 surplus rows.
    if (auto ok = shader::submit_compute_pass(resources, pipeline->second, *group,
                                              {ceil_div(o.height, wx), ceil_div(o.width, wy), 1},
                                              "Input Layer Command Encoder", "Input Layer Compute Pass", label);
        !ok) {
        return VbUnexpected(ok.error());
    }
    return *tensor;
}

}  // namespace virtual_background::nn::kernels::input_layer

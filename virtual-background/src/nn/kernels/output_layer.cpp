/*
 * Writes a tensor with four values per pixel into a bgra8unorm storage texture, one 4-vector per
 * texel. Height and width are baked into the kernel text, so the pass needs no uniform block and a
 * pipeline is cached per size and precision. Checks on the tensor and the texture come first, then
 * the pipeline is built if its label is new, and finally a bind group for this tensor and texture
 * is made and submitted.
 */
#include "virtual_background/nn/kernels/output_layer.hpp"

#include <fmt/format.h>

#include "nn/kernels/kernel_support.hpp"

namespace virtual_background::nn::kernels::output_layer {

using namespace support;
namespace gpu = shared_lib::gpu;
namespace shader = gpu_helpers::shader;

VbResult<void> output_layer(ShaderResources& resources, const TensorHandle& tensor, const gpu::Texture& target) {
    if (tensor->shape.size() < 2) return runtime_error("Output tensor must have at least 2 dimensions");
    const auto h = tensor->shape[0], w = tensor->shape[1];
    // The kernel walks the buffer as h * w vectors in a row, so the total must match exactly,
    // whatever dimensions follow the first two.
    if (tensor->size != h * w * 4) return runtime_error("Output tensor must hold four values per pixel");
    // The format is declared in the kernel's image binding and the kernel writes through
    // imageStore, so both the format and the storage usage have to fit. create_output_texture in
    // the network code makes a texture that meets both.
    if (!target || target.format() != gpu::TextureFormat::Bgra8Unorm ||
        !gpu::has(target.usage(), gpu::TextureUsage::StorageBinding)) {
        return runtime_error("Output texture must be a bgra8unorm storage texture");
    }
    // The kernel reads the tensor in its own element type, so a half-precision
    // tensor must not find the single-precision kernel under the same label.
    auto label = fmt::format("output_layer_{}_{}", h, w);
    if (is_f16(tensor)) label += "_f16";
    if (!resources.pipelines.contains(label)) {
        auto vars = shader::set_bind_group_vars({{"image", "texture_storage_2d<bgra8unorm, write>"},
                                                 {"tensor", shader::vec4_array_type(tensor->data_type)}});
        if (!vars) return VbUnexpected(vars.error());
        // Row-major pixels: row i ÷ w, column i mod w.
        const std::string body = substitute(R"(    uint i = GlobalID.x;
    uvec2 dims = uvec2({W}u, {H}u);
    if (i < dims.x * dims.y) {
        uvec2 outputLoc = uvec2(i / dims.x, i % dims.x);
        vec4 vals = tensor_load(i);
        imageStore(image, ivec2(outputLoc.y, outputLoc.x), vals);
    })",
                                            {{"{W}", std::to_string(w)}, {"{H}", std::to_string(h)}});
        auto pipeline = shader::nn_compute_pipeline(
            resources.device, shader::compute_main(64, 1, 1, is_f16(tensor), vars->declarations, body), label);
        if (!pipeline) return VbUnexpected(pipeline.error());
        if (auto cached = shader::cache_pipeline(resources, label, std::move(*pipeline)); !cached) {
            return VbUnexpected(cached.error());
        }
    }
    // The pipeline and its bind group layout sit in separate maps under the same label, so each
    // lookup is checked on its own.
    auto pipeline = resources.pipelines.find(label);
    if (pipeline == resources.pipelines.end()) {
        return VbUnexpected(
            OrtelkitError::shader_validation("Pipeline for output layer with label '" + label + "' not found."));
    }
    auto layout = resources.bind_group_layouts.find(label);
    if (layout == resources.bind_group_layouts.end()) {
        return VbUnexpected(
            OrtelkitError::shader_validation("BindGroupLayout for output layer with label '" + label + "' not found."));
    }
    auto fail = [&](const std::string& m) { return VbUnexpected(OrtelkitError::compute_pass(label + ": " + m)); };
    auto group = resources.device.create_bind_group(
        {.label = "Output Layer Bind Group",
         .layout = layout->second,
         .entries = {{0, target.create_view()}, {1, gpu::BufferBinding{tensor->buffer}}}});
    if (!group) return fail(group.error().message());
    // One invocation writes one pixel: 160 x 256 pixels make 40960 / 64 = 640 workgroups. The cast
    // keeps the product in 64 bits.
    return shader::submit_compute_pass(resources, pipeline->second, *group, {ceil_div(std::uint64_t{h} * w, 64), 1, 1},
                                       "Output Layer Command Encoder", "Output Layer Compute Pass", label);
}

}  // namespace virtual_background::nn::kernels::output_layer

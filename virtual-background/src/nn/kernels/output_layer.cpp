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
    if (tensor->size != h * w * 4) return runtime_error("Output tensor must hold four values per pixel");
    if (!target || target.format() != gpu::TextureFormat::Bgra8Unorm ||
        !gpu::has(target.usage(), gpu::TextureUsage::StorageBinding)) {
        return runtime_error("Output texture must be a bgra8unorm storage texture");
    }
    // The kernel reads the tensor in its own element type, so a half-precision
    // tensor must not find the single-precision kernel under the same label.
    auto label = fmt::format("output_layer_{}_{}", h, w);
    if (is_f16(tensor)) label += "_f16";
    if (!resources.pipelines.contains(label)) {
        auto vars = shader::set_bind_group_vars(
            {{"image", "texture_storage_2d<bgra8unorm, write>"}, {"tensor", shader::vec4_array_type(tensor->data_type)}});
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
        auto layout = pipeline->get_bind_group_layout(0);
        if (!layout) return VbUnexpected(OrtelkitError::shader_validation(layout.error().message()));
        resources.bind_group_layouts.insert_or_assign(label, std::move(*layout));
        resources.pipelines.insert_or_assign(label, std::move(*pipeline));
    }
    auto pipeline = resources.pipelines.find(label);
    if (pipeline == resources.pipelines.end()) {
        return VbUnexpected(OrtelkitError::shader_validation("Pipeline for output layer with label '" + label + "' not found."));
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
    auto encoder = resources.device.create_command_encoder("Output Layer Command Encoder");
    if (!encoder) return fail(encoder.error().message());
    const bool timed = resources.timing_active();
    {
        gpu::ComputePassDescriptor descriptor{.label = "Output Layer Compute Pass"};
        if (timed) descriptor.timestamp_writes = gpu::PassTimestampWrites{resources.query_set, 0, 1};
        auto pass = encoder->begin_compute_pass(descriptor);
        pass.set_pipeline(pipeline->second);
        pass.set_bind_group(0, *group);
        pass.dispatch_workgroups(ceil_div(std::uint64_t{h} * w, 64), 1, 1);
        pass.end();
    }
    if (timed) encoder->resolve_query_set(resources.query_set, 0, 2, resources.resolve_buffer, 0);
    auto commands = encoder->finish();
    if (!commands) return fail(commands.error().message());
    if (auto submitted = resources.queue.submit({std::move(*commands)}); !submitted) return fail(submitted.error().message());
    auto timing = resources.resolve_previous_shader_runtime(label);
    if (!timing) return VbUnexpected(timing.error());
    return {};
}

}  // namespace virtual_background::nn::kernels::output_layer

/*
 * Sets up the device-wide state that passes share and keeps the per-label caches and the running
 * GPU time. create builds the timing objects once; the cache methods fill maps that
 * run_compute_pass reads by label. Because there is a single query set and resolve buffer, each
 * timed pass must be read back before the next one overwrites them.
 */
#include "virtual_background/gpu_state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "virtual_background/gpu_helpers/buffer.hpp"
#include "virtual_background/gpu_helpers/shader.hpp"

namespace virtual_background::gpu_state {

namespace gpu = shared_lib::gpu;

VbResult<ShaderResources> ShaderResources::create(gpu::Device device, gpu::TextureFormat target_format,
                                                  std::uint64_t tensor_memory_limit) {
    ShaderResources r;
    r.tensor_manager = nn::tensor::TensorManager(tensor_memory_limit);
    r.queue = device.queue();
    r.target_format = target_format;
    r.shader_f16 = device.has_feature(gpu::Features::ShaderF16);
    r.timestamp_query = device.has_feature(gpu::Features::TimestampQuery);
    // Without the feature the query set stays default-constructed, but the resolve buffer is
    // created all the same.
    if (r.timestamp_query) {
        auto queries = device.create_query_set(
            {.label = "ShaderResources Query Set", .type = gpu::QueryType::Timestamp, .count = 2});
        if (!queries) return VbUnexpected(OrtelkitError::buffer_allocation_failed());
        r.query_set = std::move(*queries);
    }
    // Sixteen bytes hold the two 64-bit timestamps of one pass.
    const std::array<std::byte, 16> zeros{};
    auto resolve = device.create_buffer_init(
        {.label = "ShaderResources Resolve Buffer",
         .contents = zeros,
         .usage = gpu::BufferUsage::QueryResolve | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    if (!resolve) return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    r.resolve_buffer = std::move(*resolve);
    // Moved last, since the calls above still create objects through `device`.
    r.device = std::move(device);
    return r;
}

// The buffer enters the map after its contents have been written, so a failure keeps the previous
// buffer under that label.
VbResult<void> ShaderResources::cache_uniform_buffer(std::string label, std::span<const std::byte> bytes) {
    auto buffer = device.create_buffer(
        {.label = label, .size = bytes.size(), .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    if (!buffer) return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    if (auto written = queue.write_buffer(*buffer, 0, bytes); !written) {
        return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    }
    uniform_buffers.insert_or_assign(std::move(label), std::move(*buffer));
    return {};
}

// Replaces all three entries for the label together. The bind group layout is not stored here;
// cache_pipeline does that.
void ShaderResources::cache_compute_pipeline_resources(const std::string& label, gpu::ComputePipeline pipeline,
                                                       std::vector<IOVarsBindGroupProperties> properties,
                                                       std::uint32_t uniform_index) {
    pipelines.insert_or_assign(label, std::move(pipeline));
    bind_group_properties.insert_or_assign(
        label, std::make_shared<const std::vector<IOVarsBindGroupProperties>>(std::move(properties)));
    uniform_indices.insert_or_assign(label, uniform_index);
}

// Returns the accumulated total, not the duration of this pass, and the unchanged total when
// timing is off.
VbResult<float> ShaderResources::resolve_previous_shader_runtime(const std::string& label) {
    if (!timing_active()) return gpu_time_ms;
    auto bytes = gpu_helpers::buffer::to_cpu_buffer(device, queue, resolve_buffer, resolve_buffer.size());
    if (!bytes || bytes->size() < 16) return VbUnexpected(OrtelkitError::timestamp_read_failed());
    std::uint64_t t0 = 0;
    std::uint64_t t1 = 0;
    // memcpy reads the integers without assuming alignment of the byte vector. A difference of
    // 2,500,000 ns is logged as 2.5 ms.
    std::memcpy(&t0, bytes->data(), 8);
    std::memcpy(&t1, bytes->data() + 8, 8);
    // Raw timestamps are nanoseconds; the difference wraps like the counter.
    const float duration = static_cast<float>(t1 - t0) / 1000000.0F;
    std::fputs(
        fmt::format("label {} Compute pass duration: {} ms\n", label, gpu_helpers::shader::shortest(duration)).c_str(),
        stdout);
    gpu_time_ms += duration;
    return gpu_time_ms;
}

}  // namespace virtual_background::gpu_state

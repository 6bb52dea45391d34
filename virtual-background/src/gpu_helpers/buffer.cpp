/*
 * Copies the first `size` bytes of a GPU buffer into CPU memory by way of a mappable staging
 * buffer. The call blocks until the copy is done, and each failure comes back as an error value.
 */
#include "virtual_background/gpu_helpers/buffer.hpp"

#include <algorithm>

namespace virtual_background::gpu_helpers::buffer {

namespace gpu = shared_lib::gpu;

VbResult<std::vector<std::byte>> to_cpu_buffer(const gpu::Device& device, const gpu::Queue& queue,
                                               const gpu::Buffer& source, std::uint64_t size) {
    // Checked before any GPU object is created; a size equal to the buffer's is allowed.
    if (size > source.size()) {
        return VbUnexpected(
            OrtelkitError::shader_runtime("Read-back of more bytes than the buffer \"" + source.label() + "\" holds"));
    }
    auto staging = device.create_buffer({.size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    if (!staging) return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    auto encoder = device.create_command_encoder("Copy buffer to staging buffer");
    if (!encoder)
        return VbUnexpected(OrtelkitError::shader_runtime("Failed to map buffer: " + encoder.error().message()));
    // Both offsets are zero, so the result starts at the first byte of the source.
    encoder->copy_buffer_to_buffer(source, 0, *staging, 0, size);
    auto commands = encoder->finish();
    if (!commands)
        return VbUnexpected(OrtelkitError::shader_runtime("Failed to map buffer: " + commands.error().message()));
    if (auto submitted = queue.submit({std::move(*commands)}); !submitted) {
        return VbUnexpected(OrtelkitError::shader_runtime("Failed to map buffer: " + submitted.error().message()));
    }
    // Mapping waits for the copy and everything submitted before it.
    auto mapped = staging->map(gpu::MapMode::Read);
    if (!mapped)
        return VbUnexpected(OrtelkitError::shader_runtime("Failed to map buffer: " + mapped.error().message()));
    // The bytes are copied out while the mapping is still in force, because the mapped range must
    // not be read after unmap.
    std::vector<std::byte> bytes(mapped->begin(), mapped->end());
    (void)staging->unmap();
    return bytes;
}

}  // namespace virtual_background::gpu_helpers::buffer

#pragma once

// GPU-to-CPU read-back of a buffer's first bytes. Blocks until the GPU has
// finished the work submitted before it; on the device's owner thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/nn/errors.hpp"

namespace virtual_background::gpu_helpers::buffer {

VbResult<std::vector<std::byte>> to_cpu_buffer(const shared_lib::gpu::Device& device,
                                               const shared_lib::gpu::Queue& queue,
                                               const shared_lib::gpu::Buffer& source, std::uint64_t size);

}  // namespace virtual_background::gpu_helpers::buffer

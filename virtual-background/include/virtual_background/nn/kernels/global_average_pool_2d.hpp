#pragma once

// Global average pooling of a channels-first tensor [c, h, w] into a new
// [1, 1, c] tensor of channel means: one workgroup per channel, a tree
// reduction in workgroup memory.

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::global_average_pool_2d {

VbResult<TensorHandle> global_average_pool_2d(ShaderResources& resources, const TensorHandle& input);

}  // namespace virtual_background::nn::kernels::global_average_pool_2d

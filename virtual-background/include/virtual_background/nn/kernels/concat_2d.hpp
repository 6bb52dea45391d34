#pragma once

// Channel concatenation of two [h, w, c1] and [h, w, c2] tensors of one
// element type into a new [h, w, c1 + c2] tensor: the first tensor's
// channels, then the second's, at every pixel (two copy passes).

#include <cstdint>
#include <string>
#include <vector>

#include "virtual_background/gpu_helpers/shader.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::concat_2d {

VbResult<TensorHandle> concat_2d(ShaderResources& resources, const TensorHandle& first, const TensorHandle& second);

using gpu_helpers::shader::CompiledKernel;

VbResult<CompiledKernel> concat_2d_string(const shared_lib::gpu::Device& device, TensorDataType type,
                                          const std::string& pipeline_label);

}  // namespace virtual_background::nn::kernels::concat_2d

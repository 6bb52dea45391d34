#pragma once

// Writes a score tensor [h, w, 4] (one vec4 per pixel) into a 2-D bgra8unorm
// storage texture: pixel (row, column) of the tensor becomes texel (column,
// row), its four values red, green, blue and alpha, clamped to 0..1. The
// pass is submitted at once; the tensor is not disposed of.

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::output_layer {

VbResult<void> output_layer(ShaderResources& resources, const TensorHandle& tensor,
                            const shared_lib::gpu::Texture& target);

}  // namespace virtual_background::nn::kernels::output_layer

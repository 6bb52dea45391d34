#pragma once

// Bilinear upsampling by two (half-pixel centres, border texels repeated) of
// an [h, w, c] tensor into a new [2h, 2w, c] tensor from the tensor manager.

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::resize_2d {

VbResult<TensorHandle> resize_2d(ShaderResources& resources, const TensorHandle& input);

}  // namespace virtual_background::nn::kernels::resize_2d

#pragma once

// The output of a 2 × 2 transposed convolution of stride 2, from the 1 × 1
// convolution that computed its four taps side by side: an [h, w, 4c]
// tensor, channel group g (c channels) holding output pixel (2y + g ÷ 2,
// 2x + g mod 2), becomes a new [2h, 2w, c] tensor. c is a multiple of 4.
// The caller disposes of the result.

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::pixel_interleave_2d {

VbResult<TensorHandle> pixel_interleave_2d(ShaderResources& resources, const TensorHandle& input);

}  // namespace virtual_background::nn::kernels::pixel_interleave_2d

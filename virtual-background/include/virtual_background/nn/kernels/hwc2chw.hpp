#pragma once

// Layout change of an [h, w, c] tensor (c a multiple of 4) into a new
// channels-first [c, h, w] tensor of the same element type. The caller
// disposes of the result; the input is left as it was.

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::hwc2chw {

VbResult<TensorHandle> hwc2chw(ShaderResources& resources, const TensorHandle& input);

}  // namespace virtual_background::nn::kernels::hwc2chw

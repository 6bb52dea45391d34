#pragma once

// Depthwise convolution: one kh × kh filter per channel of an [h, w, c]
// feature map (kernel [kh, kh, c, 1], bias [c]), centred with zero padding,
// stride 1 or 2, optional activation, into a new [⌈h ÷ s⌉, ⌈w ÷ s⌉, c]
// tensor from the tensor manager. The caller disposes of the result.

#include <cstdint>
#include <optional>
#include <string>

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::depthwise_2d {

VbResult<TensorHandle> depthwise_2d(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                    const TensorHandle& bias, std::uint32_t stride,
                                    const std::optional<std::string>& activation);

}  // namespace virtual_background::nn::kernels::depthwise_2d

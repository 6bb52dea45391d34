#pragma once

// Depthwise convolution: one kh × kh filter per channel of an [h, w, c]
// feature map (kernel [kh, kh, c, 1], bias [c]), centred with zero padding,
// stride 1 or 2, optional activation, into a new [⌈h ÷ s⌉, ⌈w ÷ s⌉, c]
// tensor from the tensor manager. The caller disposes of the result.
//
// With stride 2 the window of output (y, x) is centred on input (2y, 2x),
// or, `Window::Aligned`, one row and column further: the window the tiled
// 3 × 3 convolution takes (a 3 × 3 window starts at 2y, a 5 × 5 one at
// 2y − 1), which pads an even input after its last row and column only.
// Networks trained that way shift and shrink their masks in the centred one.

#include <cstdint>
#include <optional>
#include <string>

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::depthwise_2d {

enum class Window { Centred, Aligned };

VbResult<TensorHandle> depthwise_2d(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                    const TensorHandle& bias, std::uint32_t stride,
                                    const std::optional<std::string>& activation, Window window = Window::Centred);

}  // namespace virtual_background::nn::kernels::depthwise_2d

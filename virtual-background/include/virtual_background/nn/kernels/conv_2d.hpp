#pragma once

// The full 2-D convolution: feature map [h, w, cin] ⊛ kernel [kh, kw, cin,
// cout] (+ bias [cout]), stride 1 or 2, optional activation, into a new
// tensor [⌈h ÷ stride⌉, ⌈w ÷ stride⌉, cout] from the tensor manager. Kernels
// larger than 1 × 1 run the tiled kernel (implicit GEMM, 32 × 32 tiles in
// workgroup memory; with stride 2 the window starts at twice the output
// position), 1 × 1 kernels the direct one. The caller disposes of the result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::conv_2d {

// `stride_less_one`: 0 for stride 1, 1 for stride 2. Activations: "relu",
// "relu6", "sigmoid", "softmax" or "none". Shapes that do not fit (channel
// counts that differ or are not multiples of 4, element types that differ)
// are refused before anything is created.
VbResult<TensorHandle> conv_2d(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                               const TensorHandle& bias, std::uint32_t stride_less_one,
                               const std::optional<std::string>& activation);

struct NaiveDispatch {
    std::string pipeline_label;
    std::string uniform_label;
    std::array<std::uint32_t, 3> workgroups{};
};

// Caches the direct kernel's uniform block and pipeline for a 1 × 1 kernel;
// `conv_2d` runs the pass.
VbResult<NaiveDispatch> conv2d_naive(ShaderResources& resources, const TensorHandle& input, const TensorHandle& kernel,
                                     const TensorHandle& bias, const TensorHandle& output,
                                     const std::optional<std::string>& activation, std::uint32_t stride);

}  // namespace virtual_background::nn::kernels::conv_2d

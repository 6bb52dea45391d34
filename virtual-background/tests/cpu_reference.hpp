#pragma once

// A plain single-threaded CPU reference of every network kernel and of the
// whole forward pass, written from the kernels' definitions (not from their
// GLSL). Results of half-precision runs are rounded to binary16 wherever a
// kernel stores a tensor, as the GPU does; arithmetic is f32 throughout.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "virtual_background/nn/parameters.hpp"
#include "virtual_background/nn/tensor.hpp"

namespace virtual_background::testing {

struct CpuTensor {
    std::vector<std::uint32_t> shape;
    std::vector<float> data;

    std::uint32_t dim(std::size_t i) const { return shape[i]; }
};

// The activation applied to every group of four consecutive values.
void activate(std::vector<float>& values, const std::optional<std::string>& activation);

CpuTensor conv_2d(const CpuTensor& input, const CpuTensor& kernel, const CpuTensor* bias, std::uint32_t stride,
                  const std::optional<std::string>& activation, TensorDataType type);
// `aligned`: stride-2 windows one row and column further (Window::Aligned).
CpuTensor depthwise_2d(const CpuTensor& input, const CpuTensor& kernel, const CpuTensor& bias, std::uint32_t stride,
                       const std::optional<std::string>& activation, TensorDataType type, bool aligned = false);
// [h, w, 4c] with tap group g at (2y + g ÷ 2, 2x + g mod 2) into [2h, 2w, c].
CpuTensor pixel_interleave_2d(const CpuTensor& input);
CpuTensor resize_2d(const CpuTensor& input, TensorDataType type);
CpuTensor hwc2chw(const CpuTensor& input, TensorDataType type);
// Input channels-first (C, H, W); result 1 × 1 × C.
CpuTensor global_average_pool_2d(const CpuTensor& input, TensorDataType type);
// op 0 add, 1 subtract, 2 multiply; a non-spatial operand applies per channel.
CpuTensor operation_2d(const CpuTensor& a, const CpuTensor& b, std::uint32_t op, TensorDataType type);
CpuTensor concat_2d(const CpuTensor& a, const CpuTensor& b);

// The layers' parameters as the loader reads them from a blob of floats.
struct CpuLayer {
    CpuTensor weights;
    CpuTensor biases;
};
using CpuParameters = std::unordered_map<std::string, CpuLayer>;

// The layers of the network's table taken from a blob of values (already
// rounded to binary16 for a half-precision run).
CpuParameters cpu_parameters(const std::vector<float>& blob);
// The layers of a layer description's records taken from a blob of values.
CpuParameters cpu_parameters(const std::vector<nn::parameters::AnonymousLayerParameters>& layers,
                             const std::vector<float>& blob);

// A parameter blob of random values: weights scaled by their fan-in so that
// activations stay near 1 through the whole network, small biases.
std::vector<float> generated_parameter_blob(std::uint32_t seed);

// The forward pass from the normalised input (H × W × 4) to the scores.
CpuTensor forward(const CpuParameters& parameters, const CpuTensor& input, TensorDataType type);
// The portrait network's forward pass (nn/portrait_network.hpp), from the
// 256 × 256 × 4 input to the background weights.
CpuTensor portrait_forward(const CpuParameters& parameters, const CpuTensor& input, TensorDataType type);

}  // namespace virtual_background::testing

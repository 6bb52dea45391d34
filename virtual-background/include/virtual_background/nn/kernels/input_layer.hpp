#pragma once

// The network's input: a camera frame sampled by nearest neighbour to the
// network's input size (row first) and normalised per component, alpha
// forced to 1 first: (component − mean) · scale, into a new height × width
// × 4 tensor from the tensor manager, which the forward pass takes.

#include <array>
#include <cstdint>
#include <string>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::nn::kernels::input_layer {

struct InputLayerOptions {
    std::uint32_t height = 512;
    std::uint32_t width = 512;
    std::array<float, 4> mean{};
    std::array<float, 4> scale{};
    TensorDataType type = TensorDataType::F32;
};

// "input_layer_f32_512_512_0.498_0.498_0.498_0.498_1.992_1.992_1.992_1.992_8_8".
std::string input_layer_label(const InputLayerOptions& options);

VbResult<TensorHandle> input_layer(ShaderResources& resources, const shared_lib::gpu::Texture& camera,
                                   const InputLayerOptions& options);

}  // namespace virtual_background::nn::kernels::input_layer

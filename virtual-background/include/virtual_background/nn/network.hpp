#pragma once

// The person-segmentation network: an encoder of depthwise-separable blocks
// with residual additions, a channel-attention head and a decoder that
// upsamples with skip connections, turning a normalised H × W × 4 image (H
// and W multiples of 32; 512 × 512 in the program) into H/2 × W/2 × 4
// per-pixel softmax scores, whose first channel is the background weight.
// Every step is a generated compute kernel on tensors of the pool.
//
// Thread contract: built once on the graphics engine's loop thread and then
// read only; the forward pass runs there with exclusive use of the
// ShaderResources.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"
#include "virtual_background/nn/graph.hpp"
#include "virtual_background/nn/kernels/depthwise_2d.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace virtual_background::nn::network {

struct EncoderBlockOptions {
    std::uint32_t stride = 1;
    bool add_residual = false;
    // Give the block's input back to the pool inside the block (false for
    // inputs the decoder still needs).
    bool dispose_input = true;
};

// Which trained network a record runs: the encoder-decoder above with its
// parameter blob installed in the data folder, or the portrait network that
// the program carries (portrait_network.hpp), used when that blob is absent.
// Both turn the input tensor into H × W × 4 scores whose first channel is
// the background weight, for the same mask and compositing passes.
enum class Architecture { EffnetV1, Portrait };

// The segmentation network's record: its parameters, its mask texture and
// the input and mask constants the pass reads.
struct BackgroundEffnetV1 {
    // "Output Texture", 256 × 256 bgra8unorm: the mask the output layer writes.
    shared_lib::gpu::Texture output_texture;
    parameters::WeightsAndBias parameters;
    std::array<float, 4> input_scale{1.992F, 1.992F, 1.992F, 1.992F};
    std::array<float, 4> input_mean{0.498F, 0.498F, 0.498F, 0.498F};
    std::uint32_t input_width = 512;
    std::uint32_t input_height = 512;
    std::uint32_t output_width = 256;
    std::uint32_t output_height = 256;
    bool destroyed = false;
    // Element type of every tensor of the network: F16 when true.
    bool f16 = false;
    float bilateral_p = 2.0F;
    float bilateral_q = 0.5F;
    float bilateral_r = 0.5F;
    Architecture architecture = Architecture::EffnetV1;

    TensorDataType data_type() const { return f16 ? TensorDataType::F16 : TensorDataType::F32; }
    // Releases the parameter tensors and the mask texture; the network then
    // refuses to run ("Network has been destroyed").
    void destroy();

    // The network with its parameter tensors read from the blob and its
    // output texture; `f16` selects the half-precision description and blob.
    static VbResult<BackgroundEffnetV1> create(const shared_lib::gpu::Device& device,
                                               const shared_lib::gpu::Queue& queue,
                                               std::span<const std::byte> parameter_blob, bool f16);
};

// "Output Texture": the mask the output layer writes, bgra8unorm.
VbResult<shared_lib::gpu::Texture> create_output_texture(const shared_lib::gpu::Device& device, std::uint32_t width,
                                                         std::uint32_t height);

// One convolution with the layer's parameters; the input is kept.
VbResult<TensorHandle> conv_2d_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                     const TensorHandle& input, const std::string& layer,
                                     const std::optional<std::string>& activation, std::uint32_t stride_less_one);
// One depthwise convolution with the layer's parameters; the input is kept.
VbResult<TensorHandle> depthwise_2d_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                          const TensorHandle& input, const std::string& layer, std::uint32_t stride,
                                          const std::optional<std::string>& activation,
                                          kernels::depthwise_2d::Window window);
// Depthwise (relu6) then pointwise convolution, plus the input when asked.
VbResult<TensorHandle> encoder_depthwise_conv_add(const BackgroundEffnetV1& network, ShaderResources& resources,
                                                  const TensorHandle& input, const std::string& depthwise_layer,
                                                  const std::string& pointwise_layer, EncoderBlockOptions options);
// 1 × 1 convolution (relu), twice the size, then the skip tensor's channels
// after its own. Disposes of the input, and of the skip when it succeeds.
VbResult<TensorHandle> decode_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                    const TensorHandle& input, const TensorHandle& skip, const std::string& layer);

// The forward pass of the record's architecture from the input tensor
// (disposed of after the first layer) to the score tensor, which the caller
// disposes of. A destroyed network or an input of the wrong shape or type is
// refused before any GPU work.
VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input);
// The steps of a network description on the GPU kernels, from the input
// (given back after its last reader) to the result, which the caller
// disposes of.
VbResult<TensorHandle> run_graph(const graph::Graph& graph, const BackgroundEffnetV1& network,
                                 ShaderResources& resources, const TensorHandle& input);

}  // namespace virtual_background::nn::network

namespace virtual_background {
using nn::network::BackgroundEffnetV1;
}

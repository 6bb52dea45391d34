#pragma once

// The portrait network: an openly licensed person-segmentation network
// (Apache-2.0, converted at build time from the npm package
// @mediapipe/selfie_segmentation; portrait/NOTICE) that the program carries,
// so that blur and replacement work without the encoder-decoder's installed
// parameters. A 256 × 256 RGB input in [0, 1]; a trunk of inverted-residual
// blocks (3 × 3 stride-2 stem with hard-swish, expansions, depthwise
// convolutions whose stride-2 windows are aligned as the tiled convolution
// aligns its own, channel gates of pooled means), a decoder of three
// upsampling stages, each gating its skip connection, and a last 2 × 2
// stride-2 transposed convolution with a sigmoid. Every step runs on the
// same generated kernels and tensor pool as the encoder-decoder.
//
// Thread contract: as network.hpp.

#include <cstddef>
#include <span>
#include <string_view>

#include "shared_lib/gpu/device.hpp"
#include "virtual_background/nn/network.hpp"

namespace virtual_background::nn::portrait_network {

// The converted layer description (records layer_name, a, k, l, d) and
// parameter blob (little-endian binary32), as embedded in the program.
std::string_view layer_description();
std::span<const std::byte> parameter_blob();

// The record of the portrait network, its parameters in half precision
// when `f16`: 256 × 256 input taken as it is (mean 0, scale 1), 256 × 256
// mask, the mask filter's constants of the encoder-decoder.
VbResult<BackgroundEffnetV1> create(const shared_lib::gpu::Device& device, const shared_lib::gpu::Queue& queue,
                                    bool f16);
// The same from another description and blob (binary32), for tests.
VbResult<BackgroundEffnetV1> create_from(const shared_lib::gpu::Device& device, const shared_lib::gpu::Queue& queue,
                                         std::string_view description, std::span<const std::byte> blob, bool f16);

// From the input tensor (256 × 256 × 4, disposed of after the first layer)
// to the 256 × 256 × 4 background weights, one value in all four channels.
VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input);

}  // namespace virtual_background::nn::portrait_network

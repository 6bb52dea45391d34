#pragma once

// The segmentation networks as data: the steps of a forward pass, in order,
// each naming its parameter layer and the values it reads. One description
// of each network, run by two executors: the GPU kernels (network.hpp) and
// the CPU path on oneDNN (cpu_network.hpp). Every value is H × W × C with
// the channels innermost; value 0 is the network input and step i makes
// value i + 1; the last step's value is the result.

#include <cstdint>
#include <string>
#include <vector>

namespace virtual_background::nn::graph {

enum class StepKind {
    // The layer's convolution (1 × 1 or k × k); a k × k window of stride 2
    // starts at the output position times the stride, as the tiled kernel's.
    Conv,
    // One filter per channel; `aligned` stride-2 windows one row and column
    // further than centred ones.
    Depthwise,
    Add,
    // A 1 × 1 × C operand scales the other one's channels.
    Multiply,
    // 1 × 1 × C: the mean of every channel.
    ChannelMeans,
    // Twice the height and width, bilinear with half-pixel centres.
    Resize2x,
    // The first operand's channels, then the second's.
    Concat,
    // The 2 × 2 stride-2 transposed convolution of a layer holding its four
    // taps as four groups of output channels: twice the size, the first
    // channel of each group.
    TransposedConv2x2,
};

struct Step {
    StepKind kind;
    // The values it reads: one, or two for Add, Multiply and Concat.
    std::vector<std::uint32_t> inputs;
    std::string layer;  // Conv, Depthwise, TransposedConv2x2
    // "none", "relu", "relu6", "sigmoid", "hard_swish", "softmax" (over
    // each group of four channels).
    std::string activation = "none";
    std::uint32_t stride = 1;
    bool aligned = false;
};

struct Graph {
    std::vector<Step> steps;
    std::uint32_t result() const { return static_cast<std::uint32_t>(steps.size()); }
};

// For every value, the index of the last step that reads it (the result's
// is the number of steps: it outlives the pass).
std::vector<std::size_t> last_uses(const Graph& graph);

// The encoder-decoder (network.hpp) and the portrait network
// (portrait_network.hpp).
const Graph& effnet_v1();
const Graph& portrait();

}  // namespace virtual_background::nn::graph

#include "virtual_background/nn/portrait_network.hpp"

#include <cstring>
#include <vector>

#include "portrait/layers.hpp"
#include "portrait/parameters_f32.hpp"
#include "virtual_background/nn/half.hpp"
#include "virtual_background/nn/kernels/global_average_pool_2d.hpp"
#include "virtual_background/nn/kernels/hwc2chw.hpp"
#include "virtual_background/nn/kernels/operation_2d.hpp"
#include "virtual_background/nn/kernels/pixel_interleave_2d.hpp"
#include "virtual_background/nn/kernels/resize_2d.hpp"

namespace virtual_background::nn::portrait_network {

namespace gpu = shared_lib::gpu;
using namespace kernels;
using network::conv_2d_layer;
using network::depthwise_2d_layer;
using Operation = operation_2d::Operation;

std::string_view layer_description() { return embedded::kLayers; }

std::span<const std::byte> parameter_blob() {
    return std::as_bytes(std::span(embedded::kParametersF32.data(), embedded::kParametersF32.size()));
}

VbResult<BackgroundEffnetV1> create_from(const gpu::Device& device, const gpu::Queue& queue,
                                         std::string_view description, std::span<const std::byte> blob, bool f16) {
    auto layers = parameters::parse_layer_parameters(description);
    if (!layers) return VbUnexpected(OrtelkitError::weights_read_failed());
    std::vector<std::byte> half;
    if (f16) {
        half.resize(blob.size() / 2);
        for (std::size_t i = 0; i + 4 <= blob.size(); i += 4) {
            float value = 0.0F;
            std::memcpy(&value, blob.data() + i, 4);
            const std::uint16_t bits = f32_to_f16(value);
            std::memcpy(half.data() + i / 2, &bits, 2);
        }
        blob = half;
    }
    const auto type = f16 ? TensorDataType::F16 : TensorDataType::F32;
    auto loaded =
        parameters::gen_weights_and_biases_tensors(device, queue, *layers, blob, static_cast<std::uint32_t>(type));
    if (!loaded) return VbUnexpected(loaded.error());
    BackgroundEffnetV1 network;
    network.architecture = network::Architecture::Portrait;
    network.input_width = network.input_height = 256;
    network.output_width = network.output_height = 256;
    network.input_mean = {0.0F, 0.0F, 0.0F, 0.0F};
    network.input_scale = {1.0F, 1.0F, 1.0F, 1.0F};
    auto texture = network::create_output_texture(device, network.output_width, network.output_height);
    if (!texture) return VbUnexpected(texture.error());
    network.output_texture = std::move(*texture);
    network.parameters = std::move(*loaded);
    network.f16 = f16;
    return network;
}

VbResult<BackgroundEffnetV1> create(const gpu::Device& device, const gpu::Queue& queue, bool f16) {
    return create_from(device, queue, layer_description(), parameter_blob(), f16);
}

namespace {

// The steps of one forward pass. Each returns a new tensor of the pool and
// keeps its inputs; the pass gives every tensor back once its last reader
// has run. A failure ends the pass with the step's error.
class Pass {
public:
    Pass(const BackgroundEffnetV1& network, ShaderResources& resources) : network_(network), resources_(resources) {}

    VbResult<TensorHandle> conv(const TensorHandle& x, const char* layer, const char* activation = "none",
                                std::uint32_t stride_less_one = 0) {
        return conv_2d_layer(network_, resources_, x, layer, activation, stride_less_one);
    }

    VbResult<TensorHandle> depthwise(const TensorHandle& x, const char* layer, std::uint32_t stride,
                                     const char* activation) {
        return depthwise_2d_layer(network_, resources_, x, layer, stride, activation, depthwise_2d::Window::Aligned);
    }

    VbResult<TensorHandle> operation(const TensorHandle& a, const TensorHandle& b, Operation op) {
        return operation_2d::operation_2d(resources_, a, b, op);
    }

    // The operation on two tensors that have no other reader: both go back.
    VbResult<TensorHandle> consume(const TensorHandle& a, const TensorHandle& b, Operation op) {
        auto result = operation(a, b, op);
        drop(a);
        drop(b);
        return result;
    }

    // The means of the channels, 1 × 1 × c.
    VbResult<TensorHandle> channel_means(const TensorHandle& x) {
        auto chw = hwc2chw::hwc2chw(resources_, x);
        if (!chw) return chw;
        auto means = global_average_pool_2d::global_average_pool_2d(resources_, *chw);
        drop(*chw);
        return means;
    }

    // The gate of `pooled`'s channels: 1 × 1 convolutions with relu, then sigmoid.
    VbResult<TensorHandle> gate(const TensorHandle& pooled, const char* reduce, const char* expand) {
        auto reduced = conv(pooled, reduce, "relu");
        if (!reduced) return reduced;
        auto g = conv(*reduced, expand, "sigmoid");
        drop(*reduced);
        return g;
    }

    // `x`'s channels scaled by the gate of their own means.
    VbResult<TensorHandle> squeeze_excite(const TensorHandle& x, const char* reduce, const char* expand) {
        auto means = channel_means(x);
        if (!means) return means;
        auto g = gate(*means, reduce, expand);
        drop(*means);
        if (!g) return g;
        auto scaled = operation(*g, x, Operation::Multiply);
        drop(*g);
        return scaled;
    }

    void drop(const TensorHandle& t) { resources_.dispose_tensor(t); }

private:
    const BackgroundEffnetV1& network_;
    ShaderResources& resources_;
};

struct Block {
    const char* expand;
    const char* depthwise;
    std::uint32_t stride;
    const char* activation;
    const char* gate_reduce;  // nullptr: no channel gate
    const char* gate_expand;
    const char* project;
    bool residual;
};

// Expansion, depthwise convolution, the optional channel gate, projection,
// plus the input in a residual block. The input is kept.
VbResult<TensorHandle> block(Pass& pass, const TensorHandle& x, const Block& b) {
    auto expanded = pass.conv(x, b.expand, b.activation);
    if (!expanded) return expanded;
    auto d = pass.depthwise(*expanded, b.depthwise, b.stride, b.activation);
    pass.drop(*expanded);
    if (!d) return d;
    if (b.gate_reduce != nullptr) {
        auto gated = pass.squeeze_excite(*d, b.gate_reduce, b.gate_expand);
        pass.drop(*d);
        if (!gated) return gated;
        d = *gated;
    }
    auto projected = pass.conv(*d, b.project);
    pass.drop(*d);
    if (!projected || !b.residual) return projected;
    auto sum = pass.operation(*projected, x, Operation::Add);
    pass.drop(*projected);
    return sum;
}

struct DecoderStage {
    const char* up;
    const char* gate_reduce;
    const char* gate_expand;
    const char* mix;
    const char* depthwise;
};

// Twice the size, then a 1 × 1 convolution to the skip's channels; the
// skip, gated by the means of its sum with that, added; then a 1 × 1 and a
// depthwise convolution with a residual. Disposes of `x` and `skip`.
VbResult<TensorHandle> decode(Pass& pass, const TensorHandle& x, const TensorHandle& skip, const DecoderStage& s,
                              ShaderResources& resources) {
    auto up = resize_2d::resize_2d(resources, x);
    pass.drop(x);
    if (!up) return up;
    auto c = pass.conv(*up, s.up);
    pass.drop(*up);
    if (!c) return c;
    auto sum = pass.operation(skip, *c, Operation::Add);
    if (!sum) return sum;
    auto means = pass.channel_means(*sum);
    pass.drop(*sum);
    if (!means) return means;
    auto g = pass.gate(*means, s.gate_reduce, s.gate_expand);
    pass.drop(*means);
    if (!g) return g;
    auto gated = pass.consume(*g, skip, Operation::Multiply);
    if (!gated) return gated;
    auto joined = pass.consume(*gated, *c, Operation::Add);
    if (!joined) return joined;
    auto mixed = pass.conv(*joined, s.mix, "relu");
    pass.drop(*joined);
    if (!mixed) return mixed;
    auto d = pass.depthwise(*mixed, s.depthwise, 1, "relu");
    if (!d) return d;
    return pass.consume(*mixed, *d, Operation::Add);
}

}  // namespace

VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input) {
    Pass pass(network, resources);
    auto stem = pass.conv(input, "conv2d", "hard_swish", 1);
    if (!stem) return stem;
    pass.drop(input);

    static constexpr Block kBlocks[] = {
        {"conv2d_1", "depthwise_conv2d", 2, "relu", "conv2d_2", "conv2d_3", "conv2d_4", false},
        {"conv2d_5", "depthwise_conv2d_1", 2, "relu", nullptr, nullptr, "conv2d_6", false},
        {"conv2d_7", "depthwise_conv2d_2", 1, "relu", nullptr, nullptr, "conv2d_8", true},
        {"conv2d_9", "depthwise_conv2d_3", 2, "hard_swish", "conv2d_10", "conv2d_11", "conv2d_12", false},
        {"conv2d_13", "depthwise_conv2d_4", 1, "hard_swish", "conv2d_14", "conv2d_15", "conv2d_16", true},
        {"conv2d_17", "depthwise_conv2d_5", 1, "hard_swish", "conv2d_18", "conv2d_19", "conv2d_20", true},
        {"conv2d_21", "depthwise_conv2d_6", 1, "hard_swish", "conv2d_22", "conv2d_23", "conv2d_24", true},
        {"conv2d_25", "depthwise_conv2d_7", 1, "hard_swish", "conv2d_26", "conv2d_27", "conv2d_28", true},
    };
    // The outputs of blocks 1 and 3 (64 × 64 and 32 × 32) and the stem
    // (128 × 128) are the decoder's skips.
    TensorHandle skip_64, skip_32;
    TensorHandle current = *stem;
    for (std::size_t i = 0; i < std::size(kBlocks); ++i) {
        auto next = block(pass, current, kBlocks[i]);
        if (!next) return next;
        if (current != *stem && current != skip_64 && current != skip_32) pass.drop(current);
        current = *next;
        if (i == 0) skip_64 = current;
        if (i == 2) skip_32 = current;
    }

    // The head: the features gated by the gate of their means.
    auto means = pass.channel_means(current);
    if (!means) return means;
    auto features = pass.conv(current, "conv2d_29", "relu");
    if (!features) return features;
    auto g = pass.conv(*means, "conv2d_30", "sigmoid");
    pass.drop(*means);
    pass.drop(current);
    if (!g) return g;
    auto head = pass.consume(*g, *features, Operation::Multiply);
    if (!head) return head;

    current = *head;
    const std::pair<TensorHandle, DecoderStage> stages[] = {
        {skip_32, {"conv2d_31", "conv2d_32", "conv2d_33", "conv2d_34", "depthwise_conv2d_8"}},
        {skip_64, {"conv2d_35", "conv2d_36", "conv2d_37", "conv2d_38", "depthwise_conv2d_9"}},
        {*stem, {"conv2d_39", "conv2d_40", "conv2d_41", "conv2d_42", "depthwise_conv2d_10"}},
    };
    for (const auto& [skip, stage] : stages) {
        auto decoded = decode(pass, current, skip, stage, resources);
        if (!decoded) return decoded;
        current = *decoded;
    }
    // The transposed convolution's four taps side by side, then spread out.
    auto taps = pass.conv(current, "segment", "sigmoid");
    pass.drop(current);
    if (!taps) return taps;
    auto weights = pixel_interleave_2d::pixel_interleave_2d(resources, *taps);
    pass.drop(*taps);
    return weights;
}

}  // namespace virtual_background::nn::portrait_network

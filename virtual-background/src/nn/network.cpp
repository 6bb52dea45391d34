#include "virtual_background/nn/network.hpp"

#include <fmt/format.h>

#include "virtual_background/nn/kernels/concat_2d.hpp"
#include "virtual_background/nn/kernels/conv_2d.hpp"
#include "virtual_background/nn/kernels/depthwise_2d.hpp"
#include "virtual_background/nn/kernels/global_average_pool_2d.hpp"
#include "virtual_background/nn/kernels/hwc2chw.hpp"
#include "virtual_background/nn/kernels/operation_2d.hpp"
#include "virtual_background/nn/kernels/resize_2d.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace virtual_background::nn::network {

namespace gpu = shared_lib::gpu;
using namespace kernels;

VbResult<BackgroundEffnetV1> BackgroundEffnetV1::create(const gpu::Device& device, const gpu::Queue& queue,
                                                        std::span<const std::byte> parameter_blob, bool f16) {
    const auto type = f16 ? TensorDataType::F16 : TensorDataType::F32;
    auto layers = parameters::parse_layer_parameters(parameters::layer_description(type));
    if (!layers) return VbUnexpected(OrtelkitError::weights_read_failed());
    auto loaded = parameters::gen_weights_and_biases_tensors(device, queue, *layers, parameter_blob,
                                                             static_cast<std::uint32_t>(type));
    if (!loaded) return VbUnexpected(loaded.error());
    BackgroundEffnetV1 network;
    auto texture = create_output_texture(device, network.output_width, network.output_height);
    if (!texture) return VbUnexpected(texture.error());
    network.output_texture = std::move(*texture);
    network.parameters = std::move(*loaded);
    network.f16 = f16;
    return network;
}

VbResult<gpu::Texture> create_output_texture(const gpu::Device& device, std::uint32_t width, std::uint32_t height) {
    auto texture = device.create_texture(
        {.label = "Output Texture",
         .size = {width, height, 1},
         .format = gpu::TextureFormat::Bgra8Unorm,
         .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding |
                  gpu::TextureUsage::StorageBinding | gpu::TextureUsage::RenderAttachment});
    if (!texture)
        return VbUnexpected(OrtelkitError::virtual_background("Output Texture: " + texture.error().message()));
    return std::move(*texture);
}

void BackgroundEffnetV1::destroy() {
    parameters = {};
    output_texture = gpu::Texture();
    destroyed = true;
}

namespace {

struct LayerTensors {
    const TensorHandle& weights;
    const TensorHandle& biases;
};

VbResult<LayerTensors> layer_tensors(const BackgroundEffnetV1& network, const std::string& layer) {
    auto w = network.parameters.weights.find(layer);
    if (w == network.parameters.weights.end()) {
        return VbUnexpected(OrtelkitError::shader_validation("Weights for layer '" + layer + "' not found"));
    }
    auto b = network.parameters.biases.find(layer);
    if (b == network.parameters.biases.end()) {
        return VbUnexpected(OrtelkitError::shader_validation("Biases for layer '" + layer + "' not found"));
    }
    return LayerTensors{w->second, b->second};
}

}  // namespace

VbResult<TensorHandle> conv_2d_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                     const TensorHandle& input, const std::string& layer,
                                     const std::optional<std::string>& activation, std::uint32_t stride_less_one) {
    auto p = layer_tensors(network, layer);
    if (!p) return VbUnexpected(p.error());
    return conv_2d::conv_2d(resources, input, p->weights, p->biases, stride_less_one, activation);
}

VbResult<TensorHandle> depthwise_2d_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                          const TensorHandle& input, const std::string& layer, std::uint32_t stride,
                                          const std::optional<std::string>& activation, depthwise_2d::Window window) {
    auto p = layer_tensors(network, layer);
    if (!p) return VbUnexpected(p.error());
    return depthwise_2d::depthwise_2d(resources, input, p->weights, p->biases, stride, activation, window);
}

VbResult<TensorHandle> encoder_depthwise_conv_add(const BackgroundEffnetV1& network, ShaderResources& resources,
                                                  const TensorHandle& input, const std::string& depthwise_layer,
                                                  const std::string& pointwise_layer, EncoderBlockOptions options) {
    auto d = depthwise_2d_layer(network, resources, input, depthwise_layer, options.stride, "relu6",
                                depthwise_2d::Window::Centred);
    if (!d) return VbUnexpected(d.error());
    if (options.dispose_input && !options.add_residual) resources.dispose_tensor(input);
    auto pointwise = conv_2d_layer(network, resources, *d, pointwise_layer, std::nullopt, 0);
    if (!pointwise) return VbUnexpected(pointwise.error());
    resources.dispose_tensor(*d);
    if (!options.add_residual) return *pointwise;
    auto sum = operation_2d::operation_2d(resources, *pointwise, input, operation_2d::Operation::Add);
    if (!sum) return VbUnexpected(sum.error());
    if (options.dispose_input) resources.dispose_tensor(input);
    resources.dispose_tensor(*pointwise);
    return *sum;
}

VbResult<TensorHandle> decode_layer(const BackgroundEffnetV1& network, ShaderResources& resources,
                                    const TensorHandle& input, const TensorHandle& skip, const std::string& layer) {
    auto p = layer_tensors(network, layer);
    if (!p) return VbUnexpected(p.error());
    auto c = conv_2d::conv_2d(resources, input, p->weights, p->biases, 0, "relu");
    if (!c) return VbUnexpected(c.error());
    resources.dispose_tensor(input);
    if ((*c)->shape.size() != 3)
        return VbUnexpected(OrtelkitError::shader_runtime("Input tensor must have 3 dimensions"));
    if ((*c)->shape[2] % 4 != 0) {
        return VbUnexpected(OrtelkitError::shader_runtime("Input tensor channels must be divisible by 4"));
    }
    auto r = resize_2d::resize_2d(resources, *c);
    if (!r) return VbUnexpected(r.error());
    resources.dispose_tensor(*c);
    if (!skip) return *r;
    auto o = concat_2d::concat_2d(resources, *r, skip);
    if (!o) return VbUnexpected(o.error());
    resources.dispose_tensor(*r);
    resources.dispose_tensor(skip);
    return *o;
}

VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input) {
    if (network.destroyed) return VbUnexpected(OrtelkitError::virtual_background("Network has been destroyed"));
    if (!input || input->shape.size() != 3 || input->shape[2] != 4 || input->shape[0] % 32 != 0 ||
        input->shape[1] % 32 != 0) {
        return VbUnexpected(OrtelkitError::shader_runtime(
            "Network input must be height x width x 4 with height and width multiples of 32"));
    }
    if (input->data_type != network.data_type()) {
        return VbUnexpected(OrtelkitError::shader_runtime("Tensor data types do not match"));
    }
    if (network.architecture == Architecture::Portrait) return portrait_network::forward(network, resources, input);
    // Each step replaces `x`; a failure ends the pass with the step's error.
    auto x = conv_2d_layer(network, resources, input, "layer_1", "relu6", 1);
    if (!x) return x;
    resources.dispose_tensor(input);

    auto block = [&](const TensorHandle& in, const char* depthwise, const char* pointwise, std::uint32_t stride,
                     bool residual, bool dispose) {
        return encoder_depthwise_conv_add(network, resources, in, depthwise, pointwise, {stride, residual, dispose});
    };
    struct Step {
        const char* depthwise;
        const char* pointwise;
        std::uint32_t stride;
        bool residual;
        bool dispose;
        int keep_as_skip;  // -1, or the index of the skip tensor it becomes
    };
    static constexpr std::array<Step, 16> kEncoder{{
        {"layer_2", "layer_3", 1, false, true, -1},
        {"layer_4", "layer_5", 2, false, true, -1},
        {"layer_6", "layer_7", 1, true, true, 2},
        {"layer_9", "layer_10", 2, false, false, -1},
        {"layer_11", "layer_12", 1, true, true, 1},
        {"layer_14", "layer_15", 2, false, false, -1},
        {"layer_16", "layer_17", 1, true, true, -1},
        {"layer_19", "layer_20", 1, true, true, -1},
        {"layer_22", "layer_23", 1, false, true, -1},
        {"layer_24", "layer_25", 1, true, true, -1},
        {"layer_27", "layer_28", 1, true, true, 0},
        {"layer_30", "layer_31", 2, false, false, -1},
        {"layer_32", "layer_33", 1, true, true, -1},
        {"layer_35", "layer_36", 1, true, true, -1},
        {"layer_38", "layer_39", 1, true, true, -1},
        {"layer_41", "layer_42", 1, false, true, -1},
    }};
    std::array<TensorHandle, 3> skips;
    TensorHandle current = *x;
    for (const auto& step : kEncoder) {
        auto next = block(current, step.depthwise, step.pointwise, step.stride, step.residual, step.dispose);
        if (!next) return next;
        current = *next;
        if (step.keep_as_skip >= 0) skips[static_cast<std::size_t>(step.keep_as_skip)] = current;
    }
    const TensorHandle features = current;

    // The attention head: channel means gate a reduced copy of the features.
    auto reduced = conv_2d_layer(network, resources, features, "layer_43", "relu6", 0);
    if (!reduced) return reduced;
    auto chw = hwc2chw::hwc2chw(resources, features);
    if (!chw) return chw;
    auto pooled = global_average_pool_2d::global_average_pool_2d(resources, *chw);
    if (!pooled) return pooled;
    resources.dispose_tensor(*chw);
    auto gate = conv_2d_layer(network, resources, *pooled, "layer_45", "sigmoid", 0);
    if (!gate) return gate;
    resources.dispose_tensor(features);
    resources.dispose_tensor(*pooled);
    auto gated = operation_2d::operation_2d(resources, *gate, *reduced, operation_2d::Operation::Multiply);
    if (!gated) return gated;
    resources.dispose_tensor(*gate);
    resources.dispose_tensor(*reduced);

    current = *gated;
    for (auto [skip, layer] : {std::pair{skips[0], "layer_47"}, std::pair{skips[1], "layer_50"},
                               std::pair{skips[2], "layer_53"}, std::pair{TensorHandle(), "layer_56"}}) {
        auto decoded = decode_layer(network, resources, current, skip, layer);
        if (!decoded) return decoded;
        current = *decoded;
    }
    auto scores = conv_2d_layer(network, resources, current, "layer_58", "softmax", 0);
    if (!scores) return scores;
    resources.dispose_tensor(current);
    return scores;
}

}  // namespace virtual_background::nn::network

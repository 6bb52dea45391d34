/*
 * Loads a segmentation network's parameters and runs its layers on the GPU. create parses the
 * layer description, uploads the weights and biases and makes the output texture; forward
 * validates an input tensor and hands it to run_graph with the graph of the chosen architecture.
 * run_graph executes the steps in order through run_step, which maps each step kind to one or two
 * kernels, and gives tensors back to the pool once they have no reader left. The layer helpers
 * look weights and biases up by layer name. After destroy, forward refuses to run.
 */
#include "virtual_background/nn/network.hpp"

#include <fmt/format.h>

#include "virtual_background/nn/kernels/concat_2d.hpp"
#include "virtual_background/nn/kernels/conv_2d.hpp"
#include "virtual_background/nn/kernels/depthwise_2d.hpp"
#include "virtual_background/nn/kernels/global_average_pool_2d.hpp"
#include "virtual_background/nn/kernels/hwc2chw.hpp"
#include "virtual_background/nn/kernels/operation_2d.hpp"
#include "virtual_background/nn/kernels/pixel_interleave_2d.hpp"
#include "virtual_background/nn/kernels/resize_2d.hpp"

namespace virtual_background::nn::network {

namespace gpu = shared_lib::gpu;
using namespace kernels;

// The layer description depends on the element type, so f16 must agree with how the parameter blob
// is stored. Nothing is returned half built: the network is handed out after the parameters and
// the texture have both succeeded.
VbResult<BackgroundEffnetV1> BackgroundEffnetV1::create(const gpu::Device& device, const gpu::Queue& queue,
                                                        std::span<const std::byte> parameter_blob, bool f16) {
    const auto type = f16 ? TensorDataType::F16 : TensorDataType::F32;
    auto layers = parameters::parse_layer_parameters(parameters::layer_description(type));
    if (!layers) return VbUnexpected(OrtelkitError::weights_read_failed());
    auto loaded = parameters::gen_weights_and_biases_tensors(device, queue, *layers, parameter_blob,
                                                             static_cast<std::uint32_t>(type));
    if (!loaded) return VbUnexpected(loaded.error());
    BackgroundEffnetV1 network;
    // The size comes from the default member values of the network object just constructed.
    auto texture = create_output_texture(device, network.output_width, network.output_height);
    if (!texture) return VbUnexpected(texture.error());
    network.output_texture = std::move(*texture);
    network.parameters = std::move(*loaded);
    network.f16 = f16;
    return network;
}

// Format and storage usage are those output_layer insists on. The other usages let the result be
// copied, sampled or drawn to.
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

// Replacing the members drops this object's hold on the parameters and the texture. The flag is
// what forward tests, so a later call gets a clear error and not a missing-layer one.
void BackgroundEffnetV1::destroy() {
    parameters = {};
    output_texture = gpu::Texture();
    destroyed = true;
}

namespace {

// Holds references into the network's parameter maps and no handles of its own, so it must not
// outlive the network or a call to destroy.
struct LayerTensors {
    const TensorHandle& weights;
    const TensorHandle& biases;
};

// Weights and biases are stored in two maps under the same layer name, and a layer needs both.
// Separate errors tell which one is absent.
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

// Takes the stride minus one, so 0 means a stride of 1; depthwise_2d_layer takes the stride
// itself.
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

// Runs a depthwise convolution with relu6, then a pointwise one without activation, and optionally
// adds the input back on. The residual form needs a stride and channel count that leave the
// pointwise result compatible with the input, or operation_2d rejects the pair. With dispose_input
// set, the caller gives up the input tensor.
VbResult<TensorHandle> encoder_depthwise_conv_add(const BackgroundEffnetV1& network, ShaderResources& resources,
                                                  const TensorHandle& input, const std::string& depthwise_layer,
                                                  const std::string& pointwise_layer, EncoderBlockOptions options) {
    auto d = depthwise_2d_layer(network, resources, input, depthwise_layer, options.stride, "relu6",
                                depthwise_2d::Window::Centred);
    if (!d) return VbUnexpected(d.error());
    // Without a residual the depthwise pass was the input's last reader, so it can go back to the
    // pool already. With one it has to stay until the addition below has run.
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

// Convolves with relu, doubles the size and joins the result with a skip tensor if there is one.
// On success it has disposed of both input and skip, so the caller must not use either again.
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
    // A null skip means there is nothing to join, and the resized tensor is the result.
    if (!skip) return *r;
    auto o = concat_2d::concat_2d(resources, *r, skip);
    if (!o) return VbUnexpected(o.error());
    resources.dispose_tensor(*r);
    resources.dispose_tensor(skip);
    return *o;
}

// Checks what the graph takes for granted before any pass runs. A 160 x 256 x 4 input is accepted,
// while 144 x 256 x 4 is not, as 144 leaves 16 when divided by 32.
VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input) {
    if (network.destroyed) return VbUnexpected(OrtelkitError::virtual_background("Network has been destroyed"));
    if (!input || input->shape.size() != 3 || input->shape[2] != 4 || input->shape[0] % 32 != 0 ||
        input->shape[1] % 32 != 0) {
        return VbUnexpected(OrtelkitError::shader_runtime(
            "Network input must be height x width x 4 with height and width multiples of 32"));
    }
    // The kernels choose their element type from the input tensor, so it has to match the type the
    // weights were loaded with.
    if (input->data_type != network.data_type()) {
        return VbUnexpected(OrtelkitError::shader_runtime("Tensor data types do not match"));
    }
    return run_graph(network.architecture == Architecture::Portrait ? graph::portrait() : graph::effnet_v1(), network,
                     resources, input);
}

namespace {

// Runs one step and returns its result. The inputs remain the caller's to dispose of; only
// temporaries made in here are given back. The step must supply as many inputs as its kind reads:
// two for Add, Multiply and Concat, one for the others.
VbResult<TensorHandle> run_step(const graph::Step& step, std::span<const TensorHandle> in,
                                const BackgroundEffnetV1& network, ShaderResources& resources) {
    using graph::StepKind;
    switch (step.kind) {
        case StepKind::Conv:
            // The convolution expects the stride minus one, so a step stride of 2 is passed as 1.
            // This relies on a stride of at least 1.
            return conv_2d_layer(network, resources, in[0], step.layer, step.activation, step.stride - 1);
        case StepKind::Depthwise:
            return depthwise_2d_layer(network, resources, in[0], step.layer, step.stride, step.activation,
                                      step.aligned ? depthwise_2d::Window::Aligned : depthwise_2d::Window::Centred);
        case StepKind::Add: return operation_2d::operation_2d(resources, in[0], in[1], operation_2d::Operation::Add);
        case StepKind::Multiply:
            return operation_2d::operation_2d(resources, in[0], in[1], operation_2d::Operation::Multiply);
        // The pooling kernel reads channel-first data, so the tensor is reordered first. For H x W
        // x C the result is 1 x 1 x C, a shape operation_2d can repeat over the pixels of another
        // tensor.
        case StepKind::ChannelMeans: {
            auto chw = hwc2chw::hwc2chw(resources, in[0]);
            if (!chw) return chw;
            auto means = global_average_pool_2d::global_average_pool_2d(resources, *chw);
            // Disposing before looking at the result returns the temporary whether or not pooling
            // succeeded.
            resources.dispose_tensor(*chw);
            return means;
        }
        case StepKind::Resize2x: return resize_2d::resize_2d(resources, in[0]);
        case StepKind::Concat: return concat_2d::concat_2d(resources, in[0], in[1]);
        case StepKind::TransposedConv2x2: {
            // The four taps side by side, then spread out.
            auto taps = conv_2d_layer(network, resources, in[0], step.layer, step.activation, 0);
            if (!taps) return taps;
            auto spread = pixel_interleave_2d::pixel_interleave_2d(resources, *taps);
            resources.dispose_tensor(*taps);
            return spread;
        }
    }
    return VbUnexpected(OrtelkitError::shader_runtime("Unknown network step"));
}

}  // namespace

// Steps refer to values by number: 0 is the network input and i + 1 is the result of step i. A
// step may therefore read values up to its own index i; higher slots are still null. The input is
// disposed of like any other value after its last use, so the caller should not count on it
// afterwards.
VbResult<TensorHandle> run_graph(const graph::Graph& graph, const BackgroundEffnetV1& network,
                                 ShaderResources& resources, const TensorHandle& input) {
    // Every value goes back to the pool after its last reader has run; a
    // failure ends the pass with the step's error.
    const auto last = graph::last_uses(graph);
    std::vector<TensorHandle> values(graph.steps.size() + 1);
    values[0] = input;
    std::vector<TensorHandle> in;
    for (std::size_t i = 0; i < graph.steps.size(); ++i) {
        const auto& step = graph.steps[i];
        // Clearing first also drops the handles the previous step was given.
        in.clear();
        for (auto v : step.inputs) in.push_back(values[v]);
        auto made = run_step(step, in, network, resources);
        if (!made) return made;
        values[i + 1] = *made;
        for (std::size_t k = 0; k < step.inputs.size(); ++k) {
            const auto v = step.inputs[k];
            // A step that reads the same value twice, such as a tensor multiplied by itself, would
            // otherwise dispose of it twice. The test compares with the first input, which is
            // enough for steps of two inputs.
            const bool repeated = k > 0 && step.inputs[0] == v;
            if (last[v] == i && !repeated) {
                resources.dispose_tensor(values[v]);
                // Emptying the slot lets go of the handle, so the list no longer refers to a
                // tensor that may be handed out again.
                values[v] = nullptr;
            }
        }
    }
    // The last step's result is read by no step, so the loop above never disposes of it and it
    // passes to the caller. A graph without steps returns the input itself.
    return values.back();
}

}  // namespace virtual_background::nn::network

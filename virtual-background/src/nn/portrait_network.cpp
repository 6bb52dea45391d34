/*
 * Builds the portrait variant of the network from a layer description and f32 parameters compiled
 * into the program, and runs it through the shared graph runner. Creation parses the description,
 * converts the parameters to f16 if asked, uploads them and then makes the output texture. The
 * finished network is passed to each forward call.
 */
#include "virtual_background/nn/portrait_network.hpp"

#include <cstring>
#include <vector>

#include "portrait/layers.hpp"
#include "portrait/parameters_f32.hpp"
#include "virtual_background/nn/half.hpp"

namespace virtual_background::nn::portrait_network {

namespace gpu = shared_lib::gpu;

std::string_view layer_description() { return embedded::kLayers; }

std::span<const std::byte> parameter_blob() {
    return std::as_bytes(std::span(embedded::kParametersF32.data(), embedded::kParametersF32.size()));
}

// The blob must hold f32 values even when f16 is true, because the conversion happens here.
VbResult<BackgroundEffnetV1> create_from(const gpu::Device& device, const gpu::Queue& queue,
                                         std::string_view description, std::span<const std::byte> blob, bool f16) {
    auto layers = parameters::parse_layer_parameters(description);
    if (!layers) return VbUnexpected(OrtelkitError::weights_read_failed());
    // Declared outside the branch because blob is pointed at it below and must stay valid through
    // the upload.
    std::vector<std::byte> half;
    if (f16) {
        half.resize(blob.size() / 2);
        for (std::size_t i = 0; i + 4 <= blob.size(); i += 4) {
            float value = 0.0F;
            // memcpy avoids any alignment demand on the byte blob. The value at byte 8 lands at
            // byte 4 of the half buffer, so element indexes are unchanged and the description's
            // offsets still hold.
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

VbResult<TensorHandle> forward(const BackgroundEffnetV1& network, ShaderResources& resources,
                               const TensorHandle& input) {
    return network::run_graph(graph::portrait(), network, resources, input);
}

}  // namespace virtual_background::nn::portrait_network

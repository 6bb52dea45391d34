#pragma once

// The segmentation network's parameters: the layer description (which
// layer's weights and biases lie where in the parameter blob, and their
// shapes), the blob itself, and the weight and bias tensors made from them.
//
// The description is generated from the network's layer table; its text is
// the same in both precisions but for "d". The blob (the trained values) is
// a data asset installed beside the program; it holds the elements of all
// layers back to back, little-endian binary32 or binary16, weights before
// biases, without a header.
//
// Thread contract: loading runs once on the graphics engine's loop thread
// (the device's owner).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared_lib/gpu/device.hpp"
#include "shared_lib/json/read_error.hpp"
#include "shared_lib/json/record.hpp"
#include "virtual_background/nn/errors.hpp"
#include "virtual_background/nn/tensor.hpp"

namespace virtual_background::nn::parameters {

// One record of the layer description: "a" weights (count, offset), "k"
// biases (count, offset), "l" (kernel rows, kernel columns, input channels,
// output channels; 0 output channels for a depthwise layer), "d" element
// type code (0 single, 1 half precision). Counts and offsets are elements.
struct AnonymousLayerParameters {
    std::string layer_name;
    std::vector<std::uint32_t> a;
    std::vector<std::uint32_t> k;
    std::vector<std::uint32_t> l;
    std::uint32_t d = 0;

    bool operator==(const AnonymousLayerParameters&) const = default;
};

const shared_lib::json::RecordSpec<AnonymousLayerParameters>& json_record(std::type_identity<AnonymousLayerParameters>);

// A parameter layer of the network: its name and "l".
struct LayerShape {
    std::string_view name;
    std::uint32_t kernel_rows;
    std::uint32_t kernel_columns;
    std::uint32_t input_channels;
    std::uint32_t output_channels;  // 0: depthwise
};

// The 40 parameter layers in network order.
std::span<const LayerShape> layer_table();
// The description's records of the table in the element type (code 0 or 1).
std::vector<AnonymousLayerParameters> layer_parameters(TensorDataType type);
// The description's text: pretty-printed with four spaces per level, every
// array value on a line of its own, no line break at the end.
std::string layer_description(TensorDataType type);
// Elements of all layers (391,124).
std::uint32_t parameter_count();

// Reads a description text: keys in any order, unknown keys skipped, a
// missing or repeated key refused; a record may also be a five-element array.
shared_lib::json::ReadResult<std::vector<AnonymousLayerParameters>> parse_layer_parameters(std::string_view text);

// The blob's file in the program's data folder for the element type.
std::filesystem::path parameter_blob_path(const std::filesystem::path& data_folder, TensorDataType type);
// Reads the installed blob; a missing file is "segmentation parameters are
// not installed", a file of the wrong size is refused as well.
VbResult<std::vector<std::byte>> load_parameter_blob(const std::filesystem::path& data_folder, TensorDataType type);

struct WeightsAndBias {
    std::unordered_map<std::string, TensorHandle> weights;
    std::unordered_map<std::string, TensorHandle> biases;
};

// One weight and one bias tensor per record (made directly, never pooled),
// filled from the blob through the queue. `type_code` 0 reads binary32
// elements, 1 binary16; the records' "d" is not consulted. A record whose
// ranges are malformed or reach past the blob is refused before anything is
// read.
VbResult<WeightsAndBias> gen_weights_and_biases_tensors(const shared_lib::gpu::Device& device,
                                                        const shared_lib::gpu::Queue& queue,
                                                        const std::vector<AnonymousLayerParameters>& layers,
                                                        std::span<const std::byte> blob, std::uint32_t type_code);

}  // namespace virtual_background::nn::parameters

/*
 * Derives the layout of a network's weights and biases in one flat blob from a constant layer
 * table, and turns such a blob into GPU tensors. Counts, offsets, the JSON description and the
 * expected file size all come from that table, so they change together. Offsets are in elements,
 * not bytes, so the same offsets fit an f32 and an f16 blob. The tensor step reads the records and
 * blob its caller passes rather than the table, which lets it serve other networks too.
 */
#include "virtual_background/nn/parameters.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <map>

#include "shared_lib/json/codec.hpp"

namespace virtual_background::nn::parameters {

namespace gpu = shared_lib::gpu;
namespace json = shared_lib::json;

// The type_identity argument carries only a type, so overloads for other record types can share
// this name.
const json::RecordSpec<AnonymousLayerParameters>& json_record(std::type_identity<AnonymousLayerParameters>) {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const json::RecordSpec<AnonymousLayerParameters> spec{
        "AnonymousLayerParameters",
        {
            json::field<&AnonymousLayerParameters::layer_name>("layer_name"),
            json::field<&AnonymousLayerParameters::a>("a"),
            json::field<&AnonymousLayerParameters::k>("k"),
            json::field<&AnonymousLayerParameters::l>("l"),
            json::field<&AnonymousLayerParameters::d>("d"),
        }};
    return spec;
}

namespace {

// Columns are name, kernel rows, kernel columns, input channels and output channels. An output
// count of 0 marks a depthwise layer, with one filter per input channel. Row order is the blob
// order: inserting, removing or moving a row shifts the offsets of the layers after it, and
// existing parameter files no longer match. The names skip some numbers, so a name is not an index
// into the table.
constexpr std::array<LayerShape, 40> kLayers{{
    {"layer_1", 3, 3, 4, 32},     {"layer_2", 3, 3, 32, 0},     {"layer_3", 1, 1, 32, 16},
    {"layer_4", 3, 3, 16, 0},     {"layer_5", 1, 1, 16, 24},    {"layer_6", 3, 3, 24, 0},
    {"layer_7", 1, 1, 24, 24},    {"layer_9", 5, 5, 24, 0},     {"layer_10", 1, 1, 24, 40},
    {"layer_11", 5, 5, 40, 0},    {"layer_12", 1, 1, 40, 40},   {"layer_14", 3, 3, 40, 0},
    {"layer_15", 1, 1, 40, 80},   {"layer_16", 3, 3, 80, 0},    {"layer_17", 1, 1, 80, 80},
    {"layer_19", 3, 3, 80, 0},    {"layer_20", 1, 1, 80, 80},   {"layer_22", 5, 5, 80, 0},
    {"layer_23", 1, 1, 80, 112},  {"layer_24", 5, 5, 112, 0},   {"layer_25", 1, 1, 112, 112},
    {"layer_27", 5, 5, 112, 0},   {"layer_28", 1, 1, 112, 112}, {"layer_30", 5, 5, 112, 0},
    {"layer_31", 1, 1, 112, 192}, {"layer_32", 5, 5, 192, 0},   {"layer_33", 1, 1, 192, 192},
    {"layer_35", 5, 5, 192, 0},   {"layer_36", 1, 1, 192, 192}, {"layer_38", 5, 5, 192, 0},
    {"layer_39", 1, 1, 192, 192}, {"layer_41", 3, 3, 192, 0},   {"layer_42", 1, 1, 192, 320},
    {"layer_43", 1, 1, 320, 128}, {"layer_45", 1, 1, 320, 128}, {"layer_47", 1, 1, 128, 112},
    {"layer_50", 1, 1, 224, 40},  {"layer_53", 1, 1, 80, 24},   {"layer_56", 1, 1, 48, 16},
    {"layer_58", 1, 1, 16, 4},
}};

// Weight and bias element counts of a layer shape "l".
std::uint32_t weight_count(const LayerShape& s) {
    // The max turns the depthwise 0 into 1. layer_1 has 3 * 3 * 4 * 32 = 1152 weights, and
    // depthwise layer_2 has 3 * 3 * 32 * 1 = 288.
    return s.kernel_rows * s.kernel_columns * s.input_channels * std::max(s.output_channels, 1U);
}
// A depthwise layer has one bias per input channel, so layer_2 has 32.
std::uint32_t bias_count(const LayerShape& s) { return s.output_channels == 0 ? s.input_channels : s.output_channels; }

// The fixed indents put values at 12 spaces and the closing bracket at 8, to fit the nesting that
// layer_description writes.
void append_array(std::string& out, const std::vector<std::uint32_t>& values) {
    out += "[\n";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += fmt::format("            {}{}\n", values[i], i + 1 < values.size() ? "," : "");
    }
    out += "        ]";
}

}  // namespace

std::span<const LayerShape> layer_table() { return kLayers; }

std::uint32_t parameter_count() {
    std::uint32_t total = 0;
    for (const auto& s : kLayers) total += weight_count(s) + bias_count(s);
    return total;
}

std::vector<AnonymousLayerParameters> layer_parameters(TensorDataType type) {
    std::vector<AnonymousLayerParameters> out;
    // Each layer stores its weights first and its biases right after. layer_1 takes elements 0 to
    // 1151 for weights and 1152 to 1183 for biases, so layer_2 starts at 1184.
    std::uint32_t offset = 0;
    for (const auto& s : kLayers) {
        const auto weights = weight_count(s), biases = bias_count(s);
        // "a" and "k" hold a count followed by an offset, the order in which
        // gen_weights_and_biases_tensors reads them back. "l" keeps the raw 0 of a depthwise
        // layer, since that is how the reader recognises one.
        out.push_back({std::string(s.name),
                       {weights, offset},
                       {biases, offset + weights},
                       {s.kernel_rows, s.kernel_columns, s.input_channels, s.output_channels},
                       static_cast<std::uint32_t>(type)});
        offset += weights + biases;
    }
    return out;
}

// The keys written here must match the field names in json_record, or parse_layer_parameters
// cannot read the text back.
std::string layer_description(TensorDataType type) {
    const auto layers = layer_parameters(type);
    std::string out = "[\n";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& r = layers[i];
        out += "    {\n";
        out += "        \"layer_name\": ";
        json::append_quoted(out, r.layer_name);
        out += ",\n        \"a\": ";
        append_array(out, r.a);
        out += ",\n        \"k\": ";
        append_array(out, r.k);
        out += ",\n        \"l\": ";
        append_array(out, r.l);
        out += fmt::format(",\n        \"d\": {}\n    }}{}\n", r.d, i + 1 < layers.size() ? "," : "");
    }
    out += "]";
    return out;
}

json::ReadResult<std::vector<AnonymousLayerParameters>> parse_layer_parameters(std::string_view text) {
    return json::from_text<std::vector<AnonymousLayerParameters>>(text);
}

std::filesystem::path parameter_blob_path(const std::filesystem::path& data_folder, TensorDataType type) {
    return data_folder / fmt::format("segmentation_parameters_{}.bin", tensor::type_name(type));
}

VbResult<std::vector<std::byte>> load_parameter_blob(const std::filesystem::path& data_folder, TensorDataType type) {
    const auto path = parameter_blob_path(data_folder, type);
    // With an error_code, the filesystem calls report failure through their results instead of
    // throwing, so a missing or unreachable file becomes an ordinary error value.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return VbUnexpected(
            OrtelkitError::virtual_background("segmentation parameters are not installed: " + path.string()));
    }
    // Widened to 64 bits before multiplying, so the byte count cannot wrap.
    const auto expected = std::uint64_t{parameter_count()} * tensor::bytes_per_element(type);
    const auto size = std::filesystem::file_size(path, ec);
    // The exact size is the only check on the content: a blob made for another table or element
    // type is refused here if its length differs. When the size query itself fails, its return
    // value is meaningless, so the message shows 0.
    if (ec || size != expected) {
        return VbUnexpected(OrtelkitError::virtual_background(
            fmt::format("segmentation parameters at {} hold {} bytes, not the {} of the network", path.string(),
                        ec ? 0 : size, expected)));
    }
    std::vector<std::byte> bytes(size);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return VbUnexpected(
            OrtelkitError::virtual_background("segmentation parameters could not be read: " + path.string()));
    }
    return bytes;
}

namespace {

// The spans point into the caller's blob, which must stay alive until the uploads are done.
struct Parameters {
    std::span<const std::byte> weights;
    std::span<const std::byte> biases;
    std::array<std::uint32_t, 4> shape{};
    bool depthwise = false;
};

// The bytes of `count` elements from `offset`, or nothing when they reach
// past the blob.
std::optional<std::span<const std::byte>> elements(std::span<const std::byte> blob, std::uint64_t count,
                                                   std::uint64_t offset, std::uint32_t element_bytes) {
    const std::uint64_t elements_in_blob = blob.size() / element_bytes;
    // Testing the offset first keeps the subtraction from wrapping, and no sum of offset and count
    // is formed that could overflow. With 100 elements, offset 90 and count 20 fail because 20 >
    // 10.
    if (offset > elements_in_blob || count > elements_in_blob - offset) return std::nullopt;
    return blob.subspan(offset * element_bytes, count * element_bytes);
}

VbResult<void> upload(const gpu::Queue& queue, Tensor& tensor, std::span<const std::byte> data,
                      std::uint32_t element_bytes) {
    const std::uint64_t count = data.size() / element_bytes;
    // Catches a record whose element count disagrees with the product of its shape.
    if (count != tensor.size) return VbUnexpected(OrtelkitError::data_size_mismatch());
    std::vector<std::byte> padded(data.begin(), data.end());
    // Pads with zeros to a multiple of 4 elements, so 30 elements become 32. This also keeps f16
    // writes on the 4-byte multiple that WebGPU buffer writes require. The padding fits because
    // Tensor::create rounds buffers up to 256 bytes. Afterwards tensor.size is the padded count,
    // while the shape keeps the real one.
    if (count % 4 != 0) {
        const auto rounded = (count + 3) / 4 * 4;
        padded.resize(rounded * element_bytes, std::byte{0});
        tensor.size = static_cast<std::uint32_t>(rounded);
    }
    if (auto written = queue.write_buffer(tensor.buffer, 0, padded); !written) {
        return VbUnexpected(OrtelkitError::buffer_allocation_failed());
    }
    return {};
}

}  // namespace

VbResult<WeightsAndBias> gen_weights_and_biases_tensors(const gpu::Device& device, const gpu::Queue& queue,
                                                        const std::vector<AnonymousLayerParameters>& layers,
                                                        std::span<const std::byte> blob, std::uint32_t type_code) {
    auto type = tensor::data_type_from_code(type_code);
    // The element type comes from type_code; the "d" field of the records is not consulted.
    if (!type || *type == TensorDataType::U32) {
        return VbUnexpected(
            OrtelkitError::invalid_tensor_shape(fmt::format("Unknown parameter element type {}", type_code)));
    }
    const auto element_bytes = tensor::bytes_per_element(*type);
    // All records are checked and collected before the first tensor is created, so a bad record
    // costs no GPU work. If a name occurs twice, the later record wins.
    std::map<std::string, Parameters> by_name;
    for (const auto& r : layers) {
        // Parsed records can have arrays of any length, so the lengths are checked before
        // indexing.
        if (r.a.size() < 2 || r.k.size() < 2 || r.l.size() < 4) {
            return VbUnexpected(OrtelkitError::virtual_background("Malformed parameter record for " + r.layer_name));
        }
        auto weights = elements(blob, r.a[0], r.a[1], element_bytes);
        auto biases = elements(blob, r.k[0], r.k[1], element_bytes);
        if (!weights || !biases) {
            return VbUnexpected(OrtelkitError::virtual_background(
                fmt::format("Parameters of {} reach past the end of the parameter blob ({} elements)", r.layer_name,
                            blob.size() / element_bytes)));
        }
        // The 0 output count becomes 1 because Tensor::create refuses zero dimensions; the flag
        // remembers that the layer was depthwise.
        Parameters p{*weights, *biases, {r.l[0], r.l[1], r.l[2], r.l[3] == 0 ? 1 : r.l[3]}, r.l[3] == 0};
        by_name.insert_or_assign(r.layer_name, p);
    }
    WeightsAndBias out;
    for (const auto& [name, p] : by_name) {
        auto weights = Tensor::create(device, p.shape, *type);
        if (!weights) return VbUnexpected(weights.error());
        // Matches bias_count: a depthwise layer with shape 3, 3, 32, 1 needs 32 biases, not 1.
        const std::array<std::uint32_t, 1> bias_shape{p.depthwise ? p.shape[2] : p.shape[3]};
        auto biases = Tensor::create(device, bias_shape, *type);
        if (!biases) return VbUnexpected(biases.error());
        if (auto ok = upload(queue, *weights, p.weights, element_bytes); !ok) return VbUnexpected(ok.error());
        if (auto ok = upload(queue, *biases, p.biases, element_bytes); !ok) return VbUnexpected(ok.error());
        out.weights.emplace(name, std::make_shared<Tensor>(std::move(*weights)));
        out.biases.emplace(name, std::make_shared<Tensor>(std::move(*biases)));
    }
    return out;
}

}  // namespace virtual_background::nn::parameters

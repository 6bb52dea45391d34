// The network's CPU path on oneDNN against the CPU reference of both
// networks, from the same layer descriptions and blobs as the GPU path,
// and what it refuses.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cpu_reference.hpp"
#include "vb_fixture.hpp"
#include "virtual_background/nn/cpu_network.hpp"
#include "virtual_background/nn/half.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace virtual_background::testing {
namespace {

using nn::cpu_network::CpuNetwork;

std::vector<float> portrait_blob() {
    const auto bytes = nn::portrait_network::parameter_blob();
    std::vector<float> blob(bytes.size() / 4);
    std::memcpy(blob.data(), bytes.data(), blob.size() * 4);
    return blob;
}

std::vector<nn::parameters::AnonymousLayerParameters> portrait_layers() {
    auto layers = nn::parameters::parse_layer_parameters(nn::portrait_network::layer_description());
    EXPECT_TRUE(layers);
    return layers ? *layers : std::vector<nn::parameters::AnonymousLayerParameters>{};
}

// The first channel of the reference's result, as the mask reads it.
std::vector<float> first_channel(const CpuTensor& t) {
    std::vector<float> out;
    for (std::size_t i = 0; i < t.data.size(); i += t.shape[2]) out.push_back(t.data[i]);
    return out;
}

struct Case {
    const char* name;
    const nn::graph::Graph& graph;
    std::uint32_t size;
    int threads;
};

// Both networks, at two input sizes (a plan per size, made again when the
// size changes), on one and two threads, in binary32 and from a binary16
// blob (the values the half-precision set holds).
TEST(CpuNetworkTest, MasksMatchTheReference) {
    const auto effnet_blob = generated_parameter_blob(11);
    const auto effnet_layers = nn::parameters::layer_parameters(TensorDataType::F32);
    const auto portrait = portrait_blob();
    const auto portrait_records = portrait_layers();
    std::mt19937 rng(7);
    for (const Case& c :
         {Case{"effnet", nn::graph::effnet_v1(), 64, 1}, Case{"effnet", nn::graph::effnet_v1(), 96, 2},
          Case{"portrait", nn::graph::portrait(), 256, 1}, Case{"portrait", nn::graph::portrait(), 128, 2}}) {
        const bool is_portrait = &c.graph == &nn::graph::portrait();
        const auto& blob = is_portrait ? portrait : effnet_blob;
        const auto& records = is_portrait ? portrait_records : effnet_layers;
        for (const auto type : {TensorDataType::F32, TensorDataType::F16}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size) + " " +
                         std::string(nn::tensor::type_name(type)));
            auto net =
                CpuNetwork::create(c.graph, records, encode(blob, type), static_cast<std::uint32_t>(type), c.threads);
            ASSERT_TRUE(net) << net.error().display();
            ASSERT_TRUE(net->prepare(c.size, c.size));
            auto image = random_values(std::size_t{c.size} * c.size * 4, rng, is_portrait ? 0.0F : -1.0F, 1.0F);
            std::copy(image.begin(), image.end(), net->input().begin());
            auto mask = net->run();
            ASSERT_TRUE(mask) << mask.error().display();
            EXPECT_EQ(net->mask_width(), is_portrait ? c.size : c.size / 2);
            EXPECT_EQ(net->mask_height(), net->mask_width());

            auto rounded = blob;
            if (type == TensorDataType::F16)
                for (auto& v : rounded) v = nn::round_to_f16(v);
            const CpuTensor input{{c.size, c.size, 4}, image};
            const auto expected = is_portrait
                                      ? portrait_forward(cpu_parameters(records, rounded), input, TensorDataType::F32)
                                      : forward(cpu_parameters(rounded), input, TensorDataType::F32);
            const std::vector<float> actual(mask->begin(), mask->end());
            EXPECT_TRUE(near_all(actual, first_channel(expected), 1e-4F, 1e-4F));

            // The same plan runs again on a new input.
            std::fill(net->input().begin(), net->input().end(), 0.25F);
            auto again = net->run();
            ASSERT_TRUE(again);
            const auto flat = first_channel(
                is_portrait
                    ? portrait_forward(cpu_parameters(records, rounded),
                                       {{c.size, c.size, 4}, std::vector<float>(image.size(), 0.25F)},
                                       TensorDataType::F32)
                    : forward(cpu_parameters(rounded), {{c.size, c.size, 4}, std::vector<float>(image.size(), 0.25F)},
                              TensorDataType::F32));
            EXPECT_TRUE(near_all(std::vector<float>(again->begin(), again->end()), flat, 1e-4F, 1e-4F));
        }
    }
}

TEST(CpuNetworkTest, RefusesWhatCannotRun) {
    const auto blob = generated_parameter_blob(2);
    const auto records = nn::parameters::layer_parameters(TensorDataType::F32);
    const auto bytes = encode(blob, TensorDataType::F32);

    // A blob too short for its description.
    auto short_blob =
        CpuNetwork::create(nn::graph::effnet_v1(), records, std::span(bytes).first(bytes.size() - 4), 0, 1);
    ASSERT_FALSE(short_blob);
    EXPECT_EQ(short_blob.error().kind(), OrtelkitError::Kind::WeightsReadFailed);

    auto net = CpuNetwork::create(nn::graph::effnet_v1(), records, bytes, 0, 1);
    ASSERT_TRUE(net);
    EXPECT_FALSE(net->run()) << "nothing runs before a size is prepared";
    EXPECT_EQ(net->prepare(48, 40).error().kind(), OrtelkitError::Kind::ShaderRuntime);
    EXPECT_TRUE(net->input().empty());

    // A layer the description lacks is named.
    auto missing = records;
    std::erase_if(missing, [](const auto& r) { return r.layer_name == "layer_2"; });
    auto without = CpuNetwork::create(nn::graph::effnet_v1(), missing, bytes, 0, 1);
    ASSERT_TRUE(without);
    auto prepared = without->prepare(32, 32);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), "Shader validation error: Weights for layer 'layer_2' not found");
    // The portrait network's graph against the encoder-decoder's layers.
    auto mismatched = CpuNetwork::create(nn::graph::portrait(), records, bytes, 0, 1);
    ASSERT_TRUE(mismatched);
    EXPECT_FALSE(mismatched->prepare(32, 32));
}

// The frame is sampled row first by nearest neighbour, in either channel
// order, with alpha taken as opaque.
TEST(CpuNetworkTest, FrameToInputSamplesAsTheInputLayer) {
    constexpr std::uint32_t kW = 10, kH = 6, kStride = kW * 4 + 8;
    std::vector<std::uint8_t> frame(kStride * kH, 0);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            auto* p = &frame[y * kStride + x * 4];
            p[0] = static_cast<std::uint8_t>(x * 20);
            p[1] = static_cast<std::uint8_t>(y * 40);
            p[2] = 255;
            p[3] = 0;
        }
    const nn::cpu_network::InputNormalisation n{{0.498F, 0.498F, 0.498F, 0.498F}, {1.992F, 1.992F, 1.992F, 1.992F}};
    std::vector<float> out(4 * 3 * 4);
    for (bool blue_first : {false, true}) {
        nn::cpu_network::frame_to_input({frame.data(), kW, kH, kStride, blue_first}, n, 4, 3, out);
        // Row 2 of 3 reads frame row 4; column 3 of 4 reads frame column 7.
        const float* p = &out[(2 * 4 + 3) * 4];
        const float red = blue_first ? 255.0F : 140.0F, blue = blue_first ? 140.0F : 255.0F;
        EXPECT_FLOAT_EQ(p[0], (red / 255.0F - 0.498F) * 1.992F);
        EXPECT_FLOAT_EQ(p[1], (160.0F / 255.0F - 0.498F) * 1.992F);
        EXPECT_FLOAT_EQ(p[2], (blue / 255.0F - 0.498F) * 1.992F);
        EXPECT_FLOAT_EQ(p[3], (1.0F - 0.498F) * 1.992F);
    }
}

}  // namespace
}  // namespace virtual_background::testing

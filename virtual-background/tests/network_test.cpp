// The segmentation network's forward pass on a generated parameter blob
// against the CPU reference of the whole network, its blocks, its pool use
// and its refusals.

#include <cmath>
#include <cstring>

#include "vb_fixture.hpp"
#include "virtual_background/nn/kernels/output_layer.hpp"
#include "virtual_background/nn/network.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace virtual_background::testing {
namespace {

using namespace nn::network;

// The seed alone picks the blob, so two networks built with the same seed start from the same
// parameters.
std::vector<float> generated_blob(std::uint32_t seed) { return generated_parameter_blob(seed); }

// The tests share one pattern: a network is built from a blob, run on an uploaded tensor, and its
// downloaded result is compared with the CPU reference over the same blob. The pool and the caches
// behind resources() outlive a single pass, which is what lets a test compare their counts between
// two passes.
class NetworkTest : public VbGpuTest {
protected:
    // Encodes the blob in the wanted precision and tells create whether that is F16, so the two
    // must agree. On failure it records the error and returns a default network, and the test goes
    // on with that.
    BackgroundEffnetV1 network(TensorDataType type, const std::vector<float>& blob) {
        auto made =
            BackgroundEffnetV1::create(device_, resources().queue, encode(blob, type), type == TensorDataType::F16);
        // An ASSERT cannot stand here: the fatal macros return without a value, and this method
        // has to return a network.
        EXPECT_TRUE(made) << made.error().display();
        return made ? std::move(*made) : BackgroundEffnetV1{};
    }
};

TEST_F(NetworkTest, ForwardPassMatchesTheReferenceInBothPrecisions) {
    const auto blob = generated_blob(11);
    std::mt19937 rng(5);
    constexpr std::uint32_t kSize = 64;
    const auto image = random_values(kSize * kSize * 4, rng);
    for (auto type : {TensorDataType::F32, TensorDataType::F16}) {
        auto net = network(type, blob);
        std::vector<float> rounded_blob = blob;
        std::vector<float> rounded_image = image;
        // The GPU works on half-precision parameters and pixels, so the reference starts from the
        // same rounded values. Otherwise the rounding of the inputs would count as an error of the
        // network.
        if (type == TensorDataType::F16) {
            for (auto& v : rounded_blob) v = nn::round_to_f16(v);
            for (auto& v : rounded_image) v = nn::round_to_f16(v);
        }
        auto input = upload({kSize, kSize, 4}, image, type);
        auto scores = forward(net, resources(), input);
        ASSERT_TRUE(scores) << scores.error().display();
        // The output has half the input's width and height: 64 by 64 gives 32 by 32, with four
        // channels per pixel.
        ASSERT_EQ((*scores)->shape, (std::vector<std::uint32_t>{kSize / 2, kSize / 2, 4}));
        const auto expected = forward(cpu_parameters(rounded_blob), CpuTensor{{kSize, kSize, 4}, rounded_image}, type);
        const auto actual = download(*scores);
        // The tolerance is purely absolute, the relative part being zero. F16 is allowed a hundred
        // times the F32 error, since rounding adds up over the layers.
        const float tol = type == TensorDataType::F16 ? 2e-2F : 2e-4F;
        EXPECT_TRUE(near_all(actual, expected.data, tol, 0.0F)) << nn::tensor::type_name(type);
        // The scores are a softmax: they spread over the channels, not all in one.
        float low = 1.0F, high = 0.0F;
        // The step of 4 reads channel 0 of each pixel. The bounds start at the opposite ends of
        // the softmax range, so a channel stuck at 0.25 would leave both at 0.25 and fail the
        // strict comparison.
        for (std::size_t i = 0; i < actual.size(); i += 4) {
            low = std::min(low, actual[i]);
            high = std::max(high, actual[i]);
        }
        EXPECT_LT(low, high);

        // The steady state: every intermediate tensor comes back from the pool.
        const auto tensors = resources().tensor_manager.tensor_count();
        const auto memory = resources().tensor_manager.memory_used();
        const auto pipelines = resources().pipelines.size();
        const auto uniforms = resources().uniform_buffers.size();
        // The counts above were taken with one output handed out, and the second pass ends in the
        // same state. If this output were kept, the second pass would need another tensor for its
        // own and the count would rise.
        resources().dispose_tensor(*scores);
        auto again = forward(net, resources(), upload({kSize, kSize, 4}, image, type));
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(resources().tensor_manager.tensor_count(), tensors);
        EXPECT_EQ(resources().tensor_manager.memory_used(), memory);
        EXPECT_EQ(resources().pipelines.size(), pipelines);
        EXPECT_EQ(resources().uniform_buffers.size(), uniforms);
        // The comparison is exact: tensors reused from the pool still hold old values, and none of
        // these may reach the result.
        EXPECT_EQ(download(*again), actual);
        resources().dispose_tensor(*again);

        // The scores become the mask texture.
        auto texture =
            device_.create_texture({.size = {kSize / 2, kSize / 2, 1},
                                    .format = gpu::TextureFormat::Bgra8Unorm,
                                    .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
        ASSERT_TRUE(nn::kernels::output_layer::output_layer(resources(), *again, *texture));
        auto pixels = device_.read_texture(*texture);
        ASSERT_TRUE(pixels);
        // The texel bytes are in the order blue, green, red, alpha, so byte 2 is red. One step of
        // slack covers the rounding to 8 bits: a score of 0.5 gives 127.5, and both 127 and 128
        // pass.
        const auto red = static_cast<std::uint8_t>((*pixels)[2]);
        EXPECT_NEAR(red, actual[0] * 255.0F, 1.0F);
    }
}

TEST_F(NetworkTest, RefusesWhatCannotRun) {
    auto net = network(TensorDataType::F32, generated_blob(2));
    auto input = upload({32, 32, 4}, std::vector<float>(32 * 32 * 4, 0.5F), TensorDataType::F32);
    {
        // A second network is destroyed, because the cases below still need the first one intact.
        auto gone = network(TensorDataType::F32, generated_blob(2));
        gone.destroy();
        EXPECT_TRUE(gone.parameters.weights.empty());
        EXPECT_FALSE(gone.output_texture);
        auto destroyed = forward(gone, resources(), input);
        ASSERT_FALSE(destroyed);
        EXPECT_EQ(destroyed.error().display(), "Virtual background error: Network has been destroyed");
        // This refusal leaves the input with the caller, and the last case below runs on the same
        // handle.
        EXPECT_FALSE(resources().tensor_manager.metadata(input)->disposed);
    }

    // Halving takes 40 to 20, 10, 5 and, rounding up, 3, but doubling 3 gives 6 and not 5. The
    // check is on the kind of error, not its text.
    auto odd = upload({48, 40, 4}, std::vector<float>(48 * 40 * 4, 0.5F), TensorDataType::F32);
    EXPECT_EQ(forward(net, resources(), odd).error().kind(), OrtelkitError::Kind::ShaderRuntime);
    // The shape is the one used above, so the F16 type against F32 weights is the sole difference.
    auto half = upload({32, 32, 4}, std::vector<float>(32 * 32 * 4, 0.5F), TensorDataType::F16);
    EXPECT_EQ(forward(net, resources(), half).error().display(),
              "Shader runtime error: Tensor data types do not match");

    // Weights are looked up by layer name, so the error can name the entry that is gone. This case
    // comes last because the network is incomplete from here on.
    net.parameters.weights.erase("layer_2");
    auto missing = forward(net, resources(), input);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Shader validation error: Weights for layer 'layer_2' not found");
}

TEST_F(NetworkTest, BlocksKeepOrGiveBackTheirInputs) {
    const auto blob = generated_blob(4);
    auto net = network(TensorDataType::F32, blob);
    const auto cpu = cpu_parameters(blob);
    std::mt19937 rng(9);

    // Stride 2 rounds up; an input the caller still needs stays handed out.
    const auto values = random_values(5 * 5 * 16, rng);
    auto input = upload({5, 5, 16}, values, TensorDataType::F32);
    // With stride 2, 5 becomes 3, and the 24 channels come from the pointwise layer. Both flags
    // are false here, which means no residual and an input that stays with the caller.
    auto strided = encoder_depthwise_conv_add(net, resources(), input, "layer_4", "layer_5", {2, false, false});
    ASSERT_TRUE(strided) << strided.error().display();
    EXPECT_EQ((*strided)->shape, (std::vector<std::uint32_t>{3, 3, 24}));
    EXPECT_FALSE(resources().tensor_manager.metadata(input)->disposed);

    // The residual sum is the pointwise result plus the input.
    const auto residual_values = random_values(8 * 8 * 24, rng);
    auto residual_input = upload({8, 8, 24}, residual_values, TensorDataType::F32);
    // The sum needs equal shapes, hence stride 1 and 24 channels on both sides. The input is given
    // back after it has been added.
    auto residual = encoder_depthwise_conv_add(net, resources(), residual_input, "layer_6", "layer_7", {1, true, true});
    ASSERT_TRUE(residual);
    const CpuTensor in{{8, 8, 24}, residual_values};
    const auto& d = cpu.at("layer_6");
    const auto& p = cpu.at("layer_7");
    // The depthwise step is clamped by relu6, while the pointwise step has no activation, so the
    // sum adds unclamped values to the input.
    const auto expected = operation_2d(conv_2d(depthwise_2d(in, d.weights, d.biases, 1, "relu6", TensorDataType::F32),
                                               p.weights, &p.biases, 1, std::nullopt, TensorDataType::F32),
                                       in, 0, TensorDataType::F32);
    EXPECT_TRUE(near_all(download(*residual), expected.data, 1e-4F, 1e-4F));
    EXPECT_TRUE(resources().tensor_manager.metadata(residual_input)->disposed);

    // A decoder block without a skip doubles the size; with a skip of the
    // wrong size it fails after giving its input back.
    auto decoded = decode_layer(
        net, resources(), upload({4, 4, 48}, random_values(4 * 4 * 48, rng), TensorDataType::F32), nullptr, "layer_56");
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)->shape, (std::vector<std::uint32_t>{8, 8, 16}));
    auto decoder_input = upload({4, 4, 224}, random_values(4 * 4 * 224, rng), TensorDataType::F32);
    // The decoder doubles 4 to 8 before it joins the skip, so a skip that is still 4 by 4 cannot
    // fit.
    auto wrong_skip = upload({4, 4, 40}, random_values(4 * 4 * 40, rng), TensorDataType::F32);
    auto mismatched = decode_layer(net, resources(), decoder_input, wrong_skip, "layer_50");
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().display(), "Shader runtime error: Tensor shapes do not match");
    // The input is gone even though the call failed, so a caller must not use or dispose of the
    // handle again.
    EXPECT_TRUE(resources().tensor_manager.metadata(decoder_input)->disposed);
}

// The portrait network the program carries, on the GPU in both precisions,
// against the CPU reference of the same steps on the same parameters.
TEST_F(NetworkTest, PortraitNetworkMatchesTheReferenceInBothPrecisions) {
    auto layers = nn::parameters::parse_layer_parameters(nn::portrait_network::layer_description());
    ASSERT_TRUE(layers);
    const auto bytes = nn::portrait_network::parameter_blob();
    std::vector<float> blob(bytes.size() / 4);
    // Copying the bytes into a float vector avoids reading floats through a byte pointer, which
    // need not be aligned for them.
    std::memcpy(blob.data(), bytes.data(), blob.size() * 4);
    std::mt19937 rng(9);
    // A picture in [0, 1] with an opaque alpha, as the input layer gives it.
    auto image = random_values(256 * 256 * 4, rng, 0.0F, 1.0F);
    for (std::size_t i = 3; i < image.size(); i += 4) image[i] = 1.0F;
    for (auto type : {TensorDataType::F32, TensorDataType::F16}) {
        auto net = nn::portrait_network::create(device_, resources().queue, type == TensorDataType::F16);
        ASSERT_TRUE(net) << net.error().display();
        EXPECT_EQ(net->architecture, Architecture::Portrait);
        std::vector<float> rounded_blob = blob, rounded_image = image;
        // The rounding serves the same purpose as in the first test: both sides start from equal
        // values.
        if (type == TensorDataType::F16) {
            for (auto& v : rounded_blob) v = nn::round_to_f16(v);
            for (auto& v : rounded_image) v = nn::round_to_f16(v);
        }
        auto weights = forward(*net, resources(), upload({256, 256, 4}, image, type));
        ASSERT_TRUE(weights) << weights.error().display();
        ASSERT_EQ((*weights)->shape, (std::vector<std::uint32_t>{256, 256, 4}));
        const auto expected =
            portrait_forward(cpu_parameters(*layers, rounded_blob), CpuTensor{{256, 256, 4}, rounded_image}, type);
        const auto actual = download(*weights);
        const float tol = type == TensorDataType::F16 ? 2e-2F : 1e-4F;
        EXPECT_TRUE(near_all(actual, expected.data, tol, 0.0F)) << nn::tensor::type_name(type);
        // One weight in all four channels of a pixel.
        for (std::size_t i = 0; i < actual.size(); i += 4) {
            // Channels 0 and 3 must be identical, not just close. The fatal check stops at the
            // first bad pixel instead of reporting up to 65536 of them.
            ASSERT_EQ(actual[i], actual[i + 3]) << i;
        }
        // Taken while the output is still handed out, so that both counts include one output.
        const auto tensors = resources().tensor_manager.tensor_count();
        resources().dispose_tensor(*weights);
        auto again = forward(*net, resources(), upload({256, 256, 4}, image, type));
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(resources().tensor_manager.tensor_count(), tensors) << "a second pass reuses the pool";
        resources().dispose_tensor(*again);
    }
}

}  // namespace
}  // namespace virtual_background::testing

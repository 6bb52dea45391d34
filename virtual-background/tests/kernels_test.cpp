// Every network kernel against the CPU reference on small random tensors, in
// both precisions, with the labels, caches and refusals that matter.

#include <fmt/format.h>

#include "vb_fixture.hpp"
#include "virtual_background/nn/kernels/concat_2d.hpp"
#include "virtual_background/nn/kernels/conv_2d.hpp"
#include "virtual_background/nn/kernels/depthwise_2d.hpp"
#include "virtual_background/nn/kernels/global_average_pool_2d.hpp"
#include "virtual_background/nn/kernels/hwc2chw.hpp"
#include "virtual_background/nn/kernels/input_layer.hpp"
#include "virtual_background/nn/kernels/operation_2d.hpp"
#include "virtual_background/nn/kernels/output_layer.hpp"
#include "virtual_background/nn/kernels/pixel_interleave_2d.hpp"
#include "virtual_background/nn/kernels/resize_2d.hpp"

namespace virtual_background::testing {
namespace {

using namespace nn::kernels;
using operation_2d::Operation;

// Looped tests run their cases in f32 first and then in f16. Most cache labels spell out the
// precision, so the checks after a loop can ask for the entry of either run.
constexpr std::array kTypes{TensorDataType::F32, TensorDataType::F16};

// The product of the dimensions. It starts from 1, so an empty shape counts as one value, while a
// zero dimension makes the whole count zero.
std::size_t count_of(const std::vector<std::uint32_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

// Pairs GPU tensors with CPU twins of equal content: a test makes both with random_tensor, runs
// the kernel on the one and the reference on the other, and hands both results to expect_matches.
// Label checks at the end of a test rely on the pipelines and uniform buffers which that test's
// own calls left in resources().
class KernelTest : public VbGpuTest {
protected:
    // A random tensor on the GPU and its CPU twin holding the same (rounded) values.
    std::pair<TensorHandle, CpuTensor> random_tensor(const std::vector<std::uint32_t>& shape, TensorDataType type,
                                                     float low = -1.0F, float high = 1.0F) {
        // Each call moves rng_ on, so the order of the calls within a test decides the data. A
        // tensor added in the middle changes the values of those made after it.
        auto values = random_values(count_of(shape), rng_, low, high);
        // Rounded before the upload and before the twin is filled. Otherwise the reference would
        // start from values that binary16 cannot hold, and that difference would be counted as an
        // error of the kernel.
        if (type == TensorDataType::F16) {
            for (auto& v : values) v = nn::round_to_f16(v);
        }
        return {upload(shape, values, type), CpuTensor{shape, values}};
    }

    // Reads the GPU tensor back and compares it value by value within a tolerance widened for
    // kernels that sum. The absolute and the relative bound are scaled by the same factor. `what`
    // names the case in the message, which matters because many cases share one loop.
    void expect_matches(const TensorHandle& actual, const CpuTensor& expected, TensorDataType type,
                        const std::string& what) {
        // Not fatal: after a wrong shape the values are still compared, and the loop goes on to
        // its next case.
        EXPECT_EQ(actual->shape, expected.shape) << what;
        const auto tol = tolerance(type);
        // Sums over many terms: half precision loses a little more per term.
        const float scale = type == TensorDataType::F16 ? 2.0F : 20.0F;
        EXPECT_TRUE(near_all(download(actual), expected.data, tol.abs * scale, tol.rel * scale)) << what;
    }

    // A fixed seed in a member. GoogleTest builds a new fixture for each test, so a test gets the
    // same numbers whether it runs alone or after others.
    std::mt19937 rng_{1234};
};

// Runs one table through the GPU kernel and the reference in both precisions. The rows cover the
// tiled and the direct kernel, with and without bias, and the activations the networks use.
TEST_F(KernelTest, ConvolutionMatchesTheReference) {
    struct Case {
        std::vector<std::uint32_t> input;
        std::uint32_t k;
        std::uint32_t cout;
        // 0 means stride 1 and 1 means stride 2. The GPU kernel takes this number as it stands,
        // while the reference takes the stride itself, hence the + 1 in its call and in the case's
        // name.
        std::uint32_t stride_less_one;
        bool bias;
        std::optional<std::string> activation;
    };
    const std::vector<Case> cases{
        {{9, 7, 4}, 3, 32, 1, true, "relu6"},        // the first layer's form, odd sizes, padding at the end
        {{6, 6, 8}, 3, 12, 0, false, std::nullopt},  // tiled, stride 1, centred window
        {{5, 5, 16}, 1, 8, 0, true, "sigmoid"},      // direct kernel
        {{1, 1, 16}, 1, 8, 0, true, "none"},         // a single pixel
        {{8, 1, 8}, 1, 4, 0, true, "relu"},          // a single column
        {{6, 6, 4}, 1, 4, 1, true, "softmax"},       // direct kernel with stride 2
        {{40, 3, 4}, 3, 36, 0, true, std::nullopt},  // more than one tile of pixels and of channels
        {{8, 6, 4}, 3, 16, 1, true, "hard_swish"},   // the portrait network's stem
        {{4, 4, 8}, 1, 12, 0, true, "hard_swish"},   // its expansions
    };
    for (auto type : kTypes) {
        for (const auto& c : cases) {
            // The kernel's third dimension must equal the input's channels, so it is taken from
            // the input instead of being a column of the table that could disagree.
            const auto cin = c.input[2];
            auto [input, input_cpu] = random_tensor(c.input, type);
            // The kernel's shape is [k, k, channels in, channels out]. With inputs within ±1 and
            // weights within ±0.5, a 3 × 3 window over 8 channels adds 72 products, at most 36 in
            // magnitude before the bias.
            auto [kernel, kernel_cpu] = random_tensor({c.k, c.k, cin, c.cout}, type, -0.5F, 0.5F);
            // Drawn also for the case without bias, where it is simply not passed on. The random
            // sequence for the later cases therefore does not depend on the bias flag.
            auto [bias, bias_cpu] = random_tensor({c.cout}, type);
            const std::string what = fmt::format("{} {}x{}x{} k{} stride {}", nn::tensor::type_name(type), c.input[0],
                                                 c.input[1], cin, c.k, c.stride_less_one + 1);
            auto out =
                conv_2d::conv_2d(resources(), input, kernel, c.bias ? bias : nullptr, c.stride_less_one, c.activation);
            // Fatal, because the next statement dereferences the result. A refused case ends the
            // test and leaves the remaining cases unrun.
            ASSERT_TRUE(out) << what << ": " << out.error().display();
            expect_matches(
                *out,
                conv_2d(input_cpu, kernel_cpu, c.bias ? &bias_cpu : nullptr, c.stride_less_one + 1, c.activation, type),
                type, what);
        }
    }
}

// Pipelines and uniform buffers are cached by label, so a label has to tell apart whatever needs
// its own entry. The exact strings are checked here: a change to how a kernel builds its label
// must be made in this test too.
TEST_F(KernelTest, ConvolutionLabelsAndCaches) {
    auto [input, _] = random_tensor({16, 16, 16}, TensorDataType::F32);
    auto [kernel, _k] = random_tensor({1, 1, 16, 8}, TensorDataType::F32);
    auto [bias, _b] = random_tensor({8}, TensorDataType::F32);
    auto out = conv_2d::conv_2d(resources(), input, kernel, bias, 0, std::nullopt);
    ASSERT_TRUE(out);
    EXPECT_TRUE(resources().pipelines.contains("conv_2d_naive_f32_true_1_8_8_1"));
    // Spells out input, output and kernel, in that order, each with its type. The middle shape,
    // 16,16,8, is the result: the input's rows and columns with the kernel's 8 output channels.
    const auto uniform_label = "Conv2D_Naive_Tensor: 16,16,16: f32_Tensor: 16,16,8: f32_Tensor: 1,1,16,8: f32_1";
    ASSERT_TRUE(resources().uniform_buffers.contains(uniform_label));
    // No activation and the activation "none" are different requests to the cache. The second adds
    // its name to the label and so gets a pipeline of its own beside the first.
    auto with_none = conv_2d::conv_2d(resources(), input, kernel, bias, 0, "none");
    ASSERT_TRUE(with_none);
    EXPECT_TRUE(resources().pipelines.contains("conv_2d_naive_f32_true_1_none_8_8_1"));

    // A second call with the same shapes compiles nothing and uploads nothing.
    const auto pipelines = resources().pipelines.size();
    // The handle is kept as well as the counts. Equal counts alone would not show whether the
    // entry had been replaced by a new buffer under the same label.
    const auto uniform = resources().uniform_buffers.at(uniform_label);
    const auto uniforms = resources().uniform_buffers.size();
    // The first result is given up before the call is repeated. The cached entries must outlast
    // it, since their labels name shapes and types, not a particular tensor.
    resources().dispose_tensor(*out);
    ASSERT_TRUE(conv_2d::conv_2d(resources(), input, kernel, bias, 0, std::nullopt));
    EXPECT_EQ(resources().pipelines.size(), pipelines);
    EXPECT_EQ(resources().uniform_buffers.size(), uniforms);
    EXPECT_TRUE(resources().uniform_buffers.at(uniform_label) == uniform);

    // A 3 × 3 kernel takes the tiled path. With stride 2 the 5 rows and columns become 3, the half
    // rounded up: windows start at 0, 2 and 4, and the last one reaches past the image.
    auto [image, _i] = random_tensor({5, 5, 4}, TensorDataType::F32);
    auto [first_layer, _f] = random_tensor({3, 3, 4, 32}, TensorDataType::F32);
    auto [first_bias, _fb] = random_tensor({32}, TensorDataType::F32);
    auto tiled = conv_2d::conv_2d(resources(), image, first_layer, first_bias, 1, "relu6");
    ASSERT_TRUE(tiled);
    EXPECT_EQ((*tiled)->shape, (std::vector<std::uint32_t>{3, 3, 32}));
    EXPECT_TRUE(resources().pipelines.contains("conv_2d_tiled_f32_true_2_relu6"));
    EXPECT_TRUE(resources().uniform_buffers.contains(
        "Conv2D_Tiled_Tensor: 5,5,4: f32_Tensor: 3,3,32: f32_Tensor: 3,3,4,32: f32_9_32_36_2"));
}

// Each case departs from a fitting call in one point, so its message can come from one check
// alone. The messages are compared whole, prefix included.
TEST_F(KernelTest, ConvolutionRefusesShapesThatDoNotFit) {
    auto [input, _] = random_tensor({4, 4, 8}, TensorDataType::F32);
    auto [flat, _f] = random_tensor({16, 8}, TensorDataType::F32);
    auto [oblong, _o] = random_tensor({3, 2, 8, 4}, TensorDataType::F32);
    auto [kernel, _k] = random_tensor({1, 1, 8, 8}, TensorDataType::F32);
    auto [wide_kernel, _w] = random_tensor({1, 1, 12, 8}, TensorDataType::F32);
    auto [short_bias, _b] = random_tensor({4}, TensorDataType::F32);
    // The same shape as the kernel that fits, so that the data type is the sole difference.
    auto [half_kernel, _h] = random_tensor({1, 1, 8, 8}, TensorDataType::F16);
    struct Case {
        TensorHandle input, kernel, bias;
        const char* display;
    };
    // Counted once the inputs exist, so a later difference can come only from the refused calls.
    const auto before = resources().tensor_manager.tensor_count();
    for (const auto& c : {
             Case{flat, kernel, nullptr,
                  "Shader runtime error: Input tensor must have 3 dimensions and kernel tensor must have 4 dimensions"},
             Case{input, oblong, nullptr, "Shader runtime error: Kernel must be square"},
             Case{input, kernel, short_bias,
                  "Shader runtime error: Bias tensor must have 1 dimension and the same number of channels as the "
                  "kernel"},
             Case{input, wide_kernel, nullptr,
                  "Shader runtime error: Input tensor has 8 channels, the kernel expects 12"},
             Case{input, half_kernel, nullptr, "Shader runtime error: Tensor data types do not match"},
         }) {
        auto out = conv_2d::conv_2d(resources(), c.input, c.kernel, c.bias, 0, std::nullopt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), c.display);
    }
    // A refusal must leave no tensor behind. An output created before the checks and not released
    // on the way out would raise this count.
    EXPECT_EQ(resources().tensor_manager.tensor_count(), before);
}

// Compares strides 1 and 2 with both window placements. The stride is passed as itself here,
// unlike in the convolution's call, and the window becomes the reference's `aligned` flag.
TEST_F(KernelTest, DepthwiseConvolutionMatchesTheReference) {
    using depthwise_2d::Window;
    struct Case {
        std::vector<std::uint32_t> input;
        std::uint32_t k;
        std::uint32_t stride;
        // The defaults let most cases give just input, kernel size and stride. The values are
        // positional, so a case that names an activation has to name the window before it.
        Window window = Window::Centred;
        const char* activation = "relu6";
    };
    for (auto type : kTypes) {
        for (const auto& c :
             {Case{{8, 8, 4}, 3, 1}, Case{{5, 5, 16}, 3, 2}, Case{{7, 6, 8}, 5, 1}, Case{{9, 9, 12}, 5, 2},
              Case{{1, 1, 8}, 3, 1}, Case{{8, 8, 8}, 3, 2, Window::Aligned},
              Case{{8, 6, 4}, 5, 2, Window::Aligned, "hard_swish"}, Case{{6, 6, 4}, 5, 1, Window::Aligned, "relu"}}) {
            auto [input, input_cpu] = random_tensor(c.input, type);
            // One filter per input channel: the kernel is [k, k, channels, 1], and the bias has as
            // many values as the input has channels.
            auto [kernel, kernel_cpu] = random_tensor({c.k, c.k, c.input[2], 1}, type);
            auto [bias, bias_cpu] = random_tensor({c.input[2]}, type);
            auto out = depthwise_2d::depthwise_2d(resources(), input, kernel, bias, c.stride, c.activation, c.window);
            const auto what = fmt::format("{} {}x{} k{} s{} {}", nn::tensor::type_name(type), c.input[0], c.input[1],
                                          c.k, c.stride, c.window == Window::Aligned ? "aligned" : "centred");
            ASSERT_TRUE(out) << what << ": " << out.error().display();
            expect_matches(*out,
                           depthwise_2d(input_cpu, kernel_cpu, bias_cpu, c.stride, c.activation, type,
                                        c.window == Window::Aligned),
                           type, what);
        }
    }
    // These entries come from the cases above, so a case cannot be dropped without looking here.
    // The third is left by the aligned 8 × 8 × 8 case. Its suffix keeps the two placements from
    // sharing a pipeline at stride 2, where they read different rows and columns.
    EXPECT_TRUE(resources().pipelines.contains("depthwise_2d_f16_true_2_relu6_8_8_1"));
    EXPECT_TRUE(resources().pipelines.contains("depthwise_2d_f32_true_1_relu6_1_1_1"));
    EXPECT_TRUE(resources().pipelines.contains("depthwise_2d_f32_true_2_relu6_8_8_1_aligned"));
    // Stride 1 has one window: the aligned request shares the centred kernel.
    EXPECT_TRUE(resources().pipelines.contains("depthwise_2d_f32_true_1_relu_8_8_1"));
}

// With input and kernel all ones and no bias, an output value is the number of taps that fell
// inside the image. A corner of the 8 × 8 image has 2 × 2 of them, a border pixel 2 × 3. The whole
// numbers are exact in f32, so they are compared without a tolerance.
TEST_F(KernelTest, DepthwiseOfOnesCountsTheTapsInsideTheImage) {
    auto input = upload({8, 8, 4}, std::vector<float>(256, 1.0F), TensorDataType::F32);
    auto kernel = upload({3, 3, 4, 1}, std::vector<float>(36, 1.0F), TensorDataType::F32);
    auto bias = upload({4}, std::vector<float>(4, 0.0F), TensorDataType::F32);
    auto out = depthwise_2d::depthwise_2d(resources(), input, kernel, bias, 1, "relu6");
    ASSERT_TRUE(out);
    auto values = download(*out);
    EXPECT_EQ(values[0], 4.0F);                    // corner
    // Pixel (0, 3), channel 0. Its 6 is a true count of taps, below the point where relu6 would
    // change anything.
    EXPECT_EQ(values[(0 * 8 + 3) * 4], 6.0F);      // border
    // Index (4 * 8 + 4) * 4 + 2 = 146, channel 2 of pixel (4, 4). The activation holds it at 6,
    // which shows that it is applied after the sum.
    EXPECT_EQ(values[(4 * 8 + 4) * 4 + 2], 6.0F);  // inside: 9, limited by relu6

    // The oblong kernel comes with a bias that fits its 4 channels, so it can fail only for its
    // sides. The wide kernel has 32 channels against a bias of 16 and an input of 4; the message
    // expected is the one about the bias.
    auto [oblong, _o] = random_tensor({3, 5, 4, 1}, TensorDataType::F32);
    auto short_bias = upload({16}, std::vector<float>(16, 0.0F), TensorDataType::F32);
    auto [wide, _w] = random_tensor({3, 3, 32, 1}, TensorDataType::F32);
    auto square = depthwise_2d::depthwise_2d(resources(), input, oblong, bias, 1, "relu6");
    ASSERT_FALSE(square);
    EXPECT_EQ(square.error().display(), "Shader runtime error: Kernel must be square");
    auto biased = depthwise_2d::depthwise_2d(resources(), input, wide, short_bias, 1, "relu6");
    ASSERT_FALSE(biased);
    EXPECT_EQ(biased.error().display(),
              "Shader runtime error: Bias tensor must have 1 dimension and the same number of channels as the kernel");
}

TEST_F(KernelTest, AlignedStride2WindowsStartWhereTheTiledConvolutionsDo) {
    // A 5 × 5 image of ones and a 3 × 3 kernel of ones: the count of taps
    // inside the image tells where each window lies.
    auto input = upload({5, 5, 4}, std::vector<float>(100, 1.0F), TensorDataType::F32);
    auto kernel = upload({3, 3, 4, 1}, std::vector<float>(36, 1.0F), TensorDataType::F32);
    auto bias = upload({4}, std::vector<float>(4, 0.0F), TensorDataType::F32);
    // The activation has to be "none": relu6 would cut the count of 9 to 6 and hide how many taps
    // a full window holds.
    auto centred = depthwise_2d::depthwise_2d(resources(), input, kernel, bias, 2, "none");
    auto aligned =
        depthwise_2d::depthwise_2d(resources(), input, kernel, bias, 2, "none", depthwise_2d::Window::Aligned);
    ASSERT_TRUE(centred && aligned);
    const auto c = download(*centred), a = download(*aligned);
    // Output (0, 0): centred on input (0, 0) it holds 2 × 2 taps; aligned,
    // rows and columns 0 to 2, all 9. Output (2, 2): centred on (4, 4), 2 ×
    // 2 again; aligned, rows and columns 4 to 6, one tap.
    EXPECT_EQ(c[0], 4.0F);
    EXPECT_EQ(a[0], 9.0F);
    // The output is 3 pixels wide, so pixel (2, 2) begins at (2 * 3 + 2) * 4 = 32.
    EXPECT_EQ(c[(2 * 3 + 2) * 4], 4.0F);
    EXPECT_EQ(a[(2 * 3 + 2) * 4], 1.0F);
}

// Four groups of channels in one pixel become a 2 × 2 block of pixels, so 3 × 5 × 32 turns into 6
// × 10 × 8. Group 3 of pixel (1, 2), for instance, lands at row 2 * 1 + 1 = 3 and column 2 * 2 + 1
// = 5. Unequal height and width make a swap of rows and columns show.
TEST_F(KernelTest, PixelInterleaveSpreadsTheTapsOverTwiceTheSize) {
    for (auto type : kTypes) {
        auto [t, cpu] = random_tensor({3, 5, 32}, type);
        auto spread = pixel_interleave_2d::pixel_interleave_2d(resources(), t);
        ASSERT_TRUE(spread) << spread.error().display();
        EXPECT_EQ((*spread)->shape, (std::vector<std::uint32_t>{6, 10, 8}));
        // A copy: exactly the values, in their new places.
        EXPECT_EQ(download(*spread), pixel_interleave_2d(cpu).data) << nn::tensor::type_name(type);
    }
    EXPECT_TRUE(resources().pipelines.contains("pixel_interleave_2d_f16"));
    // 8 channels would leave 2 per output pixel. A multiple of 16 in the input is what gives the
    // output whole groups of four.
    auto [narrow, _] = random_tensor({2, 2, 8}, TensorDataType::F32);
    EXPECT_EQ(pixel_interleave_2d::pixel_interleave_2d(resources(), narrow).error().display(),
              "Shader runtime error: Input tensor channels must be divisible by 16");
}

// Checks the sampling positions on numbers worked by hand first, then larger random tensors
// against the reference.
TEST_F(KernelTest, ResizeDoublesBilinearly) {
    std::vector<float> values;
    // One value fills the four channels of one pixel, so the image is 0, 1 in its first row and 2,
    // 3 in its second.
    for (float v : {0.0F, 1.0F, 2.0F, 3.0F}) values.insert(values.end(), 4, v);
    auto input = upload({2, 2, 4}, values, TensorDataType::F32);
    auto out = resize_2d::resize_2d(resources(), input);
    ASSERT_TRUE(out);
    ASSERT_EQ((*out)->shape, (std::vector<std::uint32_t>{4, 4, 4}));
    auto result = download(*out);
    // Pixel centres are aligned: output column j samples input position (j + 0.5) / 2 - 0.5, that
    // is -0.25, 0.25, 0.75 and 1.25, held to the range 0 to 1. The first row is therefore 0, 0.25,
    // 0.75, 1. The second lies a quarter of the way down to a row that is larger by 2, which adds
    // 0.5 to each.
    const std::array<float, 8> first_rows{0, 0.25F, 0.75F, 1, 0.5F, 0.75F, 1.25F, 1.5F};
    // Channel 1 of the first eight pixels, the upper two rows of the 4 × 4 result.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(result[i * 4 + 1], first_rows[i]) << i;

    for (auto type : kTypes) {
        auto [t, cpu] = random_tensor({5, 3, 12}, type);
        auto resized = resize_2d::resize_2d(resources(), t);
        ASSERT_TRUE(resized);
        expect_matches(*resized, resize_2d(cpu, type), type, "resize");
    }
    EXPECT_TRUE(resources().pipelines.contains("resize_2d_f16"));
    auto [odd, _] = random_tensor({2, 2, 6}, TensorDataType::F32);
    EXPECT_EQ(resize_2d::resize_2d(resources(), odd).error().display(),
              "Shader runtime error: Input tensor channels must be divisible by 4");
}

// The two kernels work as a chain: pooling expects channels first, which is the layout hwc2chw
// produces. They are tested together on 16 × 16 × 320, then separately on other sizes.
TEST_F(KernelTest, LayoutChangeAndPoolingMatchTheReference) {
    for (auto type : kTypes) {
        auto [x, x_cpu] = random_tensor({16, 16, 320}, type);
        auto chw = hwc2chw::hwc2chw(resources(), x);
        ASSERT_TRUE(chw) << chw.error().display();
        expect_matches(*chw, hwc2chw(x_cpu, type), type, "hwc2chw");
        auto pooled = global_average_pool_2d::global_average_pool_2d(resources(), *chw);
        ASSERT_TRUE(pooled) << pooled.error().display();
        // The GPU's pooling reads the GPU's own rearranged tensor, and the reference reads the
        // reference's. The comparison thus covers both steps in a row, not the pooling alone.
        expect_matches(*pooled, global_average_pool_2d(hwc2chw(x_cpu, type), type), type, "pool");

        // A size that leaves the last workgroup partly past the tensor.
        auto [small, small_cpu] = random_tensor({3, 5, 8}, type);
        auto small_chw = hwc2chw::hwc2chw(resources(), small);
        ASSERT_TRUE(small_chw);
        expect_matches(*small_chw, hwc2chw(small_cpu, type), type, "hwc2chw 3x5x8");
        // Already channels first: 4 channels of 64 × 64 pixels, pooled without a layout change
        // before it.
        auto [big, big_cpu] = random_tensor({4, 64, 64}, type);
        auto big_pooled = global_average_pool_2d::global_average_pool_2d(resources(), big);
        ASSERT_TRUE(big_pooled);
        expect_matches(*big_pooled, global_average_pool_2d(big_cpu, type), type, "pool 4x64x64");
    }
    EXPECT_TRUE(resources().pipelines.contains("hwc2chw_f32"));
    // The label carries the shape of the result, 320,16,16, not that of the 16,16,320 input.
    EXPECT_TRUE(resources().uniform_buffers.contains("HWC2CHW_Tensor: 320,16,16: f32"));
    EXPECT_TRUE(resources().pipelines.contains("global_average_pool_2d_64_f32"));
    EXPECT_TRUE(resources().pipelines.contains("global_average_pool_2d_256_f16"));

    auto [flat, _f] = random_tensor({8, 8}, TensorDataType::F32);
    auto [odd, _o] = random_tensor({4, 4, 6}, TensorDataType::F32);
    // For pooling the first dimension is the channels, and 6 is no whole number of groups of four.
    // The message calls that dimension the height.
    auto [six, _s] = random_tensor({6, 4, 4}, TensorDataType::F32);
    EXPECT_EQ(hwc2chw::hwc2chw(resources(), flat).error().display(),
              "Shader runtime error: Input tensor must have 3 dimensions");
    EXPECT_EQ(hwc2chw::hwc2chw(resources(), odd).error().display(),
              "Shader runtime error: Input tensor channels must be divisible by 4");
    EXPECT_EQ(global_average_pool_2d::global_average_pool_2d(resources(), six).error().display(),
              "Shader runtime error: Tensor height must be divisible by 4");
    EXPECT_EQ(global_average_pool_2d::global_average_pool_2d(resources(), flat).error().display(),
              "Shader runtime error: Tensor shapes must be 3D");
}

// Covers operands of equal shape and the case where a 1 × 1 operand holds one factor per channel.
// The cast of the enumerator works because its numbering agrees with the reference's: 0 add, 1
// subtract, 2 multiply.
TEST_F(KernelTest, ElementWiseOperationsMatchTheReference) {
    for (auto type : kTypes) {
        for (auto op : {Operation::Add, Operation::Subtract, Operation::Multiply}) {
            auto [a, a_cpu] = random_tensor({6, 5, 24}, type);
            auto [b, b_cpu] = random_tensor({6, 5, 24}, type);
            auto out = operation_2d::operation_2d(resources(), a, b, op);
            ASSERT_TRUE(out);
            expect_matches(*out, operation_2d(a_cpu, b_cpu, static_cast<std::uint32_t>(op), type), type, "elementwise");
        }
        // The attention gate: a per-channel factor first.
        auto [gate, gate_cpu] = random_tensor({1, 1, 128}, type);
        // The gate's 128 factors meet 4 × 4 pixels of 128 channels, so one factor multiplies the
        // same channel in 16 places. The 2 given to the reference below is its multiplication.
        auto [features, features_cpu] = random_tensor({4, 4, 128}, type);
        auto gated = operation_2d::operation_2d(resources(), gate, features, Operation::Multiply);
        ASSERT_TRUE(gated);
        expect_matches(*gated, operation_2d(gate_cpu, features_cpu, 2, type), type, "gate");
    }
    auto [a, _a] = random_tensor({16, 16, 24}, TensorDataType::F32);
    auto [b, _b] = random_tensor({8, 8, 24}, TensorDataType::F32);
    auto [p, _p] = random_tensor({1, 1, 8}, TensorDataType::F32);
    auto [q, _q] = random_tensor({1, 2, 8}, TensorDataType::F32);
    auto [r, _r] = random_tensor({1, 1, 12}, TensorDataType::F32);
    auto [h, _h] = random_tensor({16, 16, 24}, TensorDataType::F16);
    struct Case {
        TensorHandle a, b;
        const char* display;
    };
    // The operands disagree in size, in width at height 1, in channels and in type, one thing per
    // case. The second case shows a limit: a 1 × 1 operand is not spread over a 1 × 2 one but
    // refused.
    for (const auto& c : {Case{a, b, "Shader runtime error: both 2D Tensor shapes must be the same"},
                          Case{p, q, "Shader runtime error: both 1D Tensor shapes must be the same"},
                          Case{p, r, "Shader runtime error: Tensor shapes must be 3D with same number of channels"},
                          Case{a, h, "Shader runtime error: Tensor data types do not match"}}) {
        auto out = operation_2d::operation_2d(resources(), c.a, c.b, Operation::Add);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(), c.display);
    }
    EXPECT_TRUE(resources().pipelines.contains("Operation_2D_f32_1_1_0"));
    EXPECT_TRUE(resources().pipelines.contains("Operation_2D_f32_1_1_1"));
}

// Channels 0 to 11 of the result come from the first tensor and 12 to 19 from the second. Swapped
// operands would give the same shape, so it is the values that settle the order. The reference
// takes no data type, as joining rounds nothing.
TEST_F(KernelTest, ConcatenationPutsTheFirstTensorsChannelsFirst) {
    for (auto type : kTypes) {
        auto [a, a_cpu] = random_tensor({5, 3, 12}, type);
        auto [b, b_cpu] = random_tensor({5, 3, 8}, type);
        auto out = concat_2d::concat_2d(resources(), a, b);
        ASSERT_TRUE(out) << out.error().display();
        expect_matches(*out, concat_2d(a_cpu, b_cpu), type, "concat");
    }
    EXPECT_TRUE(resources().uniform_buffers.contains("Concat_2D_Tensor: 5,3,12: f32_5_3"));
    // The first tensor is the same in the three refusals below. The partners differ from it in
    // size, in data type and in channels respectively.
    auto [small, _s] = random_tensor({32, 32, 4}, TensorDataType::F32);
    auto [large, _l] = random_tensor({64, 64, 4}, TensorDataType::F32);
    auto [half, _h] = random_tensor({32, 32, 4}, TensorDataType::F16);
    auto [odd, _o] = random_tensor({32, 32, 6}, TensorDataType::F32);
    EXPECT_EQ(concat_2d::concat_2d(resources(), small, large).error().display(),
              "Shader runtime error: Tensor shapes do not match");
    EXPECT_EQ(concat_2d::concat_2d(resources(), small, half).error().display(),
              "Shader runtime error: Tensor data types do not match");
    EXPECT_EQ(concat_2d::concat_2d(resources(), small, odd).error().display(),
              "Shader runtime error: Tensor channels must be divisible by 4");
}

TEST_F(KernelTest, OutputLayerWritesPixelsAsTexelsClamped) {
    for (auto type : kTypes) {
        const std::uint32_t h = 3, w = 5;
        std::vector<float> values(h * w * 4);
        // Runs through -0.25 to 1.25 in quarters, so both ends of the clamp are met. Quarters are
        // exact in binary16, which lets the same expected values serve both precisions.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) * 0.25F - 0.25F;
        auto tensor = upload({h, w, 4}, values, type);
        // The tensor gives height before width and the texture width before height. CopySrc is
        // there for reading the pixels back, StorageBinding for the kernel's writes.
        auto texture = device_.create_texture({.label = "Output Texture",
                                               .size = {w, h, 1},
                                               .format = gpu::TextureFormat::Bgra8Unorm,
                                               .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc |
                                                        gpu::TextureUsage::TextureBinding});
        ASSERT_TRUE(texture);
        auto written = output_layer::output_layer(resources(), tensor, *texture);
        ASSERT_TRUE(written) << written.error().display();
        auto pixels = device_.read_texture(*texture);
        ASSERT_TRUE(pixels);
        // The expected byte: clamped, scaled and rounded to the nearest. 0.75 gives 191.25 and so
        // 191; -0.25 gives 0 and 1.25 gives 255.
        auto unorm = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0F, 1.0F) * 255.0F)); };
        for (std::uint32_t row = 0; row < h; ++row) {
            for (std::uint32_t col = 0; col < w; ++col) {
                const float* v = &values[(row * w + col) * 4];
                // The rows are taken as tightly packed, w * 4 = 20 bytes each. The tensor holds
                // red first and the texture blue first, so bytes 0 and 2 are checked against
                // values 2 and 0.
                const auto* texel = reinterpret_cast<const std::uint8_t*>(pixels->data()) + (row * w + col) * 4;
                // B, G, R, A
                EXPECT_EQ(texel[0], unorm(v[2]));
                EXPECT_EQ(texel[1], unorm(v[1]));
                EXPECT_EQ(texel[2], unorm(v[0]));
                EXPECT_EQ(texel[3], unorm(v[3]));
            }
        }
    }
    // Height, then width, without a precision: the f32 and the f16 run leave the same label.
    EXPECT_TRUE(resources().pipelines.contains("output_layer_3_5"));
    // The texture below matches the tensor's 4 × 4 pixels, so the three channels are the one thing
    // that does not fit.
    auto [three, _] = random_tensor({4, 4, 3}, TensorDataType::F32);
    auto texture = device_.create_texture(
        {.size = {4, 4, 1}, .format = gpu::TextureFormat::Bgra8Unorm, .usage = gpu::TextureUsage::StorageBinding});
    EXPECT_EQ(output_layer::output_layer(resources(), three, *texture).error().display(),
              "Shader runtime error: Output tensor must hold four values per pixel");
}

// Rebuilds the expected tensor on the CPU from the camera's bytes: nearest texel, division by 255,
// then (v - mean) * scale. The 12 × 7 texture is enlarged to 20 columns and 36 rows, by a
// different ratio each way, so that mixed-up axes show.
TEST_F(KernelTest, InputLayerSamplesNearestAndNormalises) {
    const std::uint32_t tw = 12, th = 7;
    std::vector<std::uint8_t> pixels(tw * th * 4);
    // 37 is odd, so the bytes repeat only after 256 steps, or 64 texels. A sample taken from a
    // neighbouring row or column therefore has different bytes.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 37) % 256);
    auto camera = device_.create_texture({.label = "camera",
                                          .size = {tw, th, 1},
                                          .format = gpu::TextureFormat::Rgba8Unorm,
                                          .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    ASSERT_TRUE(camera);
    ASSERT_TRUE(
        resources().queue.write_texture({.texture = *camera}, std::as_bytes(std::span(pixels)), {}, {tw, th, 1}));
    // With the scale below, this maps 0 to -0.992 and 1 to about 1.0, close to the range -1 to 1.
    const std::array<float, 4> mean{0.498F, 0.498F, 0.498F, 0.498F};
    const std::array<float, 4> scale{1.992F, 1.992F, 1.992F, 1.992F};
    for (auto type : kTypes) {
        // 36 rows: the last row of workgroups reaches past the tensor.
        const input_layer::InputLayerOptions options{36, 20, mean, scale, type};
        auto tensor = input_layer::input_layer(resources(), *camera, options);
        ASSERT_TRUE(tensor) << tensor.error().display();
        EXPECT_EQ((*tensor)->shape, (std::vector<std::uint32_t>{36, 20, 4}));
        std::vector<float> expected;
        for (std::uint32_t r = 0; r < 36; ++r) {
            for (std::uint32_t c = 0; c < 20; ++c) {
                // Rounded down from the row's upper edge, not its centre: row 5 gives 0.97 and so
                // 0, row 6 gives 1.17 and so 1, and the last row, 35, gives 6.8 and so 6, inside
                // the 7 rows.
                const auto sr =
                    static_cast<std::uint32_t>(std::floor(static_cast<float>(r) * (static_cast<float>(th) / 36.0F)));
                // The ratio is formed first and then multiplied, in f32. Column 5 lands right at 5
                // * 0.6 = 3, where a rearranged expression could round down to another texel.
                const auto sc =
                    static_cast<std::uint32_t>(std::floor(static_cast<float>(c) * (static_cast<float>(tw) / 20.0F)));
                for (std::uint32_t k = 0; k < 4; ++k) {
                    // The fourth channel is taken as 1 whatever the texture holds there. It is
                    // still normalised like the others and ends near 1.0.
                    const float v = k == 3 ? 1.0F : static_cast<float>(pixels[(sr * tw + sc) * 4 + k]) / 255.0F;
                    const float n = (v - 0.498F) * 1.992F;
                    // Rounded once, after the normalisation, since that is the value a
                    // half-precision tensor stores.
                    expected.push_back(type == TensorDataType::F16 ? nn::round_to_f16(n) : n);
                }
            }
        }
        const auto tol = tolerance(type);
        EXPECT_TRUE(near_all(download(*tensor), expected, tol.abs * 2.0F, tol.rel));
    }
    // Built from the options alone, without a texture or a call to the kernel. Size, mean, scale
    // and type are part of the label, so other values for any of them mean another pipeline.
    EXPECT_EQ(input_layer::input_layer_label({512, 512, mean, scale, TensorDataType::F32}),
              "input_layer_f32_512_512_0.498_0.498_0.498_0.498_1.992_1.992_1.992_1.992_8_8");
    EXPECT_TRUE(
        resources().pipelines.contains("input_layer_f16_36_20_0.498_0.498_0.498_0.498_1.992_1.992_1.992_1.992_8_1"));
}

}  // namespace
}  // namespace virtual_background::testing

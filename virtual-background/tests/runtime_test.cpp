// The compute kernel runtime: kernel text, declarations, activations,
// dispatch through the caches, timing and read-back.

#include <fmt/format.h>

#include "vb_fixture.hpp"
#include "virtual_background/gpu_helpers/shader.hpp"

namespace virtual_background::testing {
namespace {

using namespace gpu_helpers::shader;

// Kinds without an argument have a fixed text; the others put their prefix before the caller's
// text, and the short "x" shows where it lands.
TEST(ErrorTextTest, DisplayTextsCarryTheirPrefixes) {
    struct Case {
        OrtelkitError error;
        const char* display;
    };
    for (const auto& c : {
             Case{OrtelkitError::data_size_mismatch(), "Data size does not match tensor size."},
             Case{OrtelkitError::weights_read_failed(), "Failed to read weights and biases from file."},
             Case{OrtelkitError::invalid_tensor_shape("Shape cannot be empty"),
                  "Invalid tensor shape provided. Shape cannot be empty"},
             Case{OrtelkitError::shader_runtime("x"), "Shader runtime error: x"},
             Case{OrtelkitError::compute_pass("x"), "Compute pass error for: x"},
             Case{OrtelkitError::memory_limit_exceeded("x"), "Memory limit exceeded: x"},
             Case{OrtelkitError::virtual_background("Network has been destroyed"),
                  "Virtual background error: Network has been destroyed"},
             Case{OrtelkitError::timestamp_read_failed(), "Failed to read timer stamp from GPU buffer."},
         }) {
        EXPECT_EQ(c.error.display(), c.display);
    }
}

// GLSL needs a name declared before its use, so the test compares positions in the text: helpers
// first, then the caller's declarations, then main with the body.
TEST(KernelTextTest, ComputeMainAssemblesDeclarationsHelpersAndBody) {
    const auto plain = compute_main(8, 8, 1, false, "DECLS", "    BODY");
    EXPECT_TRUE(plain.starts_with(" \n        uvec2 indexCoord2D(")) << plain.substr(0, 40);
    EXPECT_LT(plain.find("global2DIndex"), plain.find("\n        DECLS\n"));
    EXPECT_LT(plain.find("DECLS"), plain.find("void main()"));
    // Half-float types need a GLSL extension, so the F16 helper is left out of a kernel that did
    // not ask for it.
    EXPECT_EQ(plain.find("safeDivisionF16"), std::string::npos);
    EXPECT_NE(plain.find("layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;"), std::string::npos);
    // The body reads GlobalID, so main has to fill it in first.
    EXPECT_LT(plain.find("GlobalID = gl_GlobalInvocationID;"), plain.find("    BODY"));

    const auto half = compute_main(64, 1, 1, true, "", "");
    const auto f32_division = half.find("safeDivisionF32");
    const auto f16_division = half.find("safeDivisionF16");
    // A failed find returns npos, the largest value of its type, which would satisfy the less-than
    // check below. This assertion rules that out.
    ASSERT_NE(f16_division, std::string::npos);
    EXPECT_LT(f32_division, f16_division);
}

// A variable's binding is its position in the list, and the group is 0. Callers therefore have to
// pass their tensors in the order in which they declared the variables.
TEST(KernelTextTest, BindGroupVariablesAreNumberedAndClassified) {
    auto empty = set_bind_group_vars({});
    // An empty list is valid and gives empty text, not an error.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->properties.empty());
    EXPECT_EQ(empty->declarations, "");

    auto two = set_bind_group_vars({{"a", "array<vec4<f32>>"}, {"b", "array<vec4<f32>>"}});
    ASSERT_TRUE(two);
    ASSERT_EQ(two->properties.size(), 2U);
    EXPECT_EQ(two->properties[1].binding, 1U);
    EXPECT_EQ(two->properties[1].group, 0U);
    // The WGSL-style type is translated to GLSL: array<vec4<f32>> becomes an unsized vec4 array
    // inside a block whose name is the variable's with _block added.
    EXPECT_NE(two->declarations.find("layout(BINDING(0, 0), std430) buffer a_block { vec4 a[]; };"), std::string::npos);
    EXPECT_NE(two->declarations.find("layout(BINDING(0, 1), std430) buffer b_block { vec4 b[]; };"), std::string::npos);

    auto uniform = set_bind_group_vars({{"Uniforms", "uniform"}});
    ASSERT_TRUE(uniform);
    // For a uniform the given name serves as the struct type, and its uppercase form as the
    // variable.
    EXPECT_NE(uniform->declarations.find("uniform Uniforms_block { Uniforms UNIFORMS; };"), std::string::npos);

    struct Failure {
        std::pair<std::string, std::string> variable;
        const char* display;
    };
    // An all-uppercase uniform name is refused because type and variable would then share one
    // name. The vec2 case shows that an array type is accepted by its exact element type, not
    // merely for being an array.
    for (const auto& f :
         {Failure{{"UNIFORMS", "uniform"},
                  "Shader string creation error: Uniforms variable name should not be in all uppercase: UNIFORMS"},
          Failure{{"x", "f32"}, "Shader string creation error: Unsupported type for IOVarsBindGroupProperties: f32"},
          Failure{{"x", "array<vec2<f32>>"},
                  "Shader string creation error: Unsupported type for IOVarsBindGroupProperties: array<vec2<f32>>"}}) {
        auto r = set_bind_group_vars({f.variable});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), f.display);
    }
}

TEST(KernelTextTest, ActivationNamesAreExact) {
    for (const char* name : {"relu", "relu6", "sigmoid", "softmax"})
        EXPECT_TRUE(get_activation_snippet(name, "v")) << name;
    // The lookup is case-sensitive, and an unknown name is an error rather than a kernel without
    // activation.
    auto wrong = get_activation_snippet("ReLU", "v");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Shader string creation error: Unsupported activation function: ReLU");
}

// The text has just enough digits to identify the float, so 0.498F does not turn into the long
// decimal of its widened value. A whole number loses its point: 2.0F becomes 2, an integer literal
// in GLSL that relies on conversion where a float is expected.
TEST(KernelTextTest, ShortestDecimalsReadBackToTheSameFloat) {
    EXPECT_EQ(shortest(2.0F), "2");
    EXPECT_EQ(shortest(0.498F), "0.498");
    EXPECT_EQ(shortest(1.992F), "1.992");
    EXPECT_EQ(shortest(2.5F), "2.5");
}

using RuntimeTest = VbGpuTest;

// A generated kernel that applies each activation to a tensor, dispatched
// through the caches, against the CPU definition of the activations; the
// accessors keep the last workgroup's surplus invocations from writing.
TEST_F(RuntimeTest, GeneratedKernelRunsThroughTheCachesInBothPrecisions) {
    std::mt19937 rng(7);
    for (auto type : {TensorDataType::F32, TensorDataType::F16}) {
        for (std::string activation : {"relu", "relu6", "sigmoid", "softmax"}) {
            // Pipelines are cached by label, so the label carries both precision and activation; a
            // shared one would make the variants collide.
            const std::string label = fmt::format("activate_{}_{}", nn::tensor::type_name(type), activation);
            auto vars = set_bind_group_vars({{"x", vec4_array_type(type)}, {"y", vec4_array_type(type)}});
            ASSERT_TRUE(vars);
            auto snippet = get_activation_snippet(activation, "v");
            ASSERT_TRUE(snippet);
            // The uniform block is written by hand at binding 2, right after x at 0 and y at 1.
            // The struct comes first because the block uses it as its type.
            const std::string declarations =
                "struct Uniforms { uvec4 n; };\n" + vars->declarations +
                "layout(BINDING(0, 2), std140) uniform Uniforms_block { Uniforms UNIFORMS; };";
            // The snippet changes v in place, so it has to stand between the load and the store.
            // Softmax sees just this one vec4 and thus normalizes over its four components.
            const std::string body = "    uint i = GlobalID.x;\n    vec4 v = x_load(i) * 4.0;\n    " + *snippet +
                                     "\n    if (i < UNIFORMS.n.x) y_store(i, v);";
            auto pipeline = nn_compute_pipeline(
                device_, compute_main(64, 1, 1, type == TensorDataType::F16, declarations, body), label);
            ASSERT_TRUE(pipeline) << pipeline.error().display();
            // The last argument equals the number of tensors bound, 2 here and 1 in the tests with
            // a single tensor.
            ASSERT_TRUE(cache_kernel(resources(), label, *pipeline, vars->properties, 2));
            // The limit counts vec4 elements, not floats: 10 elements cover 40 of the 48 floats.
            // The four words fill the uvec4 of the uniform block, 16 bytes.
            const std::array<std::uint32_t, 4> n{10, 0, 0, 0};
            ASSERT_TRUE(resources().cache_uniform_buffer("n10", std::as_bytes(std::span(n))));

            auto input_values = random_values(48, rng);
            auto x = upload({48}, input_values, type);
            // None of the four activations gives a negative result, so -7 marks a float that was
            // not written.
            auto y = upload({48}, std::vector<float>(48, -7.0F), type);
            const std::array<TensorHandle, 2> tensors{x, y};
            const std::array<std::uint32_t, 3> groups{1, 1, 1};
            // One group of 64 invocations runs over 12 elements. Invocations 0 to 9 store; 10 and
            // 11 lie inside y but must not write, and those from 12 on have no element at all.
            auto ran = run_compute_pass(resources(), tensors, groups, label, "n10");
            ASSERT_TRUE(ran) << ran.error().display();

            // The reference rounds before it multiplies by 4, as the tensor is already in half
            // precision when the shader loads it.
            std::vector<float> expected(40);
            for (std::size_t i = 0; i < 40; ++i)
                expected[i] =
                    (type == TensorDataType::F16 ? nn::round_to_f16(input_values[i]) : input_values[i]) * 4.0F;
            activate(expected, activation);
            auto out = download(y);
            std::vector<float> head(out.begin(), out.begin() + 40);
            const auto tol = tolerance(type);
            EXPECT_TRUE(near_all(head, expected, tol.abs, tol.rel)) << label;
            // The value -7 is exact in both precisions, so the untouched tail can be compared
            // without a tolerance.
            for (std::size_t i = 40; i < 48; ++i) EXPECT_EQ(out[i], -7.0F) << label << " wrote element " << i;
        }
    }
}

TEST_F(RuntimeTest, DispatchFailuresSubmitNothing) {
    auto x = upload({4}, {1, 2, 3, 4}, TensorDataType::F32);
    const std::array<TensorHandle, 1> tensors{x};
    const std::array<std::uint32_t, 3> groups{1, 1, 1};
    // The missing pipeline is what gets reported, although "none" is not a cached uniform either.
    auto missing = run_compute_pass(resources(), tensors, groups, "never_cached", "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Compute pass error for: Pipeline for label never_cached not found");

    auto vars = set_bind_group_vars({{"x", "array<vec4<f32>>"}});
    auto pipeline = nn_compute_pipeline(
        device_, compute_main(1, 1, 1, false, vars->declarations, "    x_store(0u, vec4(9.0));"), "nine");
    // The kernel overwrites the single vec4 of x with nines, so a refused dispatch that was
    // submitted after all would show in x.
    ASSERT_TRUE(pipeline) << pipeline.error().display();
    ASSERT_TRUE(cache_kernel(resources(), "nine", *pipeline, vars->properties, 1));
    // The group counts must be exactly three, one for each dimension.
    const std::array<std::uint32_t, 2> two_counts{1, 1};
    EXPECT_FALSE(run_compute_pass(resources(), tensors, two_counts, "nine", "none"));
    // 70000 is above 65535, the usual limit for workgroups in one dimension.
    const std::array<std::uint32_t, 3> too_many{70000, 1, 1};
    EXPECT_FALSE(run_compute_pass(resources(), tensors, too_many, "nine", "none"));
    // The kernel was cached for one tensor, so an empty list does not match it.
    EXPECT_FALSE(run_compute_pass(resources(), std::span<const TensorHandle>(), groups, "nine", "none"));
    EXPECT_EQ(download(x), (std::vector<float>{1, 2, 3, 4}));
    // The same kernel with valid arguments does write, so x stayed unchanged above because of the
    // refusals and not because the kernel has no effect. It also shows that an uncached uniform
    // label is no error by itself.
    ASSERT_TRUE(run_compute_pass(resources(), tensors, groups, "nine", "none"));
    EXPECT_EQ(download(x), (std::vector<float>{9, 9, 9, 9}));
}

TEST_F(RuntimeTest, UniformBufferUnderOneLabelIsReplaced) {
    const std::array<std::uint32_t, 4> first{1, 2, 3, 4};
    const std::array<std::uint32_t, 4> second{5, 6, 7, 8};
    ASSERT_TRUE(resources().cache_uniform_buffer("u", std::as_bytes(std::span(first))));
    // This handle keeps the first buffer for the comparison below. Caching again under the label
    // creates a new buffer even at the same size, so a handle fetched earlier does not follow the
    // replacement.
    auto before = resources().uniform_buffers.at("u");
    ASSERT_TRUE(resources().cache_uniform_buffer("u", std::as_bytes(std::span(second))));
    EXPECT_EQ(resources().uniform_buffers.size(), 1U);
    EXPECT_FALSE(resources().uniform_buffers.at("u") == before);
    EXPECT_EQ(resources().uniform_buffers.at("u").size(), 16U);
}

TEST_F(RuntimeTest, TimingInactiveReadsNothing) {
    ::testing::internal::CaptureStdout();
    auto total = resources().resolve_previous_shader_runtime("label");
    // Without timing the call succeeds with a total of zero and prints nothing, so callers need
    // not check the flag first.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 0.0F);
}

TEST_F(RuntimeTest, TimingReportsTheResolvedDuration) {
    // A device without timestamp queries fails the test here instead of skipping it.
    ASSERT_TRUE(resources().timestamp_query) << "the device lacks timestamp queries";
    resources().timing_enabled = true;
    const std::array<std::uint64_t, 2> stamps{1000000, 3500000};
    // No pass runs in this test; the two stamps are written straight into the buffer that the call
    // reads. Their difference is 2500000 ticks, which at one nanosecond per tick is 2.5 ms.
    ASSERT_TRUE(resources().queue.write_buffer(resources().resolve_buffer, 0, std::as_bytes(std::span(stamps))));
    ::testing::internal::CaptureStdout();
    auto total = resources().resolve_previous_shader_runtime("conv");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "label conv Compute pass duration: 2.5 ms\n");
    ASSERT_TRUE(total);
    // The value 2.5 has an exact float form, so plain equality works. The running total matches it
    // because this is the first duration added.
    EXPECT_EQ(*total, 2.5F);
    EXPECT_EQ(resources().gpu_time_ms, 2.5F);
}

// With timing on, every pass blocks for its timestamps and reports its
// duration under its pipeline label; the total grows by each.
TEST_F(RuntimeTest, TimedPassesReportTheirDurations) {
    ASSERT_TRUE(resources().timestamp_query) << "the device lacks timestamp queries";
    resources().timing_enabled = true;
    auto vars = set_bind_group_vars({{"x", "array<vec4<f32>>"}});
    auto pipeline = nn_compute_pipeline(
        device_,
        compute_main(64, 1, 1, false, vars->declarations,
                     "    vec4 v = x_load(GlobalID.x);\n    for (int i = 0; i < 64; ++i) v = sin(v);\n"
                     "    x_store(GlobalID.x, v);"),
        "busy");
    ASSERT_TRUE(pipeline) << pipeline.error().display();
    ASSERT_TRUE(cache_kernel(resources(), "busy", *pipeline, vars->properties, 1));
    // 4096 floats are 1024 vec4 elements, and 16 groups of 64 invocations cover them exactly, so
    // no index runs past the end.
    auto x = upload({4096}, std::vector<float>(4096, 0.5F), TensorDataType::F32);
    const std::array<TensorHandle, 1> tensors{x};
    const std::array<std::uint32_t, 3> groups{16, 1, 1};
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(run_compute_pass(resources(), tensors, groups, "busy", "none"));
    // The second pass reads what the first one wrote, as x is both source and target. The values
    // do not matter here; running twice shows that there is one report line for each pass.
    ASSERT_TRUE(run_compute_pass(resources(), tensors, groups, "busy", "none"));
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printed.starts_with("label busy Compute pass duration: ")) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
    // Real durations vary from run to run, so the total is checked only for being above zero.
    EXPECT_GT(resources().gpu_time_ms, 0.0F);
}

}  // namespace
}  // namespace virtual_background::testing

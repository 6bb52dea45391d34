/*
 * Runs compute kernels on the fixture's device and checks what they leave in buffers and textures,
 * then checks the messages for requests that must be refused. The kernels are GLSL strings put
 * together by kernel_text and compiled when a pipeline is created. A successful run goes from
 * pipeline to bind group, encoder, compute pass and submit, and the results are read on the CPU
 * after that. Refusals come back from pipeline creation or, for recorded commands, from the
 * encoder's finish.
 */
#include <fmt/format.h>

#include "gpu_fixture.hpp"

namespace shared_lib::gpu::testing {
namespace {

using ComputeTest = GpuTest;

// Kernel text put together at run time from its declarations and body, the
// way generated kernels are.
std::string kernel_text(std::array<std::uint32_t, 3> workgroup, const std::string& declarations,
                        const std::string& body) {
    // Doubled braces are fmt's escape for a literal brace. The declarations and body go in as
    // arguments, so their own braces need no doubling. The newline after the body also ends a
    // trailing // comment there, which would otherwise swallow main's closing brace.
    return fmt::format(
        "#ifdef QM_COMPUTE\nlayout(local_size_x = {}, local_size_y = {}, local_size_z = {}) in;\n{}\n"
        "void main() {{\n    uvec3 GlobalID = gl_GlobalInvocationID;\n{}\n}}\n#endif\n",
        workgroup[0], workgroup[1], workgroup[2], declarations, body);
}

// Four 4x4 groups in x give 16 by 4 invocations, so index = y * 16 + x runs from 0 to 63 and
// matches the 64 vec4 elements (16 bytes each) in both buffers. Changing the workgroup size, the
// dispatch or the 16u in the kernel means changing the buffer sizes too.
TEST_F(ComputeTest, GeneratedKernelWritesStorageBufferAndStorageTexture) {
    const std::string declarations =
        "layout(BINDING(0, 0), std430) buffer Input { vec4 input_values[]; };\n"
        "layout(BINDING(0, 1), std430) buffer Output { vec4 output_values[]; };\n"
        "layout(BINDING(0, 2), rgba8) uniform writeonly image2D output_image;\n"
        "layout(BINDING(0, 3), std140) uniform Uniforms { uint count; float scale; } UNIFORMS;";
    // The index guard: GLSL does not bounds-check buffer access.
    const std::string body =
        "    uint index = GlobalID.y * 16u + GlobalID.x;\n"
        "    if (index < UNIFORMS.count) {\n"
        "        output_values[index] = input_values[index] * UNIFORMS.scale + vec4(float(index));\n"
        "    }\n"
        "    if (GlobalID.x < 4u) {\n"
        "        imageStore(output_image, ivec2(GlobalID.xy), vec4(float(GlobalID.x) / 3.0, float(GlobalID.y) / 3.0, "
        "0.0, 1.0));\n"
        "    }";
    auto pipeline = device_.create_compute_pipeline(
        {.label = "generated", .module = module(kernel_text({4, 4, 1}, declarations, body), "generated")});
    ASSERT_TRUE(pipeline) << pipeline.error().message();
    EXPECT_EQ(pipeline->workgroup_size(), (std::array<std::uint32_t, 3>{4, 4, 1}));

    // The automatic layout, derived from the linked program.
    auto layout = pipeline->get_bind_group_layout(0);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->entries().size(), 4U);
    EXPECT_EQ(layout->entries()[0].kind, BindingKind::StorageBuffer);
    EXPECT_EQ(layout->entries()[1].kind, BindingKind::StorageBuffer);
    EXPECT_EQ(layout->entries()[2].kind, BindingKind::StorageTexture);
    EXPECT_EQ(layout->entries()[3].kind, BindingKind::UniformBuffer);
    EXPECT_EQ(layout->entries()[3].binding, 3U);
    EXPECT_TRUE(has(layout->entries()[0].visibility, ShaderStage::Compute));

    // Fewer than the 64 invocations, so the guard is seen to work: index 39 is written, index 40
    // (x = 8, y = 2) is not.
    constexpr std::uint32_t kCount = 40;
    std::vector<float> input(64 * 4);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 4);
    auto input_buffer = make_buffer(bytes_of(input), BufferUsage::Storage, "input");
    auto output_buffer =
        device_.create_buffer({.label = "output",
                               .size = 64 * 16,
                               .usage = BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst});
    ASSERT_TRUE(output_buffer);
    // Matches the std140 block: count at byte 0, scale at byte 4, then padding to a multiple of 16
    // bytes, as std140 rounds structures.
    struct {
        std::uint32_t count;
        float scale;
        std::uint32_t pad[2];
    } uniforms{kCount, 2.0F, {}};
    auto uniform_buffer = make_buffer(std::as_bytes(std::span(&uniforms, 1)), BufferUsage::Uniform, "uniforms");
    auto image = make_texture(TextureFormat::Bgra8Unorm, 4, 4, TextureUsage::StorageBinding | TextureUsage::CopySrc);

    auto group = device_.create_bind_group({.label = "generated",
                                            .layout = *layout,
                                            .entries = {{0, BufferBinding{input_buffer}},
                                                        {1, BufferBinding{*output_buffer}},
                                                        {2, image.create_view()},
                                                        {3, BufferBinding{uniform_buffer}}}});
    ASSERT_TRUE(group) << group.error().message();

    auto encoder = device_.create_command_encoder("generated");
    // The kernel leaves elements 40 to 63 alone, so the zeros expected there come from this clear.
    // It has to be recorded before the pass, or it would wipe the results.
    encoder->clear_buffer(*output_buffer);
    {
        auto pass = encoder->begin_compute_pass({.label = "generated"});
        pass.set_pipeline(*pipeline);
        pass.set_bind_group(0, *group);
        pass.dispatch_workgroups(4, 1, 1);
    }
    auto staging = device_.create_buffer(
        {.label = "staging", .size = 64 * 16, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    // The output buffer has no MapRead usage, so its bytes reach the CPU by way of the staging
    // buffer.
    encoder->copy_buffer_to_buffer(*output_buffer, 0, *staging, 0, 64 * 16);
    submit(*encoder);

    auto mapped = staging->map(MapMode::Read);
    ASSERT_TRUE(mapped) << mapped.error().message();
    std::vector<float> output(64 * 4);
    std::memcpy(output.data(), mapped->data(), mapped->size());
    ASSERT_TRUE(staging->unmap());
    for (std::uint32_t i = 0; i < 64; ++i) {
        for (std::uint32_t c = 0; c < 4; ++c) {
            // Element 5, lane 3 gives 3 * 2 + 5 = 11. The values are small whole numbers, exact in
            // a float, so they can be compared for equality.
            float expected = i < kCount ? static_cast<float>(c) * 2.0F + static_cast<float>(i) : 0.0F;
            EXPECT_EQ(output[i * 4 + c], expected) << "element " << i << " lane " << c;
        }
    }

    auto pixels = read(image);
    // Thirds of 255 are whole bytes (0, 85, 170, 255), so the unorm conversion has no rounding to
    // allow for. The kernel stores red first under its rgba8 declaration, while the texture's
    // bytes read back in BGRA order.
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            // B, G, R, A: red = x / 3, green = y / 3.
            EXPECT_EQ(pixel_at(pixels, 4, x, y),
                      (Pixel{0, static_cast<std::uint8_t>(y * 85), static_cast<std::uint8_t>(x * 85), 255}))
                << "pixel " << x << ", " << y;
        }
    }
}

TEST_F(ComputeTest, ExplicitLayoutMustCoverTheKernel) {
    auto layout = device_.create_bind_group_layout(
        {.label = "one buffer", .entries = {BindGroupLayoutEntry::storage_buffer(0, ShaderStage::Compute)}});
    ASSERT_TRUE(layout);
    auto pipeline_layout = device_.create_pipeline_layout({.label = "one", .bind_group_layouts = {*layout}});
    ASSERT_TRUE(pipeline_layout);
    const std::string declarations =
        "layout(BINDING(0, 0), std430) buffer A { float a[]; };\nlayout(BINDING(0, 1), std430) buffer B { float b[]; "
        "};";
    // The body uses both buffers, which keeps binding 1 active in the linked program; a declared
    // but unused buffer could be dropped from it and leave nothing to refuse.
    auto m = module(kernel_text({1, 1, 1}, declarations, "    b[GlobalID.x] = a[GlobalID.x];"));
    auto pipeline = device_.create_compute_pipeline({.label = "two buffers", .layout = *pipeline_layout, .module = m});
    ASSERT_FALSE(pipeline);
    EXPECT_NE(pipeline.error().message().find("group 0 binding 1 is not in the pipeline layout \"one\""),
              std::string::npos)
        << pipeline.error().message();
}

TEST_F(ComputeTest, WorkgroupBeyondTheDeviceLimitIsRefused) {
    // The module helper expects success, so the refusal is due at pipeline creation and not here.
    auto m = module(kernel_text({512, 1, 1}, "", "    // nothing"));
    auto pipeline = device_.create_compute_pipeline({.label = "wide", .module = m});
    ASSERT_FALSE(pipeline);
    EXPECT_NE(pipeline.error().message().find("workgroup size 512x1x1 exceeds"), std::string::npos);
}

// Timestamps at the start and end of a compute pass and after it, resolved
// into a buffer and read back: nanoseconds that never go backwards.
TEST_F(ComputeTest, TimestampQueriesResolveIncreasingValues) {
    ASSERT_TRUE(device_.has_feature(Features::TimestampQuery));
    auto queries =
        device_.create_query_set({.label = "ShaderResources Query Set", .type = QueryType::Timestamp, .count = 3});
    ASSERT_TRUE(queries);
    // Three 64-bit timestamps make the 24 bytes.
    auto resolve =
        device_.create_buffer({.label = "ShaderResources Resolve Buffer",
                               .size = 24,
                               .usage = BufferUsage::QueryResolve | BufferUsage::CopySrc | BufferUsage::CopyDst});
    ASSERT_TRUE(resolve);
    const std::string declarations = "layout(BINDING(0, 0), std430) buffer Data { float data[]; };";
    // The sine loop gives the pass measurable work, and storing its sum in the buffer keeps the
    // compiler from removing it. The dispatch of 64 groups of 64 invocations fills the 4096 floats
    // of the data buffer.
    auto pipeline = device_.create_compute_pipeline(
        {.label = "busy",
         .module = module(
             kernel_text({64, 1, 1}, declarations,
                         "    float v = 0.0;\n    for (int i = 0; i < 200; ++i) v += sin(float(i + int(GlobalID.x)));\n"
                         "    data[GlobalID.x] = v;"))});
    ASSERT_TRUE(pipeline) << pipeline.error().message();
    auto data = device_.create_buffer({.label = "data", .size = 4 * 4096, .usage = BufferUsage::Storage});
    auto group = device_.create_bind_group(
        {.label = "busy", .layout = *pipeline->get_bind_group_layout(0), .entries = {{0, BufferBinding{*data}}}});
    ASSERT_TRUE(group);

    auto encoder = device_.create_command_encoder("timed");
    {
        auto pass =
            encoder->begin_compute_pass({.label = "timed", .timestamp_writes = PassTimestampWrites{*queries, 0, 1}});
        pass.set_pipeline(*pipeline);
        pass.set_bind_group(0, *group);
        pass.dispatch_workgroups(64);
    }
    encoder->write_timestamp(*queries, 2);
    encoder->resolve_query_set(*queries, 0, 3, *resolve, 0);
    submit(*encoder);

    auto bytes = device_.read_buffer(*resolve);
    ASSERT_TRUE(bytes);
    std::uint64_t t[3];
    std::memcpy(t, bytes->data(), 24);
    // Neighbouring timestamps may be equal if the clock is coarse, so strict growth is asked for
    // just across the whole span, from the start of the pass to after it.
    EXPECT_GT(t[0], 0U);
    EXPECT_LE(t[0], t[1]);
    EXPECT_LE(t[1], t[2]);
    EXPECT_LT(t[0], t[2]);
}

// Each case breaks one rule alone: offset 0 is aligned but the usage is missing, while offset 8
// has the usage but not the alignment. Both ranges fit, as two results take 16 bytes of the 512.
TEST_F(ComputeTest, QueryResolutionNeedsTheUsageAndAnAlignedOffset) {
    auto queries = device_.create_query_set({.label = "q", .count = 2});
    ASSERT_TRUE(queries);
    auto plain = device_.create_buffer({.label = "plain", .size = 512, .usage = BufferUsage::CopySrc});
    auto resolvable = device_.create_buffer({.label = "resolvable", .size = 512, .usage = BufferUsage::QueryResolve});
    struct Case {
        Buffer buffer;
        std::uint64_t offset;
        const char* message_part;
    };
    for (const auto& c :
         {Case{*plain, 0, "lacks the query-resolve usage"}, Case{*resolvable, 8, "not a multiple of 256"}}) {
        // A new encoder for each case, since a recording error is kept in the encoder and reported
        // by finish, not by the call that caused it.
        auto encoder = device_.create_command_encoder();
        encoder->write_timestamp(*queries, 0);
        encoder->resolve_query_set(*queries, 0, 2, c.buffer, c.offset);
        auto finished = encoder->finish();
        ASSERT_FALSE(finished);
        EXPECT_NE(finished.error().message().find(c.message_part), std::string::npos) << finished.error().message();
    }
}

}  // namespace
}  // namespace shared_lib::gpu::testing

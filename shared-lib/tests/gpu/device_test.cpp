/*
 * Exercises the device layer itself: limits and features, buffers, textures, copies, error
 * messages and the rule that a device belongs to one thread at a time. Tests that move data write
 * it through the layer and read it back by mapping a buffer or through the device's read calls,
 * comparing exact values. Tests of misuse look for a fragment of the error message, so that
 * wording is part of what they hold fixed. The thread tests pass handles between a worker and the
 * test's thread, and join before comparing results.
 */
#include <epoxy/gl.h>
#include <malloc.h>

#include <future>
#include <memory>
#include <thread>

#include "gpu/objects.hpp"
#include "gpu_fixture.hpp"
#include "shared_lib/utils/frame_memory.hpp"

namespace shared_lib::gpu::testing {
namespace {

using DeviceTest = GpuTest;

// The fixture asks for the adapter's whole feature set but names no limits, so the device's limits
// stay at the baseline even where the adapter could do more.
TEST_F(DeviceTest, AdapterReportsLayerFeaturesAndDeviceKeepsRequestedLimits) {
    auto features = adapter_->features();
    EXPECT_TRUE(has(features, Features::Bgra8UnormStorage));
    EXPECT_TRUE(has(features, Features::TimestampQuery));  // llvmpipe has 64-bit GL_TIMESTAMP
    EXPECT_FALSE(adapter_->get_info().name.empty());
    EXPECT_GE(adapter_->limits().max_texture_dimension_2d, 8192U);
    EXPECT_EQ(adapter_->limits().max_bind_groups, 4U);
    // The device has the requested (baseline) limits, not the adapter's.
    EXPECT_EQ(device_.limits(), Limits::baseline());
    EXPECT_EQ(device_.limits().max_texture_dimension_2d, 8192U);
    EXPECT_EQ(device_.owner_thread(), std::this_thread::get_id());
}

// A frame's worth of driver memory freed in small blocks stays with the
// process, so that the next frame does not fault it in again page by page:
// the malloc top pad that the programme's start-up sets (tests/main.cpp, as
// app/src/main.cpp does).
TEST_F(DeviceTest, FreedFrameMemoryStaysWithTheProcess) {
    if (!shared_lib::utils::kGlibcMalloc)
        GTEST_SKIP() << "built with a sanitizer, whose allocator replaces glibc's malloc";
    // 64 KiB lies below glibc's default mmap threshold of 128 KiB, so the blocks are cut from the
    // heap; larger ones could be mapped singly and go back to the system at once when freed.
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<std::byte[]>> blocks(400);  // 25 MB
    for (auto& b : blocks) {
        b = std::make_unique<std::byte[]>(kBlock);  // zeroed: every page touched
    }
    while (!blocks.empty()) blocks.pop_back();
    // keepcost is the free space at the top of the main heap; 16 MiB of the 25 MiB freed must
    // still be there.
    EXPECT_GE(mallinfo2().keepcost, std::size_t{16} << 20);
}

TEST_F(DeviceTest, RequestBeyondTheAdapterIsRefused) {
    Limits too_much;
    too_much.max_texture_dimension_2d = adapter_->limits().max_texture_dimension_2d * 2;
    auto device = adapter_->request_device({.label = "greedy", .required_limits = too_much});
    ASSERT_FALSE(device);
    EXPECT_NE(device.error().message().find("maxTextureDimension2D"), std::string::npos);
}

TEST_F(DeviceTest, TextureLargerThanTheDeviceLimitIsRefused) {
    // One texel past the device's 8192. The adapter may allow more, but the device is held to the
    // limits it was created with.
    auto texture = device_.create_texture(
        {.label = "huge", .size = {8193, 4, 1}, .format = TextureFormat::Rgba8Unorm, .usage = TextureUsage::CopySrc});
    ASSERT_FALSE(texture);
    EXPECT_NE(texture.error().message().find("maxTextureDimension2D 8192"), std::string::npos);
}

TEST_F(DeviceTest, BufferUploadCopyMapAndReadBack) {
    std::vector<std::uint32_t> data{1, 2, 3, 4, 5, 6, 7, 8};
    auto source = make_buffer(bytes_of(data), BufferUsage::CopySrc | BufferUsage::CopyDst, "source");
    auto staging =
        device_.create_buffer({.label = "staging", .size = 32, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    ASSERT_TRUE(staging);

    std::vector<std::uint32_t> patch{40, 50};
    // Byte 12 is element 3, so the patch replaces 4 and 5 with 40 and 50. The write comes before
    // the copy is submitted, so the staging buffer receives the patched data.
    ASSERT_TRUE(queue_.write_buffer(source, 12, bytes_of(patch)));
    auto encoder = device_.create_command_encoder("copy");
    ASSERT_TRUE(encoder);
    encoder->copy_buffer_to_buffer(source, 0, *staging, 0, 32);
    submit(*encoder);

    auto mapped = staging->map(MapMode::Read);
    ASSERT_TRUE(mapped) << mapped.error().message();
    std::vector<std::uint32_t> got(8);
    std::memcpy(got.data(), mapped->data(), 32);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 40, 50, 6, 7, 8}));
    EXPECT_FALSE(staging->map(MapMode::Read));  // one mapping at a time
    ASSERT_TRUE(staging->unmap());

    // Bytes 16 to 23 are elements 4 and 5: the second patched value, 50, and the untouched 6.
    auto range = device_.read_buffer(source, 16, 8);
    ASSERT_TRUE(range);
    std::uint32_t two[2];
    std::memcpy(two, range->data(), 8);
    EXPECT_EQ(two[0], 50U);
    EXPECT_EQ(two[1], 6U);
}

TEST_F(DeviceTest, BufferMappedAtCreationKeepsWhatWasWritten) {
    auto buffer = device_.create_buffer(
        {.label = "init", .size = 8, .usage = BufferUsage::Vertex | BufferUsage::CopySrc, .mapped_at_creation = true});
    ASSERT_TRUE(buffer);
    // The buffer has neither CopyDst nor MapRead usage: mapping at creation is how its contents
    // get in. The unmap has to come before the read, which then finds byte 7 as 7 * 3 = 21.
    auto range = buffer->mapped_range();
    ASSERT_EQ(range.size(), 8U);
    for (std::size_t i = 0; i < 8; ++i) range[i] = static_cast<std::byte>(i * 3);
    ASSERT_TRUE(buffer->unmap());
    auto back = device_.read_buffer(*buffer);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[7], std::byte{21});
}

// Rows padded to 256 bytes, as read-back code lays them out, both ways
// between a buffer and a texture region.
TEST_F(DeviceTest, TextureRegionsCopyThroughPaddedBufferRows) {
    auto texture = make_texture(TextureFormat::Bgra8Unorm, 4, 3);
    // Row 0 holds 1 to 8 and row 1, from byte 256, holds 11 to 18, so a wrong stride or a swapped
    // row shows up in the values. Two 4-byte texels fill 8 bytes of each 256-byte row.
    std::vector<std::uint8_t> upload(256 * 2 + 8, 0);
    for (std::uint32_t row = 0; row < 2; ++row) {
        for (std::uint32_t i = 0; i < 8; ++i) upload[256 * row + i] = static_cast<std::uint8_t>(10 * row + i + 1);
    }
    auto source = make_buffer(bytes_of(upload), BufferUsage::CopySrc, "rows in");
    auto destination = device_.create_buffer(
        {.label = "rows out", .size = 256 * 3, .usage = BufferUsage::CopyDst | BufferUsage::MapRead});
    ASSERT_TRUE(destination);
    auto encoder = device_.create_command_encoder("rows");
    ASSERT_TRUE(encoder);
    // Two rows of two texels into (1, 1)..(2, 2).
    encoder->copy_buffer_to_texture({.buffer = source, .layout = {.offset = 0, .bytes_per_row = 256}},
                                    {.texture = texture, .origin = {1, 1, 0}}, {2, 2, 1});
    // An offset that differs from the upload's puts the rows at bytes 256 and 512, so the checks
    // below also cover the offset.
    encoder->copy_texture_to_buffer({.texture = texture, .origin = {1, 1, 0}},
                                    {.buffer = *destination, .layout = {.offset = 256, .bytes_per_row = 256}},
                                    {2, 2, 1});
    submit(*encoder);
    auto mapped = destination->map(MapMode::Read);
    ASSERT_TRUE(mapped);
    auto at = [&](std::size_t i) { return static_cast<int>((*mapped)[i]); };
    EXPECT_EQ(at(256), 1);
    EXPECT_EQ(at(256 + 7), 8);
    EXPECT_EQ(at(512), 11);
    EXPECT_EQ(at(512 + 7), 18);
    EXPECT_EQ(at(256 + 8), 0);  // padding untouched
    ASSERT_TRUE(destination->unmap());
    // The texture outside the region is untouched.
    auto pixels = read(texture);
    EXPECT_EQ(pixel_at(pixels, 4, 0, 0), (Pixel{0, 0, 0, 0}));
    // Texel (2, 2) is the second texel of the region's second row: bytes 4 to 7 of the run 11 to
    // 18, which are 15 to 18.
    EXPECT_EQ(pixel_at(pixels, 4, 2, 2), (Pixel{15, 16, 17, 18}));
}

// One misuse and the error expected of it. The call must return the layer's error; an empty
// success makes the loop's assertion fail under the case's name.
struct RefusedCase {
    const char* name;
    std::function<AppResult<void>(Device&, Queue&)> call;
    const char* message_part;
};

TEST_F(DeviceTest, MisuseGivesClearErrors) {
    const std::vector<RefusedCase> cases{
        {"zero-size texture",
         [](Device& d, Queue&) -> AppResult<void> {
             auto t = d.create_texture({.label = "empty",
                                        .size = {0, 16, 1},
                                        .format = TextureFormat::Bgra8Unorm,
                                        .usage = TextureUsage::RenderAttachment});
             // The create call returns a texture and not void, so its outcome is repacked: success
             // becomes an empty result and the error is passed on.
             if (t) return {};
             return std::unexpected(t.error());
         },
         "Cannot create texture \"empty\" (0x16 bgra8unorm): a size of zero"},
        {"write past the end",
         [](Device& d, Queue& q) -> AppResult<void> {
             auto b = d.create_buffer({.label = "small", .size = 4, .usage = BufferUsage::CopyDst});
             // Eight bytes for a four-byte buffer; the usage is right, so the range is the one
             // thing wrong.
             std::array<std::uint32_t, 2> two{1, 2};
             return q.write_buffer(*b, 0, bytes_of(two));
         },
         "outside buffer \"small\""},
        {"write without copy-destination",
         [](Device& d, Queue& q) -> AppResult<void> {
             auto b = d.create_buffer({.label = "vertices", .size = 4, .usage = BufferUsage::Vertex});
             std::array<std::uint32_t, 1> one{1};
             return q.write_buffer(*b, 0, bytes_of(one));
         },
         "lacks the copy-destination usage"},
        {"map without map-read",
         [](Device& d, Queue&) -> AppResult<void> {
             auto b = d.create_buffer({.label = "uniforms", .size = 16, .usage = BufferUsage::Uniform});
             auto m = b->map(MapMode::Read);
             if (m) return {};
             return std::unexpected(m.error());
         },
         "lacks the map-read usage"},
        {"srgb storage texture",
         [](Device& d, Queue&) -> AppResult<void> {
             auto t = d.create_texture({.label = "srgb",
                                        .size = {4, 4, 1},
                                        .format = TextureFormat::Rgba8UnormSrgb,
                                        .usage = TextureUsage::StorageBinding});
             if (t) return {};
             return std::unexpected(t.error());
         },
         "not a storage format"},
        {"timestamp query beyond 4096",
         [](Device& d, Queue&) -> AppResult<void> {
             auto q = d.create_query_set({.label = "many", .count = 5000});
             if (q) return {};
             return std::unexpected(q.error());
         },
         "count 5000"},
    };
    for (const auto& c : cases) {
        auto result = c.call(device_, queue_);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
            << c.name << ": " << result.error().message();
    }
}

TEST_F(DeviceTest, ShaderSyntaxErrorCarriesTheCompilerLog) {
    // The module is accepted with the bad text, and the error arrives when the pipeline compiles
    // it. The incomplete assignment is on the third line of this string, which is the 3 looked for
    // in Mesa's line(column) position below.
    auto broken =
        module("#ifdef QM_COMPUTE\nlayout(local_size_x = 1) in;\nvoid main() { int x = ; }\n#endif\n", "broken");
    auto pipeline = device_.create_compute_pipeline({.label = "broken", .module = broken});
    ASSERT_FALSE(pipeline);
    const auto& message = pipeline.error().message();
    EXPECT_NE(message.find("Shader compilation error in the compute stage \"main\" of \"broken\""), std::string::npos)
        << message;
    // Mesa's log names the line of the module's own text.
    EXPECT_NE(message.find("3("), std::string::npos) << message;
    EXPECT_NE(message.find("syntax error"), std::string::npos) << message;
}

TEST_F(DeviceTest, UseFromAnotherThreadIsRefusedWithoutTouchingGl) {
    auto encoder = device_.create_command_encoder("foreign");
    ASSERT_TRUE(encoder);
    auto texture = make_texture(TextureFormat::Bgra8Unorm, 2, 2);
    std::string buffer_error;
    std::string finish_error;
    // The messages are carried out of the thread in strings and checked on the test's own. The
    // thread is joined at once, so they can be read afterwards without a lock.
    std::thread([&] {
        auto buffer = device_.create_buffer({.label = "nope", .size = 4, .usage = BufferUsage::Uniform});
        buffer_error = buffer ? "" : buffer.error().message();
        {
            // Beginning the pass gives no result to check; the misuse is kept in the encoder and
            // shows at finish.
            auto pass = encoder->begin_render_pass(
                {.color_attachments = {RenderPassColorAttachment{.view = texture.create_view()}}});
        }
        auto finished = encoder->finish();
        finish_error = finished ? "" : finished.error().message();
    }).join();
    EXPECT_NE(buffer_error.find("GPU device \"test device\" belongs to thread"), std::string::npos) << buffer_error;
    EXPECT_NE(finish_error.find("cannot be used on thread"), std::string::npos) << finish_error;
    // The owning thread still works.
    EXPECT_TRUE(device_.create_buffer({.label = "fine", .size = 4, .usage = BufferUsage::Uniform}));
}

// The last handle of an object may go on a thread without a GL context; its
// GL name is then released the next time a device of the group is used.
TEST_F(DeviceTest, ObjectDroppedOnAThreadWithoutContextIsReleasedLater) {
    auto texture = make_texture(TextureFormat::Rgba8Unorm, 2, 2);
    auto buffer = make_buffer(bytes_of(std::vector<std::uint32_t>{1, 2}), BufferUsage::Uniform);
    // The test looks at GL names, which the layer keeps to itself.
    GLuint texture_name = detail::gl_name(texture);
    // Plain integers outlive the handles, which are moved into the thread below, so GL can still
    // be asked about the names afterwards.
    GLuint buffer_name = detail::gl_name(buffer);
    ASSERT_TRUE(glIsTexture(texture_name));
    ASSERT_TRUE(glIsBuffer(buffer_name));
    // Moving leaves no handle in this scope, so the assignments in the thread drop the last ones
    // there. The lambda is mutable because it overwrites its captures.
    std::thread([t = std::move(texture), b = std::move(buffer)]() mutable {
        t = Texture();
        b = Buffer();
    }).join();
    EXPECT_TRUE(glIsTexture(texture_name));  // nothing current there: not yet released
    // Creating an encoder is simply a use of the device; it runs the pending release, so the
    // checks below must follow it.
    ASSERT_TRUE(device_.create_command_encoder());
    EXPECT_FALSE(glIsTexture(texture_name));
    EXPECT_FALSE(glIsBuffer(buffer_name));
}

TEST_F(DeviceTest, SharedDeviceSeesTexturesAcrossThreadsAndIsOwnedByOneThreadAtATime) {
    // A texture filled on this thread...
    auto texture = make_texture(TextureFormat::Bgra8Unorm, 4, 4);
    {
        // A render pass with no draw still performs its clear. The pass is a temporary and ends
        // with its statement, before submit finishes the encoder.
        auto encoder = device_.create_command_encoder();
        ASSERT_TRUE(encoder);
        encoder->begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{
                 .view = texture.create_view(), .ops = {.load = LoadOp::Clear, .clear_value = {1.0, 0.0, 0.0, 1.0}}}}});
        submit(*encoder);
        // GL makes a change dependable in another context of the share group once it has
        // completed, so the clear is waited for before the worker reads the texture.
        ASSERT_TRUE(queue_.wait_idle());
    }
    // The new device has its own GL context on the same display, and no owner until a thread
    // attaches it.
    auto shared = device_.create_shared_device("worker device");
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->owner_thread().has_value());
    EXPECT_NE(shared->native_handles().egl_context, device_.native_handles().egl_context);
    EXPECT_EQ(shared->native_handles().egl_display, device_.native_handles().egl_display);

    // Two signals set the order: attached tells this thread that the worker owns the device, and
    // may_finish keeps the worker from detaching until this thread has been refused.
    std::promise<void> attached;
    std::promise<void> may_finish;
    auto may_finish_future = may_finish.get_future();
    Texture made_by_worker;
    std::vector<std::byte> seen_by_worker;
    std::thread worker([&] {
        ASSERT_TRUE(shared->attach());
        attached.set_value();
        // ...is read on the worker's own context.
        auto pixels = shared->read_texture(texture);
        ASSERT_TRUE(pixels);
        seen_by_worker = *pixels;
        // And a texture drawn there is visible back on the first thread.
        auto target = shared->create_texture({.label = "worker target",
                                              .size = {2, 2, 1},
                                              .format = TextureFormat::Rgba8Unorm,
                                              .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        ASSERT_TRUE(target);
        auto encoder = shared->create_command_encoder();
        encoder->begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{
                 .view = target->create_view(), .ops = {.load = LoadOp::Clear, .clear_value = {0.0, 1.0, 0.0, 1.0}}}}});
        ASSERT_TRUE(encoder->finish());
        // The same wait in the other direction, before the texture is handed to the first device.
        ASSERT_TRUE(shared->queue().wait_idle());
        made_by_worker = *target;
        may_finish_future.wait();
        ASSERT_TRUE(shared->detach());
    });
    attached.get_future().wait();
    // While the worker owns it, this thread can neither use nor attach it.
    auto refused = shared->attach();
    EXPECT_FALSE(refused);
    // EXPECT_FALSE does not stop the test, and error() may be read only when there is no value,
    // hence the check before it.
    if (!refused) {
        EXPECT_NE(refused.error().message().find("is attached to thread"), std::string::npos);
    }
    may_finish.set_value();
    worker.join();

    // 4 x 4 texels of 4 bytes. Red reads 0, 0, 255, 255 in a BGRA texture; the worker's green
    // reads 0, 255, 0, 255 in an RGBA one.
    ASSERT_EQ(seen_by_worker.size(), 64U);
    EXPECT_EQ(pixel_at(seen_by_worker, 4, 3, 3), (Pixel{0, 0, 255, 255}));
    ASSERT_TRUE(made_by_worker);
    auto back = read(made_by_worker);
    EXPECT_EQ(pixel_at(back, 2, 1, 1), (Pixel{0, 255, 0, 255}));
    // Detached, it can move to this thread.
    EXPECT_TRUE(shared->attach());
    EXPECT_EQ(shared->owner_thread(), std::this_thread::get_id());
}

}  // namespace
}  // namespace shared_lib::gpu::testing

/*
 * Checks that GStreamer's GL elements can work in contexts that share textures with the GPU
 * device. One test sends a red frame through glupload, copies its texture on the device's side and
 * reads the pixels back; the other tries to create the shared context from a thread that does not
 * own the device. The context has to be provided before the pipeline starts, and the frame stays
 * mapped until the device has read its copy.
 */
#include <epoxy/gl.h>
// After epoxy: GStreamer's GL headers then skip the system GL header.
#include <gst/gl/gl.h>
#include <gst/gl/gstglfuncs.h>

#include "gpu/gpu_fixture.hpp"
#include "gst/gst_test_support.hpp"
#include "shared_lib/gst/gl/shared_gl_context.hpp"

namespace {

using shared_lib::gpu::Texture;
using shared_lib::gpu::TextureFormat;
using shared_lib::gpu::TextureUsage;
using shared_lib::gpu::testing::pixel_at;
using shared_lib::gst::gl::SharedGlContext;

class SharedGlContextTest : public shared_lib::gpu::testing::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A skip or fatal failure in the base set-up only returns from that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        gst_test::ensure_gstreamer();
    }
};

void finish_gl(GstGLContext* context, gpointer /*data*/) { context->gl_vtable->Finish(); }

TEST_F(SharedGlContextTest, UploadedFrameIsATextureOfOurShareGroup) {
    auto shared = SharedGlContext::create(device_);
    ASSERT_TRUE(shared) << shared.error().message();
    // These sizes must match the caps in the launch text below.
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    auto pipeline = gst_test::launch(
        "videotestsrc num-buffers=1 pattern=red ! video/x-raw,format=RGBA,width=64,height=48 ! glupload ! "
        "video/x-raw(memory:GLMemory),format=RGBA ! appsink name=sink");
    ASSERT_TRUE(pipeline);
    // Must come before play(): glupload looks for a display and context while it changes state.
    shared->provide_to(pipeline.get());
    ASSERT_TRUE(gst_test::play(pipeline.get()));
    auto sink = gst_test::child(pipeline.get(), "sink");
    GstSample* sample = gst_test::pull(sink.get());
    ASSERT_NE(sample, nullptr) << "no frame from glupload";

    GstMemory* memory = gst_buffer_peek_memory(gst_sample_get_buffer(sample), 0);
    ASSERT_TRUE(gst_is_gl_memory(memory));
    GstGLContext* upload_context = reinterpret_cast<GstGLBaseMemory*>(memory)->context;
    // glupload made its own context on our display, in our share group.
    EXPECT_TRUE(gst_gl_context_can_share(upload_context, shared->context()));
    // Unlike the context read above, the display comes back with a reference of its own, hence the
    // unref.
    GstGLDisplay* display = gst_gl_context_get_display(upload_context);
    EXPECT_EQ(display, shared->display());
    gst_object_unref(display);

    // Mapping for GL uploads the frame on GStreamer's GL thread; finishing
    // there makes the texels visible to the other contexts of the group.
    GstMapInfo map;
    ASSERT_TRUE(gst_memory_map(memory, &map, static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL)));
    // For a GL map the data points at the texture's name, not at pixels.
    auto name = *reinterpret_cast<guint*>(map.data);
    // Returns only after finish_gl has run on the GL thread, so the copy below starts from a
    // finished upload.
    gst_gl_context_thread_add(upload_context, finish_gl, nullptr);

    Texture copy = make_texture(TextureFormat::Rgba8Unorm, kWidth, kHeight);
    ASSERT_TRUE(device_.attach());
    // The name from GStreamer's context is valid here only because both contexts are in one share
    // group.
    glCopyImageSubData(name, GL_TEXTURE_2D, 0, 0, 0, 0, copy.native_name(), GL_TEXTURE_2D, 0, 0, 0, 0, kWidth, kHeight,
                       1);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    auto pixels = device_.read_texture(copy);
    // The pixels are in ordinary memory by now, so the frame and pipeline are released before the
    // assertions that could leave the test early.
    gst_memory_unmap(memory, &map);
    gst_sample_unref(sample);
    gst_test::stop(pipeline.get());

    ASSERT_TRUE(pixels) << pixels.error().message();
    // Three corners and a point near the centre; 63,47 is the last texel of 64 x 48, so a copy
    // that is cut short shows up.
    for (auto [x, y] : {std::pair{0U, 0U}, std::pair{63U, 0U}, std::pair{31U, 23U}, std::pair{63U, 47U}}) {
        EXPECT_EQ(pixel_at(*pixels, kWidth, x, y), (shared_lib::gpu::testing::Pixel{255, 0, 0, 255})) << x << "," << y;
    }
}

TEST_F(SharedGlContextTest, DeviceOwnedByAnotherThreadIsRefused) {
    std::optional<shared_lib::AppResult<SharedGlContext>> result;
    // The join makes the result visible to this thread without a lock.
    std::thread([&] { result.emplace(SharedGlContext::create(device_)); }).join();
    ASSERT_TRUE(result && !*result);
    EXPECT_NE(result->error().message().find("is attached to thread"), std::string::npos) << result->error().message();
}

}  // namespace

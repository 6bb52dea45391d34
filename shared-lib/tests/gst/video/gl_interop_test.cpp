/*
 * Checks that a frame uploaded by GStreamer can be copied into textures of the test's own device,
 * and that a copy which cannot be done comes back as an error. The fixture sets up the shared GL
 * context first, lets the pipeline's sink offer it, and then pulls a single sample. The tests pass
 * that sample's buffer to the copy function together with their destination textures, and the
 * successful copy is verified by reading pixels back.
 */
#include "shared_lib/gst/video/gl_interop.hpp"

#include <gst/app/app.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "video_test_support.hpp"

namespace {

using namespace video_test;
namespace gl_interop = gst::video::gl_interop;

// One red 64 × 48 frame uploaded by glupload, whose context queries the
// sink answers with our share group.
class GlInteropTest : public VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        // A fatal failure or skip in the base set-up returns only from that function, so it is
        // checked here before the device is used.
        if (IsSkipped() || HasFatalFailure()) return;
        auto context = gl_interop::EglContext::create(device_, "interop test");
        ASSERT_TRUE(context) << context.error().message();
        auto shared = gl_interop::create_shared_gl_context(std::move(*context));
        ASSERT_TRUE(shared) << shared.error().message();
        shared_.emplace(std::move(*shared));
        pipeline_ = gst_test::launch(
            "videotestsrc num-buffers=1 pattern=red ! video/x-raw,format=RGBA,width=64,height=48 ! glupload ! "
            "video/x-raw(memory:GLMemory),format=RGBA ! appsink name=sink");
        ASSERT_TRUE(pipeline_);
        auto sink = gst_test::child(pipeline_.get(), "sink");
        // The answer must be in place before the pipeline plays, because GL elements ask for a
        // context while they start.
        ASSERT_TRUE(gl_interop::answer_gl_context_queries(sink.get(), "sink", *shared_));
        ASSERT_TRUE(gst_test::play(pipeline_.get()));
        sample_ = gst_test::pull(sink.get());
        ASSERT_NE(sample_, nullptr) << "no frame from glupload";
    }
    // This runs even when the set-up stopped half way, hence the null checks. The sample goes
    // first, while the pipeline that made its memory still exists.
    void TearDown() override {
        if (sample_ != nullptr) gst_sample_unref(sample_);
        if (pipeline_) gst_test::stop(pipeline_.get());
        VideoTest::TearDown();
    }

    gpu::Texture texture(gpu::TextureFormat format, std::uint32_t width, std::uint32_t height) {
        auto made =
            device_.create_texture({.label = "destination",
                                    .size = {width, height, 1},
                                    .format = format,
                                    .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
        // A function that returns a value cannot use ASSERT, so a failure is recorded and an empty
        // texture is returned.
        EXPECT_TRUE(made) << made.error().message();
        return made ? *made : gpu::Texture();
    }

    // Declared before the pipeline and so destroyed after it, since members go in reverse order.
    std::optional<gl_interop::SharedGLContext> shared_;
    gst::GstRef<GstElement> pipeline_;
    GstSample* sample_ = nullptr;
};

TEST_F(GlInteropTest, UploadedFrameIsCopiedIntoTexturesOfOurShareGroup) {
    GstMemory* memory = gst_buffer_peek_memory(gst_sample_get_buffer(sample_), 0);
    ASSERT_TRUE(gst_is_gl_memory(memory));
    // glupload made its own context, sharing with ours.
    GstGLContext* upload_context = reinterpret_cast<GstGLBaseMemory*>(memory)->context;
    EXPECT_TRUE(gst_gl_context_can_share(upload_context, shared_->gst_gl_context.get()));

    auto whole = texture(gpu::TextureFormat::Bgra8Unorm, 64, 48);
    auto corner = texture(gpu::TextureFormat::Bgra8Unorm, 16, 16);
    const gpu::Texture destinations[] = {whole, corner};
    // One call fills both destinations, although their sizes differ.
    auto copied = gl_interop::copy_from_gl_memory(shared_->egl_context, gst_sample_get_buffer(sample_), destinations);
    ASSERT_TRUE(copied) << copied.error().message();
    // The destination is BGRA, so red is the third byte.
    const std::array<std::uint8_t, 4> red{0, 0, 255, 255};
    for (auto [x, y] : {std::pair{0U, 0U}, std::pair{63U, 0U}, std::pair{31U, 23U}, std::pair{63U, 47U}}) {
        EXPECT_EQ(pixel(whole, x, y), red) << x << "," << y;
    }
    // The last pixel of the 16 × 16 texture. With a frame of one colour this shows that the
    // texture was filled, not which part of the frame it took.
    EXPECT_EQ(pixel(corner, 15, 15), red);
}

TEST_F(GlInteropTest, CopyThatCannotHappenIsAnErrorForTheCaller) {
    // A depth texture cannot take a colour frame.
    auto depth = texture(gpu::TextureFormat::Depth32Float, 64, 48);
    const gpu::Texture destinations[] = {depth};
    auto copied = gl_interop::copy_from_gl_memory(shared_->egl_context, gst_sample_get_buffer(sample_), destinations);
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().message().starts_with("Failed to copy gl texture: ")) << copied.error().message();

    // A buffer without GL memory is refused before any GL work.
    GstBuffer* plain = gst_buffer_new_allocate(nullptr, 16, nullptr);
    auto refused = gl_interop::copy_from_gl_memory(shared_->egl_context, plain, destinations);
    // Released before the assertions, which would return early and leak it.
    gst_buffer_unref(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to get GL memory from buffer");
}

}  // namespace

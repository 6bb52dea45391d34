// Video through the render core: a real GStreamer test source feeds our
// texture source, whose texture the main canvas draws; and the output
// texture read back the way the recorder's video track reads it.

#include <gst/gst.h>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "support/block_on.hpp"
#include "support/render_harness.hpp"
#include "support/test_camera.hpp"
#include "support/end_runtime.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace bridge = shared_lib::gst::video::bridge;
using test_support::block_on;
using test_support::eventually;

class VideoTexture : public RenderTest {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        RenderTest::SetUp();
        runtime_ = shared_lib::async::Runtime::create(2);
    }
    void TearDown() override {
        test_support::end_runtime(runtime_);
    }
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
};

TEST_F(VideoTexture, AVideoTestSourceIsDrawnWhereItsNodeIs) {
    GraphFixture f;
    f.scene("main");
    f.camera("cam", 64, 48);
    f.place("n-cam", "cam").in("main").at(960, 540).scale(10, 10);
    auto& canvas = main_canvas(studio_of(f));

    auto video = test_support::test_camera("camera-1", "blue", 64, 48, shared_lib::async::RuntimeHandle(runtime_), device_);
    ASSERT_TRUE(video) << video.error().message();

    const auto& source = *canvas.studio->graph.source("cam").value();
    auto resource = block_on(ge::gpu_pipeline::texture::TextureResource::create_from_video_source(
        source, canvas.key, *video, device_, pipeline_->bind_group_layouts().texture));
    ASSERT_TRUE(resource) << resource.error().message();
    EXPECT_EQ(resource->width(), 64U);
    canvas.renderer.resources.insert_texture("cam", std::move(*resource));
    ASSERT_TRUE(block_on(video->activate()));

    // Frames arrive on GStreamer's thread; each frame drawn shows the latest.
    EXPECT_TRUE(eventually([&] {
        frame();
        return near(at(output_pixels(), 1280, 780), kBlue);
    })) << "the camera's frames reach the output";
    const auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 900, 780), kClear)) << "left of the node";
    EXPECT_TRUE(near(at(out, 1280, 500), kClear)) << "above the node";
    ASSERT_TRUE(block_on(video->deactivate()));

    studio::source::ShapeSource shape;
    shape.id = "shape";
    auto refused = block_on(ge::gpu_pipeline::texture::TextureResource::create_from_video_source(
        shape, canvas.key, *video, device_, pipeline_->bind_group_layouts().texture));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unsupported source type for video texture creation");
}

TEST_F(VideoTexture, TheRecorderReadsTheMainCanvasFromTheOutputTexture) {
    GraphFixture f;
    f.scene("main");
    f.shape("red", 960, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    f.place("n", "red").in("main");
    main_canvas(studio_of(f));
    frame();
    ASSERT_EQ(announcements_.size(), 1U);
    const auto& announced = announcements_.back();

    // The recorder's video track reads the announced texture through a GL
    // context of its own into a system-memory buffer.
    auto context = shared_lib::gst::video::gl_interop::EglContext::create(announced.device, "recorder");
    ASSERT_TRUE(context) << context.error().message();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, std::size_t{kWidth} * kHeight * 4, nullptr);
    ASSERT_TRUE(shared_lib::gst::video::gl_interop::read_texture_into(*context, announced.texture, buffer));
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    std::vector<std::byte> bytes(reinterpret_cast<std::byte*>(map.data), reinterpret_cast<std::byte*>(map.data) + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    EXPECT_EQ(bytes, output_pixels());
    EXPECT_TRUE(near(pixel(bytes, kWidth, 10, 100), kRed));
    EXPECT_TRUE(near(pixel(bytes, kWidth, 300, 100), kClear));
}

}  // namespace

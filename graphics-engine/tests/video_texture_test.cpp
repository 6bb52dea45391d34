// Video through the render core: a real GStreamer test source feeds our
// texture source, whose texture the main canvas draws; and the output
// texture read back the way the recorder's video track reads it.

#include <gst/gst.h>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/gst/video/gl_interop.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/render_harness.hpp"
#include "support/test_camera.hpp"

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
    void TearDown() override { test_support::end_runtime(runtime_); }
    // A test camera of the given pattern and size, not yet activated.
    shared_lib::AppResult<bridge::GlTextureSource> camera(const std::string& pattern, std::uint32_t width,
                                                          std::uint32_t height) {
        return test_support::test_camera("camera-1", pattern, width, height, shared_lib::async::RuntimeHandle(runtime_),
                                         device_);
    }
    // The video texture of `source` for the canvas `key`, as the engine asks for it.
    shared_lib::AppResult<ge::passes::texture::TextureResource> video_texture(const studio::source::Source& source,
                                                                              const cs::CanvasKey& key,
                                                                              bridge::VideoTextureSource& video) {
        return block_on(ge::passes::texture::TextureResource::create_from_video_source(
            source, key, video, device_, pipeline_->bind_group_layouts().texture));
    }
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
};

TEST_F(VideoTexture, AVideoTestSourceIsDrawnWhereItsNodeIs) {
    GraphFixture f;
    f.scene("main");
    f.camera("cam", 64, 48);
    f.place("n-cam", "cam").in("main").at(960, 540).scale(10, 10);
    auto& canvas = main_canvas(studio_of(f));

    auto video = camera("blue", 64, 48);
    ASSERT_TRUE(video) << video.error().message();

    const auto& source = *canvas.studio->graph.source("cam").value();
    auto resource = video_texture(source, canvas.key, *video);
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
    auto refused = video_texture(shape, canvas.key, *video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Unsupported source type for video texture creation");
}

// The test camera's own videotestsrc inside its texture source's pipeline.
shared_lib::gst::GstRef<GstElement> test_source_of(const bridge::GlTextureSource& video) {
    GstIterator* it =
        gst_bin_iterate_all_by_element_factory_name(GST_BIN((*video.pipeline())->element()), "videotestsrc");
    GValue item = G_VALUE_INIT;
    shared_lib::gst::GstRef<GstElement> found;
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        found = shared_lib::gst::GstRef<GstElement>::adopt(GST_ELEMENT(gst_object_ref(g_value_get_object(&item))));
        g_value_unset(&item);
    }
    gst_iterator_free(it);
    return found;
}

// A camera whose scene goes off air takes no frames while the camera goes on
// making them; back on air it is drawn with the camera's current picture
// (changed while it was off), not the one it had when it left.
TEST_F(VideoTexture, ACameraOffAirTakesNoFramesAndComesBackWithItsCurrentPicture) {
    GraphFixture f;
    f.scene("main");
    f.scene("other");
    f.camera("cam", 64, 48);
    f.place("n-cam", "cam").in("main").at(960, 540).scale(10, 10);
    auto& canvas = main_canvas(studio_of(f));
    auto video = camera("blue", 64, 48);
    ASSERT_TRUE(video) << video.error().message();
    auto source = test_source_of(*video);
    ASSERT_TRUE(source);
    auto resource = video_texture(*canvas.studio->graph.source("cam").value(), canvas.key, *video);
    ASSERT_TRUE(resource) << resource.error().message();
    canvas.renderer.resources.insert_texture("cam", std::move(*resource));
    ASSERT_TRUE(block_on(video->activate()));
    ASSERT_TRUE(eventually([&] {
        frame();
        return near(at(output_pixels(), 1280, 780), kBlue);
    })) << "the camera is on air";

    const auto put_on_air = [&](const std::string& scene) {
        canvas.studio = std::make_shared<const StudioState>(studio_of(f, scene));
        ++state_.changes;
        frame();
    };
    put_on_air("other");
    EXPECT_TRUE(near(at(output_pixels(), 1280, 780), kClear)) << "the other scene shows no camera";
    const auto version = [&] { return canvas.renderer.resources.get_texture("cam")->texture().content_version(); };
    const auto off_air_at = version();
    auto made_pad = shared_lib::gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(source.get(), "src"));
    gst_test::BufferCount made(made_pad.get());
    ASSERT_TRUE(eventually([&] {
        frame();
        return made.seen() >= 10;
    })) << "the camera goes on making frames";
    // One frame may have been on its way when the scene changed.
    EXPECT_LE(version(), off_air_at + 1) << "frames nobody shows reached the texture";

    gst_util_set_object_arg(G_OBJECT(source.get()), "pattern", "red");
    put_on_air("main");
    EXPECT_TRUE(eventually([&] {
        frame();
        return near(at(output_pixels(), 1280, 780), kRed);
    })) << "back on air, the camera shows its current picture";
    ASSERT_TRUE(block_on(video->deactivate()));
}

// A preview (any canvas but the programme) gets a texture that takes each
// frame scaled down into the preview box, and it is placed and drawn as the
// programme's full-size texture of the same frames: the same picture within
// what the smaller size loses (nothing at the middle of the test bars).
TEST_F(VideoTexture, APreviewTakesTheWholeFrameAtItsSmallerSize) {
    GraphFixture f;
    f.scene("main");
    f.camera("cam", 1280, 720);
    f.place("n-cam", "cam").in("main").at(0, 0).scale(1.5, 1.5);
    auto& canvas = main_canvas(studio_of(f));
    auto video = camera("smpte", 1280, 720);
    ASSERT_TRUE(video) << video.error().message();
    const auto& source = *canvas.studio->graph.source("cam").value();
    auto full = video_texture(source, canvas.key, *video);
    auto preview = video_texture(source, {.canvas_id = "sourcesPanel", .source_id = "cam", .node_id = "n-cam"}, *video);
    ASSERT_TRUE(full) << full.error().message();
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(full->texture().width(), 1280U);
    EXPECT_EQ(preview->texture().width(), 640U);
    EXPECT_EQ(preview->texture().height(), 360U);
    EXPECT_EQ(preview->width(), 1280U) << "placed at the frames' size";
    EXPECT_EQ(preview->height(), 720U);
    ASSERT_TRUE(block_on(video->activate()));

    // The seven bars of the pattern's upper part, at their middles.
    const auto bars = [&](const std::vector<std::byte>& out) {
        std::vector<Bgra> middles;
        for (int i = 0; i < 7; ++i) middles.push_back(at(out, (static_cast<float>(i) + 0.5f) * 1920.0f / 7.0f, 300));
        return middles;
    };
    canvas.renderer.resources.insert_texture("cam", std::move(*full));
    std::vector<Bgra> expected;
    ASSERT_TRUE(eventually([&] {
        frame();
        expected = bars(output_pixels());
        return !near(expected[0], kClear, 20) && !near(expected[6], kClear, 20);
    })) << "the full-size frames reach the output";
    canvas.renderer.resources.insert_texture("cam", std::move(*preview));
    std::vector<Bgra> shown;
    EXPECT_TRUE(eventually([&] {
        frame();
        shown = bars(output_pixels());
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (!near(shown[i], expected[i], 3)) return false;
        return true;
    })) << "the preview's frames show the whole picture";
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(near(shown[i], expected[i], 3)) << "bar " << i;
    ASSERT_TRUE(block_on(video->deactivate()));
}

// A camera whose scene leaves the air through a transition is shown while the
// transition draws it and not once it has ended; shown in the inspector, it
// is shown until the inspector closes, and not after. (A page in a scene that
// is not on air would otherwise paint at its full rate unseen.)
TEST_F(VideoTexture, ASourceIsNotShownOnceItsTransitionEndsOrTheInspectorCloses) {
    namespace state = shared_lib::studio::state;
    GraphFixture f;
    f.scene("main");
    f.scene("other");
    f.camera("cam", 64, 48);
    f.place("n-cam", "cam").in("other").at(960, 540).scale(10, 10);
    auto& canvas = main_canvas(studio_of(f, "other"));
    auto video = camera("blue", 64, 48);
    ASSERT_TRUE(video) << video.error().message();
    auto resource = video_texture(*canvas.studio->graph.source("cam").value(), canvas.key, *video);
    ASSERT_TRUE(resource) << resource.error().message();
    canvas.renderer.resources.insert_texture("cam", std::move(*resource));
    const auto demand = canvas.renderer.resources.get_texture("cam")->demand();
    ASSERT_TRUE(demand);
    ASSERT_TRUE(block_on(video->activate()));
    ASSERT_TRUE(eventually([&] {
        frame();
        return near(at(output_pixels(), 1280, 780), kBlue);
    })) << "the camera is on air";

    for (const bool transition : {true, false}) {
        SCOPED_TRACE(transition ? "a fade of 100 ms" : "a cut");
        canvas.studio = std::make_shared<const StudioState>(studio_of(f, "other"));
        ++state_.changes;
        frame();
        ASSERT_TRUE(demand->shown());
        canvas.studio = std::make_shared<const StudioState>(studio_of(f, "main"));
        ++state_.changes;
        canvas.renderer.outgoing_scene = "other";
        if (transition)
            canvas.renderer.animation_composer.add_transitions(
                {{"other", state::make_transition(state::AnimationFade{}, 100, state::EasingLinear{},
                                                  state::TransitionDirection::Backwards)}},
                {});
        frame();
        ASSERT_TRUE(eventually([&] {
            frame();
            return !canvas.renderer.outgoing_scene;
        })) << "the transition ends";
        for (int i = 0; i < 3; ++i) frame();
        EXPECT_FALSE(demand->shown()) << "the scene that left the air is still shown";
        EXPECT_TRUE(near(at(output_pixels(), 1280, 780), kClear));
    }

    // The inspector shows the camera's node, then closes.
    canvas.inspector_preview =
        cs::InspectorPreview{.node_id = "n-cam", .rect = {.x = 0, .y = 0, .width = 0.25, .height = 0.25}};
    for (int i = 0; i < 2; ++i) frame();
    EXPECT_TRUE(demand->shown()) << "the inspector shows it";
    canvas.inspector_preview.reset();
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_FALSE(demand->shown()) << "shown after the inspector closed";
    ASSERT_TRUE(block_on(video->deactivate()));
}

// The test camera answering as the media stream manager does: with the
// track its frames belong to.
class TrackedCamera final : public bridge::VideoTextureSource {
public:
    TrackedCamera(bridge::VideoTextureSource& camera, shared_lib::media_stream::MediaTrackKey track)
        : camera_(camera), track_(std::move(track)) {}

    boost::asio::awaitable<shared_lib::AppResult<bridge::VideoTexture>> create_video_texture(
        bridge::VideoTextureKey key, shared_lib::gpu::Device device, shared_lib::gpu::Queue queue) override {
        auto made = co_await camera_.create_video_texture(std::move(key), std::move(device), std::move(queue));
        if (made) made->track = track_;
        co_return made;
    }
    bool is_active() const override { return camera_.is_active(); }
    boost::asio::awaitable<shared_lib::AppResult<void>> activate() override { return camera_.activate(); }
    boost::asio::awaitable<shared_lib::AppResult<void>> deactivate() override { return camera_.deactivate(); }
    const std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>* pipeline() const override {
        return camera_.pipeline();
    }
    std::unique_ptr<bridge::VideoTextureSource> dyn_clone() const override {
        return std::make_unique<TrackedCamera>(camera_, track_);
    }
    bridge::SharedVideoSettings settings() const override { return camera_.settings(); }
    boost::asio::awaitable<shared_lib::AppResult<void>> set_video_settings(bridge::VideoSettings settings) override {
        return camera_.set_video_settings(std::move(settings));
    }
    shared_lib::debug::DebugForm debug_form() const override { return camera_.debug_form(); }

private:
    bridge::VideoTextureSource& camera_;
    shared_lib::media_stream::MediaTrackKey track_;
};

// Which video textures become outgoing streams to publish: this
// participant's own tracks drawn on the main canvas, under the source's
// stream id.
TEST_F(VideoTexture, TheMainCanvasAnnouncesItsOwnVideoTracksForPublishing) {
    namespace events = shared_lib::media_stream::events;
    using Type = shared_lib::media_stream::MediaStreamSourceType;
    GraphFixture f;
    f.scene("main");
    f.camera("cam", 64, 48);
    auto& canvas = main_canvas(studio_of(f));
    const auto main_key = canvas.key;
    const shared_lib::utils::math::CanvasKey preview_key{.canvas_id = "preview", .source_id = "cam"};
    auto blue = camera("blue", 64, 48);
    ASSERT_TRUE(blue) << blue.error().message();
    const events::MediaStreamEmitter emitter;
    auto announced = emitter.internal_subscribe();

    const struct {
        const char* what;
        shared_lib::utils::math::CanvasKey canvas;
        Type track_type;
        std::string source_id;
        std::string stream_id;
        bool announces;
        std::string error;
    } cases[] = {
        {"a camera on the main canvas", main_key, Type::Devices, "cam", "stream-1", true, ""},
        {"a window", main_key, Type::Application, "cam", "stream-1", true, ""},
        {"a screen", main_key, Type::Screen, "cam", "stream-1", true, ""},
        {"a file", main_key, Type::File, "cam", "stream-1", true, ""},
        {"a preview canvas", preview_key, Type::Devices, "cam", "stream-1", false, ""},
        {"a guest's camera", main_key, Type::InboundWebrtc, "cam", "stream-1", false, ""},
        {"a page", main_key, Type::Browser, "cam", "stream-1", false, ""},
        {"the programme's own track", main_key, Type::Internal, "cam", "stream-1", false, ""},
        {"the lower-third", main_key, Type::Devices, "lower-third", "stream-1", false, ""},
        {"a camera without a stream", main_key, Type::Devices, "cam", "", false,
         "Cannot create texture stream, Source stream ID not found"},
        {"a preview of a camera without a stream", preview_key, Type::Devices, "cam", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = *canvas.studio->graph.source("cam").value()->as<studio::source::DevicesSource>();
        source.id = c.source_id;
        source.stream_id = c.stream_id;
        const shared_lib::media_stream::MediaTrackKey track{
            "camera-1", "owner", c.track_type, shared_lib::media_stream::MediaStreamKind::Video, std::nullopt};
        TrackedCamera tracked(*blue, track);
        auto resource = block_on(ge::passes::texture::TextureResource::create_from_video_source(
            studio::source::Source(source), c.canvas, tracked, device_, pipeline_->bind_group_layouts().texture,
            &emitter));
        auto event = events::try_next_event(announced, "video_texture_test");
        if (!c.error.empty()) {
            ASSERT_FALSE(resource);
            EXPECT_EQ(resource.error().message(), c.error);
            EXPECT_EQ(resource.error().code(), shared_lib::ErrorCode::NotFound);
            EXPECT_FALSE(event);
            continue;
        }
        ASSERT_TRUE(resource) << resource.error().message();
        if (!c.announces) {
            EXPECT_FALSE(event);
            continue;
        }
        ASSERT_TRUE(event);
        const auto* create = std::get_if<events::CreateTextureStream>(&*event);
        ASSERT_NE(create, nullptr) << events::debug_text(*event);
        EXPECT_EQ(create->key, track);
        EXPECT_EQ(create->stream_id, c.stream_id);
        EXPECT_TRUE(create->need_publishing);
        EXPECT_TRUE(create->texture == resource->texture()) << "the stream reads the texture the canvas draws";
        // Told of each frame as the canvas is, the stream reads it as it
        // comes rather than on a schedule of its own.
        ASSERT_TRUE(resource->demand());
        EXPECT_EQ(create->frames, resource->demand());
    }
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
    std::vector<std::byte> bytes(reinterpret_cast<std::byte*>(map.data),
                                 reinterpret_cast<std::byte*>(map.data) + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    EXPECT_EQ(bytes, output_pixels());
    EXPECT_TRUE(near(pixel(bytes, kWidth, 10, 100), kRed));
    EXPECT_TRUE(near(pixel(bytes, kWidth, 300, 100), kClear));
}

}  // namespace

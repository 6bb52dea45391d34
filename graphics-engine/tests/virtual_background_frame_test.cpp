// The virtual background inside the frame pipeline: a camera of the main
// canvas with a virtual background is drawn from its composite once the
// pre-tick has made one, and as it is when the network is not installed.

#include "cpu_reference.hpp"
#include "support/render_harness.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace render_test {
namespace {

using graph_test::GraphFixture;
namespace vbr = ge::graphics_engine_state::canvas_state::virtual_background_resources;

class VirtualBackgroundFrame : public RenderTest {
protected:
    // A 64 × 48 camera of solid red, placed at ten times its size in the middle.
    // `frames`: the camera's frames in memory, for the CPU path.
    cs::CanvasState& camera_canvas(
        studio::source::VirtualBackgroundData setting,
        std::shared_ptr<const shared_lib::gst::video::bridge::CpuFrameTap> frames = nullptr) {
        GraphFixture f;
        f.scene("main");
        f.camera("cam", 64, 48).as<studio::source::DevicesSource>()->virtual_background = setting;
        f.place("n-cam", "cam").in("main").at(960, 540).scale(10, 10);
        auto& canvas = main_canvas(studio_of(f));
        std::vector<std::array<std::uint8_t, 4>> red(64 * 48, {255, 0, 0, 255});
        auto camera = ge::passes::texture::TextureResource::create_from_pixels(
            "cam", std::as_bytes(std::span(red)), 64, 48, device_, queue(), pipeline_->bind_group_layouts().texture);
        EXPECT_TRUE(camera);
        camera->set_cpu_frames(std::move(frames));
        camera->set_demand(camera_demand_);
        canvas.renderer.resources.insert_texture("cam", std::move(*camera));
        auto vb = vbr::VirtualBackgroundResources::create(device_, pipeline_->surface_format());
        EXPECT_TRUE(vb);
        canvas.renderer.virtual_background.emplace(std::move(*vb));
        return canvas;
    }

    // A small network whose scores say "background" everywhere.
    void install_background_network() {
        auto blob = virtual_background::testing::generated_parameter_blob(8);
        for (const auto& r :
             virtual_background::nn::parameters::layer_parameters(virtual_background::TensorDataType::F32)) {
            if (r.layer_name != "layer_58") continue;
            std::fill_n(blob.begin() + r.a[1], r.a[0], 0.0F);
            blob[r.k[1]] = 12.0F;
        }
        auto made = ge::frame::virtual_background_pipeline::VirtualBackgroundPipeline::from_blob(
            device_, queue(), std::as_bytes(std::span(blob)), false);
        ASSERT_TRUE(made) << made.error().message();
        made->network.input_width = made->network.input_height = 64;
        auto mask = device_.create_texture({.label = "Output Texture",
                                            .size = {32, 32, 1},
                                            .format = gpu::TextureFormat::Bgra8Unorm,
                                            .usage = gpu::TextureUsage::TextureBinding |
                                                     gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopyDst});
        made->network.output_texture = *mask;
        pipeline_->virtual_background = std::move(*made);
    }

    // Draws frames until the camera's first composite is drawn (or a minute passed).
    bool composited(cs::CanvasState& canvas) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!canvas.renderer.virtual_background->composite("cam") && std::chrono::steady_clock::now() < deadline &&
               !HasFailure()) {
            ++state_.changes;
            frame();
        }
        return canvas.renderer.virtual_background->composite("cam") != nullptr;
    }

    // What the camera's texture source is told of its texture.
    std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> camera_demand_ =
        std::make_shared<shared_lib::gst::video::bridge::TextureDemand>();
};

TEST_F(VirtualBackgroundFrame, ReplacedBackgroundIsDrawnInPlaceOfTheCamera) {
    install_background_network();
    auto& canvas = camera_canvas(studio::source::VirtualBackgroundImage{"bg.png", std::nullopt, std::nullopt});
    frame();
    // The pre-tick made the source's resources; the image is not loaded yet:
    // the zeroed background shows black, opaque, where the red camera was.
    ASSERT_TRUE(canvas.renderer.virtual_background->composite("cam"));
    EXPECT_TRUE(near(at(output_pixels(), 960, 540), {0, 0, 0, 255}));
    EXPECT_TRUE(near(at(output_pixels(), 200, 100), kClear)) << "outside the node";
    // The kernels read the camera's texture: it keeps taking frames.
    frame();
    EXPECT_TRUE(camera_demand_->shown());
    EXPECT_FALSE(camera_demand_->read_in_memory());
}

TEST_F(VirtualBackgroundFrame, WithoutTheNetworkTheCameraIsLeftAsItIs) {
    std::vector<std::pair<std::string, std::string>> emitted;
    state_.emit = [&](std::string_view name, const std::string& json) {
        emitted.emplace_back(name, json);
        return shared_lib::AppResult<void>{};
    };
    auto& canvas = camera_canvas(studio::source::VirtualBackgroundBlur{});
    auto pre = pipeline_->pre_tick(state_, 16ms);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().message(),
              "Virtual background unavailable for ID: cam: segmentation parameters are not installed: no data folder");
    // The page hears the reason with the camera it concerns, in the form a
    // refused command answers.
    const std::vector<std::pair<std::string, std::string>> told{
        {"virtual_background_error",
         R"({"error":{"Graphics":{"Error":{"errorCode":"Error","errorType":"Graphics","id":null,)"
         R"("message":"segmentation parameters are not installed: no data folder"}}},"sourceId":"cam"})"}};
    EXPECT_EQ(emitted, told);
    // Reported once: later frames go on.
    frame();
    frame();
    EXPECT_FALSE(canvas.renderer.virtual_background->composite("cam"));
    EXPECT_TRUE(near(at(output_pixels(), 960, 540), kRed));
    EXPECT_EQ(emitted.size(), 1U);

    // Taken off and chosen again (by another participant, say): told again.
    auto studio = *canvas.studio;
    auto* camera = studio.graph.sources.at("cam").as<studio::source::DevicesSource>();
    camera->virtual_background.reset();
    canvas.studio = std::make_shared<const StudioState>(studio);
    frame();
    camera->virtual_background = studio::source::VirtualBackgroundImage{"bg.png", std::nullopt, std::nullopt};
    canvas.studio = std::make_shared<const StudioState>(studio);
    ++state_.changes;
    EXPECT_FALSE(pipeline_->pre_tick(state_, 16ms));
    EXPECT_EQ(emitted.size(), 2U);
}

// On the CPU path the worker keeps a camera's masks and composites, and the
// pipeline its picture widened to the frame (megabytes each): a camera
// whose effect is taken off, or that leaves the studio, keeps none of them.
TEST_F(VirtualBackgroundFrame, ACameraThatLeavesOrDropsItsEffectLeavesNothingOnTheCpuPath) {
    install_background_network();
    auto& vb = *pipeline_->virtual_background;
    ASSERT_TRUE(vb.use_cpu_path());
    const auto* worker = vb.cpu_segmentation();
    ASSERT_NE(worker, nullptr);
    auto frames = std::make_shared<shared_lib::gst::video::bridge::CpuFrameTap>();
    auto red = std::make_shared<std::vector<std::uint8_t>>();
    for (int i = 0; i < 64 * 48; ++i) red->insert(red->end(), {255, 0, 0, 255});
    frames->publish({.owner = red, .pixels = red->data(), .width = 64, .height = 48, .stride = 64 * 4});
    const studio::source::VirtualBackgroundImage image{"bg.png", std::nullopt, std::nullopt};
    auto& canvas = camera_canvas(image, frames);
    // The camera with its effect, until its first composite is drawn.
    ASSERT_TRUE(composited(canvas));
    EXPECT_EQ(worker->sources_held(), 1U);
    EXPECT_EQ(vb.cpu_pictures_held(), 1U);

    const auto show = [&](StudioState studio) {
        canvas.studio = std::make_shared<const StudioState>(std::move(studio));
        ++state_.changes;
        frame();
    };
    auto studio = *canvas.studio;
    studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->virtual_background.reset();
    show(studio);
    EXPECT_EQ(worker->sources_held(), 0U) << "the effect is off";
    EXPECT_EQ(vb.cpu_pictures_held(), 0U) << "the effect is off";

    studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->virtual_background = image;
    show(studio);
    ASSERT_TRUE(composited(canvas));
    EXPECT_EQ(worker->sources_held(), 1U);
    GraphFixture empty;
    empty.scene("main");
    show(studio_of(empty));
    EXPECT_EQ(worker->sources_held(), 0U) << "the camera left";
    EXPECT_EQ(vb.cpu_pictures_held(), 0U) << "the camera left";
}

// On the CPU path the camera's frames are read in memory and the canvas
// draws the composite in its place: once a composite is drawn, the camera's
// texture source is told that nobody shows its texture (so it uploads no
// frame into it, 8 MB a 1080p frame) but that its frames are read in memory.
// Until then, and once the effect is off, the camera's texture is drawn and
// so shown.
TEST_F(VirtualBackgroundFrame, OnTheCpuPathTheCameraTextureIsNotShownBehindItsComposite) {
    install_background_network();
    auto& vb = *pipeline_->virtual_background;
    ASSERT_TRUE(vb.use_cpu_path());
    auto frames = std::make_shared<shared_lib::gst::video::bridge::CpuFrameTap>();
    auto red = std::make_shared<std::vector<std::uint8_t>>();
    for (int i = 0; i < 64 * 48; ++i) red->insert(red->end(), {255, 0, 0, 255});
    auto& canvas = camera_canvas(studio::source::VirtualBackgroundBlur{}, frames);
    // No frame in memory yet, so no composite: the worker takes each frame
    // as it comes, and one there already could be composited before the
    // canvas is first drawn.
    frame();
    EXPECT_TRUE(camera_demand_->shown()) << "the camera is drawn as it is until its first composite";
    frames->publish({.owner = red, .pixels = red->data(), .width = 64, .height = 48, .stride = 64 * 4});
    ASSERT_TRUE(composited(canvas));
    ++state_.changes;
    frame();
    EXPECT_FALSE(camera_demand_->shown()) << "the camera's texture behind its composite is uploaded for nothing";
    EXPECT_TRUE(camera_demand_->read_in_memory()) << "the worker needs the camera's next frames";

    // A new frame in memory alone, its texture unchanged and nothing else
    // either: the canvas is drawn again for it, and it is segmented.
    frames->publish({.owner = red, .pixels = red->data(), .width = 64, .height = 48, .stride = 64 * 4});
    const auto newest = frames->latest()->sequence;
    const auto* worker = vb.cpu_segmentation();
    const auto segmented = [&] {
        const auto mask = worker->latest("cam");
        return mask && mask->sequence == newest;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!segmented() && std::chrono::steady_clock::now() < until && !HasFailure()) frame();
    EXPECT_TRUE(segmented()) << "a frame read in memory alone was never segmented";

    auto studio = *canvas.studio;
    studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->virtual_background.reset();
    canvas.studio = std::make_shared<const StudioState>(std::move(studio));
    ++state_.changes;
    frame();
    EXPECT_TRUE(camera_demand_->shown()) << "without its effect the camera is drawn";
    EXPECT_FALSE(camera_demand_->read_in_memory());
    EXPECT_TRUE(near(at(output_pixels(), 960, 540), kRed));
}

// On the CPU path each camera frame goes to the worker as the camera makes
// it, not at the render's next frame: a render busy for longer than a
// camera frame (a loaded machine, a software renderer at 1080p) would
// otherwise pass over every frame that came while it drew, and the
// composite would fall behind the camera's rate. The next frame drawn
// takes the newest composite.
TEST_F(VirtualBackgroundFrame, OnTheCpuPathEachCameraFrameIsSegmentedAsItComes) {
    install_background_network();
    auto& vb = *pipeline_->virtual_background;
    ASSERT_TRUE(vb.use_cpu_path());
    const auto* worker = vb.cpu_segmentation();
    auto frames = std::make_shared<shared_lib::gst::video::bridge::CpuFrameTap>();
    auto red = std::make_shared<std::vector<std::uint8_t>>();
    for (int i = 0; i < 64 * 48; ++i) red->insert(red->end(), {255, 0, 0, 255});
    const auto publish = [&] {
        frames->publish({.owner = red, .pixels = red->data(), .width = 64, .height = 48, .stride = 64 * 4});
        return frames->latest()->sequence;
    };
    publish();
    auto& canvas = camera_canvas(studio::source::VirtualBackgroundBlur{}, frames);
    ASSERT_TRUE(composited(canvas));
    const auto made = worker->latest("cam")->made;

    // No frame drawn meanwhile: each camera frame is segmented all the same.
    constexpr std::uint64_t kFrames = 4;
    for (std::uint64_t i = 1; i <= kFrames; ++i) {
        const auto sequence = publish();
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::shared_ptr<const virtual_background::nn::cpu_segmentation::Mask> mask;
        while (!((mask = worker->latest("cam")) && mask->sequence == sequence) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_TRUE(mask && mask->sequence == sequence) << "camera frame " << sequence << " was never segmented";
        EXPECT_EQ(mask->made, made + i) << "a frame was segmented twice or passed over";
        EXPECT_TRUE(mask->blur);
    }
    ++state_.changes;
    frame();
    EXPECT_EQ(worker->latest("cam")->made, made + kFrames) << "the frame drawn handed its camera frame over again";
    EXPECT_FALSE(camera_demand_->shown()) << "the newest composite is drawn in the camera's place";
}

TEST_F(VirtualBackgroundFrame, GreenscreenKeyRunsWithoutTheNetwork) {
    auto& canvas = camera_canvas(
        studio::source::VirtualBackgroundImage{"bg.png", studio::source::BackDrop::GreenScreen, std::nullopt});
    frame();
    // Red is never keyed: the camera's own colour comes through the composite.
    ASSERT_TRUE(canvas.renderer.virtual_background->composite("cam"));
    EXPECT_TRUE(near(at(output_pixels(), 960, 540), kRed));
    EXPECT_EQ(canvas.renderer.virtual_background->shader_resources.render_pipelines.count("green_backdrop"), 1U);
}

}  // namespace
}  // namespace render_test

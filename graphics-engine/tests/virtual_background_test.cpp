// The virtual background's per-source textures and its pass on a camera
// texture: lookups and their messages, the composite by the mask (golden
// pixels with networks whose scores are fixed), caches across calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "cpu_reference.hpp"
#include "graphics_engine/frame/virtual_background_pipeline.hpp"
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "support/requirements.hpp"
#include "virtual_background/nn/cpu_segmentation.hpp"
#include "virtual_background/nn/parameters.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace {

namespace gpu = shared_lib::gpu;
namespace vbr = graphics_engine::graphics_engine_state::canvas_state::virtual_background_resources;
namespace vbp = graphics_engine::frame::virtual_background_pipeline;
namespace studio_source = shared_lib::studio::source;
using vbr::VbTextureKind;
using vbr::VirtualBackgroundResources;

using Rgba = std::array<std::uint8_t, 4>;

// A picture and the background weights (0 person, 255 background) that the
// original graph of the portrait network gives for it, computed once by the
// reference of virtual-background/portrait/convert_portrait_network.py.
struct PortraitFixture {
    graphics_engine::messages::ImageAsset picture;
    graphics_engine::messages::ImageAsset mask;
};

const std::string kPortraitData = QUILLMOOR_PORTRAIT_DATA;

// A photograph of a person: the public-domain portrait (512 × 600) among the
// sample pictures of python-matplotlib-data, read by our own decoder.
constexpr std::string_view kPhotograph = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// The 256 × 256 RGB picture that the input layer reads from a camera frame:
// nearest neighbour, row r from row floor(r · height / 256), column likewise.
std::vector<std::uint8_t> network_input(const graphics_engine::messages::ImageAsset& picture) {
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(picture.pixels.bytes().data());
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t{256} * 256 * 3);
    for (std::uint32_t r = 0; r < 256; ++r)
        for (std::uint32_t q = 0; q < 256; ++q) {
            const auto* p =
                rgba + (std::size_t{r * picture.height / 256} * picture.width + q * picture.width / 256) * 4;
            rgb.insert(rgb.end(), p, p + 3);
        }
    return rgb;
}

// The photograph's fixture is made again by writing the network's input as
// a PPM and running the reference on it:
//   QUILLMOOR_WRITE_PORTRAIT_INPUT=/tmp/photo.ppm graphics_engine_tests
//       --gtest_filter='*PortraitNetworksMaskIsTheOriginalGraphs*'
//   python3 virtual-background/portrait/convert_portrait_network.py
//       <build>/virtual-background/portrait/node_modules/@mediapipe/selfie_segmentation/selfie_segmentation.tflite
//       --reference /tmp/photo.ppm graphics-engine/tests/data/portrait/photograph-mask.png
// (each a single command)
void write_network_input(const graphics_engine::messages::ImageAsset& picture) {
    const char* path = std::getenv("QUILLMOOR_WRITE_PORTRAIT_INPUT");
    if (path == nullptr) return;
    const auto rgb = network_input(picture);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n256 256\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// The drawn figure (256 × 256, in the data folder) or the photograph; no
// picture when the photograph is not installed.
std::optional<PortraitFixture> portrait_fixture(std::string_view name) {
    namespace state = graphics_engine::graphics_engine_state;
    const bool photograph = name == "photograph";
    if (photograph && !std::filesystem::exists(kPhotograph)) return std::nullopt;
    auto picture = state::read_background_image(photograph ? std::string(kPhotograph)
                                                           : kPortraitData + "/" + std::string(name) + ".png");
    if (photograph && picture) write_network_input(*picture);
    auto mask = state::read_background_image(kPortraitData + "/" + std::string(name) + "-mask.png");
    EXPECT_TRUE(picture) << picture.error().message();
    EXPECT_TRUE(mask) << mask.error().message();
    if (!picture || !mask) return std::nullopt;
    return PortraitFixture{std::move(*picture), std::move(*mask)};
}

// Ends the test when the photograph is not installed (skipped or failed, as
// for any missing component) or a picture cannot be read.
#define PORTRAIT_FIXTURE(variable, name)                                                                     \
    const auto variable##_found = portrait_fixture(name);                                                    \
    if (!variable##_found && !std::filesystem::exists(kPhotograph))                                          \
        QUILLMOOR_MISSING(test_support::Component::SamplePictures, std::string(kPhotograph) + " is absent"); \
    ASSERT_TRUE(variable##_found);                                                                           \
    const PortraitFixture& variable = *variable##_found

class VirtualBackgroundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0); }

    void SetUp() override {
        auto instance = gpu::Instance::create();
        if (!instance) QUILLMOOR_MISSING(test_support::Component::Gpu, instance.error().message());
        instance_.emplace(std::move(*instance));
        auto adapter = instance_->request_adapter();
        ASSERT_TRUE(adapter);
        auto device = adapter->request_device({.label = "vb", .required_features = adapter->features()});
        ASSERT_TRUE(device);
        device_ = *device;
        auto layouts = graphics_engine::passes::BindGroupLayouts::create(device_);
        ASSERT_TRUE(layouts);
        texture_layout_ = layouts->texture;
        auto resources = VirtualBackgroundResources::create(device_, gpu::TextureFormat::Bgra8Unorm);
        ASSERT_TRUE(resources);
        resources_.emplace(std::move(*resources));
    }

    gpu::Texture solid(std::uint32_t w, std::uint32_t h, Rgba colour) {
        auto t = device_.create_texture({.size = {w, h, 1},
                                         .format = gpu::TextureFormat::Rgba8Unorm,
                                         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        EXPECT_TRUE(t);
        const std::vector<Rgba> pixels(w * h, colour);
        EXPECT_TRUE(device_.queue().write_texture({.texture = *t}, std::as_bytes(std::span(pixels)), {}, {w, h, 1}));
        return *t;
    }

    Rgba at(const gpu::Texture& t, std::uint32_t x, std::uint32_t y) {
        auto pixels = device_.read_texture(t);
        EXPECT_TRUE(pixels);
        const auto* p = reinterpret_cast<const std::uint8_t*>(pixels->data()) + (std::size_t{y} * t.width() + x) * 4;
        return {p[2], p[1], p[0], p[3]};
    }

    // A small network whose last layer ignores its input: the softmax of
    // the biases alone, so the mask is known. Background weight high when
    // `background` is true, low otherwise.
    vbp::VirtualBackgroundPipeline pipeline(bool background) {
        auto blob = virtual_background::testing::generated_parameter_blob(8);
        for (const auto& r :
             virtual_background::nn::parameters::layer_parameters(virtual_background::TensorDataType::F32)) {
            if (r.layer_name != "layer_58") continue;
            std::fill_n(blob.begin() + r.a[1], r.a[0], 0.0F);
            for (std::uint32_t i = 0; i < 4; ++i) blob[r.k[1] + i] = (i == (background ? 0U : 1U)) ? 12.0F : 0.0F;
        }
        auto made =
            vbp::VirtualBackgroundPipeline::from_blob(device_, device_.queue(), std::as_bytes(std::span(blob)), false);
        EXPECT_TRUE(made) << made.error().message();
        // A 64 × 64 input keeps the test quick; the mask texture follows.
        made->network.input_width = made->network.input_height = 64;
        made->network.output_width = made->network.output_height = 32;
        auto mask = device_.create_texture({.label = "Output Texture",
                                            .size = {32, 32, 1},
                                            .format = gpu::TextureFormat::Bgra8Unorm,
                                            .usage = gpu::TextureUsage::TextureBinding |
                                                     gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
        made->network.output_texture = *mask;
        return std::move(*made);
    }

    // The picture as a camera texture through one pass of the portrait
    // network, on the GPU kernels or on the CPU path from the picture in
    // memory (once its mask is done).
    struct PortraitRun {
        gpu::Texture camera;
        vbp::VirtualBackgroundPipeline net;
        std::shared_ptr<shared_lib::gst::video::bridge::CpuFrameTap> frames;
    };
    PortraitRun portrait_run(const PortraitFixture& fixture, const studio_source::VirtualBackgroundData& setting,
                             bool cpu = false) {
        const auto w = fixture.picture.width, h = fixture.picture.height;
        auto camera = device_.create_texture({.size = {w, h, 1},
                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                              .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        EXPECT_TRUE(camera);
        EXPECT_TRUE(device_.queue().write_texture({.texture = *camera}, fixture.picture.pixels.bytes(),
                                                  {.bytes_per_row = 4 * w, .rows_per_image = h}, {w, h, 1}));
        auto net = vbp::VirtualBackgroundPipeline::portrait(device_, device_.queue(), false);
        EXPECT_TRUE(net) << net.error().message();
        EXPECT_TRUE(resources_->update_source_resources("cam", device_, w, h, texture_layout_));
        auto frames = std::make_shared<shared_lib::gst::video::bridge::CpuFrameTap>();
        if (cpu) {
            EXPECT_TRUE(net->use_cpu_path());
            const auto bytes = fixture.picture.pixels.bytes();
            frames->publish({.pixels = reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             .width = w,
                             .height = h,
                             .stride = 4 * w});
            // The render hands the frame over and goes on; the mask follows.
            EXPECT_TRUE(net->render_for_vb("cam", *camera, frames.get(), *resources_, setting));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!net->cpu_mask_ready("cam") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_TRUE(net->cpu_mask_ready("cam")) << "no mask from the CPU path";
        }
        auto ran = net->render_for_vb("cam", *camera, cpu ? frames.get() : nullptr, *resources_, setting);
        EXPECT_TRUE(ran) << ran.error().message();
        return {*camera, std::move(*net), frames};
    }

    std::optional<gpu::Instance> instance_;
    gpu::Device device_;
    gpu::BindGroupLayout texture_layout_;
    std::optional<VirtualBackgroundResources> resources_;
};

// The CPU path's worker composites each frame by that frame's own mask,
// however fast the frames come: the drawn figure and the same figure moved
// aside alternate as numbered frames, in bursts; every composite seen on the
// way is the frame its mask names put over the picture by the mask the
// network makes of that frame, none is of a frame older than one seen
// before, and the last one is of the last frame.
TEST(VirtualBackgroundCpuWorker, CompositesEachFrameByTheMaskOfThatFrame) {
    namespace seg = virtual_background::nn::cpu_segmentation;
    namespace nn = virtual_background::nn;
    PORTRAIT_FIXTURE(figure, "figure");
    const auto portrait = [] {
        auto layers = nn::parameters::parse_layer_parameters(nn::portrait_network::layer_description());
        EXPECT_TRUE(layers);
        auto net = nn::cpu_network::CpuNetwork::create(nn::graph::portrait(), *layers,
                                                       nn::portrait_network::parameter_blob(), 0, 1);
        EXPECT_TRUE(net) << net.error().display();
        return std::move(*net);
    };
    const auto w = figure.picture.width, h = figure.picture.height;
    const auto* rgba = reinterpret_cast<const std::uint8_t*>(figure.picture.pixels.bytes().data());
    auto upright = std::make_shared<std::vector<std::uint8_t>>(rgba, rgba + std::size_t{w} * h * 4);
    // The figure stands in the middle, near enough symmetric: the other
    // kind has it a quarter of the frame to the side (the rows wrapped).
    auto moved = std::make_shared<std::vector<std::uint8_t>>(upright->size());
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            std::copy_n(&(*upright)[(std::size_t{y} * w + x) * 4], 4,
                        &(*moved)[(std::size_t{y} * w + (x + w / 4) % w) * 4]);
    const std::array kinds{upright, moved};
    auto picture = std::make_shared<virtual_background::cpu_compositing::Picture>();
    picture->width = 40;
    picture->height = 30;
    for (std::uint32_t i = 0; i < 40 * 30; ++i) picture->bgra.insert(picture->bgra.end(), {200, 40, 90, 255});
    const auto frame = [&](std::size_t kind, std::uint64_t n) {
        return seg::Frame{{kinds[kind]->data(), w, h, 4 * w, false}, kinds[kind], n, false, picture};
    };

    // Each kind's mask and composite, worked out on this thread.
    auto reference = seg::FrameSegmenter::create(portrait(), {}, 256, 256);
    ASSERT_TRUE(reference) << reference.error().display();
    std::array<std::vector<std::uint8_t>, 2> raw, composite;
    for (std::size_t k = 0; k < 2; ++k) {
        auto mask = reference->segment(frame(k, 1));
        ASSERT_TRUE(mask) << mask.error().display();
        raw[k] = (*mask)->bytes;
        composite[k] = (*mask)->composite.bgra;
        ASSERT_EQ(composite[k].size(), std::size_t{w} * h * 4);
    }
    ASSERT_NE(raw[0], raw[1]) << "the two kinds of frame must have masks of their own";

    auto started = seg::CpuSegmentation::start(portrait(), {}, 256, 256);
    ASSERT_TRUE(started) << started.error().display();
    auto& worker = **started;
    constexpr std::uint64_t kFrames = 40;
    std::uint64_t seen = 0;
    std::shared_ptr<const seg::Mask> last;
    const auto check = [&](const std::shared_ptr<const seg::Mask>& mask) {
        if (!mask || mask->made == seen) return;
        ASSERT_GE(mask->sequence, 1U);
        ASSERT_LE(mask->sequence, kFrames);
        ASSERT_TRUE(!last || mask->sequence > last->sequence)
            << "frame " << mask->sequence << " after " << last->sequence;
        const auto kind = static_cast<std::size_t>(mask->sequence % 2);
        EXPECT_TRUE(mask->bytes == raw[kind]) << "the mask of frame " << mask->sequence << " is not that frame's";
        EXPECT_TRUE(mask->composite.bgra == composite[kind])
            << "frame " << mask->sequence << " is not composited by its own mask";
        EXPECT_EQ(mask->picture, picture);
        seen = mask->made;
        last = mask;
    };
    // Frames come in bursts of three (the worker takes the newest of a
    // burst), and after each burst the composite of its last is awaited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto await_frame = [&](std::uint64_t n) {
        while ((!last || last->sequence < n) && std::chrono::steady_clock::now() < deadline && !HasFatalFailure()) {
            check(worker.latest("cam"));
            std::this_thread::yield();
        }
    };
    std::size_t made = 0;
    for (std::uint64_t n = 1; n <= kFrames; ++n) {
        worker.submit("cam", frame(n % 2, n));
        check(worker.latest("cam"));
        if (n % 3 == 0) {
            await_frame(n);
            ++made;
        }
    }
    await_frame(kFrames);
    ASSERT_GE(seen, made) << "the worker made fewer composites than the bursts awaited";
    ASSERT_NE(last, nullptr) << "no composite";
    EXPECT_EQ(last->sequence, kFrames) << "the last frame was never composited";
    EXPECT_FALSE(worker.failure());
}

TEST_F(VirtualBackgroundTest, TexturesAreMadeOncePerSizeAndLabelledBySource) {
    auto& r = *resources_;
    ASSERT_TRUE(r.create_vb_texture(VbTextureKind::Bilateral, "cam", device_, 512, 512));
    const auto first = r.bilateral_textures.at("cam");
    EXPECT_EQ(first.label(), "VB Bilateral texture cam");
    EXPECT_EQ(first.usage(), gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment);
    ASSERT_TRUE(r.create_vb_texture(VbTextureKind::Bilateral, "cam", device_, 512, 512));
    EXPECT_TRUE(r.bilateral_textures.at("cam") == first);
    ASSERT_TRUE(r.create_vb_texture(VbTextureKind::Bilateral, "cam", device_, 256, 256));
    EXPECT_FALSE(r.bilateral_textures.at("cam") == first);
    EXPECT_EQ(r.bilateral_textures.size(), 1U);
    ASSERT_TRUE(r.create_vb_texture(VbTextureKind::Background, "cam", device_, 8, 8));
    EXPECT_TRUE(gpu::has(r.background_textures.at("cam").usage(), gpu::TextureUsage::CopyDst));
}

TEST_F(VirtualBackgroundTest, SourceResourcesFollowTheSourcesSize) {
    auto& r = *resources_;
    ASSERT_TRUE(r.update_source_resources("cam", device_, 1280, 720, texture_layout_));
    EXPECT_EQ(r.bilateral_textures.at("cam").width(), 512U);
    EXPECT_EQ(r.blur_x_textures.at("cam").width(), 320U) << "the blur is made at a quarter of the size";
    EXPECT_EQ(r.blur_y_textures.at("cam").height(), 180U);
    EXPECT_EQ(r.source_textures.at("cam").texture().label(), "texture_VB source texture cam");
    const auto bilateral = r.bilateral_textures.at("cam");
    const auto blur_x = r.blur_x_textures.at("cam");
    const auto composite = r.source_textures.at("cam").texture();
    ASSERT_TRUE(r.update_source_resources("cam", device_, 1280, 720, texture_layout_));
    EXPECT_TRUE(r.blur_x_textures.at("cam") == blur_x);
    EXPECT_TRUE(r.source_textures.at("cam").texture() == composite);
    ASSERT_TRUE(r.update_source_resources("cam", device_, 1920, 1080, texture_layout_));
    EXPECT_TRUE(r.bilateral_textures.at("cam") == bilateral);
    EXPECT_FALSE(r.blur_x_textures.at("cam") == blur_x);
    EXPECT_EQ(r.background_textures.at("cam").height(), 1080U);
    EXPECT_EQ(r.source_textures.at("cam").width(), 1920U);

    // Without a sampler nothing is removed.
    r.blur_y_textures.emplace("other", blur_x);
    r.remove_source_resources("other");
    EXPECT_TRUE(r.blur_y_textures.contains("other"));
    r.remove_source_resources("cam");
    for (const auto* map : {&r.bilateral_textures, &r.blur_x_textures, &r.background_textures})
        EXPECT_FALSE(map->contains("cam"));
    EXPECT_FALSE(r.source_textures.contains("cam"));
    EXPECT_FALSE(r.samplers.contains("cam"));
    ASSERT_TRUE(r.update_source_resources("cam", device_, 1920, 1080, texture_layout_));
    EXPECT_FALSE(r.source_textures.at("cam").texture() == composite);
}

TEST_F(VirtualBackgroundTest, PassCompositesByTheNetworksMask) {
    auto& r = *resources_;
    ASSERT_TRUE(r.update_source_resources("cam", device_, 40, 30, texture_layout_));
    const Rgba camera_colour{200, 100, 50, 255};
    const Rgba background_colour{10, 60, 240, 255};
    const auto camera = solid(40, 30, camera_colour);
    r.background_textures.insert_or_assign("cam", solid(40, 30, background_colour));
    const studio_source::VirtualBackgroundData image =
        studio_source::VirtualBackgroundImage{"bg.png", std::nullopt, std::nullopt};
    const studio_source::VirtualBackgroundData blur = studio_source::VirtualBackgroundBlur{};

    auto all_background = pipeline(true);
    ASSERT_TRUE(all_background.render_for_vb("cam", camera, r, image));
    EXPECT_EQ(at(r.source_textures.at("cam").texture(), 20, 15), background_colour);
    EXPECT_EQ(at(r.bilateral_textures.at("cam"), 100, 100)[0], 255);
    // Blur of a uniform frame, all background: the frame itself.
    ASSERT_TRUE(all_background.render_for_vb("cam", camera, r, blur));
    const auto blurred = at(r.source_textures.at("cam").texture(), 20, 15);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(blurred[k], camera_colour[k], 1);

    auto all_person = pipeline(false);
    ASSERT_TRUE(all_person.render_for_vb("cam", camera, r, image));
    EXPECT_EQ(at(r.source_textures.at("cam").texture(), 3, 27), camera_colour);

    // A second call of the same network compiles nothing new.
    const auto pipelines = r.shader_resources.pipelines.size();
    const auto render_pipelines = r.shader_resources.render_pipelines.size();
    ASSERT_TRUE(all_person.render_for_vb("cam", camera, r, image));
    EXPECT_EQ(r.shader_resources.pipelines.size(), pipelines);
    EXPECT_EQ(r.shader_resources.render_pipelines.size(), render_pipelines);
    EXPECT_TRUE(r.shader_resources.pipelines.contains(
        "input_layer_f32_64_64_0.498_0.498_0.498_0.498_1.992_1.992_1.992_1.992_8_8"));
    EXPECT_TRUE(r.shader_resources.render_pipelines.contains("Bilateral on Mask Shader 2 0.5 0.5"));
}

TEST_F(VirtualBackgroundTest, PassNamesWhatIsMissing) {
    auto& r = *resources_;
    ASSERT_TRUE(r.update_source_resources("cam", device_, 16, 16, texture_layout_));
    const auto camera = solid(16, 16, {1, 2, 3, 255});
    const studio_source::VirtualBackgroundData image =
        studio_source::VirtualBackgroundImage{"bg.png", std::nullopt, std::nullopt};
    const studio_source::VirtualBackgroundData blur = studio_source::VirtualBackgroundBlur{};
    auto net = pipeline(true);

    auto unknown = net.render_for_vb("nobody", camera, r, image);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "Source texture not found for ID: nobody");

    r.background_textures.erase("cam");
    auto no_background = net.render_for_vb("cam", camera, r, image);
    ASSERT_FALSE(no_background);
    EXPECT_EQ(no_background.error().message(), "Background texture not found for ID: cam");
    // The refinement ran all the same.
    EXPECT_EQ(at(r.bilateral_textures.at("cam"), 10, 10)[0], 255);

    r.blur_y_textures.erase("cam");
    EXPECT_EQ(net.render_for_vb("cam", camera, r, blur).error().message(), "Blur textures not found for ID: cam");

    net.network.destroy();
    EXPECT_EQ(net.render_for_vb("cam", camera, r, blur).error().message(),
              "Forward pass failed: Virtual background error: Network has been destroyed");
}

TEST_F(VirtualBackgroundTest, InstalledParametersWinAndThePortraitNetworkStandsInWithoutThem) {
    const auto folder = std::filesystem::temp_directory_path() / ("vb-params-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    namespace nn = virtual_background::nn;
    const auto type = device_.has_feature(gpu::Features::ShaderF16) ? virtual_background::TensorDataType::F16
                                                                    : virtual_background::TensorDataType::F32;
    auto carried = vbp::VirtualBackgroundPipeline::create(device_, device_.queue(), folder);
    ASSERT_TRUE(carried) << carried.error().message();
    EXPECT_EQ(carried->network.architecture, nn::network::Architecture::Portrait);
    EXPECT_EQ(carried->network.input_width, 256U);

    // A blob that is there is the one used, and one that cannot be used is
    // refused rather than replaced.
    const auto path = nn::parameters::parameter_blob_path(folder, type);
    std::ofstream(path, std::ios::binary) << "short";
    auto refused = vbp::VirtualBackgroundPipeline::create(device_, device_.queue(), folder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("Failed to create BackgroundEffnetV1 model: ", 0), 0U)
        << refused.error().message();
    std::filesystem::remove_all(folder);
}

// The CPU path on a software renderer, the GPU kernels on any other; the
// setting forces either.
TEST_F(VirtualBackgroundTest, PathFollowsTheRendererAndTheSetting) {
    const auto folder = std::filesystem::temp_directory_path() / ("vb-path-" + std::to_string(::getpid()));
    const auto& renderer = device_.adapter_info().name;
    const bool software = renderer.find("llvmpipe") != std::string::npos ||
                          renderer.find("softpipe") != std::string::npos ||
                          renderer.find("swrast") != std::string::npos;
    struct Case {
        const char* setting;
        bool cpu;
    };
    for (const auto& c : {Case{nullptr, software}, Case{"gpu", false}, Case{"cpu", true}}) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting) {
            setenv("QUILLMOOR_SEGMENTATION", c.setting, 1);
        } else {
            unsetenv("QUILLMOOR_SEGMENTATION");
        }
        auto made = vbp::VirtualBackgroundPipeline::create(device_, device_.queue(), folder);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->cpu_path(), c.cpu) << renderer;
    }
    unsetenv("QUILLMOOR_SEGMENTATION");
}

// The drawn figure is read at the network's own size; the photograph is
// sampled down from 512 × 600 by the input layer. The figure's head is
// neither person nor wall to the network (weights near one half, where the
// sigmoid is steepest), which the weights' tolerance makes the stricter case.
// Both paths: the GPU kernels, and the CPU path on oneDNN from the picture
// in memory, which computes in binary32 as the original graph does.
TEST_F(VirtualBackgroundTest, PortraitNetworksMaskIsTheOriginalGraphs) {
    struct Case {
        const char* name;
        bool cpu;
        double iou;
    };
    for (const auto& c : {Case{"figure", false, 0.95}, Case{"photograph", false, 0.95}, Case{"figure", true, 0.99},
                          Case{"photograph", true, 0.99}}) {
        const char* name = c.name;
        SCOPED_TRACE(std::string(name) + (c.cpu ? " on the CPU path" : " on the GPU kernels"));
        PORTRAIT_FIXTURE(fixture, name);
        auto run = portrait_run(fixture, studio_source::VirtualBackgroundBlur{}, c.cpu);
        const auto got = device_.read_texture(run.net.network.output_texture);
        ASSERT_TRUE(got);
        const auto* mask = reinterpret_cast<const std::uint8_t*>(fixture.mask.pixels.bytes().data());
        const auto* ours = reinterpret_cast<const std::uint8_t*>(got->data());
        std::size_t both = 0, either = 0, person = 0;
        int worst = 0;
        for (std::size_t i = 0; i < std::size_t{256} * 256; ++i) {
            const int expected = mask[i * 4], actual = ours[i * 4 + 2];  // bgra: red is the third byte
            const bool a = expected < 128, b = actual < 128;
            both += a && b;
            either += a || b;
            person += a;
            worst = std::max(worst, std::abs(expected - actual));
        }
        ASSERT_GT(person, 1000U) << "the reference finds a person";
        EXPECT_GE(static_cast<double>(both) / static_cast<double>(either), c.iou);
        EXPECT_LE(worst, 2) << "background weights differ by more than rounding";
    }
}
// Where the network is sure of the photograph: camera pixels whose mask
// neighbourhood (a margin of 6 mask pixels, about 13 camera pixels, wider
// than the refinement's edge) is all person or all background.
struct SureRegions {
    std::vector<bool> person, background;
    std::size_t people = 0, backgrounds = 0;
};

SureRegions sure_regions(std::span<const std::byte> mask_bgra, std::uint32_t width, std::uint32_t height) {
    constexpr int kMargin = 6;
    const auto* mask = reinterpret_cast<const std::uint8_t*>(mask_bgra.data());
    std::vector<std::uint8_t> low(std::size_t{256} * 256), high(std::size_t{256} * 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            std::uint8_t lo = 255, hi = 0;
            for (int dy = -kMargin; dy <= kMargin; ++dy)
                for (int dx = -kMargin; dx <= kMargin; ++dx) {
                    const auto w = mask[(std::clamp(y + dy, 0, 255) * 256 + std::clamp(x + dx, 0, 255)) * 4 + 2];
                    lo = std::min(lo, w);
                    hi = std::max(hi, w);
                }
            low[y * 256 + x] = lo;
            high[y * 256 + x] = hi;
        }
    SureRegions r{std::vector<bool>(std::size_t{width} * height), std::vector<bool>(std::size_t{width} * height)};
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto m = (y * 256 / height) * 256 + x * 256 / width;
            const auto i = std::size_t{y} * width + x;
            r.person[i] = high[m] < 25;
            r.background[i] = low[m] > 230;
            r.people += r.person[i];
            r.backgrounds += r.background[i];
        }
    return r;
}

// Mean absolute difference of luma to the right and below neighbours, over
// the pixels of a region whose neighbours are in it too.
double edge_energy(const std::function<Rgba(std::uint32_t, std::uint32_t)>& pixel, const std::vector<bool>& region,
                   std::uint32_t width, std::uint32_t height) {
    const auto luma = [&](std::uint32_t x, std::uint32_t y) {
        const auto p = pixel(x, y);
        return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    };
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y + 1 < height; ++y)
        for (std::uint32_t x = 0; x + 1 < width; ++x) {
            const auto i = std::size_t{y} * width + x;
            if (!region[i] || !region[i + 1] || !region[i + width]) continue;
            const double here = luma(x, y);
            sum += std::abs(luma(x + 1, y) - here) + std::abs(luma(x, y + 1) - here);
            ++n;
        }
    return n == 0 ? 0.0 : sum / static_cast<double>(n);
}

TEST_F(VirtualBackgroundTest, PortraitNetworkBlursAndReplacesTheBackgroundOfAPhotograph) {
    for (const bool cpu : {false, true}) {
        SCOPED_TRACE(cpu ? "the CPU path" : "the GPU kernels");
        PORTRAIT_FIXTURE(fixture, "photograph");
        const auto w = fixture.picture.width, h = fixture.picture.height;
        const auto* camera_bytes = reinterpret_cast<const std::uint8_t*>(fixture.picture.pixels.bytes().data());
        const auto camera_at = [&](std::uint32_t x, std::uint32_t y) {
            const auto* p = camera_bytes + (std::size_t{y} * w + x) * 4;
            return Rgba{p[0], p[1], p[2], 255};
        };
        const auto close = [](Rgba a, Rgba b, int tolerance) {
            for (int i = 0; i < 3; ++i)
                if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
            return true;
        };
        const auto read_back = [&](const gpu::Texture& t) {
            auto pixels = device_.read_texture(t);
            EXPECT_TRUE(pixels);
            return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pixels->data()),
                                             reinterpret_cast<const std::uint8_t*>(pixels->data()) + pixels->size());
        };
        const auto bgra_at = [&](const std::vector<std::uint8_t>& bgra) {
            return [&bgra, w](std::uint32_t x, std::uint32_t y) {
                const auto* p = &bgra[(std::size_t{y} * w + x) * 4];
                return Rgba{p[2], p[1], p[0], 255};
            };
        };

        auto run = portrait_run(fixture, studio_source::VirtualBackgroundBlur{}, cpu);
        const auto mask = device_.read_texture(run.net.network.output_texture);
        ASSERT_TRUE(mask);
        const auto sure = sure_regions(*mask, w, h);
        ASSERT_GT(sure.people, std::size_t{w} * h / 5) << "the network finds the person";
        ASSERT_GT(sure.backgrounds, std::size_t{w} * h / 10) << "the network finds the background";

        // Blur: the person keeps their edges, the background loses most of its own.
        const auto blurred = read_back(resources_->source_textures.at("cam").texture());
        const auto blurred_at = bgra_at(blurred);
        const double person_before = edge_energy(camera_at, sure.person, w, h);
        const double person_after = edge_energy(blurred_at, sure.person, w, h);
        const double wall_before = edge_energy(camera_at, sure.background, w, h);
        const double wall_after = edge_energy(blurred_at, sure.background, w, h);
        EXPECT_GT(person_after, 0.9 * person_before) << person_before << " -> " << person_after;
        EXPECT_LT(person_after, 1.1 * person_before) << person_before << " -> " << person_after;
        EXPECT_LT(wall_after, 0.5 * wall_before) << wall_before << " -> " << wall_after;

        // Replacement: the program's first picture, stretched over the frame,
        // behind the person; the person as the camera shows them.
        auto picture = graphics_engine::graphics_engine_state::read_background_image("../public/image-bg-1.jpg");
        ASSERT_TRUE(picture);
        ASSERT_TRUE(resources_->create_background_picture("cam", device_, picture->width, picture->height));
        auto pixels = std::move(picture->pixels);
        auto bytes = pixels.bytes();
        std::vector<std::uint8_t> bgra(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
        for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
        ASSERT_TRUE(device_.queue().write_texture(
            {.texture = resources_->background_textures.at("cam")}, std::as_bytes(std::span(bgra)),
            {.bytes_per_row = 4 * picture->width, .rows_per_image = picture->height},
            {picture->width, picture->height, 1}));
        const auto picture_behind = [&](std::uint32_t x, std::uint32_t y) {
            const auto px = static_cast<std::uint32_t>((x + 0.5) * picture->width / w);
            const auto py = static_cast<std::uint32_t>((y + 0.5) * picture->height / h);
            const auto* p = &bgra[(std::size_t{py} * picture->width + px) * 4];
            return Rgba{p[2], p[1], p[0], 255};
        };
        const studio_source::VirtualBackgroundImage image{"../public/image-bg-1.jpg", std::nullopt, std::nullopt};
        ASSERT_TRUE(run.net.render_for_vb("cam", run.camera, cpu ? run.frames.get() : nullptr, *resources_, image));
        if (cpu) {
            // The render handed the frame over for the picture and went on:
            // the next render after the worker's composite uploads it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const auto over_picture = [&] {
                auto latest = run.net.cpu_segmentation()->latest("cam");
                return latest && latest->picture != nullptr;
            };
            while (!over_picture() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            ASSERT_TRUE(over_picture()) << "the worker never composited over the picture";
            ASSERT_TRUE(run.net.render_for_vb("cam", run.camera, run.frames.get(), *resources_, image));
        }
        const auto replaced = read_back(resources_->source_textures.at("cam").texture());
        const auto replaced_at = bgra_at(replaced);
        std::size_t picture_shown = 0, camera_shown = 0, person_kept = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto i = std::size_t{y} * w + x;
                if (sure.background[i]) {
                    picture_shown += close(replaced_at(x, y), picture_behind(x, y), 12);
                    camera_shown += close(replaced_at(x, y), camera_at(x, y), 12);
                }
                if (sure.person[i]) person_kept += close(replaced_at(x, y), camera_at(x, y), 2);
            }
        EXPECT_GT(picture_shown, sure.backgrounds * 95 / 100);
        EXPECT_LT(camera_shown, sure.backgrounds / 10) << "the background no longer shows the camera";
        EXPECT_GT(person_kept, sure.people * 99 / 100);
    }
}
}  // namespace

#pragma once

// A running graphics engine whose main canvas shows one camera stand-in (a
// GStreamer test source in the engine's share group) over the whole
// programme, read back at a probe from the presented frames. The
// segmentation network is installed in the engine's data folder with
// parameters whose scores say "background" everywhere, so the mask is known.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "cpu_reference.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/image_fixtures.hpp"
#include "support/recording_events.hpp"
#include "support/requirements.hpp"
#include "support/temp_dir.hpp"
#include "support/test_camera.hpp"
#include "virtual_background/nn/half.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace vb_engine_test {

namespace ge = graphics_engine;
namespace studio = shared_lib::studio;
namespace src = shared_lib::studio::source;
namespace bridge = shared_lib::gst::video::bridge;
namespace images = test_support::images;
using studio::state::StudioState;
using test_support::block_on;
using namespace std::chrono_literals;

// R, G, B as presented.
using Rgb = std::array<int, 3>;

// Both precisions of a network whose last layer ignores its input and
// scores the background class highest everywhere.
inline void install_background_network(const std::filesystem::path& folder) {
    namespace params = virtual_background::nn::parameters;
    auto blob = virtual_background::testing::generated_parameter_blob(8);
    for (const auto& r : params::layer_parameters(virtual_background::TensorDataType::F32)) {
        if (r.layer_name != "layer_58") continue;
        std::fill_n(blob.begin() + r.a[1], r.a[0], 0.0F);
        blob[r.k[1]] = 12.0F;
    }
    std::vector<std::uint16_t> half(blob.size());
    std::ranges::transform(blob, half.begin(), virtual_background::nn::f32_to_f16);
    const auto write = [&](virtual_background::TensorDataType type, std::span<const std::byte> bytes) {
        std::ofstream out(params::parameter_blob_path(folder, type), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(virtual_background::TensorDataType::F32, std::as_bytes(std::span(blob)));
    write(virtual_background::TensorDataType::F16, std::as_bytes(std::span(half)));
}

class VirtualBackgroundEngine : public ::testing::Test {
protected:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 180;
    // Where the programme is looked at: the middle of a square of an
    // 8-pixel checkerboard camera (camera pixel (84, 49)).
    static constexpr std::uint32_t kProbeX = 168;
    static constexpr std::uint32_t kProbeY = 98;

    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        gst_test::ensure_gstreamer();
        auto instance = shared_lib::gpu::Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        install_background_network(dir_.path());
        runtime_ = shared_lib::async::Runtime::create(2);
        // The camera, 160 × 90, fills the programme.
        graph_test::GraphFixture f;
        f.scene("main");
        f.camera("cam", 160, 90);
        f.place("n-cam", "cam").in("main").at(960, 540).scale(12, 12);
        StudioState s;
        s.graph = f.graph;
        s.settings.active_scene_id = "main";
        studio_ = std::make_shared<shared_lib::async::RwLock<StudioState>>(std::move(s));
        auto engine = ge::GraphicsEngine::start(
            {.instance = *instance,
             .surface = instance->create_headless_surface(),
             .studio = studio_,
             .media = [this](const src::Source& source) -> std::shared_ptr<bridge::VideoTextureSource> {
                 std::lock_guard lock(mutex_);
                 return source.id() == "cam" ? camera_ : nullptr;
             },
             .events = events_,
             .frame_sink =
                 [this](std::uint32_t w, std::uint32_t, std::vector<std::byte> bgra) {
                     std::lock_guard lock(mutex_);
                     const std::size_t at = (std::size_t{kProbeY} * w + kProbeX) * 4;
                     probe_ = {std::to_integer<int>(bgra[at + 2]), std::to_integer<int>(bgra[at + 1]),
                               std::to_integer<int>(bgra[at])};
                     ++frames_;
                     framed_.notify_all();
                 },
             .data_folder = dir_.path(),
             .local_client_id = "owner",
             .surface_width = kWidth,
             .surface_height = kHeight,
             .output_width = kWidth,
             .output_height = kHeight,
             .frame_rate = 15.0});
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = *engine;
        // The main canvas over the whole window: 800 × 450 page units.
        ASSERT_EQ(events_->send("graphics-input", "main",
                                R"({"type":"elementResized","key":{"canvasId":"main-canvas"},"coords":{"viewport":)"
                                R"({"width":800,"height":450},"canvasBox":{"x":0,"y":0,"width":800,"height":450,)"
                                R"("top":0,"right":800,"bottom":450,"left":0}}})"),
                  1);
    }

    void TearDown() override {
        if (engine_) engine_->stop();
        show_camera("");
        test_support::end_runtime(runtime_);
    }

    // The camera shows `pattern` (none for an empty one) from the next sync on.
    void show_camera(const std::string& pattern) {
        std::shared_ptr<bridge::GlTextureSource> next;
        if (!pattern.empty()) {
            auto device = block_on([&]() -> boost::asio::awaitable<shared_lib::gpu::Device> {
                auto state = engine_->shared_state();
                auto held = co_await state->read();
                co_return held->gpu_resources->device;
            }());
            auto video =
                test_support::test_camera("cam", pattern, 160, 90, shared_lib::async::RuntimeHandle(runtime_), device);
            ASSERT_TRUE(video) << video.error().message();
            next = std::make_shared<bridge::GlTextureSource>(std::move(*video));
            ASSERT_TRUE(block_on(next->activate()));
        }
        std::shared_ptr<bridge::GlTextureSource> previous;
        {
            std::lock_guard lock(mutex_);
            previous = std::exchange(camera_, std::move(next));
        }
        if (previous) (void)block_on(previous->deactivate());
    }

    // Stores the setting and has the engine take the camera up again, as the
    // resource synchronisation after an edit does.
    // `owner` is whose camera it is: "owner" is this participant.
    void set_background(std::optional<src::VirtualBackgroundData> setting, const std::string& owner = "owner") {
        src::Source cam;
        block_on([&]() -> boost::asio::awaitable<void> {
            auto studio = co_await studio_->write();
            auto* devices = studio->graph.sources.at("cam").as<src::DevicesSource>();
            devices->virtual_background = setting;
            devices->client_id = owner;
            cam = studio->graph.sources.at("cam");
        }());
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
        auto synced =
            block_on(engine_
                         ->send<void>(ge::messages::SyncResources{.reply = std::move(tx),
                                                                  .changed_sources =
                                                                      std::make_shared<const std::vector<src::Source>>(
                                                                          std::vector<src::Source>{cam})},
                                      std::move(rx))
                         .receive());
        ASSERT_TRUE(synced) << synced.error().message();
    }

    // The programme at the probe once `ready` holds for it.
    std::optional<Rgb> probe_where(const std::function<bool(const Rgb&)>& ready) {
        std::unique_lock lock(mutex_);
        // An engine draws only what changed: one frame now shows what was
        // asked before.
        const auto after = frames_ + 1;
        engine_->redraw();
        if (!framed_.wait_for(lock, 60s, [&] { return frames_ >= after && ready(probe_); })) {
            ADD_FAILURE() << "the probe stayed (" << probe_[0] << ", " << probe_[1] << ", " << probe_[2] << ")";
            return std::nullopt;
        }
        return probe_;
    }

    test_support::TempDir dir_;
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    std::shared_ptr<shared_lib::async::RwLock<StudioState>> studio_;
    std::shared_ptr<engine_test::RecordingEvents> events_ = std::make_shared<engine_test::RecordingEvents>();
    std::shared_ptr<ge::GraphicsEngine> engine_;
    std::mutex mutex_;
    std::condition_variable framed_;
    std::shared_ptr<bridge::GlTextureSource> camera_;
    Rgb probe_{};
    std::uint64_t frames_ = 0;
};

inline bool near(const Rgb& a, const Rgb& b, int tolerance = 12) {
    for (std::size_t i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// A PNG of one solid colour at `path`.
inline void write_solid_png(const std::filesystem::path& path, const Rgb& colour) {
    images::Rgba pixels;
    for (int i = 0; i < 8; ++i)
        pixels.insert(pixels.end(), {static_cast<std::uint8_t>(colour[0]), static_cast<std::uint8_t>(colour[1]),
                                     static_cast<std::uint8_t>(colour[2]), 255});
    const auto png = images::png(4, 2, 4, pixels);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

}  // namespace vb_engine_test

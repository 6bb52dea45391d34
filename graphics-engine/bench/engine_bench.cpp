// One tick of the graphics engine at 1920 × 1080 on llvmpipe, drawing a
// studio of N pictures (480 × 270, a 4 × 4 grid per layer, so 16 cover the
// frame once and 64 four times) to the main canvas, beside its floor in the
// same run: the bare render core's pre-tick and tick of the same frame on the
// same state.
//
// The engine's tick is what its loop runs: the message drain under the
// state's write lock, then the pre-tick of the frame pipeline and of the
// input handler, then tick and post-tick, each stage taking the lock. Both
// the tick and the floor end by reading the output texture back, so the
// GPU's work is inside the time. The state is built the way the engine
// builds it and filled through a `SyncResources` message.
//
// Each frame counts as changed (a playing camera's would), so that it is
// drawn; the idle variant changes nothing, and its tick draws nothing.
//
// Counters: "fps" of the engine's tick, "floor_fps" of the bare draw and
// "ratio" tick time over floor time.
//
// BM_EngineVirtualBackground1080p/height: the studio of one camera over the
// whole programme, the camera the portrait stand-in's still photograph of a
// person (pillar-boxed into 16:9 at the given height, 30 frames a second),
// once with its background blurred and once as it is, two engines ticked in
// turn in the same run, each tick after its camera's next frame (as under a
// camera at the engine's rate). Counters: "fps" with the blur, "floor_fps"
// without, "ratio" fps over floor_fps (target at least 0.8). On a software
// renderer the blur runs on the CPU path, where the camera's texture behind
// its composite takes no frame: a third engine, blurred with its camera's
// texture pinned shown, uploads every frame as before, in the same run
// ("uploading_fps", "uploading_ratio" over floor_fps); "texture_writes" and
// "uploading_texture_writes" count the writes into the camera's texture
// (its content version's steps) per camera frame in each.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graphics_engine/frame/tickable_pipeline.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/canvas_state.hpp"
#include "graphics_engine/input_handler/input_handler.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace gpu = shared_lib::gpu;
namespace studio = shared_lib::studio;
namespace ge = graphics_engine;
namespace loop = shared_lib::application_loop;
using Clock = std::chrono::steady_clock;
using ge::GraphicsEngineState;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr auto kFrame = std::chrono::nanoseconds(16'666'667);

void run_here(boost::asio::awaitable<void> operation) {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, std::move(operation), boost::asio::detached);
    context.run();
}

// The active scene "main" with `count` shapes in 4 × 4 layers, each shape a
// colour of its own.
studio::state::StudioState grid_studio(int count) {
    studio::state::StudioState st;
    studio::source::SceneSource main;
    main.id = "main";
    main.width = kWidth;
    main.height = kHeight;
    st.graph.sources.emplace("main", main);
    st.settings.active_scene_id = "main";
    for (int i = 0; i < count; ++i) {
        studio::source::ShapeSource shape;
        shape.id = "shape" + std::to_string(i);
        shape.width = kWidth / 4;
        shape.height = kHeight / 4;
        shape.color = {float(i % 5) / 5.0f, float(i % 7) / 7.0f, float(i % 3) / 3.0f, 1.0f};
        studio::node::Node n;
        n.id = "node" + std::to_string(i);
        n.source_id = shape.id;
        n.parent_source_id = "main";
        n.sort_order = static_cast<std::uint32_t>(i);
        n.graphics = studio::node::GraphicsNodeBuilder::defaults();
        // Each layer is shifted a little so that no layer hides another exactly.
        const int cell = i % 16;
        const float shift = 10.0f * float(i / 16);
        n.graphics->x = float(cell % 4) * float(shape.width) + shift;
        n.graphics->y = float(cell / 4) * float(shape.height) + shift;
        st.graph.sources.emplace(shape.id, shape);
        st.graph.nodes.emplace(n.id, std::move(n));
    }
    return st;
}

struct Engine {
    loop::SharedData<GraphicsEngineState> state;
    std::vector<std::unique_ptr<loop::TickableObject<GraphicsEngineState>>> objects;
    ge::frame::GpuPipeline* pipeline = nullptr;
    std::optional<shared_lib::async::UnboundedSender<ge::GraphicsMessage>> sender;

    static std::optional<Engine> build(int count, std::string& why) {
        auto studio_state = grid_studio(count);
        std::vector<studio::source::Source> shapes;
        studio_state.graph.for_each_source([&](const studio::source::Source& s) {
            if (s.kind() == studio::source::SourceKind::Shape) shapes.push_back(s);
        });
        return build(std::move(studio_state), std::move(shapes), {}, {}, why);
    }

    // `synced`: the sources the first sync brings; `media` and
    // `data_folder` as the engine's options have them.
    static std::optional<Engine> build(studio::state::StudioState studio_state,
                                       std::vector<studio::source::Source> synced,
                                       ge::graphics_engine_state::MediaLookup media,
                                       std::optional<std::filesystem::path> data_folder, std::string& why) {
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        auto instance = gpu::Instance::create();
        if (!instance) {
            why = instance.error().message();
            return std::nullopt;
        }
        ge::GraphicsEngineOptions options{
            .instance = *instance,
            .surface = instance->create_headless_surface(),
            .studio = std::make_shared<shared_lib::async::RwLock<studio::state::StudioState>>(std::move(studio_state)),
            .media = std::move(media),
            .data_folder = std::move(data_folder),
            .surface_width = kWidth,
            .surface_height = kHeight,
            .output_width = kWidth,
            .output_height = kHeight};
        auto [sender, receiver] = shared_lib::async::unbounded_channel<ge::GraphicsMessage>();
        auto setup = ge::create_gpu_resources(options, std::move(receiver));
        if (!setup) {
            why = setup.error().message();
            return std::nullopt;
        }
        Engine e;
        e.sender.emplace(std::move(sender));
        e.state = std::make_shared<shared_lib::async::RwLock<GraphicsEngineState>>(std::move(*setup->state));
        auto tickable =
            std::make_unique<ge::frame::BasicTickablePipeline<GraphicsEngineState>>(std::move(setup->pipeline));
        e.pipeline = &tickable->pipeline();
        e.objects.push_back(std::move(tickable));
        e.objects.push_back(std::make_unique<ge::input_handler::InputHandler>(options.label, nullptr));

        auto runtime = shared_lib::async::Runtime::create(1);
        bool ok = true;
        run_here([&]() -> boost::asio::awaitable<void> {
            for (const auto& object : e.objects) {
                auto registered = co_await object->on_register(e.state, shared_lib::async::RuntimeHandle(runtime));
                if (!registered) {
                    why = registered.error().message();
                    ok = false;
                }
            }
            auto guard = co_await e.state->write();
            const ge::geometry::CanvasCoordinates whole{
                .viewport = {kWidth, kHeight},
                .canvas_box = {.x = 0, .y = 0, .width = kWidth, .height = kHeight, .right = kWidth, .bottom = kHeight}};
            if (auto placed = guard->set_viewport({.canvas_id = "main-canvas"}, whole, true); !placed) {
                why = placed.error().message();
                ok = false;
            }
        }());
        runtime->shutdown_background();
        if (!ok) return std::nullopt;

        // The pictures arrive as an edit's would, through the channel.
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
        (void)e.sender->send(ge::messages::SyncResources{
            .reply = std::move(tx),
            .changed_sources = std::make_shared<const std::vector<studio::source::Source>>(std::move(synced))});
        e.tick();
        std::optional<shared_lib::AppResult<void>> answer;
        run_here([&]() -> boost::asio::awaitable<void> { answer = co_await rx.receive(); }());
        if (!answer || !*answer) {
            why = answer ? answer->error().message() : "the sync was not answered";
            return std::nullopt;
        }
        // Until the canvas has reached its place.
        for (int i = 0; i < 3; ++i) e.tick();
        return e;
    }

    void read_back() {
        auto guard = state->try_read();
        benchmark::DoNotOptimize(pipeline->device().read_texture((*guard)->output->render_texture.texture()));
    }

    // `live`: every frame is a new one, as under a playing camera.
    void tick(bool live = true) {
        run_here([this, live]() -> boost::asio::awaitable<void> {
            {
                auto guard = co_await state->write();
                co_await guard->process_messages();
                if (live) ++guard->changes;
            }
            for (const auto& object : objects) (void)co_await object->pre_tick(kFrame, state);
            for (const auto& object : objects) (void)co_await object->tick(kFrame, state);
            for (const auto& object : objects) (void)co_await object->post_tick(kFrame, state);
        }());
        read_back();
    }

    void floor() {
        {
            auto guard = state->try_write();
            ++(*guard)->changes;
            (void)pipeline->pre_tick(**guard, kFrame);
            (void)pipeline->tick(**guard, kFrame);
        }
        read_back();
    }
};

void run(benchmark::State& state, bool live) {
    std::string why;
    auto engine = Engine::build(static_cast<int>(state.range(0)), why);
    if (!engine) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::chrono::duration<double> ticked{0};
    std::chrono::duration<double> floored{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        engine->tick(live);
        const auto t1 = Clock::now();
        engine->floor();
        floored += Clock::now() - t1;
        ticked += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fps"] = n / ticked.count();
    state.counters["floor_fps"] = n / floored.count();
    state.counters["ratio"] = ticked.count() / floored.count();
}

void BM_EngineTick1080p(benchmark::State& state) { run(state, true); }
// The same studio with nothing changing from tick to tick (its floor still
// draws every frame).
void BM_EngineIdleTick1080p(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_EngineTick1080p)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineIdleTick1080p)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The portrait stand-in's photograph.
constexpr const char* kPortrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

// One engine of the virtual-background studio and its camera.
struct CameraStudio {
    std::optional<Engine> engine;
    std::shared_ptr<shared_lib::gst::video::bridge::GlTextureSource> camera;
    std::uint64_t shown = 0;  // the camera frame the last tick drew

    const ge::passes::texture::TextureResource* texture() {
        auto guard = engine->state->try_read();
        auto main = const_cast<GraphicsEngineState&>(**guard).main_canvas();
        if (!main) return nullptr;
        return (*main)->renderer.resources.get_texture("cam");
    }
    const shared_lib::gst::video::bridge::CpuFrameTap* frames() {
        const auto* camera = texture();
        return camera ? camera->cpu_frames().get() : nullptr;
    }
    // The writes into the camera's texture so far, and the camera's frames.
    std::pair<std::uint64_t, std::uint64_t> uploads() {
        const auto* camera = texture();
        if (!camera) return {0, 0};
        const auto frame = camera->cpu_frames() ? camera->cpu_frames()->latest() : std::nullopt;
        return {camera->texture().content_version(), frame ? frame->sequence : 0};
    }
    // The camera's newest frame, once it is newer than the one drawn.
    bool next_frame() {
        const auto* tap = frames();
        if (tap == nullptr) return false;
        for (;;) {
            auto frame = tap->latest();
            if (frame && frame->sequence > shown) {
                shown = frame->sequence;
                return true;
            }
            std::this_thread::yield();
        }
    }
};

std::optional<CameraStudio> camera_studio(std::uint32_t height, bool blur, const std::filesystem::path& folder,
                                          std::shared_ptr<shared_lib::async::Runtime> runtime, std::string& why) {
    const std::uint32_t width = height * 16 / 9;
    graph_test::GraphFixture f;
    f.scene("main");
    f.camera("cam", width, height);
    const float scale = static_cast<float>(kHeight) / static_cast<float>(height);
    f.place("n-cam", "cam").in("main").at(kWidth / 2.0F, kHeight / 2.0F).scale(scale, scale);
    if (blur)
        f.graph.sources.at("cam").as<studio::source::DevicesSource>()->virtual_background =
            studio::source::VirtualBackgroundBlur{};
    studio::state::StudioState st;
    st.graph = f.graph;
    st.settings.active_scene_id = "main";
    const studio::source::Source synced = st.graph.sources.at("cam");

    CameraStudio made;
    auto slot = std::make_shared<std::shared_ptr<shared_lib::gst::video::bridge::VideoTextureSource>>();
    made.engine = Engine::build(
        std::move(st), {}, [slot](const studio::source::Source& s) { return s.id() == "cam" ? *slot : nullptr; },
        folder, why);
    if (!made.engine) return std::nullopt;
    gchar* location = g_strescape(kPortrait, nullptr);
    const auto description = fmt::format(
        "filesrc location=\"{}\" ! jpegdec ! videoconvert ! imagefreeze is-live=true ! videoscale add-borders=true "
        "! videoconvert ! capsfilter caps=\"video/x-raw,width={},height={},pixel-aspect-ratio=1/1\"",
        location, width, height);
    g_free(location);
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (error) {
        why = error->message;
        g_error_free(error);
        return std::nullopt;
    }
    gst_object_ref_sink(bin);
    struct NoNotices final : shared_lib::gst::video::bridge::TextureEventEmitter {
        void send_source_resized(const shared_lib::gst::video::bridge::SourceTextureUpdate&) override {}
    };
    auto video = shared_lib::gst::video::bridge::GlTextureSource::from_gst_element(
        "cam", std::make_shared<NoNotices>(), bin, {.width = width, .height = height, .framerate = 30.0},
        shared_lib::async::RuntimeHandle(runtime), shared_lib::gst::video::bridge::TextureSourceBehaviour::Static,
        made.engine->pipeline->device());
    gst_object_unref(bin);
    if (!video) {
        why = video.error().message();
        return std::nullopt;
    }
    made.camera = std::make_shared<shared_lib::gst::video::bridge::GlTextureSource>(std::move(*video));
    *slot = made.camera;
    std::optional<shared_lib::AppResult<void>> active;
    run_here([&]() -> boost::asio::awaitable<void> { active = co_await made.camera->activate(); }());
    if (!active || !*active) {
        why = active ? active->error().message() : "the camera did not start";
        return std::nullopt;
    }
    // The camera's texture comes with the sync of its source.
    auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
    (void)made.engine->sender->send(ge::messages::SyncResources{
        .reply = std::move(tx),
        .changed_sources = std::make_shared<const std::vector<studio::source::Source>>(1, synced)});
    made.engine->tick();
    std::optional<shared_lib::AppResult<void>> done;
    run_here([&]() -> boost::asio::awaitable<void> { done = co_await rx.receive(); }());
    if (!done || !*done) {
        why = done ? done->error().message() : "the sync was not answered";
        return std::nullopt;
    }
    for (int i = 0; i < 200 && made.frames() == nullptr; ++i) {
        made.engine->tick();
        std::this_thread::yield();
    }
    if (made.frames() == nullptr) {
        why = "the camera's frames are not in memory";
        return std::nullopt;
    }
    return made;
}

void BM_EngineVirtualBackground1080p(benchmark::State& state) {
    if (!std::filesystem::exists(kPortrait)) {
        state.SkipWithError("the portrait photograph (python-matplotlib-data) is not installed");
        return;
    }
    if (auto started = shared_lib::gst::init_gstreamer(std::filesystem::temp_directory_path() / "quillmoor-bench-gst");
        !started) {
        state.SkipWithError(started.error().display().c_str());
        return;
    }
    const auto height = static_cast<std::uint32_t>(state.range(0));
    test_support::TempDir folder;
    auto runtime = shared_lib::async::Runtime::create(2);
    std::string why;
    auto blurred = camera_studio(height, true, folder.path(), runtime, why);
    auto plain = blurred ? camera_studio(height, false, folder.path(), runtime, why) : std::nullopt;
    auto uploading = plain ? camera_studio(height, true, folder.path(), runtime, why) : std::nullopt;
    if (!blurred || !plain || !uploading) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (const auto* camera = uploading->texture(); camera && camera->demand()) camera->demand()->pin();
    // Until the first composite is drawn in place of the camera.
    const auto composited = [&](CameraStudio& studio) {
        auto guard = studio.engine->state->try_read();
        auto main = const_cast<GraphicsEngineState&>(**guard).main_canvas();
        return main && (*main)->renderer.virtual_background &&
               (*main)->renderer.virtual_background->composite("cam") != nullptr;
    };
    for (auto* studio : {&*blurred, &*uploading}) {
        for (int i = 0; i < 300 && !composited(*studio); ++i) {
            studio->next_frame();
            studio->engine->tick();
        }
        if (!composited(*studio)) {
            state.SkipWithError("the blurred camera was never composited");
            return;
        }
    }
    std::chrono::duration<double> with{0}, without{0}, uploaded{0};
    const auto timed_tick = [](CameraStudio& studio, std::chrono::duration<double>& spent) {
        studio.next_frame();
        const auto t0 = Clock::now();
        studio.engine->tick();
        spent += Clock::now() - t0;
    };
    // The first tick settles the texture as not shown.
    timed_tick(*blurred, with);
    with = {};
    const auto uploads_at = blurred->uploads(), uploading_at = uploading->uploads();
    for (auto _ : state) {
        timed_tick(*blurred, with);
        timed_tick(*plain, without);
        timed_tick(*uploading, uploaded);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fps"] = n / with.count();
    state.counters["floor_fps"] = n / without.count();
    state.counters["ratio"] = without.count() / with.count();
    state.counters["uploading_fps"] = n / uploaded.count();
    state.counters["uploading_ratio"] = without.count() / uploaded.count();
    const auto per_frame = [](std::pair<std::uint64_t, std::uint64_t> at, std::pair<std::uint64_t, std::uint64_t> now) {
        return now.second > at.second
                   ? static_cast<double>(now.first - at.first) / static_cast<double>(now.second - at.second)
                   : 0.0;
    };
    state.counters["texture_writes"] = per_frame(uploads_at, blurred->uploads());
    state.counters["uploading_texture_writes"] = per_frame(uploading_at, uploading->uploads());
    for (auto* studio : {&*blurred, &*plain, &*uploading}) {
        run_here([&]() -> boost::asio::awaitable<void> { (void)co_await studio->camera->deactivate(); }());
    }
    runtime->shutdown_background();
}
BENCHMARK(BM_EngineVirtualBackground1080p)
    ->Arg(360)
    ->Arg(1080)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

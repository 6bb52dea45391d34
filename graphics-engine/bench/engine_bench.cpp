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

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "graphics_engine/frame/tickable_pipeline.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "graphics_engine/input_handler/input_handler.hpp"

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
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        auto instance = gpu::Instance::create();
        if (!instance) {
            why = instance.error().message();
            return std::nullopt;
        }
        auto studio_state = grid_studio(count);
        std::vector<studio::source::Source> shapes;
        studio_state.graph.for_each_source([&](const studio::source::Source& s) {
            if (s.kind() == studio::source::SourceKind::Shape) shapes.push_back(s);
        });
        ge::GraphicsEngineOptions options{
            .instance = *instance,
            .surface = instance->create_headless_surface(),
            .studio = std::make_shared<shared_lib::async::RwLock<studio::state::StudioState>>(std::move(studio_state)),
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
            .changed_sources = std::make_shared<const std::vector<studio::source::Source>>(std::move(shapes))});
        e.tick();
        std::optional<shared_lib::AppResult<void>> synced;
        run_here([&]() -> boost::asio::awaitable<void> { synced = co_await rx.receive(); }());
        if (!synced || !*synced) {
            why = synced ? synced->error().message() : "the sync was not answered";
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

}  // namespace

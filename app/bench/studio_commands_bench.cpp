// `select_scene` and `set_node_active` end to end: from the dispatch of the
// call to the first presented frame that shows the change (edit, studio
// event, media and audio announcements, the graphics engine's message and
// its next frame, read back from the surface), on a studio of 20 scenes of
// 50 shapes each with real engines (llvmpipe, a 320 x 180 headless surface,
// 60 frames per second). The floor, timed in the same iteration on a copy
// of the same studio: the bare studio-state edit and the studio event's text
// that the command produces.
//
// Each iteration runs 200 commands (scene selections alternate between two
// scenes; visibility toggles one node on and off); counters are the minimum
// and median per command in milliseconds and their ratios to the floor, and
// the median time to the command's answer ("reply_ms_median").

#include <benchmark/benchmark.h>

#include <chrono>

#include "app/studio_edit/utils.hpp"
#include "bench_support/paired_samples.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/utils/rand.hpp"
#include "support/studio_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using studio_test::json;
using studio_test::StudioState;
namespace src = shared_lib::studio::source;
namespace node = shared_lib::studio::node;
namespace state_ns = shared_lib::studio::state;

constexpr int kScenes = 20;
constexpr int kColumns = 10;
constexpr int kRows = 5;  // 50 shapes per scene, tiling the frame
constexpr int kCommands = 200;
// The surface pixel the probe reads: inside the tile of row 2, column 4.
constexpr std::uint32_t kProbeX = 150;
constexpr std::uint32_t kProbeY = 90;
constexpr int kProbeTile = 2 * kColumns + 4;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The colours of the scenes: the first red, the second blue, the rest green.
std::array<float, 4> colour_of(int scene) {
    if (scene == 0) return {1, 0, 0, 1};
    if (scene == 1) return {0, 0, 1, 1};
    return {0, 1, 0, 1};
}

struct BuiltStudio {
    std::vector<std::string> scene_ids;
    std::string probe_node;  // the first scene's node under the probe
};

// Twenty scenes of fifty 192 x 216 shapes tiling 1920 x 1080; nodes show
// and hide at once, so that the next frame shows the whole change.
BuiltStudio fill(StudioState& studio) {
    BuiltStudio built;
    for (int sc = 0; sc < kScenes; ++sc) {
        src::SceneSource scene{.id = shared_lib::utils::rand::random_id(),
                               .key = "k",
                               .name = "Scene " + std::to_string(sc),
                               .dynamic = false,
                               .width = 1920,
                               .height = 1080,
                               .sort_order = static_cast<std::uint32_t>(0x100000 * (sc + 2))};
        built.scene_ids.push_back(scene.id);
        studio.graph.upsert_source(src::Source(scene));
        for (int tile = 0; tile < kColumns * kRows; ++tile) {
            src::ShapeSource shape{.id = shared_lib::utils::rand::random_id(),
                                   .key = "k",
                                   .name = "Tile",
                                   .color = colour_of(sc),
                                   .width = 192,
                                   .height = 216,
                                   .shape_type = src::ShapeType::Rectangle};
            src::Source source(shape);
            auto graphics = node::GraphicsNodeBuilder::defaults();
            graphics.x = static_cast<float>(tile % kColumns * 192);
            graphics.y = static_cast<float>(tile / kColumns * 216);
            graphics.show_transition.duration = 1;
            graphics.hide_transition.duration = 1;
            auto placed = node::NodeBuilder::from_source(source, scene.id, static_cast<std::uint32_t>(0x100000 + tile))
                              .with_graphics(std::move(graphics))
                              .build();
            if (sc == 0 && tile == kProbeTile) built.probe_node = placed.id;
            studio.graph.upsert_node(std::move(placed));
            studio.graph.upsert_source(std::move(source));
        }
    }
    studio.settings.active_scene_id = built.scene_ids[0];
    return built;
}

class NullBus final : public state_ns::EventBus {
public:
    shared_lib::AppResult<void> emit(std::string_view, std::string payload) override {
        benchmark::DoNotOptimize(payload);
        return {};
    }
};

// The program's commands on the studio fixture's engines that draw.
class Harness : public studio_test::StudioOnAir {
public:
    void TestBody() override {}
    bool start() {
        SetUp();
        return state != nullptr && !HasFailure();
    }
    void stop() { TearDown(); }

    BuiltStudio build() {
        BuiltStudio built;
        with_studio([&](StudioState& s) {
            built = fill(s);
            return 0;
        });
        // The engines take the whole studio as one synchronisation.
        const auto diff = with_studio([](StudioState& s) { return state_ns::StudioStateDiff::add(s.graph); });
        auto synced = boost::asio::co_spawn(runtime->executor(),
                                            app::studio_edit::utils::sync_resources(
                                                *state, diff, {}, {}, {}, {}, app::studio_edit::utils::EditOrigin::Own),
                                            boost::asio::use_future)
                          .get();
        if (!synced) built.scene_ids.clear();
        return built;
    }
    StudioState copy() {
        return with_studio([](StudioState& s) { return s; });
    }

    // Milliseconds from the dispatch to the first frame presented after it
    // whose probe pixel is `expected`; negative when the command failed or no
    // such frame came within 10 s. The time to the command's answer is kept.
    double command_until(const std::string& command, const std::string& args, studio_test::Bgra expected) {
        std::uint64_t before = 0;
        {
            std::lock_guard lock(frame_mutex_);
            before = frames_;
        }
        const auto start = Clock::now();
        const auto reply = invoke(command, args);
        if (!reply || (*reply)["ok"] != true) return -1;
        replies.push_back(ms_since(start));
        std::unique_lock lock(frame_mutex_);
        const bool shown = framed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return frames_ > before && !frame_.bgra.empty() && frame_.at(kProbeX, kProbeY) == expected;
        });
        const double took = ms_since(start);
        lock.unlock();
        // The studio events are not under test: keep the fixture's record small.
        std::lock_guard events_lock(mutex);
        events.clear();
        return shown ? took : -1;
    }

    std::vector<double> replies;
};

constexpr studio_test::Bgra kRed{0, 0, 255, 255};
constexpr studio_test::Bgra kBlue{255, 0, 0, 255};
constexpr studio_test::Bgra kClear{0, 0, 0, 0};

template <typename Run>
void run_commands(benchmark::State& state, Run run) {
    Harness harness;
    if (!harness.start()) {
        state.SkipWithError("the application state with drawing engines could not be built");
        return;
    }
    const auto built = harness.build();
    if (built.scene_ids.empty()) {
        state.SkipWithError("the engines did not take the studio");
        harness.stop();
        return;
    }
    bench_support::PairedSamples samples("command_ms", "floor_ms");
    StudioState floor_studio = harness.copy();
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            const auto [subject, floor] = run(harness, built, floor_studio, i);
            if (subject < 0) {
                state.SkipWithError("a command failed or its frame never came");
                harness.stop();
                return;
            }
            samples.add(subject, floor);
        }
    }
    samples.report(state);
    state.counters["reply_ms_median"] = bench_support::median_of(harness.replies);
    harness.stop();
}

void BM_SelectScene(benchmark::State& state) {
    NullBus bus;
    run_commands(state, [&](Harness& harness, const BuiltStudio& built, StudioState& floor_studio, int i) {
        const int scene = (i + 1) % 2;
        const std::string& id = built.scene_ids[static_cast<std::size_t>(scene)];
        const double subject =
            harness.command_until("select_scene", json({{"id", id}}).dump(), scene == 0 ? kRed : kBlue);
        const auto start = Clock::now();
        auto switched = floor_studio.select_scene(id);
        benchmark::DoNotOptimize(switched);
        state_ns::emit_studio_state(bus, floor_studio);
        return std::pair{subject, ms_since(start)};
    });
}
BENCHMARK(BM_SelectScene)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetNodeActive(benchmark::State& state) {
    NullBus bus;
    run_commands(state, [&](Harness& harness, const BuiltStudio& built, StudioState& floor_studio, int i) {
        const bool active = i % 2 == 1;
        const double subject = harness.command_until(
            "set_node_active", json({{"id", built.probe_node}, {"active", active}}).dump(), active ? kRed : kClear);
        const auto start = Clock::now();
        auto changed = floor_studio.set_node_active(built.probe_node, shared_lib::utils::rand::random_id(), active);
        benchmark::DoNotOptimize(changed);
        state_ns::emit_studio_state(bus, floor_studio);
        return std::pair{subject, ms_since(start)};
    });
}
BENCHMARK(BM_SetNodeActive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

/*
 * Measures a studio state of a thousand nodes in two ways: emitting it whole through an event bus
 * that throws the payload away, and applying a prepared list of changes to it. Both benchmarks
 * build their state with the same function before the timed loop, so construction is not counted.
 * That function also hands back the node ids, which the second benchmark needs to address its
 * edits.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/studio_event.hpp"

namespace {

using namespace shared_lib::studio;
using namespace shared_lib::studio::state;

constexpr int kScenes = 20;
constexpr int kNodesPerScene = 50;

// 20 scenes of 50 image nodes each, the first scene active.
StudioState studio(std::vector<std::string>& node_ids) {
    auto ids = IdSource::from_key({});
    StudioState s = StudioState::with_default_scene(ids);
    for (int sc = 0; sc < kScenes; ++sc) {
        source::SceneSource scene;
        scene.id = ids.next_id();
        scene.width = 1920;
        scene.height = 1080;
        if (sc == 0) s.settings.active_scene_id = scene.id;
        // Copied before the scene is moved into the graph, since every node below still needs it.
        const std::string scene_id = scene.id;
        s.graph.upsert_source(source::Source(std::move(scene)));
        for (int n = 0; n < kNodesPerScene; ++n) {
            source::ImageSource img;
            img.id = ids.next_id();
            img.width = 640;
            img.height = 360;
            source::Source src(std::move(img));
            // The node is built from src while src is still whole; src moves into the graph only
            // at the end of the round.
            auto b = node::NodeBuilder::from_source(src, scene_id, static_cast<std::uint32_t>(n));
            b.with_graphics(node::GraphicsNodeBuilder::defaults());
            node::Node node = b.build();
            // Taken before the node is moved away. The ids are appended in creation order, 1000 in
            // all.
            node_ids.push_back(node.id);
            s.graph.upsert_node(std::move(node));
            s.graph.upsert_source(std::move(src));
        }
    }
    return s;
}

class NullBus : public EventBus {
public:
    shared_lib::AppResult<void> emit(std::string_view, std::string payload) override {
        benchmark::DoNotOptimize(payload);
        return {};
    }
};

void BM_StudioEventText(benchmark::State& state) {
    std::vector<std::string> node_ids;
    const StudioState s = studio(node_ids);
    NullBus bus;
    for (auto _ : state) emit_studio_state(bus, s);
}
BENCHMARK(BM_StudioEventText)->Unit(benchmark::kMicrosecond);

// 10,000 changes per iteration, alternating node and source property edits.
void BM_ApplyChanges(benchmark::State& state) {
    std::vector<std::string> node_ids;
    StudioState s = studio(node_ids);
    std::vector<StateChange> changes;
    for (int i = 0; i < 10000; ++i) {
        // The list wraps every 1000 changes, an even number, so a node always gets the same kind
        // of edit: node 0 has its alpha set at i = 0, 1000, 2000 and so on, ten times per
        // iteration.
        const std::string& id = node_ids[static_cast<std::size_t>(i) % node_ids.size()];
        if (i % 2 == 0)
            changes.push_back(change::SetNodeAlpha{id, "key", 0.5f});
        else
            changes.push_back(change::SetNodeTransform{id, "key", 1.0f, 2.0f, 0.0f, 1.0f, 1.0f});
    }
    for (auto _ : state) {
        // The state carries over between iterations, so later rounds repeat the same values on the
        // same nodes.
        for (const auto& c : changes) benchmark::DoNotOptimize(s.apply_change(c, "me"));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(changes.size()));
}
BENCHMARK(BM_ApplyChanges)->Unit(benchmark::kMillisecond);

}  // namespace

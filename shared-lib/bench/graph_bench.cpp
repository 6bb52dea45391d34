#include <benchmark/benchmark.h>

#include <string>

#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/utils/rand.hpp"

namespace {

using namespace shared_lib::studio;
using graph::SourceGraph;

constexpr int kScenes = 20;
constexpr int kNodesPerScene = 50;

// 20 scenes of 50 nodes: per scene a layout with four cameras, a group with
// five images, and images, texts and shapes placed directly in the scene.
SourceGraph studio() {
    using shared_lib::utils::rand::random_id;
    SourceGraph g;
    auto add = [&](auto record) {
        record.id = random_id();
        std::string id = record.id;
        g.upsert_source(source::Source(std::move(record)));
        return id;
    };
    auto place = [&](const std::string& source_id, const std::string& parent, std::uint32_t order, float x) {
        auto graphics = node::GraphicsNodeBuilder::defaults();
        graphics.x = x;
        graphics.y = x * 0.5f;
        graphics.scale_x = graphics.scale_y = 0.5f;
        auto b = node::NodeBuilder::from_source(*g.source_opt(source_id), parent, order);
        b.with_graphics(graphics);
        g.upsert_node(b.build());
    };
    for (int s = 0; s < kScenes; ++s) {
        source::SceneSource scene;
        scene.width = 1920;
        scene.height = 1080;
        const std::string scene_id = add(scene);
        source::LayoutSource layout;
        layout.width = 1920;
        layout.height = 1080;
        const std::string layout_id = add(layout);
        place(layout_id, scene_id, 100, 0);
        for (int c = 0; c < 4; ++c) {
            source::DevicesSource cam;
            cam.video = source::VideoSourceData{"cam", 1280, 720, 30.0, false, std::nullopt};
            place(add(cam), layout_id, 10 + c, c * 10.0f);
        }
        source::GroupSource group;
        group.width = 800;
        group.height = 600;
        const std::string group_id = add(group);
        place(group_id, scene_id, 90, 5);
        for (int i = 0; i < 5; ++i) {
            source::ImageSource image;
            image.width = 300;
            image.height = 200;
            place(add(image), group_id, 20 + i, i * 3.0f);
        }
        for (int i = 0; i < kNodesPerScene - 11; ++i) {
            source::ShapeSource shape;
            shape.width = 100;
            shape.height = 100;
            place(add(shape), scene_id, 30 + i, i * 2.0f);
        }
    }
    return g;
}

std::vector<std::string> scene_ids(const SourceGraph& g) {
    std::vector<std::string> scenes;
    for (const auto& [id, s] : g.sources)
        if (s.kind() == source::SourceKind::Scene) scenes.push_back(id);
    return scenes;
}

std::int64_t walk_scenes(const SourceGraph& g, const std::vector<std::string>& scenes) {
    std::int64_t nodes = 0;
    for (const auto& scene : scenes) {
        for (auto& item : graph::iterate_from_source<graph::NoExt>(g, scene)) {
            benchmark::DoNotOptimize(item.accumulator.transform);
            ++nodes;
        }
    }
    return nodes;
}

// Every scene walked with accumulated transforms, as the renderer and the
// studio event do between two edits; items per second are nodes.
void BM_WalkStudio(benchmark::State& state) {
    const SourceGraph g = studio();
    const auto scenes = scene_ids(g);
    std::int64_t nodes = 0;
    for (auto _ : state) nodes += walk_scenes(g, scenes);
    state.SetItemsProcessed(nodes);
}
BENCHMARK(BM_WalkStudio)->Unit(benchmark::kMicrosecond);

// A node moved before each round of walks (a drag): its matrix is redone,
// the rest of the kept index stays.
void BM_WalkStudioAfterMove(benchmark::State& state) {
    SourceGraph g = studio();
    const auto scenes = scene_ids(g);
    const std::string moved = g.nodes.begin()->first;
    std::int64_t nodes = 0;
    float x = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g.set_node_position(moved, "key", x += 1.0f, 3.0f));
        nodes += walk_scenes(g, scenes);
    }
    state.SetItemsProcessed(nodes);
}
BENCHMARK(BM_WalkStudioAfterMove)->Unit(benchmark::kMicrosecond);

// A node replaced before each round of walks: the first walk rebuilds the index.
void BM_WalkStudioAfterUpsert(benchmark::State& state) {
    SourceGraph g = studio();
    const auto scenes = scene_ids(g);
    const node::Node replaced = g.nodes.begin()->second;
    std::int64_t nodes = 0;
    for (auto _ : state) {
        g.upsert_node(replaced);
        nodes += walk_scenes(g, scenes);
    }
    state.SetItemsProcessed(nodes);
}
BENCHMARK(BM_WalkStudioAfterUpsert)->Unit(benchmark::kMicrosecond);

// Property setters with fresh change keys made beforehand (as a peer's changes
// arrive with theirs); items per second are edits.
void BM_Setters(benchmark::State& state) {
    SourceGraph g = studio();
    std::vector<std::string> ids;
    for (const auto& [id, n] : g.nodes) ids.push_back(id);
    std::vector<std::string> keys;
    for (int i = 0; i < 10000; ++i) keys.push_back(shared_lib::utils::rand::random_id());
    std::int64_t edits = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            const auto& id = ids[static_cast<std::size_t>(i) % ids.size()];
            switch (i % 3) {
                case 0: benchmark::DoNotOptimize(g.set_node_position(id, keys[i], i * 0.5f, 3.0f)); break;
                case 1: benchmark::DoNotOptimize(g.set_node_alpha(id, keys[i], 0.5f)); break;
                default: benchmark::DoNotOptimize(g.set_node_scale(id, keys[i], 10.0f, 10.0f, 0.6f, 0.6f)); break;
            }
        }
        edits += 10000;
    }
    state.SetItemsProcessed(edits);
}
BENCHMARK(BM_Setters)->Unit(benchmark::kMillisecond);

}  // namespace

// 100,000 studio changes as participants exchange them, written to text and
// read back: mostly the small edits a live show makes all the time (node
// moves, scales and fades, text and volume edits, mutes), with one in twenty
// carrying a whole source or a small subgraph. "per_change" is the time of one.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shared_lib/json/document.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "studio/graph/graph_fixture.hpp"

namespace {

using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
namespace c = shared_lib::studio::state::change;

constexpr int kChanges = 100'000;

// Ids and keys as long as the program's random identifiers.
std::string id_of(std::string_view what, int i) {
    std::string id = std::string(what) + std::to_string(i % 500);
    id.resize(20, 'x');
    return id;
}

StateChange make(int i) {
    const std::string id = id_of("n", i);
    const std::string src = id_of("s", i);
    const std::string key = id_of("k", i * 7919);
    const float f = static_cast<float>(i % 1000) * 0.37f;
    const int k = i % 100;
    if (k < 30) return c::SetNodeTransform{id, key, 120.5f + f, 64.25f - f, 0.0f, 0.5f + f / 1000, 0.5f + f / 1000};
    if (k < 40) return c::SetNodeAlpha{id, key, f / 370};
    if (k < 48) return c::SetTextText{src, key, "Welcome back to the show, part " + std::to_string(i), 640, 80};
    if (k < 53) return c::SetTextNodeScale{id, src, key, f, f + 10, 24.0f + f / 10, 500, 90};
    if (k < 61) return c::SetAudioVolume{src, key, static_cast<double>(f) / 370};
    if (k < 67) return c::SetAudioMute{src, key, i % 2 == 0, i % 4 == 0 ? OptString(id_of("c", i)) : std::nullopt};
    if (k < 72) return c::SetNodeActive{id, key, i % 2 == 0};
    if (k < 74) return c::SetNodeName{id, key, "Camera " + std::to_string(i % 12)};
    if (k < 76) return c::SetSourceName{src, key, "Guest " + std::to_string(i % 12)};
    if (k < 80) return c::SetNodeCrop{id, key, node::RectCrop{0.1f, 0.0f, 0.8f, f / 370}};
    if (k < 83) return c::SetNodeSortOrder{id, static_cast<std::uint32_t>(i) << 8};
    if (k < 86) return c::SetActiveSceneId{src};
    if (k < 88) return c::SetTextFontColor{src, key, {1.0f, 0.5f, f / 370, 1.0f}};
    if (k < 90)
        return c::SetAudioSourceMixers{
            src, key, {shared_lib::media_types::AudioMixerId::Vod, shared_lib::media_types::AudioMixerId::Streaming}};
    if (k < 95) {
        // A source replaced whole: a camera with its audio and video.
        graph_test::GraphFixture g;
        return c::UpdateSource{g.camera(src, 1280, 720, id_of("c", i))};
    }
    if (k < 97) {
        graph_test::GraphFixture g;
        g.text(src);
        g.place(id, src).in(id_of("scene", i)).at(f, f).scale(0.5f, 0.5f);
        return c::AddSubgraph{g.graph, std::nullopt};
    }
    return c::SetFilePlaybackState{src, key, source::PlaybackState::Playing};
}

const std::vector<StateChange>& changes() {
    static const std::vector<StateChange> all = [] {
        std::vector<StateChange> v;
        v.reserve(kChanges);
        for (int i = 0; i < kChanges; ++i) v.push_back(StateChange::build(make(i).value).value());
        return v;
    }();
    return all;
}

const std::vector<std::string>& texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        v.reserve(kChanges);
        for (const auto& change : changes()) v.push_back(state_change_to_text(change).value());
        return v;
    }();
    return all;
}

void per_change(benchmark::State& state) {
    state.counters["per_change"] =
        benchmark::Counter(kChanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WriteChanges(benchmark::State& state) {
    const auto& all = changes();
    for (auto _ : state) {
        for (const auto& change : all) {
            auto text = state_change_to_text(change);
            benchmark::DoNotOptimize(text);
        }
    }
    per_change(state);
}
BENCHMARK(BM_WriteChanges)->Unit(benchmark::kMillisecond);

// From the received text: parsing included.
void BM_ReadChanges(benchmark::State& state) {
    const auto& all = texts();
    for (auto _ : state) {
        for (const auto& text : all) {
            auto change = state_change_from_text(text);
            benchmark::DoNotOptimize(change);
        }
    }
    per_change(state);
}
BENCHMARK(BM_ReadChanges)->Unit(benchmark::kMillisecond);

// From the already parsed "data" member, as the envelope reader hands it on.
void BM_ReadParsedChanges(benchmark::State& state) {
    std::vector<shared_lib::json::Document> docs;
    docs.reserve(kChanges);
    for (const auto& text : texts()) docs.push_back(shared_lib::json::Document::parse(text).value());
    for (auto _ : state) {
        for (const auto& doc : docs) {
            auto change = read_state_change(doc.root());
            benchmark::DoNotOptimize(change);
        }
    }
    per_change(state);
}
BENCHMARK(BM_ReadParsedChanges)->Unit(benchmark::kMillisecond);

}  // namespace

// A studio's worth of sources (500, of every kind) written as text and read
// back, as the graph document carries them; "per_source" is the time of one.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace {

namespace json = shared_lib::json;
using namespace shared_lib::studio::source;

// With eight kinds taken in turn, 500 gives 63 sources to each of the first four cases of make and
// 62 to each of the other four.
constexpr int kSources = 500;

Source make(int i) {
    // The shortest id, "src7" plus twenty x, is already 24 characters, so the resize only cuts:
    // "src499" loses two x. The digits always survive, which keeps the ids distinct as map keys.
    std::string id = "src" + std::to_string(i) + "xxxxxxxxxxxxxxxxxxxx";
    id.resize(24, 'x');
    const std::string key = "KeyKeyKeyKeyKeyKeyKey" + std::to_string(i % 1000);
    AudioSourceData audio{"Built-in Microphone",
                          48000,
                          2,
                          0.8,
                          false,
                          std::nullopt,
                          true,
                          true,
                          false,
                          {shared_lib::media_types::AudioMixerId::Vod, shared_lib::media_types::AudioMixerId::Monitor}};
    VideoSourceData video{"FaceTime HD Camera", 1920, 1080, 30.0, false, std::nullopt};
    switch (i % 8) {
        case 0:
            return DevicesSource{id,           key,   "Camera", "client000000000000000000", "stream00000000000000000",
                                 std::nullopt, audio, video,    VirtualBackgroundBlur{},    std::nullopt};
        case 1: return ImageSource{id, key, "Logo", "https://cdn.example.com/images/logo-large.png", 512, 512};
        case 2:
            return TextSource{id, key, "Title", "Welcome to the show", {}, 48.0f, {1.0f, 1.0f, 1.0f, 1.0f}, 640, 80};
        case 3: return ShapeSource{id, key, "Background", {0.1f, 0.2f, 0.3f, 1.0f}, 1920, 1080, ShapeType::Rectangle};
        case 4:
            // The shift keeps this value within 32 bits: the largest i that lands here is 492, and
            // 492 << 20 is 515,899,392.
            return SceneSource{id,   key,  "Scene " + std::to_string(i),       true,
                               1920, 1080, static_cast<std::uint32_t>(i) << 20};
        case 5:
            return ScreenSource{id,
                                "client000000000000000000",
                                "stream00000000000000000",
                                key,
                                "69",
                                shared_lib::system::types::ScreenCaptureType::display(),
                                "Screen",
                                true,
                                false,
                                std::nullopt,
                                video};
        case 6: return PlaceholderSource{id, key, "Guest", "Speaker", "link00000000000000000000", false};
        // Reached only for a remainder of 7, as i is never negative. Fields not assigned here keep
        // their defaults.
        default: {
            CommentSource c;
            c.id = id;
            c.key = key;
            c.author = {"author123", "A viewer", "https://img.example.com/a.png"};
            c.comment_id = "comment123";
            c.comment_type = CommentType::Text;
            c.fragments = {CommentText{"Great stream!"}, CommentEmote{"https://e.example.com/1.png", ":wave:", true}};
            c.platform = DestinationPlatform::Youtube;
            c.width = 400;
            c.height = 120;
            return c;
        }
    }
}

// Built on the first call and then shared read-only by both benchmarks, which call it before their
// timed loops so that building the sources is not measured.
const std::map<std::string, Source>& studio() {
    static const std::map<std::string, Source> sources = [] {
        std::map<std::string, Source> m;
        for (int i = 0; i < kSources; ++i) {
            Source s = make(i);
            // Reading the id beside std::move(s) works because the move is only a cast until the
            // map builds the pair, key first. An id already present would be dropped, leaving
            // fewer sources than the kSources the counter divides by.
            m.emplace(s.id(), std::move(s));
        }
        return m;
    }();
    return sources;
}

void per_source(benchmark::State& state) {
    // The rate flag multiplies kSources by the iterations and divides by the elapsed time; the
    // invert flag turns that into time per source. An iteration of 1 ms thus shows as 2 us.
    state.counters["per_source"] =
        benchmark::Counter(kSources, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WriteSources(benchmark::State& state) {
    const auto& sources = studio();
    // Kept outside the loop because clearing a string keeps its capacity: later iterations write
    // into memory already grown, so the figure is mostly the writing and not the allocation.
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::Writer w(out);
        json::write(w, sources);
        benchmark::DoNotOptimize(out.data());
    }
    per_source(state);
}
BENCHMARK(BM_WriteSources)->Unit(benchmark::kMicrosecond);

void BM_ReadSources(benchmark::State& state) {
    // Written once before timing, so the loop measures reading alone. Each iteration also frees
    // the map it read.
    const std::string text = json::to_text(studio()).value();
    for (auto _ : state) {
        auto sources = json::from_text<std::map<std::string, Source>>(text);
        benchmark::DoNotOptimize(sources);
    }
    per_source(state);
}
BENCHMARK(BM_ReadSources)->Unit(benchmark::kMicrosecond);

}  // namespace

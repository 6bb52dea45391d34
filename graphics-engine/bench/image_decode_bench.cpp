// Decoding a 1920 × 1080 PNG and JPEG to 8-bit RGBA through the asset
// decoder (signature, size checks, the move into an `ImageAsset`), beside the
// floor in the same run: stb_image's own call on the same bytes. Each
// iteration runs both, alternating, so that both see the same machine state.
// Counters: milliseconds per decode of each, and "ratio", decoder time over
// floor time. Both decode on the calling thread alone, so the times are that
// thread's CPU time: a machine busy with other work stretches the wall clock
// of either side unevenly.

#include <benchmark/benchmark.h>
#include <stb_image.h>

#include <time.h>

#include <chrono>
#include <cstdlib>

#include "graphics_engine/assets/image_decode.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/image_fixtures.hpp"

namespace {

// The calling thread's CPU time.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<Clock>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
    }
};
namespace images = test_support::images;
namespace assets = graphics_engine::assets;

void decode_beside_floor(benchmark::State& state, const images::Bytes& bytes) {
    // Without the decoder's debug line per decode (microseconds, but it would
    // fill the report).
    shared_lib::logging::set_filter("info");
    std::chrono::duration<double> decoded{0}, floored{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto image = assets::load_image_from_bytes(bytes);
        if (!image) {
            state.SkipWithError(image.error().display().c_str());
            return;
        }
        auto rgba = assets::to_rgba8(std::move(*image));
        benchmark::DoNotOptimize(rgba.pixels.data());
        const auto t1 = Clock::now();
        int width = 0, height = 0, channels = 0;
        stbi_uc* bare = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &width, &height, &channels, 4);
        benchmark::DoNotOptimize(bare);
        stbi_image_free(bare);
        const auto t2 = Clock::now();
        decoded += t1 - t0;
        floored += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = 1000.0 * decoded.count() / n;
    state.counters["floor_ms"] = 1000.0 * floored.count() / n;
    state.counters["ratio"] = decoded.count() / floored.count();
}

void BM_DecodePng1080p(benchmark::State& state) {
    static const images::Bytes png = images::png(1920, 1080, 4, images::photo_like(1920, 1080));
    decode_beside_floor(state, png);
}
BENCHMARK(BM_DecodePng1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeJpeg1080p(benchmark::State& state) {
    static const images::Bytes jpeg = images::jpeg(
        1920, 1080, 3,
        [] {
            auto rgba = images::photo_like(1920, 1080);
            images::Rgba rgb;
            rgb.reserve(rgba.size() / 4 * 3);
            for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
            return rgb;
        }(),
        90);
    decode_beside_floor(state, jpeg);
}
BENCHMARK(BM_DecodeJpeg1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

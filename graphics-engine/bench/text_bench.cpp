// Frames of the main canvas (1920 × 1080) showing 200 text sources of 20
// words each, beside the floor: the render core's empty frame in the same
// run. "cached" asks the brush for every section each frame with unchanged
// text (the sections come from its cache) and draws; "uncached" gives every
// source a new text each frame, so each is laid out, rasterised and
// written into its texture again before the draw. The counters report
// milliseconds per frame, the part of it spent on the texts before the
// draw, and the milliseconds above the empty frame.

#include <benchmark/benchmark.h>

#include <chrono>

#include "support/render_harness.hpp"

namespace {

using graph_test::GraphFixture;

constexpr int kSections = 200;

// The render harness without a test around it.
struct Canvas : render_test::RenderTest {
    void TestBody() override {}
    void open(const GraphFixture& f) {
        SetUpTestSuite();
        start(1920, 1080);
        main_canvas(studio_of(f));
    }
    using RenderTest::brush_;
    using RenderTest::device_;
    using RenderTest::frame;
    using RenderTest::pipeline_;
    using RenderTest::queue;
    using RenderTest::state_;
};

std::string words(int section, int generation) {
    std::string text;
    for (int w = 0; w < 20; ++w)
        text += (w > 0 ? " " : "") + std::string("word") + std::to_string((section * 31 + w * 7 + generation) % 997);
    return text;
}

GraphFixture texts() {
    GraphFixture f;
    f.scene("main");
    for (int i = 0; i < kSections; ++i) {
        const std::string id = "t" + std::to_string(i);
        auto& s = *f.text(id, 900, 120).as<shared_lib::studio::source::TextSource>();
        s.text = words(i, 0);
        s.font_size = 24.0f;
        s.font_color = {1, 1, 1, 1};
        f.place("n" + std::to_string(i), id).in("main").at(float(i % 2) * 960.0f, float(i / 2) * 10.0f);
    }
    return f;
}

// Milliseconds of one empty frame, measured once per process.
double empty_frame_ms() {
    static const double ms = [] {
        GraphFixture f;
        f.scene("main");
        Canvas canvas;
        canvas.open(f);
        for (int i = 0; i < 5; ++i) canvas.frame();
        constexpr int kFrames = 30;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) canvas.frame();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / kFrames;
    }();
    return ms;
}

void report(benchmark::State& state, std::chrono::steady_clock::duration spent,
            std::chrono::steady_clock::duration text) {
    const double ms = std::chrono::duration<double, std::milli>(spent).count() / double(state.iterations());
    const double floor = empty_frame_ms();
    state.counters["text_ms"] = std::chrono::duration<double, std::milli>(text).count() / double(state.iterations());
    state.counters["frame_ms"] = ms;
    state.counters["empty_frame_ms"] = floor;
    state.counters["above_empty_ms"] = ms - floor;
    state.counters["ratio"] = ms / floor;
}

void BM_TextFrameCached(benchmark::State& state) {
    empty_frame_ms();
    auto f = texts();
    Canvas canvas;
    canvas.open(f);
    const auto max = canvas.device_.limits().max_texture_dimension_2d;
    std::chrono::steady_clock::duration spent{};
    std::chrono::steady_clock::duration text{};
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kSections; ++i) {
            const auto& s = *f.graph.source_opt("t" + std::to_string(i))->as<shared_lib::studio::source::TextSource>();
            auto built = canvas.brush_->build_section(s.id, s.text, s.font_size, s.font_color, s.font_query,
                                                      text_renderer::Bounds{900, 120}, max);
            benchmark::DoNotOptimize(built);
        }
        text += std::chrono::steady_clock::now() - started;
        canvas.frame();
        spent += std::chrono::steady_clock::now() - started;
    }
    report(state, spent, text);
}

void BM_TextFrameUncached(benchmark::State& state) {
    empty_frame_ms();
    auto f = texts();
    Canvas canvas;
    canvas.open(f);
    auto& resources = canvas.state_.canvases.begin()->second.renderer.resources;
    const auto& layout = canvas.pipeline_->bind_group_layouts().texture;
    int generation = 0;
    std::chrono::steady_clock::duration spent{};
    std::chrono::steady_clock::duration text{};
    for (auto _ : state) {
        ++generation;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kSections; ++i) {
            auto& s =
                *f.graph.source_mut("t" + std::to_string(i)).value()->as<shared_lib::studio::source::TextSource>();
            s.text = words(i, generation);
            auto updated = resources.textures.at(s.id).update_from_text_source(s, *canvas.brush_, canvas.device_,
                                                                               canvas.queue(), layout);
            if (!updated) {
                state.SkipWithError(updated.error().message().c_str());
                return;
            }
        }
        text += std::chrono::steady_clock::now() - started;
        canvas.frame();
        spent += std::chrono::steady_clock::now() - started;
    }
    report(state, spent, text);
}

BENCHMARK(BM_TextFrameCached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TextFrameUncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

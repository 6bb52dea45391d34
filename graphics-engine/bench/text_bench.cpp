// Frames of the main canvas (1920 × 1080) showing 200 text sources of 20
// words each, beside the floor: the render core's empty frame, drawn in the
// same run, one empty frame after each text frame, so that both see the same
// machine load. Each frame on either side is drawn (as under a playing
// camera) and timed until the GPU has finished it. "cached" asks the brush for every section each frame with
// unchanged text (the sections come from its cache) and draws; "uncached"
// gives every source a new text each frame, so each is laid out again, its
// quads written into its buffers and any glyph new to the shared atlas into
// the atlas texture before the draw.
// Every text goes the program's way: the command measures it unwrapped at
// its font size and stores that size in the source (untimed here: an edit
// arrives already measured); the engine's resource synchronisation lays out
// the section of the source's key without bounds; the source's texture is
// then made from that section, whose size is the stored one.
// Only frames whose pre-tick and tick succeeded count ("frames",
// "floor_frames"); a failed frame ends the run with an error.
// The counters report milliseconds per frame, the part of it spent on the
// texts before the draw, the empty frame's milliseconds, the milliseconds
// above it and the ratio; the same in processor time of the whole process
// (llvmpipe's threads included), which a loaded machine stretches less;
// and per text frame what the renderer's own counters say it did: draws of
// text batches, texts whose quads were written, writes into the atlas, runs
// drawn as their layer and layers drawn anew.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "graphics_engine/graphics_engine_state/text_measurement.hpp"
#include "support/render_harness.hpp"

namespace {

using graph_test::GraphFixture;
using Clock = std::chrono::steady_clock;
namespace texture = graphics_engine::passes::texture;
namespace measurement = graphics_engine::graphics_engine_state::text_measurement;
using shared_lib::studio::source::TextSource;

constexpr int kSections = 200;

// The processor time of the whole process so far (every llvmpipe thread
// included): under a loaded machine a frame's wall time mostly says how
// long its threads waited for a processor, this what they did.
std::chrono::nanoseconds process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}
constexpr std::uint32_t kMaxTexture = 8192;

// The render harness without a test around it.
struct Canvas : render_test::RenderTest {
    void TestBody() override {}
    void open(const GraphFixture& f) {
        SetUpTestSuite();
        start(1920, 1080);
        main_canvas(studio_of(f));
    }
    // One frame drawn to its end on the GPU; the failure's text otherwise.
    // Every frame is a new one, as under a playing camera: the pipeline
    // draws nothing for a frame whose inputs did not change, which would
    // leave both the cached texts and the empty floor undrawn.
    std::optional<std::string> draw() {
        ++state_.changes;
        if (auto pre = pipeline_->pre_tick(state_, std::chrono::milliseconds(16)); !pre)
            return "pre-tick: " + pre.error().message();
        if (auto tick = pipeline_->tick(state_, std::chrono::milliseconds(16)); !tick)
            return "tick: " + tick.error().message();
        if (auto done = queue().wait_idle(); !done) return "wait: " + done.error().message();
        return std::nullopt;
    }
    using RenderTest::brush_;
    using RenderTest::device_;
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

// Gives the source the size its text measures, as the commands do, by a
// brush of its own (so that the canvas's brush caches nothing ahead of the
// draw).
bool size_as_measured(TextSource& s, graphics_engine::passes::glyphon_brush::GlyphonBrush& measurer) {
    auto size = measurement::calculate_unbounded_text_size(
        measurer, kMaxTexture,
        {.font_size = s.font_size, .text_color = s.font_color, .font = s.font_query, .text = s.text});
    if (!size) return false;
    s.width = size->width;
    s.height = size->height;
    return true;
}

// The resource synchronisation's layout of a changed text: the section of
// the source's key, without bounds.
std::optional<std::string> lay_out(graphics_engine::passes::glyphon_brush::GlyphonBrush& brush, const TextSource& s) {
    auto built = brush.build_section(s.id, s.text, s.font_size, s.font_color, s.font_query, std::nullopt, kMaxTexture);
    if (!built) return built.error().message();
    return std::nullopt;
}

std::optional<GraphFixture> texts(graphics_engine::passes::glyphon_brush::GlyphonBrush& measurer) {
    GraphFixture f;
    f.scene("main");
    for (int i = 0; i < kSections; ++i) {
        const std::string id = "t" + std::to_string(i);
        auto& s = *f.text(id).as<TextSource>();
        s.text = words(i, 0);
        s.font_size = 24.0f;
        s.font_color = {1, 1, 1, 1};
        if (!size_as_measured(s, measurer)) return std::nullopt;
        f.place("n" + std::to_string(i), id).in("main").at(float(i % 2) * 960.0f, float(i / 2) * 10.0f);
    }
    return f;
}

// The text canvas, the empty canvas beside it and the times of both.
struct Run {
    graphics_engine::passes::glyphon_brush::GlyphonBrush measurer;
    std::optional<GraphFixture> f = texts(measurer);
    Canvas canvas;
    Canvas empty;
    Clock::duration spent{}, text{}, floor{};
    std::chrono::nanoseconds spent_cpu{}, floor_cpu{};
    graphics_engine::passes::text_batch::Counters start;
    std::uint64_t start_atlas_writes = 0;
    std::uint64_t frames = 0, floor_frames = 0;

    std::optional<std::string> open() {
        if (!f) return "the texts could not be measured";
        // Laid out before the canvas makes their textures, as the engine does.
        canvas.brush_.emplace();
        for (int i = 0; i < kSections; ++i)
            if (auto failed = lay_out(*canvas.brush_, *f->graph.source_opt("t" + std::to_string(i))->as<TextSource>()))
                return failed;
        canvas.open(*f);
        GraphFixture nothing;
        nothing.scene("main");
        empty.open(nothing);
        // The first frames build pipelines and caches on either side.
        for (int i = 0; i < 3; ++i) {
            if (auto failed = canvas.draw()) return failed;
            if (auto failed = empty.draw()) return failed;
        }
        start = canvas.state_.canvases.begin()->second.renderer.resources.text_batches.counters();
        start_atlas_writes = canvas.brush_->atlas_writes();
        return std::nullopt;
    }

    // The text frame that started at `started` after its texts (done at
    // `texts_done`), then the empty frame; the failure's text otherwise.
    std::optional<std::string> frame(Clock::time_point started, std::chrono::nanoseconds started_cpu,
                                     Clock::time_point texts_done) {
        if (auto failed = canvas.draw()) return "text frame: " + *failed;
        const auto drawn = Clock::now();
        const auto drawn_cpu = process_cpu();
        if (auto failed = empty.draw()) return "empty frame: " + *failed;
        text += texts_done - started;
        spent += drawn - started;
        floor += Clock::now() - drawn;
        spent_cpu += drawn_cpu - started_cpu;
        floor_cpu += process_cpu() - drawn_cpu;
        ++frames;
        ++floor_frames;
        return std::nullopt;
    }

    void report(benchmark::State& state) const {
        const auto ms = [](Clock::duration d, std::uint64_t n) {
            return std::chrono::duration<double, std::milli>(d).count() / double(n);
        };
        if (frames == 0 || floor_frames == 0) return state.SkipWithError("no frame was drawn");
        const double frame_ms = ms(spent, frames);
        const double empty_ms = ms(floor, floor_frames);
        state.counters["frames"] = double(frames);
        state.counters["floor_frames"] = double(floor_frames);
        state.counters["text_ms"] = ms(text, frames);
        state.counters["frame_ms"] = frame_ms;
        state.counters["empty_frame_ms"] = empty_ms;
        state.counters["above_empty_ms"] = frame_ms - empty_ms;
        state.counters["ratio"] = frame_ms / empty_ms;
        const double frame_cpu_ms = ms(spent_cpu, frames);
        const double empty_cpu_ms = ms(floor_cpu, floor_frames);
        state.counters["frame_cpu_ms"] = frame_cpu_ms;
        state.counters["empty_frame_cpu_ms"] = empty_cpu_ms;
        state.counters["above_empty_cpu_ms"] = frame_cpu_ms - empty_cpu_ms;
        // What the renderer's own counters say the text frames cost: draws
        // of text batches, texts whose quads were written, atlas writes.
        const auto& batches = canvas.state_.canvases.begin()->second.renderer.resources.text_batches.counters();
        const auto per_frame = [&](std::uint64_t n, std::uint64_t at_start) {
            return double(n - at_start) / double(frames);
        };
        state.counters["text_draws_per_frame"] = per_frame(batches.draws, start.draws);
        state.counters["texts_written_per_frame"] = per_frame(batches.texts_written, start.texts_written);
        state.counters["atlas_writes_per_frame"] = per_frame(canvas.brush_->atlas_writes(), start_atlas_writes);
        state.counters["layer_draws_per_frame"] = per_frame(batches.layer_draws, start.layer_draws);
        state.counters["layer_fills_per_frame"] = per_frame(batches.layer_fills, start.layer_fills);
    }
};

void BM_TextFrameCached(benchmark::State& state) {
    Run run;
    if (auto failed = run.open()) return state.SkipWithError(failed->c_str());
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto started_cpu = process_cpu();
        for (int i = 0; i < kSections; ++i) {
            const auto& s = *run.f->graph.source_opt("t" + std::to_string(i))->as<TextSource>();
            if (auto failed = lay_out(*run.canvas.brush_, s)) return state.SkipWithError(failed->c_str());
        }
        if (auto failed = run.frame(started, started_cpu, Clock::now())) return state.SkipWithError(failed->c_str());
    }
    run.report(state);
}

void BM_TextFrameUncached(benchmark::State& state) {
    Run run;
    if (auto failed = run.open()) return state.SkipWithError(failed->c_str());
    auto& resources = run.canvas.state_.canvases.begin()->second.renderer.resources;
    const auto& layout = run.canvas.pipeline_->bind_group_layouts().texture;
    int generation = 0;
    for (auto _ : state) {
        ++generation;
        state.PauseTiming();
        for (int i = 0; i < kSections; ++i) {
            auto& s = *run.f->graph.source_mut("t" + std::to_string(i)).value()->as<TextSource>();
            s.text = words(i, generation);
            if (!size_as_measured(s, run.measurer)) return state.SkipWithError("a new text could not be measured");
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        const auto started_cpu = process_cpu();
        for (int i = 0; i < kSections; ++i) {
            const auto& s = *run.f->graph.source_opt("t" + std::to_string(i))->as<TextSource>();
            if (auto failed = lay_out(*run.canvas.brush_, s)) return state.SkipWithError(failed->c_str());
            auto updated = resources.textures.at(s.id).update_from_text_source(
                s, *run.canvas.brush_, run.canvas.device_, run.canvas.queue(), layout);
            if (!updated) return state.SkipWithError(updated.error().message().c_str());
        }
        if (auto failed = run.frame(started, started_cpu, Clock::now())) return state.SkipWithError(failed->c_str());
    }
    run.report(state);
}

BENCHMARK(BM_TextFrameCached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TextFrameUncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// Frames of the render core at 1920 × 1080 on llvmpipe, each beside its
// floor in the same run: clearing the same output target and reading it back.
//
// - A typical scene: a full-frame 1080p picture (a video frame is an
//   ordinary texture to the render core), two picture-in-picture pictures of
//   a quarter of the area with rounded corners and borders, an image, a
//   shape and a lower-third text; pre-tick, tick (output pass and window
//   pass) and the output read back. The two video frames are opaque, as a
//   camera's are and as the peer's layers are; the image has alpha. The
//   peer has no window: the frame's window pass (a copy of the opaque
//   output here) and its present are counted on our side only. The same with the image blurred (at
//   radii 8, 16 and 48: at full size, on a half and a quarter copy). Both
//   also beside their peer: GStreamer's glvideomixer composing the same
//   layers (without corners, borders or text shaping: the title is a
//   picture of its size; the blur is its 9 × 9 one) and read back into a
//   fakesink (mixer_peer.hpp), in bursts between the frames, and beside
//   GStreamer's CPU compositor of the same layers (without the blur).
// - The blurred image alone (radii 8, 16 and 48), beside glvideomixer
//   drawing it through gleffects_blur: what one blurred node costs.
// - An empty scene: what every frame costs before anything is drawn.
// - The typical scene with nothing changing: what an idle studio's frame
//   costs (its output is read back all the same).
// - The typical scene recorded: every frame also goes through the output's
//   read-back ring to a taker that copies it, as while a recording runs; its
//   tick beside the typical scene's is what the recording costs the render.
// - A studio of 20 scenes × 50 shapes with rounded corners, every scene
//   nested in the programme at a quarter of its size: 20 scene pre-renders
//   and 1000 nodes in its first frame, and in each later one as long as
//   nothing inside the scenes changes, only the 20 scenes' pictures; and the
//   same with every scene drawn again in every frame
//   ("scene_passes_per_frame" counts the scenes drawn).
// - A preview of a scene holding a nested scene and a blurred picture,
//   320 × 180 pixels of the window, beside the same scene in the programme.
// - The CPU side of a frame: the render walk and the uniform blocks of 20
//   scenes × 50 nodes, without the GPU.
// - The node shader's cost per pixel: one 1080p quad drawn by the full
//   shader, by the variants a node gets, and by glvideomixer (its own
//   counters, below).
//
// Only frames whose every step succeeded count, on both sides ("frames",
// "floor_frames", "peer_frames"); a frame that failed is neither counted nor
// timed, and a run with a failed frame ends in an error naming it.
// Counters: "fps" of the frame, "floor_fps" of the floor, "ratio" frame time
// over floor time, "peer_fps" and "vs_peer" (frame time over the peer's),
// "cpu_peer_fps" and "vs_cpu_peer" for the CPU compositor,
// and the milliseconds of a frame's pre-tick, tick and read-back; for the
// recorded scene also "recorded_frames", the frames the recording got (all
// of them in drawing order, or the run ends in an error).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphics_engine/frame/gpu_pipeline.hpp"
#include "graphics_engine/graphics_engine_state/text_measurement.hpp"
#include "mixer_peer.hpp"

namespace {

namespace gpu = shared_lib::gpu;
namespace studio = shared_lib::studio;
namespace cs = graphics_engine::graphics_engine_state::canvas_state;
namespace frame = graphics_engine::frame;
namespace wp = graphics_engine::passes;
namespace measurement = graphics_engine::graphics_engine_state::text_measurement;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

studio::node::Node node(std::string id, std::string source, std::string parent, float x, float y, float scale) {
    studio::node::Node n;
    n.id = std::move(id);
    n.source_id = std::move(source);
    n.parent_source_id = std::move(parent);
    n.graphics = studio::node::GraphicsNodeBuilder::defaults();
    n.graphics->x = x;
    n.graphics->y = y;
    n.graphics->scale_x = scale;
    n.graphics->scale_y = scale;
    return n;
}

studio::source::Source image(std::string id, std::uint32_t w, std::uint32_t h) {
    studio::source::ImageSource s;
    s.id = std::move(id);
    s.width = w;
    s.height = h;
    return s;
}

studio::source::SceneSource scene(std::string id) {
    studio::source::SceneSource s;
    s.id = std::move(id);
    s.width = kWidth;
    s.height = kHeight;
    return s;
}

// A studio whose active scene "main" is empty.
studio::state::StudioState empty_studio() {
    studio::state::StudioState st;
    st.graph.sources.emplace("main", scene("main"));
    st.settings.active_scene_id = "main";
    return st;
}

// The typical scene's sources: two 1080p pictures ("camera", "guest"), the
// 400 × 300 "logo" and a blue "shape" of w × h.
void add_typical_sources(studio::state::StudioState& st, std::uint32_t shape_width, std::uint32_t shape_height) {
    st.graph.sources.emplace("camera", image("camera", 1920, 1080));
    st.graph.sources.emplace("guest", image("guest", 1920, 1080));
    st.graph.sources.emplace("logo", image("logo", 400, 300));
    studio::source::ShapeSource shape;
    shape.id = "shape";
    shape.width = shape_width;
    shape.height = shape_height;
    shape.color = {0.2f, 0.4f, 0.8f, 1.0f};
    st.graph.sources.emplace("shape", shape);
}

void add_node(studio::state::StudioState& st, studio::node::Node n, std::uint32_t order) {
    n.sort_order = order;
    st.graph.nodes.emplace(n.id, std::move(n));
}

// `blur`: the radius the image is blurred with (none when 0).
studio::state::StudioState typical_studio(float blur = 0.0f) {
    studio::state::StudioState st = empty_studio();
    add_typical_sources(st, 300, 300);
    auto add = [&](studio::node::Node n, std::uint32_t order) { add_node(st, std::move(n), order); };
    add(node("full", "camera", "main", 0, 0, 1), 10);
    for (int i = 0; i < 2; ++i) {
        auto pip = node("pip" + std::to_string(i), "guest", "main", 960.0f * i, 540, 0.5f);
        pip.graphics->corner_radius = studio::node::CornerRadius{40, 40, 40, 40};
        pip.graphics->border = studio::node::GraphicsNodeBorder{6, {1, 1, 1}};
        add(std::move(pip), 9 - i);
    }
    auto logo = node("logo", "logo", "main", 100, 100, 1);
    if (blur > 0.0f) logo.graphics->effects.push_back(studio::node::BlurEffect{blur, true});
    add(std::move(logo), 5);
    add(node("shape", "shape", "main", 1500, 100, 1), 4);
    studio::source::TextSource title;
    title.id = "title";
    title.text = "Live from the studio: the evening programme with our guests";
    title.font_size = 48.0f;
    title.font_color = {1, 1, 1, 1};
    st.graph.sources.emplace("title", title);
    add(node("title", "title", "main", 100, 900, 1), 3);
    return st;
}

struct Frame {
    std::optional<gpu::Instance> instance;
    std::optional<frame::GpuPipeline> pipeline;
    frame::FrameState state;
    // Lays out the scene's text, as the engine's resource synchronisation does.
    std::unique_ptr<wp::glyphon_brush::GlyphonBrush> brush = std::make_unique<wp::glyphon_brush::GlyphonBrush>();
    // What a recording takes from the output: every frame's bytes, copied
    // as the programme stream copies them; behind a pointer, so that the
    // taker keeps its address when the frame moves.
    struct Taken {
        std::vector<std::byte> bytes;
        std::uint64_t frames = 0;
        bool in_order = true;
    };
    std::unique_ptr<Taken> taken = std::make_unique<Taken>();

    static std::optional<Frame> build(studio::state::StudioState studio, bool recorded = false) {
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        Frame f;
        auto instance = gpu::Instance::create();
        if (!instance) return std::nullopt;
        f.instance.emplace(std::move(*instance));
        auto adapter = f.instance->request_adapter();
        if (!adapter) return std::nullopt;
        auto device = adapter->request_device({.label = "bench"});
        if (!device) return std::nullopt;
        auto surface = f.instance->create_headless_surface();
        if (!surface.configure(*device, {.format = gpu::TextureFormat::Bgra8Unorm, .width = kWidth, .height = kHeight}))
            return std::nullopt;
        auto pipeline = frame::GpuPipeline::create("bench", *device, surface, kWidth, kHeight);
        if (!pipeline || !pipeline->on_register()) return std::nullopt;
        f.pipeline.emplace(std::move(*pipeline));
        const auto& layouts = f.pipeline->bind_group_layouts();
        wp::output_buffer::OutputFrameSink frames;
        if (recorded) {
            frames.wanted = [] { return true; };
            frames.take = [taken = f.taken.get()](const wp::output_buffer::OutputFrame& frame) {
                taken->in_order = taken->in_order && frame.number == taken->frames + 1;
                taken->frames = frame.number;
                taken->bytes.assign(frame.bgra.begin(), frame.bgra.end());
            };
        }
        auto output = wp::output_buffer::OutputBuffer::create(*device, kWidth, kHeight, layouts, {}, std::move(frames));
        if (!output) return std::nullopt;
        f.state.output.emplace(std::move(*output));
        f.state.output_resolution.current = {kWidth, kHeight};

        auto pre = cs::PreRenderResources::create(kWidth, kHeight, f.pipeline->surface_format(), *device);
        if (!pre) return std::nullopt;
        // Each text as the program holds it: sized as the command measured
        // it and laid out under its key without bounds, as the engine's
        // resource synchronisation lays out a changed text.
        const auto max = device->limits().max_texture_dimension_2d;
        std::vector<std::string> texts;
        studio.graph.for_each_source([&](const studio::source::Source& s) {
            if (s.kind() == studio::source::SourceKind::Text) texts.push_back(s.id());
        });
        for (const auto& id : texts) {
            auto& text = *studio.graph.source_mut(id).value()->as<studio::source::TextSource>();
            auto measured = measurement::calculate_unbounded_text_size(*f.brush, max,
                                                                       {.font_size = text.font_size,
                                                                        .text_color = text.font_color,
                                                                        .font = text.font_query,
                                                                        .text = text.text});
            if (!measured || !f.brush->build_section(text.id, text.text, text.font_size, text.font_color,
                                                     text.font_query, std::nullopt, max))
                return std::nullopt;
            text.width = measured->width;
            text.height = measured->height;
        }
        cs::CanvasState canvas({.canvas_id = "main-canvas"},
                               std::make_shared<const studio::state::StudioState>(std::move(studio)), std::move(*pre));
        canvas.transformer = cs::animation::Transformer({0, 0, double(kWidth), double(kHeight)});
        if (!f.fill(canvas)) return std::nullopt;
        f.state.canvases.emplace(canvas.key, std::move(canvas));
        return f;
    }

    // The textures of the canvas's sources and its nodes' resources, as the
    // engine's resource synchronisation makes them.
    bool fill(cs::CanvasState& canvas) {
        const auto& device = pipeline->device();
        const auto& layouts = pipeline->bind_group_layouts();
        auto& resources = canvas.renderer.resources;
        const auto queue = device.queue();
        bool ok = true;
        canvas.studio->graph.for_each_source([&](const studio::source::Source& s) {
            if (s.kind() == studio::source::SourceKind::Text || s.kind() == studio::source::SourceKind::Shape) {
                auto texture =
                    wp::texture::TextureResource::create_from_source(s, device, queue, layouts.texture, brush.get());
                if (!texture)
                    ok = false;
                else
                    resources.insert_texture(s.id(), std::move(*texture));
                return;
            }
            auto size = s.size();
            if (s.kind() == studio::source::SourceKind::Scene || !size) return;
            // A gradient picture (a video frame or an image), so sampling does
            // real work; a video frame is opaque, as a camera's is (and the
            // peer's layers are), an image has alpha of its own.
            const bool video = s.id() == "camera" || s.id() == "guest";
            std::vector<std::byte> pixels(std::size_t{size->first} * size->second * 4);
            for (std::size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = video && i % 4 == 3 ? std::byte{255} : static_cast<std::byte>(i * 7 / 3);
            auto texture = wp::texture::TextureResource::create_from_pixels(s.id(), pixels, size->first, size->second,
                                                                            device, queue, layouts.texture);
            if (!texture)
                ok = false;
            else
                resources.insert_texture(s.id(), std::move(*texture));
        });
        return ok && canvas.renderer.create_node_resources(*canvas.studio, device, layouts, kWidth, kHeight);
    }

    // Seconds spent in each part of the frames drawn so far.
    std::chrono::duration<double> in_pre_tick{0}, in_tick{0}, in_read_back{0};

    // One frame read back whole; the first failure's text otherwise (then
    // nothing of the frame is added to the parts' times). `live`: every
    // frame is a new one, as under a playing camera (the pipeline draws
    // nothing for a frame whose inputs did not change).
    std::optional<std::string> draw(bool live) {
        if (live) ++state.changes;
        const auto t0 = Clock::now();
        if (auto pre = pipeline->pre_tick(state, std::chrono::milliseconds(16)); !pre)
            return "pre-tick: " + pre.error().message();
        const auto t1 = Clock::now();
        if (auto tick = pipeline->tick(state, std::chrono::milliseconds(16)); !tick)
            return "tick: " + tick.error().message();
        const auto t2 = Clock::now();
        if (auto failed = read_back()) return failed;
        in_pre_tick += t1 - t0;
        in_tick += t2 - t1;
        in_read_back += Clock::now() - t2;
        return std::nullopt;
    }

    std::optional<std::string> floor() {
        const auto& device = pipeline->device();
        auto encoder = device.create_command_encoder("floor");
        if (!encoder) return "floor: " + encoder.error().message();
        {
            auto pass = encoder->begin_render_pass(
                {.color_attachments = {gpu::RenderPassColorAttachment{.view = state.output->render_texture.view()}}});
        }
        auto commands = encoder->finish();
        if (!commands) return "floor: " + commands.error().message();
        if (auto submitted = device.queue().submit({*commands}); !submitted)
            return "floor: " + submitted.error().message();
        return read_back();
    }

private:
    std::optional<std::string> read_back() {
        auto pixels = pipeline->device().read_texture(state.output->render_texture.texture());
        if (!pixels) return "read-back: " + pixels.error().message();
        if (pixels->size() != std::size_t{kWidth} * kHeight * 4) return "read-back: not a whole frame";
        benchmark::DoNotOptimize(pixels->data());
        return std::nullopt;
    }
};

// The typical scene's layers for the peer, back to front, where the render
// core draws them; the title is a picture of the size it was measured at.
std::vector<render_bench::PeerLayer> typical_peer_layers(const studio::state::StudioState& st, bool blurred) {
    const render_bench::PeerLayer logo{.pattern = "pattern=smpte",
                                       .width = 400,
                                       .height = 300,
                                       .x = 100,
                                       .y = 100,
                                       .w = 400,
                                       .h = 300,
                                       .filter = blurred ? "gleffects_blur" : ""};
    // A studio of the logo alone (`blurred_node_studio`): its one layer.
    if (!st.graph.source_opt("camera")) return {logo};
    const auto title = st.graph.source("title").value()->size().value_or(std::pair{1400u, 60u});
    return {
        {.pattern = "pattern=colors", .width = 1920, .height = 1080, .x = 0, .y = 0, .w = 1920, .h = 1080},
        {.pattern = "pattern=gradient", .width = 1920, .height = 1080, .x = 960, .y = 540, .w = 960, .h = 540},
        {.pattern = "pattern=gradient", .width = 1920, .height = 1080, .x = 0, .y = 540, .w = 960, .h = 540},
        logo,
        {.pattern = "pattern=solid-color foreground-color=0xff3366cc",
         .width = 300,
         .height = 300,
         .x = 1500,
         .y = 100,
         .w = 300,
         .h = 300},
        {.pattern = "pattern=white",
         .width = title.first,
         .height = title.second,
         .x = 100,
         .y = 900,
         .w = title.first,
         .h = title.second},
    };
}

// Frames of the peer run in bursts of this many, one burst after each as
// many frames of the subject, so that both see the same load.
constexpr std::uint32_t kPeerBurst = 20;

// `peer`: whether the scene's frames are also compared with the peer's.
// `recorded`: whether a recording takes every frame of the output.
// `redraw_scenes`: whether every nested scene is drawn again each frame, as
// when something inside each of them changes every frame (what the
// pre-render kept of each scene's last draw is forgotten before the frame).
void run(benchmark::State& state, studio::state::StudioState studio, bool live, bool peer, bool blurred = false,
         bool recorded = false, bool redraw_scenes = false) {
    auto frame = Frame::build(std::move(studio), recorded);
    if (!frame) {
        state.SkipWithError("the scene could not be built (no EGL device?)");
        return;
    }
    std::optional<render_bench::MixerPeer> mixer;
    std::optional<render_bench::MixerPeer> cpu_mixer;
    if (peer) {
        const auto& canvas = frame->state.canvases.begin()->second;
        mixer = render_bench::MixerPeer::create(frame->pipeline->device(), kWidth, kHeight,
                                                typical_peer_layers(*canvas.studio, blurred));
        if (!mixer) return state.SkipWithError("the glvideomixer peer could not get a GL context");
        cpu_mixer = render_bench::MixerPeer::create(frame->pipeline->device(), kWidth, kHeight,
                                                    typical_peer_layers(*canvas.studio, false), true);
        if (!cpu_mixer) return state.SkipWithError("the compositor peer could not be started");
    }
    std::chrono::duration<double> drawn{0};
    std::chrono::duration<double> floored{0};
    std::uint64_t frames = 0;
    std::uint64_t floor_frames = 0;
    std::uint64_t peer_frames = 0;
    double peer_seconds = 0;
    std::uint64_t cpu_peer_frames = 0;
    double cpu_peer_seconds = 0;
    auto peer_burst = [&]() -> std::optional<std::string> {
        auto burst = mixer->run(kPeerBurst);
        if (!burst) return burst.error();
        peer_frames += burst->frames;
        peer_seconds += burst->seconds;
        auto cpu_burst = cpu_mixer->run(kPeerBurst);
        if (!cpu_burst) return cpu_burst.error();
        cpu_peer_frames += cpu_burst->frames;
        cpu_peer_seconds += cpu_burst->seconds;
        return std::nullopt;
    };
    auto& pre = frame->state.canvases.begin()->second.renderer.pre_render_resources->resources;
    const std::uint64_t scene_passes_before = pre.scene_passes;
    for (auto _ : state) {
        if (redraw_scenes) pre.scene_contents.clear();
        const auto t0 = Clock::now();
        if (auto failed = frame->draw(live)) return state.SkipWithError(("frame: " + *failed).c_str());
        const auto t1 = Clock::now();
        ++frames;
        if (auto failed = frame->floor()) return state.SkipWithError(failed->c_str());
        floored += Clock::now() - t1;
        drawn += t1 - t0;
        ++floor_frames;
        if (mixer && frames % kPeerBurst == 0) {
            state.PauseTiming();
            auto failed = peer_burst();
            state.ResumeTiming();
            if (failed) return state.SkipWithError(failed->c_str());
        }
    }
    if (mixer && peer_frames == 0)
        if (auto failed = peer_burst()) return state.SkipWithError(failed->c_str());
    const double n = static_cast<double>(frames);
    state.counters["frames"] = n;
    state.counters["floor_frames"] = static_cast<double>(floor_frames);
    state.counters["fps"] = n / drawn.count();
    state.counters["floor_fps"] = static_cast<double>(floor_frames) / floored.count();
    state.counters["ratio"] = (drawn.count() / n) / (floored.count() / static_cast<double>(floor_frames));
    if (mixer) {
        state.counters["peer_frames"] = static_cast<double>(peer_frames);
        state.counters["peer_fps"] = static_cast<double>(peer_frames) / peer_seconds;
        state.counters["vs_peer"] = (drawn.count() / n) / (peer_seconds / static_cast<double>(peer_frames));
        state.counters["cpu_peer_frames"] = static_cast<double>(cpu_peer_frames);
        state.counters["cpu_peer_fps"] = static_cast<double>(cpu_peer_frames) / cpu_peer_seconds;
        state.counters["vs_cpu_peer"] = (drawn.count() / n) / (cpu_peer_seconds / static_cast<double>(cpu_peer_frames));
    }
    // Frames that failed end the run, so every pass counted belongs to a counted frame.
    state.counters["scene_passes_per_frame"] = static_cast<double>(pre.scene_passes - scene_passes_before) / n;
    state.counters["pre_tick_ms"] = 1000.0 * frame->in_pre_tick.count() / n;
    state.counters["tick_ms"] = 1000.0 * frame->in_tick.count() / n;
    state.counters["read_back_ms"] = 1000.0 * frame->in_read_back.count() / n;
    if (recorded) {
        if (!frame->taken->in_order) return state.SkipWithError("the recording took frames out of order");
        // The ring holds the newest frames back until later ones are drawn.
        state.counters["recorded_frames"] = static_cast<double>(frame->taken->frames);
    }
}

void BM_TypicalScene1080p(benchmark::State& state) { run(state, typical_studio(), true, true); }
// The image blurred with the radius of the argument: 8 at full size, 16 on
// a half-size copy, 48 on a quarter-size one (the peer's blur is always
// gleffects_blur's).
void BM_TypicalSceneWithBlur1080p(benchmark::State& state) {
    run(state, typical_studio(static_cast<float>(state.range(0))), true, true, true);
}
// The typical scene's blurred image alone, blurred with the radius of the
// argument, beside glvideomixer drawing the same picture through
// gleffects_blur: what one blurred node costs, with little else in the frame.
studio::state::StudioState blurred_node_studio(float blur) {
    studio::state::StudioState st = empty_studio();
    st.graph.sources.emplace("logo", image("logo", 400, 300));
    auto logo = node("logo", "logo", "main", 100, 100, 1);
    logo.graphics->effects.push_back(studio::node::BlurEffect{blur, true});
    st.graph.nodes.emplace(logo.id, std::move(logo));
    return st;
}
void BM_BlurredNode1080p(benchmark::State& state) {
    run(state, blurred_node_studio(static_cast<float>(state.range(0))), true, true, true);
}
// An empty scene, every frame a new one: what a frame costs beside the
// floor before anything is drawn in it (the output's pass, the window's
// pass, the copy to the window), which the blurred node and the studio pay too.
void BM_EmptyScene1080p(benchmark::State& state) { run(state, empty_studio(), true, false); }
// The typical scene with nothing changing from frame to frame.
void BM_IdleTypicalScene1080p(benchmark::State& state) { run(state, typical_studio(), false, false); }
// The typical scene while a recording takes every frame of the output: the
// tick then also hands the frame to the read-back ring and earlier frames on.
void BM_RecordedTypicalScene1080p(benchmark::State& state) { run(state, typical_studio(), true, false, false, true); }

// 20 scenes of 50 shapes with rounded corners each, every scene nested in
// the active scene at a quarter of its size; their ids in `scenes`.
studio::state::StudioState nested_studio(std::vector<std::string>* scenes = nullptr) {
    studio::state::StudioState st = empty_studio();
    studio::source::ShapeSource shape;
    shape.id = "shape";
    shape.width = 100;
    shape.height = 100;
    shape.color = {0.9f, 0.5f, 0.1f, 1.0f};
    st.graph.sources.emplace("shape", shape);
    for (int s = 0; s < 20; ++s) {
        const std::string id = "scene" + std::to_string(s);
        if (scenes) scenes->push_back(id);
        st.graph.sources.emplace(id, scene(id));
        auto placed = node("n-" + id, id, "main", 480.0f * (s % 4), 216.0f * static_cast<float>(s / 4), 0.25f);
        placed.sort_order = static_cast<std::uint32_t>(s);
        st.graph.nodes.emplace(placed.id, placed);
        for (int i = 0; i < 50; ++i) {
            auto n = node(id + "-" + std::to_string(i), "shape", id, 30.0f * i, 20.0f * s, 1);
            n.graphics->corner_radius = studio::node::CornerRadius{10, 10, 10, 10};
            n.sort_order = static_cast<std::uint32_t>(i);
            st.graph.nodes.emplace(n.id, n);
        }
    }
    return st;
}

// The studio of 20 × 50 drawn, every frame a new one (nothing inside the
// nested scenes changes, as while a camera elsewhere plays).
void BM_Studio20x50_1080p(benchmark::State& state) { run(state, nested_studio(), true, false); }
// The same with every nested scene drawn again in every frame, as when
// something in each of them changes each frame.
void BM_Studio20x50Redrawn_1080p(benchmark::State& state) {
    run(state, nested_studio(), true, false, false, false, true);
}

// Scene "s" in the scene `root` (placed at `scale_x` × `scale_y` of its
// size): a full-frame picture, a nested scene "t" over its top right
// quarter (a picture and a shape), and the logo blurred with radius 16.
studio::state::StudioState nested_scene_in(studio::state::StudioState st, const std::string& root, float scale_x,
                                           float scale_y) {
    st.graph.sources.emplace("s", scene("s"));
    st.graph.sources.emplace("t", scene("t"));
    add_typical_sources(st, 600, 300);
    auto add = [&](studio::node::Node n, std::uint32_t order) { add_node(st, std::move(n), order); };
    auto placed = node("n-s", "s", root, 0, 0, 1);
    placed.graphics->scale_x = scale_x;
    placed.graphics->scale_y = scale_y;
    add(std::move(placed), 1);
    add(node("n-camera", "camera", "s", 0, 0, 1), 10);
    add(node("n-t", "t", "s", 960, 0, 0.5f), 9);
    add(node("n-guest", "guest", "t", 0, 0, 1), 2);
    add(node("n-shape", "shape", "t", 100, 600, 1), 1);
    auto logo = node("n-logo", "logo", "s", 100, 600, 1);
    logo.graphics->effects.push_back(studio::node::BlurEffect{16.0f, true});
    add(std::move(logo), 5);
    return st;
}

// A preview of a scene holding a nested scene and a blurred picture, as a
// source card shows one (the 270 × 200 preview scene over 320 × 180 pixels of
// the window), beside the same scene nested in the programme at 1080p, every
// scene drawn again each frame. Sides, in turn in the same run:
// - "preview": a frame drawing the preview (its pre-render and the window's
//   pass), the window read back;
// - "hidden": the same frame with the preview hidden (preview mode 0);
// - "programme": the scene at full size in the programme, the output read back;
// - "floor": clearing the output and reading it back.
// "preview_ms" is the preview's frame above the hidden one, "programme_ms"
// the programme's above the floor; "programme_vs_preview" their ratio, which
// is about the ratio of their areas ("area_ratio", 36) when the preview
// costs what its size says.
void BM_PreviewOfNestedScene(benchmark::State& state) {
    auto with_preview = Frame::build(empty_studio());
    auto programme = Frame::build(nested_scene_in(empty_studio(), "main", 1.0f, 1.0f));
    if (!with_preview || !programme) return state.SkipWithError("the scenes could not be built (no EGL device?)");
    studio::state::StudioState preview_studio;
    auto preview_scene = scene("preview");
    preview_scene.width = 270;
    preview_scene.height = 200;
    preview_studio.graph.sources.emplace("preview", preview_scene);
    preview_studio.settings.active_scene_id = "preview";
    cs::CanvasState canvas({.canvas_id = "sourcesPanel", .source_id = "s", .node_id = "n-s"},
                           std::make_shared<const studio::state::StudioState>(nested_scene_in(
                               std::move(preview_studio), "preview", 270.0f / 1920.0f, 200.0f / 1080.0f)));
    canvas.transformer = cs::animation::Transformer({100, 100, 320, 180});
    if (!with_preview->fill(canvas)) return state.SkipWithError("the preview could not be built");
    auto& preview = with_preview->state.canvases.emplace(canvas.key, std::move(canvas)).first->second;
    auto window = [&]() -> std::optional<std::string> {
        auto shown = with_preview->pipeline->surface().read_presented_frame();
        if (!shown) return "window read-back: " + shown.error().message();
        benchmark::DoNotOptimize(shown->data());
        return std::nullopt;
    };
    struct Side {
        std::chrono::duration<double> time{0};
        std::uint64_t frames = 0;
        double ms() const { return 1000.0 * time.count() / static_cast<double>(frames); }
    };
    Side shown, hidden, full, floor;
    auto timed = [](Side& side, auto&& step) -> std::optional<std::string> {
        const auto t0 = Clock::now();
        if (auto failed = step()) return failed;
        side.time += Clock::now() - t0;
        ++side.frames;
        return std::nullopt;
    };
    auto redraw = [](Frame& f, cs::CanvasState& c) {
        if (c.renderer.pre_render_resources) c.renderer.pre_render_resources->resources.scene_contents.clear();
        ++f.state.changes;
    };
    auto& programme_canvas = programme->state.canvases.begin()->second;
    for (auto _ : state) {
        std::optional<std::string> failed;
        for (const std::uint8_t mode : {std::uint8_t{3}, std::uint8_t{0}}) {
            preview.preview_mode = mode;
            redraw(*with_preview, preview);
            failed = failed ? failed : timed(mode == 3 ? shown : hidden, [&]() -> std::optional<std::string> {
                if (auto drawn = with_preview->draw(false)) return drawn;
                return window();
            });
        }
        redraw(*programme, programme_canvas);
        if (!failed) failed = timed(full, [&] { return programme->draw(false); });
        if (!failed) failed = timed(floor, [&] { return programme->floor(); });
        if (failed) return state.SkipWithError(failed->c_str());
    }
    state.counters["frames"] = static_cast<double>(shown.frames);
    state.counters["hidden_frames"] = static_cast<double>(hidden.frames);
    state.counters["programme_frames"] = static_cast<double>(full.frames);
    state.counters["floor_frames"] = static_cast<double>(floor.frames);
    const double preview_ms = shown.ms() - hidden.ms();
    const double programme_ms = full.ms() - floor.ms();
    state.counters["preview_ms"] = preview_ms;
    state.counters["programme_ms"] = programme_ms;
    state.counters["programme_vs_preview"] = programme_ms / preview_ms;
    state.counters["area_ratio"] = (1920.0 * 1080.0) / (320.0 * 180.0);
    state.counters["preview_scene_passes"] =
        preview.renderer.pre_render_resources
            ? static_cast<double>(preview.renderer.pre_render_resources->resources.scene_passes) /
                  static_cast<double>(shown.frames)
            : 0.0;
}

// The walks and the uniform blocks a frame of that studio fills, on the
// CPU alone.
void BM_WalkAndUniforms20x50(benchmark::State& state) {
    std::vector<std::string> scenes;
    const studio::state::StudioState st = nested_studio(&scenes);
    cs::animation::NodeTransitions transitions;
    const auto start = cs::root_record(kWidth, kHeight);
    wp::UniformResource uniform;
    std::size_t drawn = 0;
    for (auto _ : state) {
        for (const auto& root : scenes) {
            auto walk = studio::graph::render_walk<cs::animation::AccumulatorExt, cs::animation::NodeTransitions,
                                                   studio::state::Theme>(st.graph, root, start, transitions,
                                                                         &st.settings.theme);
            for (auto& item : walk) {
                uniform.set_draw_data(cs::to_draw_data(item.accumulator, start.transform), 0.5f);
                benchmark::DoNotOptimize(uniform.uniforms);
                ++drawn;
            }
        }
    }
    state.counters["nodes_per_frame"] = static_cast<double>(drawn) / static_cast<double>(state.iterations());
}

// The node shader's cost per pixel: one quad of a 1920 × 1080 picture over
// the whole output, drawn (into a cleared target without depth, as the
// output's pass draws) and read back, each way in turn in the same run:
// - "full": the full shader (every feature compiled in) on a block that
//   uses all of them (clipped to the output, rounded, bordered);
// - "full_plain_block": the full shader on a block that uses none, as every
//   node was drawn when one shader drew them all;
// - "rounded_bordered": the variant a rounded, bordered node is drawn with
//   (the typical scene's pictures-in-picture);
// - "plain": the plain variant, a textured quad scaled by its opacity;
// - "opaque": the plain variant without blending, as an opaque picture
//   over the whole output is drawn (the output not cleared first would
//   save the clear besides: not counted here);
// - the floor, clearing the same target and reading it back;
// - the peer: glvideomixer drawing one layer of the same picture at the
//   same size, read back (its per-pixel work: a sample and the blend).
// Each side's "<side>_ms" is a frame's time; "<side>_ns_px" its time above
// the floor per output pixel, and "<side>_vs_peer" its frame time over
// the peer's. Every side counts its own frames ("<side>_frames").
void BM_NodeShaderQuad1080p(benchmark::State& state) {
    auto frame = Frame::build(empty_studio());
    if (!frame) return state.SkipWithError("the scene could not be built (no EGL device?)");
    const auto& device = frame->pipeline->device();
    const auto queue = device.queue();
    const auto& layouts = frame->pipeline->bind_group_layouts();
    // As the output's pass draws: without a depth target.
    auto variants =
        wp::NodePipelines::create(device, layouts, frame->pipeline->surface_format(), wp::DepthTarget::None);
    if (!variants) return state.SkipWithError(variants.error().message().c_str());
    std::vector<std::byte> pixels(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::byte>(i * 7 / 3);
    auto picture = wp::texture::TextureResource::create_from_pixels("picture", pixels, kWidth, kHeight, device, queue,
                                                                    layouts.texture);
    auto projection = wp::ProjectionResource::create(kWidth, kHeight, device, layouts);
    if (!picture || !projection) return state.SkipWithError("the quad's resources could not be made");
    auto block = [&](bool clip, bool rounded, bool bordered) -> std::optional<wp::UniformResource> {
        wp::DrawData d = wp::DrawData::plain();
        const float w = static_cast<float>(kWidth);
        const float h = static_cast<float>(kHeight);
        if (clip) {
            d.clip = true;
            d.parent_rect = {glm::vec2{0, 0}, glm::vec2{w, 0}, glm::vec2{w, h}, glm::vec2{0, h}};
        }
        if (rounded) d.corner_radius = glm::vec4(40.0f / 1080.0f);
        if (bordered) {
            d.border_width = 6;
            d.border_color = {1, 1, 1};
        }
        wp::Uniforms u;
        u.size = {w, h};
        auto made = wp::UniformResource::create(u, "quad", device, layouts);
        if (!made) return std::nullopt;
        made->set_draw_data(d, 0.5f);
        if (!made->upload(queue)) return std::nullopt;
        return std::move(*made);
    };
    auto everything = block(true, true, true);
    auto nothing = block(false, false, false);
    auto rounded_bordered = block(false, true, true);
    if (!everything || !nothing || !rounded_bordered) return state.SkipWithError("the quad's blocks could not be made");
    const auto full_only = wp::NodePipelines::only(variants->full());
    struct Side {
        const char* name;
        const wp::NodePipelines* pipelines;
        const wp::UniformResource* block;
        bool opaque = false;
        std::chrono::duration<double> time{0};
        std::uint64_t frames = 0;
    };
    std::vector<Side> sides{{"full", &full_only, &*everything},
                            {"full_plain_block", &full_only, &*nothing},
                            {"rounded_bordered", &*variants, &*rounded_bordered},
                            {"plain", &*variants, &*nothing},
                            {"opaque", &*variants, &*nothing, true}};
    const auto& target = frame->state.output->render_texture;
    auto draw = [&](const Side& side) -> std::optional<std::string> {
        auto encoder = device.create_command_encoder("quad");
        if (!encoder) return encoder.error().message();
        {
            auto pass = target.begin_render_pass(*encoder);
            wp::NodePass nodes(pass, *side.pipelines, kWidth, kHeight);
            if (side.opaque) nodes.opaque_block = &side.block->uniforms;
            pass.set_bind_group(2, projection->bind_group());
            if (!picture->draw(nodes, *side.block)) return "the quad drew nothing";
        }
        auto commands = encoder->finish();
        if (!commands) return commands.error().message();
        if (auto submitted = queue.submit({*commands}); !submitted) return submitted.error().message();
        auto back = device.read_texture(target.texture());
        if (!back) return back.error().message();
        if (back->size() != pixels.size()) return "not a whole frame";
        benchmark::DoNotOptimize(back->data());
        return std::nullopt;
    };
    auto mixer = render_bench::MixerPeer::create(device, kWidth, kHeight,
                                                 {{.pattern = "pattern=gradient",
                                                   .width = kWidth,
                                                   .height = kHeight,
                                                   .x = 0,
                                                   .y = 0,
                                                   .w = kWidth,
                                                   .h = kHeight}});
    if (!mixer) return state.SkipWithError("the glvideomixer peer could not get a GL context");
    std::chrono::duration<double> floored{0};
    std::uint64_t floor_frames = 0;
    std::uint64_t peer_frames = 0;
    double peer_seconds = 0;
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        for (auto& side : sides) {
            const auto t0 = Clock::now();
            if (auto failed = draw(side)) return state.SkipWithError((std::string(side.name) + ": " + *failed).c_str());
            side.time += Clock::now() - t0;
            ++side.frames;
        }
        const auto t0 = Clock::now();
        if (auto failed = frame->floor()) return state.SkipWithError(failed->c_str());
        floored += Clock::now() - t0;
        ++floor_frames;
        if (++rounds % kPeerBurst == 0) {
            state.PauseTiming();
            auto burst = mixer->run(kPeerBurst);
            state.ResumeTiming();
            if (!burst) return state.SkipWithError(burst.error().c_str());
            peer_frames += burst->frames;
            peer_seconds += burst->seconds;
        }
    }
    if (peer_frames == 0) {
        auto burst = mixer->run(kPeerBurst);
        if (!burst) return state.SkipWithError(burst.error().c_str());
        peer_frames += burst->frames;
        peer_seconds += burst->seconds;
    }
    const double floor_s = floored.count() / static_cast<double>(floor_frames);
    const double peer_s = peer_seconds / static_cast<double>(peer_frames);
    const double pixels_drawn = static_cast<double>(kWidth) * kHeight;
    state.counters["floor_frames"] = static_cast<double>(floor_frames);
    state.counters["floor_ms"] = 1000.0 * floor_s;
    state.counters["peer_frames"] = static_cast<double>(peer_frames);
    state.counters["peer_ms"] = 1000.0 * peer_s;
    state.counters["peer_ns_px"] = 1e9 * (peer_s - floor_s) / pixels_drawn;
    for (const auto& side : sides) {
        const double s = side.time.count() / static_cast<double>(side.frames);
        const std::string name(side.name);
        state.counters[name + "_frames"] = static_cast<double>(side.frames);
        state.counters[name + "_ms"] = 1000.0 * s;
        state.counters[name + "_ns_px"] = 1e9 * (s - floor_s) / pixels_drawn;
        state.counters[name + "_vs_peer"] = s / peer_s;
    }
}

// At least 3 s each: a frame takes up to 100 ms here, and fewer than
// 30 frames say little on a shared machine.
BENCHMARK(BM_TypicalScene1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TypicalSceneWithBlur1080p)
    ->Arg(8)
    ->Arg(16)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_BlurredNode1080p)->Arg(8)->Arg(16)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EmptyScene1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_IdleTypicalScene1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RecordedTypicalScene1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Studio20x50_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Studio20x50Redrawn_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PreviewOfNestedScene)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_WalkAndUniforms20x50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeShaderQuad1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

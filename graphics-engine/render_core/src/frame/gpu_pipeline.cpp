/*
 * Runs the render loop's frame in two halves: pre_tick consumes the queued textures, sizes and
 * animations and renders what the canvases need off screen, then tick draws the main canvas into
 * the output texture and puts that output, with the previews, on the window's surface. on_register
 * must have succeeded before tick, which refuses to draw without the pipelines built there.
 * Drawing is decided by digests: pre_tick stores each canvas's inputs, and tick leaves the window
 * alone while their sum equals that of the last drawn frame. FrameState carries everything between
 * the halves, and the updates queued in it are taken out once, even when applying them fails.
 */
#include "graphics_engine/frame/gpu_pipeline.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared_lib/debug/latency_trace.hpp"
#include "shared_lib/logging/log.hpp"
#include "virtual_background/fragment_shaders/greenscreen.hpp"

namespace graphics_engine::frame {

using graphics_engine_state::canvas_state::CanvasState;
using graphics_engine_state::canvas_state::kMainCanvasId;
using graphics_engine_state::canvas_state::PrePassPipelines;
using shared_lib::AppError;
using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

namespace {

// The preview projection is made for this size, and draw_to_surface divides a preview's size on
// the window by it to scale the scissors. The two uses have to stay in step.
constexpr std::uint32_t kPreviewWidth = 270;
constexpr std::uint32_t kPreviewHeight = 200;

AppError no_gpu_resources() { return create_graphics_error(ErrorCode::Error, "GPU resources not initialized"); }
AppError not_registered() { return create_graphics_error(ErrorCode::Error, "Render pipeline not built"); }

// The canvas id is only a part of the map's key, so the entry is found by a scan. The pointer
// leads into state.canvases and holds only as long as that entry does; null means there is no main
// canvas, which each caller handles in its own way.
CanvasState* main_canvas(FrameState& state) {
    for (auto& [key, canvas] : state.canvases)
        if (key.canvas_id == kMainCanvasId) return &canvas;
    return nullptr;
}

// A drawn canvas's video sources learn which of its textures the frame
// showed (the others get no frames until a frame shows them again), and
// whom to tell when a frame comes.
void settle_demands(CanvasState& canvas, const FrameState& state) {
    for (const auto& [id, texture] : canvas.renderer.resources.textures) {
        const auto& demand = texture.demand();
        if (!demand) continue;
        // Textures without a demand were passed over above: they have no source to tell what was
        // shown.
        demand->settle();
        // Drawn, not only pinned: the frame in the texture is on the canvas.
        if (shared_lib::debug::latency_trace::enabled() && demand->drawn() && !demand->read_in_memory()) {
            if (auto noted = demand->drawn_frame())
                shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Drawn, noted->track,
                                                       noted->key);
        }
        if (state.frame_arrived) demand->listen_for_frames(state.frame_arrived);
    }
}

// Finishes the recording and hands it to the queue as one command buffer. If the recording cannot
// be finished nothing is submitted, and either error reaches the caller through the same result.
AppResult<void> submit(const gpu::Queue& queue, gpu::CommandEncoder& encoder) {
    auto commands = encoder.finish();
    if (!commands) return std::unexpected(commands.error());
    return queue.submit({std::move(*commands)});
}

}  // namespace

// Asks the target transform, not the current one, so a preview that is animating towards a zero
// size stops counting as soon as that target is set. The pre-render, the copy shortcut and the
// window pass all use this one test, which keeps them agreed on which previews are on screen.
bool shows_preview(const CanvasState& canvas) {
    const auto target = canvas.transformer.target_transform();
    return !canvas.is_main() && target.width > 0.0 && target.height > 0.0 && canvas.preview_mode == 3;
}

void wake_for_new_frames(const FrameState& state, const gpu::Texture& texture,
                         const std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand>& demand) {
    if (demand) {
        // Its content changes also for frames nobody here draws (a camera
        // published to the others), and a moment before the source is done
        // with the frame: its source tells the frame instead.
        if (state.frame_arrived) demand->listen_for_frames(state.frame_arrived);
        // Returns also when frame_arrived is empty: a texture with a demand does not fall back to
        // the content callback below.
        return;
    }
    if (state.wake) texture.on_content_changed(state.wake);
}

// Adds up the time and the calls and gives the average rate about once a second, otherwise
// nothing. With calls 300 ms apart the fourth brings the total to 1.2 s, so it returns 4 / 1.2,
// about 3.3, and starts again from zero.
std::optional<float> FrameCounter::count(std::chrono::nanoseconds elapsed) {
    // The whole seconds and the rest are converted to float apart: 1.25 s becomes 1 + 250000000 /
    // 1e9.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = (elapsed - whole).count();
    seconds += static_cast<float>(whole.count()) + static_cast<float>(nanos) / 1'000'000'000.0f;
    frames += 1;
    // A total of exactly one second still waits for the next call. Passing this test also means
    // that the division below never meets a zero.
    if (!(seconds > 1.0f)) return std::nullopt;
    // Capped at 60: calls 10 ms apart make about 100 a second and are reported as 60.
    const float fps = std::min(static_cast<float>(frames) / seconds, 60.0f);
    seconds = 0.0f;
    frames = 0;
    return fps;
}

// Builds the JSON by hand so that the rate always reads as a fraction where it is a plain whole
// number: 60 becomes 60.0, while 29.5 stays as it is. Of the characters searched for, e marks an
// exponent and n is found in both inf and nan, to none of which a ".0" may be appended.
std::string frame_info_json(float fps) {
    std::string number = fmt::format("{}", fps);
    if (number.find_first_of(".en") == std::string::npos) number += ".0";
    return R"({"fps":)" + number + "}";
}

// Does nothing when no emitter is set. A failed send is logged and not returned, so it cannot take
// the place of the error being reported.
void report_virtual_background_error(const FrameState& state, const std::string& source_id, const AppError& error) {
    if (!state.emit) return;
    const nlohmann::json payload{{"sourceId", source_id}, {"error", error.into_invoke_error()}};
    if (auto emitted = state.emit(kVirtualBackgroundErrorEvent, payload.dump()); !emitted) {
        shared_lib::logging::error(kLogTarget, "Failed to send the virtual background's error: {}",
                                   emitted.error().debug_form().compact());
    }
}

// The surface must be configured before it comes here, because the format and size kept in
// surface_config_ are read from it. Whatever can fail is made in locals first, and the members are
// filled only after the last check, so an early return simply drops the unfinished pipeline.
AppResult<GpuPipeline> GpuPipeline::create(std::string_view id, gpu::Device device, gpu::Surface surface,
                                           std::uint32_t output_width, std::uint32_t output_height) {
    const auto config = surface.configuration();
    if (!config) return std::unexpected(create_graphics_error(ErrorCode::Error, "Surface is not configured"));
    GpuPipeline p(std::move(surface));
    p.id_ = "gpu_pipeline_" + std::string(id);
    p.queue_ = device.queue();
    auto layouts = BindGroupLayouts::create(device);
    if (!layouts) return std::unexpected(layouts.error());
    // A second set of layouts under its own prefix, which on_register gives to the effect
    // pipelines; the node pipelines use the first set.
    auto blur_layouts = BindGroupLayouts::create(device, "blur_");
    if (!blur_layouts) return std::unexpected(blur_layouts.error());
    // Three projections for three spaces: the main canvas at the output size, the previews on the
    // window, and the previews' pre-render in the reference size. Only the output's is resized
    // later, in apply_output_resolution.
    auto output_projection = ProjectionResource::create(output_width, output_height, device, *layouts);
    if (!output_projection) return std::unexpected(output_projection.error());
    auto preview_projection = ProjectionResource::create(kPreviewWidth, kPreviewHeight, device, *layouts);
    if (!preview_projection) return std::unexpected(preview_projection.error());
    namespace canvas_state = graphics_engine_state::canvas_state;
    auto reference_projection =
        ProjectionResource::create(canvas_state::kReferenceWidth, canvas_state::kReferenceHeight, device, *layouts);
    if (!reference_projection) return std::unexpected(reference_projection.error());
    p.layouts_ = std::move(*layouts);
    p.blur_layouts_ = std::move(*blur_layouts);
    p.output_projection_ = std::move(*output_projection);
    p.preview_projection_ = std::move(*preview_projection);
    p.reference_projection_ = std::move(*reference_projection);
    p.surface_config_ = *config;
    // Moved last, since everything above is still created from the device.
    p.device_ = std::move(device);
    return p;
}

// Builds the pipelines in locals and moves them in together, so a failure among them leaves the
// members as they were. A missing segmentation network does not fail the registration: its reason
// is kept in network_error_, and render_virtual_backgrounds reports it when a camera needs the
// network.
AppResult<void> GpuPipeline::on_register() {
    auto pipelines = NodePipelines::create(device_, layouts_, surface_config_.format);
    if (!pipelines) return std::unexpected(pipelines.error());
    // The variant without a depth target is for the output and window passes, which have colour
    // attachments only. The first set goes to the pre-render.
    auto flat = NodePipelines::create(device_, layouts_, surface_config_.format, DepthTarget::None);
    if (!flat) return std::unexpected(flat.error());
    auto effects = blur::EffectPipelines::create(device_, surface_config_.format, blur_layouts_);
    if (!effects) return std::unexpected(effects.error());
    node_pipelines_ = std::move(*pipelines);
    flat_pipelines_ = std::move(*flat);
    effect_pipelines_ = std::move(*effects);
    // Both are cleared first, so that a repeated registration cannot leave an old network beside a
    // new error or the reverse.
    virtual_background.reset();
    network_error_.reset();
    // The failure was logged when it was made; without the network only the
    // greenscreen key runs.
    if (!data_folder) {
        network_error_ =
            create_graphics_error(ErrorCode::Error, "segmentation parameters are not installed: no data folder");
    } else if (auto made =
                   virtual_background_pipeline::VirtualBackgroundPipeline::create(device_, queue_, *data_folder)) {
        virtual_background = std::move(*made);
    } else {
        network_error_ = made.error();
    }
    return {};
}

// Turns the queued textures into texture resources of the canvases that show them. A key names a
// canvas and a source, and for each key only the newest update is used.
AppResult<void> GpuPipeline::handle_video_textures(FrameState& state) {
    if (state.video_textures.empty()) return {};
    // Taken before any work: an update is consumed once, also when the
    // stage then fails.
    auto updates = std::move(state.video_textures);
    state.video_textures.clear();
    // pre_tick passes this count to the digest of every canvas, which is how new textures come to
    // be drawn. It is raised before the checks, so a batch that fails further on counts as well.
    ++state.changes;
    if (!state.output) return std::unexpected(no_gpu_resources());
    std::unordered_set<VideoTextureKey> seen;
    // The newest texture of a key wins; a burst rebuilds it once.
    for (auto update = updates.rbegin(); update != updates.rend(); ++update) {
        // A texture that no canvas takes is drawn by nobody.
        const auto drop = [&] {
            if (update->demand) update->demand->release();
        };
        // Walking from the back meets the newest first: of A1, B1, A2 it takes A2, then B1, and
        // drops A1 because A's key has been seen.
        if (!seen.insert(update->key).second) {
            drop();
            continue;
        }
        auto canvas = state.canvases.find(update->key.canvas_key);
        if (canvas == state.canvases.end() || !canvas->second.studio) {
            drop();
            continue;
        }
        const auto& graph = canvas->second.studio->graph;
        auto source = graph.source(update->key.source_id);
        if (!source) return std::unexpected(source.error());
        auto texture = texture::TextureResource::from_texture(update->key.source_id, update->texture, device_,
                                                              layouts_.texture, update->width, update->height);
        if (!texture) return std::unexpected(texture.error());
        // The camera's frames in memory travel with its texture; render_virtual_backgrounds reads
        // them from there and passes them on, and without them the segmentation runs on the GPU.
        texture->set_cpu_frames(update->frames);
        // New pixels of the source are a change to draw: they wake the loop.
        wake_for_new_frames(state, update->texture, update->demand);
        auto& resources = canvas->second.renderer.resources;
        // A renewed texture of a published track stays published.
        if (const auto* old = resources.get_texture(update->key.source_id);
            update->demand && old && old->demand() && old->demand()->pinned())
            update->demand->pin();
        texture->set_demand(update->demand);
        // One source can be shown by several nodes. Their uniforms are renewed from the source
        // here, except for nodes that have no entry in paths_by_node.
        for (const auto& node_id : graph.source_node_ids(update->key.source_id)) {
            if (!resources.paths_by_node.contains(node_id)) continue;
            if (auto ok = resources.update_node_uniforms(node_id, **source); !ok) return ok;
        }
        // Inserted last: the old resource had to be found above for its pin to be carried over,
        // and a failed uniform update returns before the map is touched.
        resources.insert_texture(update->key.source_id, std::move(*texture));
    }
    return {};
}

// The pending size is taken out at once, so a request is tried a single time. The projection, the
// output texture and the main canvas's pre-render targets all follow the output size and are
// changed together here, between frames.
AppResult<void> GpuPipeline::apply_output_resolution(FrameState& state) {
    auto pending = std::exchange(state.output_resolution.pending, std::nullopt);
    if (!pending) return {};
    ++state.changes;
    state.output_resolution.current = *pending;
    const auto [w, h] = *pending;
    if (!state.output) return std::unexpected(no_gpu_resources());
    // Checked before anything is resized, so a size that the device refuses leaves the projection
    // and the output texture as they were.
    if (auto ok = texture::check_texture_size("output", w, h, device_); !ok) return ok;
    shared_lib::logging::info(kLogTarget, "Resizing output to: {}x{}", w, h);
    if (auto ok = output_projection_.set_size(w, h, queue_); !ok) return ok;
    if (auto ok = state.output->resize(device_, w, h, layouts_); !ok) return ok;
    CanvasState* main = main_canvas(state);
    if (!main) return std::unexpected(create_graphics_error(ErrorCode::NotFound, "Main canvas not found"));
    // Only the main canvas is pre-rendered at the output size. The previews use the reference
    // size, which does not change here.
    if (auto& pre = main->renderer.pre_render_resources)
        if (auto ok = pre->resources.resize(w, h, device_, queue_, layouts_); !ok) return ok;
    return {};
}

AppResult<void> GpuPipeline::apply_window_size(FrameState& state) {
    auto pending = std::exchange(state.window_size.pending, std::nullopt);
    if (!pending) return {};
    ++state.changes;
    // Keeps the size as it was asked for, zeros included, while the surface gets at least 1 on
    // each side: a request of 0 x 720 is remembered as such and configures the surface as 1 x 720.
    state.window_size.current = *pending;
    // A side of 0 keeps the surface at 1.
    const std::uint32_t w = std::max(pending->first, 1U);
    const std::uint32_t h = std::max(pending->second, 1U);
    surface_config_.width = w;
    surface_config_.height = h;
    return surface_.configure(device_, surface_config_);
}

// Records and submits on an encoder of its own. This happens in pre_tick, so the queue has the
// work before the commands of tick that draw its results. Failures end here, at most with a log
// line, and the frame goes on.
void GpuPipeline::pre_render(CanvasState& canvas, std::uint32_t width, std::uint32_t height,
                             const gpu::BindGroup& projection) {
    // Before registration there is nothing to pre-render with.
    if (!node_pipelines_ || !effect_pipelines_) return;
    auto encoder = device_.create_command_encoder("Pre-render encoder");
    if (!encoder) return;
    canvas.pre_render(*encoder, queue_, PrePassPipelines{*node_pipelines_, projection, *effect_pipelines_}, width,
                      height);
    if (auto ok = submit(queue_, *encoder); !ok)
        shared_lib::logging::error(kLogTarget, "Pre-render failed: {}", ok.error().message());
}

// The order matters: textures and sizes first, because both raise state.changes, then the
// animation, then the digests made from the outcome, and only then the off-screen work, which asks
// needs_draw. An error in one of the steps ends the pre-tick there.
AppResult<void> GpuPipeline::pre_tick(FrameState& state, std::chrono::nanoseconds elapsed) {
    if (auto ok = handle_video_textures(state); !ok) return ok;
    if (auto ok = apply_output_resolution(state); !ok) return ok;
    if (auto ok = apply_window_size(state); !ok) return ok;
    // Read after the pending resolution has been applied, so the pre-render below already works at
    // the new size.
    const auto [w, h] = state.output_resolution.current;
    state.moving = false;
    for (auto& [key, canvas] : state.canvases) {
        // animate stands on the left of the || so that it runs for every canvas. With the operands
        // swapped, the first moving canvas would stop the others from advancing.
        state.moving = canvas.animate(elapsed) || state.moving;
        canvas.inputs = graphics_engine_state::canvas_state::input_digest(canvas, state.changes);
    }
    // Before the main canvas's cameras, whose failure ends the pre-tick.
    pre_render_previews(state);
    // The main canvas's cameras and nested scenes are worked on only for a
    // frame that draws it.
    CanvasState* main = main_canvas(state);
    if (!main || !main->needs_draw()) return {};
    // The camera composites are made before the pre-render, so whatever it draws of them belongs
    // to this frame.
    if (auto ok = render_virtual_backgrounds(state); !ok) return ok;
    pre_render(*main, w, h, output_projection_.bind_group());
    return {};
}

// Pre-renders each shown preview in the reference size with the reference projection. A preview
// that fails is logged and passed over, and the others still get their turn.
void GpuPipeline::pre_render_previews(FrameState& state) {
    namespace canvas_state = graphics_engine_state::canvas_state;
    // As the main canvas's, only for a frame that draws the preview.
    for (auto& [key, canvas] : state.canvases) {
        if (canvas.is_main() || !shows_preview(canvas) || !canvas.needs_draw()) continue;
        if (auto fitted = canvas.fit_preview_pre_render(device_, surface_config_.format, layouts_); !fitted) {
            shared_lib::logging::error(kLogTarget, "Preview {} not pre-rendered: {}", key.canvas_id,
                                       fitted.error().message());
            continue;
        }
        // Asked again after the fitting: a preview that has no pre-render resources then needs no
        // pass.
        if (canvas.renderer.pre_render_resources)
            pre_render(canvas, canvas_state::kReferenceWidth, canvas_state::kReferenceHeight,
                       reference_projection_.bind_group());
    }
}

// Gives each camera of the main canvas that has a virtual background its composite. A picture with
// a backdrop is keyed by colour and needs no network; every other setting goes through the
// segmentation. The first camera that fails ends the loop and, through pre_tick, the main canvas's
// pre-render for this frame.
AppResult<void> GpuPipeline::render_virtual_backgrounds(FrameState& state) {
    namespace source = shared_lib::studio::source;
    namespace greenscreen = virtual_background::fragment_shaders::greenscreen;
    CanvasState* main = main_canvas(state);
    if (!main || !main->studio || !main->renderer.virtual_background) return {};
    auto& vb = *main->renderer.virtual_background;
    std::unordered_set<std::string> segmented;
    for (const auto& [id, s] : main->studio->graph.sources) {
        const auto* devices = s.as<source::DevicesSource>();
        if (!devices || !devices->video || !devices->virtual_background) {
            // A camera whose setting is taken off is told again when one comes back.
            reported_missing_network_.erase(id);
            continue;
        }
        const auto* camera = main->renderer.resources.get_texture(id);
        // Until a camera's first texture has arrived there is nothing to composite.
        if (!camera) continue;
        // The per-camera textures take the camera's size. This has to come before the lookups
        // below, which only find what already exists.
        if (auto ok = vb.update_source_resources(id, device_, camera->width(), camera->height(), layouts_.texture);
            !ok) {
            return ok;
        }
        const auto* image = std::get_if<source::VirtualBackgroundImage>(&*devices->virtual_background);
        if (image && image->backdrop) {
            // Looks up without inserting: a missing entry becomes a null pointer in the targets,
            // where the map's operator[] would have added an empty one.
            const auto find = [&](auto& map) {
                auto it = map.find(id);
                return it == map.end() ? nullptr : &it->second;
            };
            const auto* composite = find(vb.source_textures);
            const greenscreen::GreenscreenTargets targets{composite ? &composite->texture() : nullptr,
                                                          find(vb.background_textures), find(vb.samplers)};
            const auto backdrop = *image->backdrop == source::BackDrop::BlueScreen ? greenscreen::BackDrop::BlueScreen
                                                                                   : greenscreen::BackDrop::GreenScreen;
            if (auto ok = greenscreen::greenscreen_key(vb.shader_resources, id, camera->texture(), targets, backdrop,
                                                       image->sensitivity);
                !ok) {
                return ok;
            }
            vb.mark_composited(id);
            // A keyed camera needs no network, so its earlier report is forgotten; if it changes
            // back to a setting that does, the user is told again.
            reported_missing_network_.erase(id);
            continue;
        }
        if (!virtual_background) {
            // A composite an earlier key left would show a frozen frame.
            vb.forget_composite(id);
            // Reported once per camera. The first frame sends the event and returns the error; on
            // later frames the insert finds the id, and the loop goes on to the other cameras.
            if (!reported_missing_network_.insert(id).second) continue;
            const auto reason = network_error_ ? network_error_->message() : "no segmentation network";
            auto unavailable =
                create_graphics_error(ErrorCode::Error, "Virtual background unavailable for ID: " + id + ": " + reason);
            // The user is told the reason a refused choice in the inspector gives.
            report_virtual_background_error(state, id, network_error_ ? *network_error_ : unavailable);
            return std::unexpected(std::move(unavailable));
        }
        // Only cameras that use the network are collected. One that changed to a colour key is not
        // among them, so keep_only below frees what the segmentation held for it.
        segmented.insert(id);
        if (auto ok = virtual_background->render_for_vb(id, camera->texture(), camera->cpu_frames().get(), vb,
                                                        *devices->virtual_background);
            !ok) {
            return ok;
        }
    }
    // A camera that left or whose effect was taken off keeps nothing: its
    // masks and composites are megabytes a frame.
    if (virtual_background) virtual_background->keep_only(segmented);
    return {};
}

// Draws the main canvas into the output texture, and only when its inputs changed; otherwise the
// texture keeps the earlier picture, which the window pass and the frame readers go on using. It
// relies on tick having checked that the output and the flat pipelines exist.
void GpuPipeline::draw_main_canvas(FrameState& state, gpu::CommandEncoder& encoder) {
    CanvasState* main = main_canvas(state);
    if (!main || !main->needs_draw()) return;
    auto& output = *state.output;
    // Under a picture that covers the whole output opaquely nothing of the
    // clear would show: the pass keeps the target as it is, and that first
    // draw replaces every pixel without blending.
    const passes::Uniforms* cover =
        main->studio ? main->renderer.opaque_cover(*main->studio, output.width, output.height) : nullptr;
    auto pass = encoder.begin_render_pass(
        {.label = "output_render_pass",
         .color_attachments = {gpu::RenderPassColorAttachment{
             .view = output.render_texture.view(),
             .ops = {cover ? gpu::LoadOp::Load : gpu::LoadOp::Clear, {}, gpu::StoreOp::Store}}}});
    // Kept with the texture for one_to_one_copy, because a later frame may show this picture again
    // without redrawing the main canvas.
    output.opaque = cover != nullptr;
    NodePass nodes(pass, *flat_pipelines_, output.width, output.height);
    // Names the draw that may go without blending; null when the pass was cleared.
    nodes.opaque_block = cover;
    pass.set_bind_group(2, output_projection_.bind_group());
    pass.set_viewport(0.0f, 0.0f, static_cast<float>(output.width), static_cast<float>(output.height), 0.0f, 1.0f);
    main->draw(nodes, queue_, output.width, output.height);
    pass.end();
}

// Gives the place on the surface where the output can be copied as it is, or nothing when the quad
// has to be drawn. An output of 1280 x 720 shown in that size at (320, 180) of a 1920 x 1080
// window gives the origin (320, 180); at x = 320.5, or scaled to 640 wide, it gives nothing.
std::optional<gpu::Origin3d> GpuPipeline::one_to_one_copy(const FrameState& state, const gpu::Texture& surface) const {
    const auto& output = *state.output;
    // Over a pixel that is not opaque the quad's blend darkens the colour,
    // which a copy would not.
    if (!output.opaque || surface.format() != output.render_texture.texture().format()) return std::nullopt;
    const CanvasState* main = nullptr;
    for (const auto& [key, canvas] : state.canvases) {
        if (canvas.is_main()) {
            main = &canvas;
            continue;
        }
        // Previews, like the inspector's preview below, are drawn over the output in the window
        // pass, which the copy leaves out altogether.
        if (shows_preview(canvas)) return std::nullopt;
    }
    if (!main || main->inspector_preview) return std::nullopt;
    const auto rect = main->transformer.current_transform();
    const auto size = surface.size();
    const bool whole_pixels = rect.x == std::floor(rect.x) && rect.y == std::floor(rect.y) && rect.x >= 0.0 &&
                              rect.y >= 0.0 && rect.width == static_cast<double>(output.width) &&
                              rect.height == static_cast<double>(output.height);
    // A copy must lie wholly within the surface. An output 1920 wide at x = 10 would end at 1930
    // in a window of 1920, so it is drawn as a quad, which gets clipped.
    if (!whole_pixels || rect.x + rect.width > static_cast<double>(size.width) ||
        rect.y + rect.height > static_cast<double>(size.height))
        return std::nullopt;
    // The checks above leave only whole numbers from zero up to the surface's size, so the casts
    // lose nothing.
    return gpu::Origin3d{static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y), 0};
}

// Puts the output and the previews on the window's next texture. That texture is handed out
// through frame, because it has to live until tick has submitted the commands and presents it.
AppResult<void> GpuPipeline::draw_to_surface(FrameState& state, gpu::CommandEncoder& encoder,
                                             std::optional<gpu::SurfaceTexture>& frame) {
    auto current = surface_.get_current_texture();
    if (!current) return std::unexpected(current.error());
    frame.emplace(std::move(*current));
    const auto size = frame->texture.size();
    auto& output = *state.output;
    if (auto at = one_to_one_copy(state, frame->texture)) {
        // The window shows the output pixel for pixel: a copy, where the
        // quad would sample every texel once and blend it over the clear.
        if (at->x != 0 || at->y != 0 || output.width != size.width || output.height != size.height) {
            // A copy that covers the whole surface replaces every pixel, so only an output that
            // leaves a border needs the clear. The pass has no draws: its load operation does the
            // clearing.
            auto clear =
                encoder.begin_render_pass({.label = "Main render pass descriptor",
                                           .color_attachments = {gpu::RenderPassColorAttachment{
                                               .view = frame->texture.create_view(),
                                               .ops = {gpu::LoadOp::Clear, clear_color, gpu::StoreOp::Store}}}});
            clear.end();
        }
        encoder.copy_texture_to_texture({.texture = output.render_texture.texture()},
                                        {.texture = frame->texture, .origin = *at}, {output.width, output.height, 1});
        return {};
    }
    auto pass = encoder.begin_render_pass(
        {.label = "Main render pass descriptor",
         .color_attachments = {gpu::RenderPassColorAttachment{
             .view = frame->texture.create_view(), .ops = {gpu::LoadOp::Clear, clear_color, gpu::StoreOp::Store}}}});
    NodePass nodes(pass, *flat_pipelines_, size.width, size.height);
    // The canvases are drawn in the order of the map, with no depth target, so a later one covers
    // an earlier one where they overlap.
    for (auto& [key, canvas] : state.canvases) {
        if (canvas.is_main()) {
            pass.set_bind_group(2, output_projection_.bind_group());
            canvas.update_viewport(pass, size.width, size.height);
            // The main canvas is not drawn again here: its finished output texture goes on the
            // window as a quad of two triangles, hence six indices. Groups 0, 1 and 2 are the
            // texture, the uniforms and the projection.
            pass.set_bind_group(0, output.render_texture.bind_group());
            pass.set_bind_group(1, output.uniform.bind_group());
            pass.set_vertex_buffer(0, output.vertex_buffer);
            pass.set_index_buffer(output.index_buffer, gpu::IndexFormat::Uint32);
            nodes.use(output.uniform.uniforms);
            pass.draw_indexed(6);
            canvas.draw_inspector_preview(nodes, queue_, device_, layouts_, output.width, output.height, size.width,
                                          size.height);
            continue;
        }
        if (!shows_preview(canvas)) continue;
        pass.set_bind_group(2, preview_projection_.bind_group());
        canvas.update_viewport(pass, size.width, size.height);
        // Previews are laid out in the reference space, which the preview
        // projection shows whatever the output size; their scissors (a
        // nested scene's or a layer's trimmed draw) follow it there.
        const auto shown = canvas.viewport(size.width, size.height);
        // The scale is the shown size over the projection's: a preview 540 x 300 on the window has
        // its scissors scaled by 2 and 1.5.
        nodes.place(glm::vec2(shown.x, shown.y), glm::vec2(shown.width / kPreviewWidth, shown.height / kPreviewHeight));
        // The same size that tick gives for the previews' text pictures; the two have to agree.
        canvas.draw(nodes, queue_, 1920, 1080);
        // Set back, so that this preview's place does not carry over to the next canvas of the
        // pass.
        nodes.place(glm::vec2(0.0f), glm::vec2(1.0f));
    }
    pass.end();
    return {};
}

// Tells whether work is left without any new event: an animation that still runs, updates queued
// and not yet taken, or output frames that someone waits for.
bool GpuPipeline::wants_next_tick(const FrameState& state) {
    if (state.moving || !state.video_textures.empty()) return true;
    if (state.output_resolution.pending || state.window_size.pending) return true;
    // Frames copied back and not yet handed over go on at the next tick.
    return state.output && (state.output->frames_wanted() || state.output->readback.pending() > 0);
}

// Counts the frame, then draws only if something changed. Everything is recorded on one encoder
// and submitted together; reading the output back and presenting the window come after the
// submission, and the digests are noted once the window was drawn.
AppResult<void> GpuPipeline::tick(FrameState& state, std::chrono::nanoseconds elapsed) {
    if (auto fps = state.frame_counter.count(elapsed)) {
        const auto emitted = state.emit ? state.emit("frame_info", frame_info_json(*fps)) : AppResult<void>{};
        if (!emitted)
            shared_lib::logging::error(kStateLogTarget, "Failed to send frame info: {}",
                                       emitted.error().debug_form().compact());
    }
    if (!state.output) return std::unexpected(no_gpu_resources());
    if (!node_pipelines_ || !flat_pipelines_) return std::unexpected(not_registered());
    // The window shows every canvas: any that changed, came or went redraws it.
    std::uint64_t surface_inputs = 0;
    // A sum does not depend on the order of the map, and the key's hash makes a canvas that comes
    // or goes change the total as well. Unsigned overflow simply wraps around.
    for (const auto& [key, canvas] : state.canvases)
        surface_inputs += std::hash<graphics_engine_state::canvas_state::CanvasKey>{}(key) ^ canvas.inputs;
    const auto drawn_at = std::chrono::steady_clock::now();
    // With nothing to draw, the output's readers are still served, so frames already copied back
    // move on while the picture stands still.
    if (state.surface_drawn_inputs == surface_inputs) return state.output->pass_frames(device_, queue_, drawn_at);
    shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Rendering, "render", 0);
    auto encoder = device_.create_command_encoder();
    if (!encoder) return std::unexpected(encoder.error());
    CanvasState* main = main_canvas(state);
    // Noted before the drawing, for the choice of demands to settle further down.
    const bool main_drawn = main && main->needs_draw();
    // Recorded ahead of the render passes, which draw the pictures made here.
    if (node_pipelines_->text)
        for (auto& [key, canvas] : state.canvases) {
            // Previews are laid out in the reference space.
            const bool own = canvas.is_main();
            canvas.prepare_text_pictures(*encoder, *node_pipelines_->text, own ? state.output->width : 1920,
                                         own ? state.output->height : 1080);
        }
    draw_main_canvas(state, *encoder);
    std::optional<gpu::SurfaceTexture> frame;
    // The result is held back and not returned at once: when the window gives no texture, the main
    // canvas has still been drawn and its frames go to the output's readers.
    const auto surface_drawn = draw_to_surface(state, *encoder, frame);
    // Between the passes that drew the texts and the next frame's.
    for (auto& [key, canvas] : state.canvases) canvas.renderer.resources.text_batches.fill_layers(*encoder);
    if (surface_drawn) {
        // The window shows every preview that it drew; the main canvas's
        // marks (its draw and pre-render, the inspector's preview) count
        // once it has been drawn again.
        for (auto& [key, canvas] : state.canvases)
            if (!canvas.is_main() || main_drawn) settle_demands(canvas, state);
    }
    if (auto ok = submit(queue_, *encoder); !ok) return ok;
    // Copied after the submission, so that the copy follows the draw.
    if (auto ok = state.output->pass_frames(device_, queue_, drawn_at); !ok) return ok;
    // Returning before the digests are noted leaves the window's work due, so the next tick draws
    // it again.
    if (!surface_drawn) return surface_drawn;
    for (auto& [key, canvas] : state.canvases) canvas.drawn_inputs = canvas.inputs;
    state.surface_drawn_inputs = surface_inputs;
    // The surface texture may be presented only after the commands that draw into it were
    // submitted.
    if (auto presented = frame->present(); !presented) return presented;
    shared_lib::debug::latency_trace::mark(shared_lib::debug::latency_trace::Stage::Rendered, "window",
                                           surface_.presented_frames());
    return {};
}

}  // namespace graphics_engine::frame

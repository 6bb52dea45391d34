/*
 * Holds the engine's canvases, sizes and GPU objects, and carries out the requests sent to it.
 * process_messages drains the queue, handle does the work of one request and answers it, and video
 * texture updates follow. Most handlers start with read_studio, which puts a fresh copy of the
 * studio into the main canvas and hands the same snapshot back. sync_resources is the broad
 * update: assets, then textures, then node resources, then the other canvases. Those are previews
 * of one node or source, built by upsert_canvas with a small studio of their own and rebuilt when
 * what they show changes.
 */
#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <thread>
#include <unordered_set>

#include "graphics_engine/assets/asset_manager.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"

namespace graphics_engine::graphics_engine_state {

namespace studio = shared_lib::studio;
using namespace shared_lib::errors;
using passes::texture::TextureResource;
using shared_lib::studio::node::NodePath;
using shared_lib::studio::source::Source;
using shared_lib::studio::source::SourceKind;

namespace {

// The refusal given to image requests when the engine has no asset manager.
AppError not_available(std::string_view what) {
    return application::create_graphics_error(ErrorCode::NotImplemented, fmt::format("{} is not available yet", what));
}

// Sending consumes the reply, so a request is answered once and the reply must not be used
// afterwards.
template <typename T>
void answer(messages::Reply<T>& reply, AppResult<T> result) {
    std::move(reply).send(std::move(result));
}

// Whether a changed source gets a texture: a picture of its own, except a
// camera whose device went away.
bool has_texture(const Source& source) {
    if (const auto* devices = source.as<studio::source::DevicesSource>(); devices && devices->error) return false;
    // Muted video counts, so muting a camera does not cost it its texture.
    return canvas_state::resources::has_picture(source, true);
}

// 0 device lost, 1 video muted, 3 normal.
std::uint8_t preview_state_of(const Source& source) {
    if (const auto* devices = source.as<studio::source::DevicesSource>()) {
        // The error is tested before the mute, so a lost device that is also muted reports 0.
        // Value 2 is not given here: upsert_canvas sets it when the picture cannot be found.
        if (devices->error) return 0;
        if (devices->video && devices->video->mute) return 1;
    }
    return 3;
}

// Narrower than has_picture: texts and shapes get no preview. A camera that is muted or in error
// still gets one, because preview_state_of has a value for each of those cases.
bool has_preview(const Source& source) {
    switch (source.kind()) {
        case SourceKind::Browser:
        case SourceKind::Image:
        case SourceKind::Screen: return true;
        case SourceKind::Devices: return source.as<studio::source::DevicesSource>()->video.has_value();
        case SourceKind::File: return source.as<studio::source::FileSource>()->video.has_value();
        default: return false;
    }
}

canvas_state::animation::Rect to_rect(const DomRect& r) { return {r.x, r.y, r.width, r.height}; }

// max and min that ignore an operand that is not a number.
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

}  // namespace

// Turns a box in viewport units into surface pixels. With a viewport of 1000x500 and a surface of
// 2000x1000 both factors are 2, so a box at 100,50 of 300x200 becomes 200,100 of 600x400.
DomRect scale_to_surface(const CanvasCoordinates& coords, std::uint32_t surface_width, std::uint32_t surface_height) {
    const double ws = surface_width;
    const double hs = surface_height;
    const double gx = ws / coords.viewport.width;
    const double gy = hs / coords.viewport.height;
    const auto& b = coords.canvas_box;
    DomRect out;
    // Negative and non-number values become 0 first, then the surface's size caps them. Position
    // comes before size, because the size is limited to what is left: in a surface 2000 wide, x at
    // 1800 leaves at most 200 for the width.
    out.x = std::min(nan_max(b.x * gx, 0.0), ws);
    out.y = std::min(nan_max(b.y * gy, 0.0), hs);
    out.width = std::min(ws - out.x, nan_max(b.width * gx, 0.0));
    out.height = std::min(hs - out.y, nan_max(b.height * gy, 0.0));
    // The four edges are only scaled, not limited to the surface as the position and size are.
    out.top = b.top * gy;
    out.right = b.right * gx;
    out.bottom = b.bottom * gy;
    out.left = b.left * gx;
    return out;
}

GraphicsEngineState::GraphicsEngineState(std::string label_, std::uint32_t surface_width, std::uint32_t surface_height,
                                         std::uint32_t output_width, std::uint32_t output_height, StudioSource studio_,
                                         MediaLookup media_, std::optional<GpuObjects> gpu,
                                         shared_lib::async::UnboundedReceiver<GraphicsMessage> messages)
    : label(std::move(label_)), studio(std::move(studio_)), media(std::move(media_)), messages_(std::move(messages)) {
    std::optional<canvas_state::PreRenderResources> pre_render;
    std::optional<canvas_state::virtual_background_resources::VirtualBackgroundResources> virtual_background;
    // The engine can run without a GPU. The optional members then stay empty, and handlers that
    // need the device answer with an error.
    if (gpu) {
        gpu_resources = std::move(gpu->resources);
        output.emplace(std::move(gpu->output));
        pre_render.emplace(std::move(gpu->pre_render));
        virtual_background = std::move(gpu->virtual_background);
    }
    CanvasKey key{.canvas_id = std::string(canvas_state::kMainCanvasId)};
    // The main canvas starts with an empty studio so that its pointer is never null; the first
    // read_studio puts the real one in.
    CanvasState main(key, std::make_shared<const StudioState>(), std::move(pre_render));
    main.renderer.virtual_background = std::move(virtual_background);
    main.inspector_preview.reset();
    canvases.emplace(key, std::move(main));
    // The starting sizes are set as current at once. Later requests only set the pending value.
    window_size.current = {surface_width, surface_height};
    output_resolution.current = {output_width, output_height};
}

// Returned by value, so a handler has its own copy to use across its suspension points.
AppResult<GpuResources> GraphicsEngineState::gpu_resources_cloned() const {
    if (!gpu_resources)
        return std::unexpected(application::create_graphics_error(ErrorCode::Error, "GPU resources not initialized"));
    return *gpu_resources;
}

AppResult<std::uint32_t> GraphicsEngineState::max_texture_dimension_2d() const {
    if (!gpu_resources)
        return std::unexpected(application::create_graphics_error(ErrorCode::Error, "GPU resources not initialized"));
    return gpu_resources->device.limits().max_texture_dimension_2d;
}

// The constructor adds the main canvas and remove_canvas refuses to take it away. Handlers rely on
// this when they use the result unchecked after a successful read_studio.
AppResult<CanvasState*> GraphicsEngineState::main_canvas() {
    for (auto& [key, canvas] : canvases)
        if (key.canvas_id == canvas_state::kMainCanvasId) return &canvas;
    return std::unexpected(application::create_graphics_error(ErrorCode::Error, "Main canvas not found"));
}

// The whole studio is copied while the read guard is held, so later edits do not change a snapshot
// that a handler is working from. Without a shared studio the canvas's present snapshot is
// returned.
boost::asio::awaitable<AppResult<std::shared_ptr<const StudioState>>> GraphicsEngineState::read_studio() {
    auto main = main_canvas();
    if (!main) co_return std::unexpected(main.error());
    if (studio) {
        auto guard = co_await studio->read();
        (*main)->studio = std::make_shared<const StudioState>(*guard);
    }
    co_return (*main)->studio;
}

boost::asio::awaitable<void> GraphicsEngineState::process_messages() {
    // Handlers make GPU objects: the device follows the loop onto its thread.
    if (gpu_resources && gpu_resources->device.owner_thread() != std::this_thread::get_id()) {
        if (auto attached = gpu_resources->device.attach(); !attached)
            shared_lib::logging::error(kLogTarget, "{}", attached.error().display());
    }
    // Reads and clears the flag in one step: a request made after this point is kept for the next
    // call and not lost.
    if (redraw_requested->exchange(false)) ++changes;
    for (;;) {
        // Does not wait for messages: it takes what is queued and then goes on to the video
        // updates.
        auto next = messages_.try_receive();
        if (!next) break;
        // Any request may change what a canvas shows.
        ++changes;
        co_await handle(std::move(*next));
    }
    co_await take_video_texture_updates();
}

// Renews the textures of video streams that announced a new one. The results are put in
// video_textures, and the canvases' own textures are not touched here.
boost::asio::awaitable<void> GraphicsEngineState::take_video_texture_updates() {
    namespace events = shared_lib::media_stream::events;
    if (!media_events) co_return;
    std::vector<frame::VideoTextureKey> keys;
    // The events are drained before any work is done, so a texture announced several times is
    // renewed once. Other kinds of event are dropped.
    while (auto event = events::try_next_event(*media_events, kLogTarget)) {
        const auto* updated = std::get_if<events::VideoTextureUpdatedEvent>(&*event);
        if (updated && std::ranges::find(keys, updated->key) == keys.end()) keys.push_back(updated->key);
    }
    // Stops before the studio is copied, which would be wasted work when no texture changed.
    if (keys.empty()) co_return;
    ++changes;
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return;
    // The edit that announced the new size is in the studio by now: the
    // node uniforms the first stage refits read it.
    if (auto refreshed = co_await read_studio(); !refreshed) co_return;
    for (auto& key : keys) {
        auto canvas = canvases.find(key.canvas_key);
        // The canvas, source or stream may have gone since the event was sent. Such a key is
        // passed over and the remaining ones are still served.
        if (canvas == canvases.end() || !canvas->second.studio) continue;
        auto source = canvas->second.studio->graph.source(key.source_id);
        if (!source) continue;
        auto video = media ? media(**source) : nullptr;
        if (!video) continue;
        auto made = co_await video->create_video_texture(key, gpu->device, gpu->queue);
        if (!made) {
            shared_lib::logging::error(kLogTarget, "Failed to renew the video texture of {}: {}", key.source_id,
                                       made.error().display());
            continue;
        }
        shared_lib::logging::debug(kLogTarget, "Renewed the video texture of {}: {}x{}", key.source_id, made->width,
                                   made->height);
        // The key is moved here, after the log line above has read it.
        video_textures.push_back({std::move(key), std::move(made->texture), made->width, made->height,
                                  std::move(made->frames), std::move(made->demand)});
    }
}

// Tries the request types one after another. The branch that matches does the work, sends the
// reply and returns, so a sender that waits gets an error as well as a success.
boost::asio::awaitable<void> GraphicsEngineState::handle(GraphicsMessage message) {
    using namespace messages;
    // Transitions follow an edit of the studio (a node shown or hidden, a
    // layout or the active scene changed) that no resource synchronisation
    // announces: the main canvas takes the edited studio before it plays them.
    if (auto* m = std::get_if<AddTransitions>(&message)) {
        auto main = co_await read_studio();
        // The unchecked use of main_canvas holds because read_studio has just succeeded, and that
        // needs the main canvas.
        if (main)
            (*main_canvas())
                ->renderer.animation_composer.add_transitions(std::move(m->scene_transitions),
                                                              std::move(m->node_transitions));
        co_return answer(m->reply, main ? AppResult<void>{} : std::unexpected(main.error()));
    }
    // Like AddTransitions, but the scene being left is also handed to the renderer, together with
    // the transitions that play between the two.
    if (auto* m = std::get_if<SceneChanged>(&message)) {
        auto main = co_await read_studio();
        if (main) {
            auto& canvas = **main_canvas();
            canvas.renderer.outgoing_scene = std::move(m->previous_scene_id);
            canvas.renderer.animation_composer.add_transitions(std::move(m->scene_transitions),
                                                               std::move(m->node_transitions));
        }
        co_return answer(m->reply, main ? AppResult<void>{} : std::unexpected(main.error()));
    }
    if (auto* m = std::get_if<SetWindowSize>(&message)) {
        // Only noted here. set_viewport goes on scaling to the current size until the pending one
        // is taken over, and of two requests before that the later one counts.
        window_size.pending = std::pair{m->width, m->height};
        co_return answer(m->reply, AppResult<void>{});
    }
    if (auto* m = std::get_if<SetOutputResolution>(&message)) {
        output_resolution.pending = std::pair{m->width, m->height};
        co_return answer(m->reply, AppResult<void>{});
    }
    if (auto* m = std::get_if<UpdateNodeUniforms>(&message))
        co_return answer(m->reply, co_await update_node_uniforms(m->node_id));
    if (auto* m = std::get_if<UpdateSourceResources>(&message))
        co_return answer(m->reply, co_await update_source_resources(m->source_id));
    if (auto* m = std::get_if<UpdateNodeEffects>(&message))
        co_return answer(m->reply, co_await update_node_effects(*m));
    if (auto* m = std::get_if<SyncResources>(&message)) co_return answer(m->reply, co_await sync_resources(*m));
    if (auto* m = std::get_if<CheckSegmentation>(&message)) {
        co_return answer(m->reply, segmentation_unavailable
                                       ? AppResult<void>(std::unexpected(*segmentation_unavailable))
                                       : AppResult<void>{});
    }
    if (auto* m = std::get_if<SetVirtualBackgroundImage>(&message))
        co_return answer(m->reply, co_await set_virtual_background_image(*m));
    if (auto* m = std::get_if<CreateManagedWindow>(&message))
        co_return answer(m->reply, co_await create_managed_window(m->theme, m->config));
    if (auto* m = std::get_if<LoadImage>(&message)) {
        // The sender still gets a reply when there is no asset manager, with an error in place of
        // the image.
        if (!assets) co_return answer(m->reply, AppResult<ImageAsset>(std::unexpected(not_available("Image loading"))));
        auto loaded = co_await assets->load_image(std::move(m->url));
        co_return answer(m->reply, std::move(loaded));
    }
    if (auto* m = std::get_if<UploadImageFile>(&message)) {
        if (!assets) co_return answer(m->reply, AppResult<ImageUpload>(std::unexpected(not_available("Image upload"))));
        auto uploaded = co_await assets->upload_image_file(std::move(m->path), std::move(m->team_id));
        co_return answer(m->reply, std::move(uploaded));
    }
    if (auto* m = std::get_if<CalculateAdaptiveTextSize>(&message))
        co_return answer(m->reply, co_await calculate_adaptive_text_size(*m));
    if (auto* m = std::get_if<CalculateUnboundedTextSize>(&message))
        co_return answer(m->reply, co_await calculate_unbounded_text_size(*m));
    if (auto* m = std::get_if<GetSystemFonts>(&message)) {
        auto fonts = co_await get_system_fonts(m->locale);
        co_return answer(m->reply, AppResult<std::vector<FontFamily>>(std::move(fonts)));
    }
    if (auto* m = std::get_if<SanitizeFontQuery>(&message)) {
        auto sanitized = co_await sanitize_font_query(m->query);
        co_return answer(m->reply, AppResult<std::optional<FontQuery>>(std::move(sanitized)));
    }
}

boost::asio::awaitable<AppResult<std::string>> GraphicsEngineState::create_managed_window(
    messages::ThemeMode theme, const messages::ManagedWindowConfig& config) {
    if (managed_windows) co_return co_await managed_windows->create_managed_window(theme, config, *this);
    // Refused, after the GPU check that a window would pass first.
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    co_return std::unexpected(application::create_graphics_error(
        ErrorCode::Error, "Failed to create managed window: the engine has no application", config.label));
}

// Goes from the node to its source in a fresh snapshot, so the size written to the node's uniform
// blocks is the one after the latest edit.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::update_node_uniforms(std::string_view node_id) {
    auto snapshot = co_await read_studio();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    const auto& graph = (*snapshot)->graph;
    auto node = graph.node(node_id);
    if (!node) co_return std::unexpected(node.error());
    auto source = graph.source((*node)->source_id);
    if (!source) co_return std::unexpected(source.error());
    co_return (*main_canvas())->renderer.resources.update_node_uniforms(node_id, **source);
}

// Picks the way to a texture by what the source is: text is laid out with the brush, an image
// comes from the asset manager, and a media source draws from its stream. The caller stores the
// result; nothing is inserted here.
boost::asio::awaitable<AppResult<TextureResource>> GraphicsEngineState::create_texture(const Source& source,
                                                                                       const CanvasKey& canvas,
                                                                                       const GpuResources& gpu) {
    const auto& layout = gpu.bind_group_layouts.texture;
    if (source.kind() == SourceKind::Text) {
        // The guard lives until the texture is made, so the brush is not shared with another
        // layout in the meantime.
        auto guard = co_await brush->get_brush_mut();
        co_return TextureResource::create_from_source(source, gpu.device, gpu.queue, layout, &*guard);
    }
    if (const auto* image = source.as<studio::source::ImageSource>()) {
        if (!assets) co_return std::unexpected(not_available("Image loading"));
        auto pixels = co_await assets->load_source_image(image->id, image->url);
        if (!pixels) co_return std::unexpected(pixels.error());
        co_return TextureResource::create_from_pixels(image->id, pixels->pixels, pixels->width, pixels->height,
                                                      gpu.device, gpu.queue, layout);
    }
    if (source.media()) {
        // Both a missing lookup and a lookup without a result end in NotFound. upsert_canvas tests
        // for that code to keep a preview without a picture, so it should not be changed lightly.
        auto video = media ? media(source) : nullptr;
        if (!video)
            co_return std::unexpected(
                application::create_graphics_error(ErrorCode::NotFound, "No video stream for the source", source.id()));
        auto made = co_await TextureResource::create_from_video_source(source, canvas, *video, gpu.device, layout,
                                                                       texture_streams.get());
        // The stream's new pixels are a change to draw: they wake the loop.
        if (made) frame::wake_for_new_frames(*this, made->texture(), made->demand());
        co_return made;
    }
    // Reached by sources that are neither text nor image and have no stream; these need no
    // waiting.
    co_return TextureResource::create_from_source(source, gpu.device, gpu.queue, layout);
}

boost::asio::awaitable<AppResult<void>> GraphicsEngineState::update_source_resources(std::string_view source_id) {
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    auto snapshot = co_await read_studio();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    const auto& graph = (*snapshot)->graph;
    auto source = graph.source(source_id);
    if (!source) co_return std::unexpected(source.error());
    CanvasState& main = **main_canvas();
    // Made before anything stored is changed, so when this fails the source keeps the texture it
    // had.
    auto texture = co_await create_texture(**source, main.key, *gpu);
    if (!texture) co_return std::unexpected(texture.error());
    for (const auto& node_id : graph.source_node_ids(source_id)) {
        // A node placed since the engine's last pass has no uniforms yet; the
        // pass that makes them reads the source as it is by then.
        if (!main.renderer.resources.paths_by_node.contains(node_id)) continue;
        if (auto updated = main.renderer.resources.update_node_uniforms(node_id, **source); !updated) co_return updated;
    }
    // Inserted after the uniforms took the new size, so an error in the loop leaves the old
    // texture in place.
    main.renderer.resources.insert_texture(std::string(source_id), std::move(*texture));
    co_return AppResult<void>{};
}

namespace {

// Every path from a node placed in a scene or comment down to the node, once
// per way the node can be reached.
std::vector<NodePath> node_paths(const studio::graph::SourceGraph& graph, const studio::node::Node& target) {
    // Walks upwards from the target, breadth first. For a node T in scene B, where node H places B
    // in scene A, the first step finds the path T and queues H with the prefix H. The next step
    // finds H/T.
    std::vector<NodePath> paths;
    std::deque<std::pair<const studio::node::Node*, std::optional<NodePath>>> work{{&target, std::nullopt}};
    // Ends the walk after fewer than 100000 steps, so a graph in which a source contains itself
    // cannot keep it running forever.
    std::size_t guard = 0;
    while (!work.empty() && ++guard < 100000) {
        auto [node, prefix] = work.front();
        work.pop_front();
        // The path is recorded and the walk still goes on upwards, since a scene can be shown
        // alone and also inside another scene.
        if (auto parent = graph.source(node->parent_source_id);
            parent && ((*parent)->kind() == SourceKind::Scene || (*parent)->kind() == SourceKind::Comment))
            paths.push_back(prefix ? prefix->append_node(target.id) : NodePath::root_node(target.id));
        for (const auto& id : graph.source_node_ids(node->parent_source_id)) {
            auto holder = graph.node(id);
            if (!holder) continue;
            // The prefix is the path from the holder down to `node`'s parent.
            NodePath next = prefix ? prefix->prepend_node(id) : NodePath::root_node(id);
            work.emplace_back(*holder, std::move(next));
        }
    }
    return paths;
}

}  // namespace

// Makes or removes the blur blocks and effect layers of one node. Both are kept per node path, so
// the work is repeated for each way the node can be reached.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::update_node_effects(
    const messages::UpdateNodeEffects& message) {
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    const auto [width, height] = get_output_resolution();
    auto snapshot = co_await read_studio();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    auto node = (*snapshot)->graph.node(message.node_id);
    if (!node) co_return std::unexpected(node.error());
    CanvasState& main = **main_canvas();
    auto& pre = main.renderer.pre_render_resources;
    // Without pre-render resources there is nothing to hold effects in, and the request counts as
    // done.
    if (!pre) co_return AppResult<void>{};
    const auto paths = node_paths((*snapshot)->graph, **node);
    // The last effect was taken away, so the blur blocks of the node's paths go with it.
    if (message.effects.empty() && !message.previous_effects.empty())
        for (const auto& path : paths) pre->blur.uniforms.erase(path);
    if (message.previous_effects.empty() && !message.effects.empty()) {
        for (const auto& effect : message.effects) {
            const auto& blur = std::get<studio::node::BlurEffect>(effect);
            for (const auto& path : paths)
                if (auto made = pre->blur.create_node_path_resources(path, gpu->device, gpu->blur_bind_group_layouts,
                                                                     blur.radius);
                    !made)
                    co_return made;
        }
    }
    if (message.effects.empty()) {
        // Removed by node id in one call, while creation below needs the single paths.
        pre->resources.remove_effects_resources(message.node_id);
    } else {
        // The layers are as large as the output resolution.
        for (const auto& path : paths)
            if (auto made = pre->resources.create_effects_resources(path, message.node_id, width, height, gpu->device,
                                                                    gpu->bind_group_layouts);
                !made)
                co_return made;
    }
    co_return AppResult<void>{};
}

// ---- canvas map ----

AppResult<void> GraphicsEngineState::set_viewport(const CanvasKey& key, const CanvasCoordinates& coords, bool snap) {
    const auto [ws, hs] = window_size.current;
    if (!gpu_resources)
        return std::unexpected(application::create_graphics_error(ErrorCode::Error, "GPU resources not initialized"));
    // A viewport for a canvas that does not exist is ignored and counts as success. upsert_canvas
    // therefore has to add its canvas before it calls this.
    auto found = canvases.find(key);
    if (found == canvases.end()) return {};
    // Checked before anything is changed, so a bad box leaves the canvas and its stored
    // coordinates as they were.
    if (auto valid = geometry::check_canvas_box(coords.canvas_box, coords.viewport); !valid) return valid;
    CanvasState& canvas = found->second;
    // Vertices are rewritten only when the shown region differs from the stored one; moving or
    // resizing the canvas alone does not touch them. A canvas without stored coordinates counts as
    // changed.
    const auto stored = coordinates.find(key);
    const bool region_changed = stored == coordinates.end() || !(stored->second.uv_start == coords.uv_start) ||
                                !(stored->second.uv_end == coords.uv_end);
    auto& textures = canvas.renderer.resources.textures;
    if (region_changed && !textures.empty()) {
        const auto [u0, v0] = coords.uv_start;
        const auto [u1, v1] = coords.uv_end;
        for (auto& [id, texture] : textures) {
            // Textures with another geometry keep their own texture coordinates, which do not span
            // the whole picture as a quad's do.
            if (!texture.has_plain_quad()) continue;
            auto vertices = texture.vertices();
            if (vertices.size() % 4 != 0)
                return std::unexpected(
                    application::create_graphics_error(ErrorCode::Error, "Vertices must be a multiple of 4"));
            for (std::size_t i = 0; i < vertices.size(); ++i) {
                // The corners come in the order (u0,v1), (u1,v1), (u0,v0), (u1,v0). A region from
                // 0.25,0 to 0.75,1 gives (0.25,1), (0.75,1), (0.25,0) and (0.75,0).
                switch (i % 4) {
                    case 0: vertices[i].tex_coords = {u0, v1}; break;
                    case 1: vertices[i].tex_coords = {u1, v1}; break;
                    case 2: vertices[i].tex_coords = {u0, v0}; break;
                    default: vertices[i].tex_coords = {u1, v0}; break;
                }
            }
            if (auto written = texture.update_vertex_data(std::move(vertices), gpu_resources->device); !written)
                return written;
        }
    }
    canvas.transformer.set_target_transform(to_rect(scale_to_surface(coords, ws, hs)), snap);
    // Stored last: if a vertex update failed above, the region still differs from the stored one
    // and the next call writes the vertices again.
    coordinates.insert_or_assign(key, coords);
    return {};
}

// Shrinks the target to nothing but keeps the canvas, its textures and its coordinates, so a later
// set_viewport can show it again without rebuilding.
void GraphicsEngineState::hide_viewport(const CanvasKey& key) {
    if (auto found = canvases.find(key); found != canvases.end())
        found->second.transformer.set_target_transform(canvas_state::animation::Rect{0, 0, 0, 0}, true);
}

void GraphicsEngineState::remove_canvas(const CanvasKey& key) {
    // The main canvas has to stay, since main_canvas and the handlers built on it count on finding
    // it.
    if (key.canvas_id == canvas_state::kMainCanvasId) return;
    canvases.erase(key);
    coordinates.erase(key);
}

void GraphicsEngineState::tick_transform(std::chrono::nanoseconds elapsed) {
    for (auto& [key, canvas] : canvases) canvas.transformer.tick_transform(elapsed);
}

// There is one inspector preview at a time, so with several usable reports the last one in the
// list is shown.
void GraphicsEngineState::update_inspector_preview(const std::vector<PreviewReport>& previews) {
    const auto [w, h] = window_size.current;
    auto main = main_canvas();
    if (!main) return;
    CanvasState& canvas = **main;
    const auto& graph = canvas.studio->graph;
    for (const auto& preview : previews) {
        // A report is usable when it has coordinates, its node is in the main canvas's snapshot
        // and its box passes the check. Otherwise it is treated as a request to close.
        if (preview.coords && graph.node_opt(preview.node_id) &&
            geometry::check_canvas_box(preview.coords->canvas_box, preview.coords->viewport)) {
            const DomRect r = scale_to_surface(*preview.coords, w, h);
            // For the node already shown only the rectangle moves, and the rest of the preview's
            // state is kept. Another node replaces the preview as a whole.
            if (canvas.inspector_preview && canvas.inspector_preview->node_id == preview.node_id) {
                canvas.inspector_preview->rect = to_rect(r);
            } else {
                canvas.inspector_preview =
                    canvas_state::InspectorPreview{.node_id = preview.node_id, .rect = to_rect(r)};
            }
        } else if (canvas.inspector_preview && canvas.inspector_preview->node_id == preview.node_id) {
            // Closes the preview only when the report is about the node it shows; an unusable
            // report on another node changes nothing.
            canvas.inspector_preview.reset();
        }
    }
}

// Adds a preview canvas for a node or a source, or just moves the one already there. The new
// canvas is built fully before it enters the map, so a failure on the way leaves no half-made
// canvas behind.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::upsert_canvas(const CanvasKey& key,
                                                                           CanvasCoordinates coords) {
    if (canvases.contains(key)) co_return set_viewport(key, coords, true);
    if (auto valid = geometry::check_canvas_box(coords.canvas_box, coords.viewport); !valid) co_return valid;
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    auto snapshot = co_await read_studio();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    const auto& graph = (*snapshot)->graph;
    const studio::node::Node* shown_node = nullptr;
    const Source* source = nullptr;
    // The node is looked at first, so a key with both ids shows the source the node has now.
    // shown_node stays null for a key with only a source, and such a preview gets no transition.
    if (key.node_id) {
        auto node = graph.node(*key.node_id);
        if (!node) co_return std::unexpected(node.error());
        shown_node = *node;
        auto found = graph.source(shown_node->source_id);
        if (!found) co_return std::unexpected(found.error());
        source = *found;
    } else if (key.source_id) {
        auto found = graph.source(*key.source_id);
        if (!found) co_return std::unexpected(found.error());
        source = *found;
    } else {
        co_return std::unexpected(application::create_graphics_error(
            ErrorCode::NotFound, "Canvas key must have either node_id or source_id"));
    }
    // A source without a preview is not an error: the call succeeds and no canvas is added.
    // rebuild_canvas depends on this when a source stops having a picture.
    if (!has_preview(*source)) co_return AppResult<void>{};

    // The preview studio: one 270 × 200 scene the source fills.
    StudioState preview = StudioState::with_preview_scene();
    const std::string scene_id = preview.settings.active_scene_id;
    auto size = source->size();
    if (!size) co_return std::unexpected(size.error());
    // The scales below divide by the size, so a zero side has to be refused here.
    if (size->first == 0 || size->second == 0)
        co_return std::unexpected(
            application::create_graphics_error(ErrorCode::InvalidType, "Source has no size to preview", source->id()));
    studio::node::GraphicsNodeData graphics;
    // The two axes are scaled apart, so the source fills the scene and may be stretched. A
    // 1920x1080 source gets 270/1920, about 0.141, across and 200/1080, about 0.185, down.
    graphics.scale_x = 270.0f / static_cast<float>(size->first);
    graphics.scale_y = 200.0f / static_cast<float>(size->second);
    const auto preview_node =
        studio::node::NodeBuilder::from_source(*source, scene_id, 0).with_graphics(graphics).build();
    // Both are needed: the node only names its source by id, and the drawing looks that id up in
    // this preview's own graph.
    preview.graph.upsert_node(preview_node);
    preview.graph.upsert_source(*source);

    CanvasState canvas(key, std::make_shared<const StudioState>(std::move(preview)));
    canvas.preview_mode = preview_state_of(*source);
    // A lost or muted camera skips all of this. Its canvas is added without textures and carries
    // only its mode.
    if (canvas.preview_mode == 3) {
        AppResult<void> filled{};
        // The main canvas already has the image as a texture, so it is duplicated and not loaded
        // again. If it is missing there, the lookup gives NotFound.
        if (source->kind() == SourceKind::Image) {
            auto main_texture = (**main_canvas()).renderer.resources.texture(source->id());
            auto copy = main_texture ? (*main_texture)->duplicate(gpu->device, gpu->bind_group_layouts.texture)
                                     : AppResult<TextureResource>(std::unexpected(main_texture.error()));
            if (copy)
                canvas.renderer.resources.insert_texture(source->id(), std::move(*copy));
            else
                filled = std::unexpected(copy.error());
        } else {
            // Made under the preview's own key and not the main canvas's, so a stream can tell the
            // textures of the two canvases apart.
            auto texture = co_await create_texture(*source, key, *gpu);
            if (texture)
                canvas.renderer.resources.insert_texture(source->id(), std::move(*texture));
            else
                filled = std::unexpected(texture.error());
        }
        // Runs only when the texture was made, because otherwise there is nothing for the node
        // resources to draw.
        if (filled) {
            const auto [w, h] = get_output_resolution();
            filled = canvas.renderer.create_node_resources(*canvas.studio, gpu->device, gpu->bind_group_layouts, w, h);
        }
        // The preview node has an id of its own, so the real node's transition is added under that
        // id. An active node plays its show transition, an inactive one its hide transition.
        if (filled && shown_node && shown_node->graphics) {
            const auto& g = *shown_node->graphics;
            canvas.renderer.animation_composer.add_transition(
                preview_node.id, shown_node->active ? g.show_transition : g.hide_transition);
        }
        if (!filled) {
            // A picture that is not there yet does not fail the canvas; it is kept with mode 2.
            // When the source changes later, sync_canvases rebuilds it and the picture is tried
            // again.
            if (filled.error().kind() == ErrorKind::Generic && filled.error().code() == ErrorCode::NotFound) {
                canvas.preview_mode = 2;
            } else {
                shared_lib::logging::error(kLogTarget, "Failed to create canvas {}",
                                           filled.error().debug_form().compact());
                co_return std::unexpected(filled.error());
            }
        }
    }
    // Must come before set_viewport, which passes over keys it does not find. The box was already
    // checked at the top, before the resources were made.
    canvases.emplace(key, std::move(canvas));
    co_return set_viewport(key, coords, true);
}

// ---- resource synchronisation ----

boost::asio::awaitable<AppResult<void>> GraphicsEngineState::sync_lower_third(CanvasState& main,
                                                                              const StudioState& studio_state,
                                                                              const GpuResources& gpu) {
    // One fixed id serves as source id, node id and root path, so the page can be drawn and
    // removed like an ordinary node although the studio's graph does not place it.
    static const std::string kLowerThird = "lower-third";
    const auto props = studio_state.lower_third_props();
    auto& resources = main.renderer.resources;
    // One of the three parts is enough to need the page. If its texture is already there it is
    // kept as it is, together with its uniform.
    if (props.ticker || props.banner || props.comment) {
        if (resources.textures.contains(kLowerThird)) co_return AppResult<void>{};
        Source page = studio::source::lower_third();
        auto texture = co_await create_texture(page, main.key, gpu);
        if (!texture) co_return std::unexpected(texture.error());
        passes::Uniforms initial;
        // The size is read from the finished texture, so the uniform matches what will be drawn.
        initial.size = {static_cast<float>(texture->width()), static_cast<float>(texture->height())};
        const auto path = NodePath::root_node(kLowerThird);
        auto uniform = passes::UniformResource::create(initial, path.text(), gpu.device, gpu.bind_group_layouts);
        if (!uniform) co_return std::unexpected(uniform.error());
        // Stored only after both were made. A failure leaves no texture behind, and the next
        // synchronisation therefore tries again.
        resources.insert_texture(kLowerThird, std::move(*texture));
        resources.insert_uniform(kLowerThird, path, std::move(*uniform));
        co_return AppResult<void>{};
    }
    // None of the parts is in use, so the texture, the transition, the pre-render target and the
    // node resources all go.
    resources.remove_texture(kLowerThird);
    main.renderer.animation_composer.remove_scene_transition(kLowerThird);
    if (main.renderer.pre_render_resources)
        main.renderer.pre_render_resources->resources.remove_scene_resources(kLowerThird);
    main.renderer.remove_node_resources_by_id(kLowerThird);
    co_return AppResult<void>{};
}

// Brings the main canvas and then the previews in line with an edit of the studio. The steps
// depend on each other, and an error ends the run with the steps before it already in effect.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::sync_resources(const messages::SyncResources& payload) {
    auto max = max_texture_dimension_2d();
    if (!max) co_return std::unexpected(max.error());
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    const auto [width, height] = get_output_resolution();
    auto snapshot = co_await read_studio();
    if (!snapshot) co_return std::unexpected(snapshot.error());
    if (assets) {
        // Comes before the textures because create_texture loads the pixels of images through the
        // asset manager. The device's texture limit is passed along with the snapshot.
        assets::AssetSync sync = assets::asset_sync_of(payload, **snapshot, *max);
        co_await assets->sync_resources(std::move(sync));
    }
    CanvasState& main = **main_canvas();
    auto& renderer = main.renderer;
    // Lists missing from the request are read as empty, so the loops below need no checks of their
    // own.
    const auto empty_sources = std::make_shared<const std::vector<Source>>();
    const auto& changed_sources = payload.changed_sources ? *payload.changed_sources : *empty_sources;
    const auto& removed_sources = payload.removed_sources ? *payload.removed_sources : *empty_sources;
    const std::vector<studio::node::Node> no_nodes;
    const auto& changed_nodes = payload.changed_nodes ? *payload.changed_nodes : no_nodes;
    const auto& removed_nodes = payload.removed_nodes ? *payload.removed_nodes : no_nodes;

    if (auto lower = co_await sync_lower_third(main, **snapshot, *gpu); !lower) co_return lower;

    // Takes away what the main canvas keeps for a source itself. Uniforms belong to nodes and are
    // not touched.
    auto drop_source = [&](const std::string& id) {
        renderer.resources.remove_texture(id);
        renderer.animation_composer.remove_scene_transition(id);
        if (renderer.pre_render_resources) renderer.pre_render_resources->resources.remove_scene_resources(id);
    };
    // Before the cameras' textures: a camera whose stream is not up yet still gets its picture.
    sync_background_pictures(changed_sources);
    for (const auto& source : changed_sources) {
        // Scenes come this way too when they change, as they have no texture. Their pre-render
        // targets are dropped here and made again by create_node_resources, so this loop has to
        // run before that call.
        if (!has_texture(source)) {
            drop_source(source.id());
            continue;
        }
        // A text that changes is laid out into the texture it has.
        auto shown = renderer.resources.textures.find(source.id());
        // Only a text that already has a texture is updated in place. A new one goes on to
        // create_texture like other sources.
        if (const auto* text = source.as<studio::source::TextSource>();
            text && shown != renderer.resources.textures.end()) {
            auto guard = co_await brush->get_brush_mut();
            if (auto updated = shown->second.update_from_text_source(*text, *guard, gpu->device, gpu->queue,
                                                                     gpu->bind_group_layouts.texture);
                !updated)
                co_return updated;
            continue;
        }
        // The old texture stays in use until the new one is made, and stays for good if that
        // fails.
        auto texture = co_await create_texture(source, main.key, *gpu);
        if (!texture) co_return std::unexpected(texture.error());
        renderer.resources.insert_texture(source.id(), std::move(*texture));
    }

    // Uniform blocks per node path, scene targets and effect layers, for
    // every node the studio now places; the changed nodes' blocks refit.
    if (auto made = renderer.create_node_resources(**snapshot, gpu->device, gpu->bind_group_layouts, width, height);
        !made)
        co_return made;
    // Follows create_node_resources, which makes the blocks of nodes placed by this edit.
    for (const auto& node : changed_nodes) {
        auto source = (*snapshot)->graph.source(node.source_id);
        // A node whose source is gone or that has no uniforms is skipped: refitting it would give
        // NotFound and end the whole synchronisation.
        if (!source || !renderer.resources.paths_by_node.contains(node.id)) continue;
        if (auto refit = renderer.resources.update_node_uniforms(node.id, **source); !refit) co_return refit;
    }
    for (const auto& source : removed_sources) {
        drop_source(source.id());
        // Only a source that leaves loses its background picture: a camera
        // that lost its picture for a while (an error) keeps it.
        if (renderer.virtual_background) renderer.virtual_background->remove_source_resources(source.id());
    }

    for (const auto& node : removed_nodes) {
        // The inspector must not go on pointing at a node that has left the studio.
        if (main.inspector_preview && main.inspector_preview->node_id == node.id) main.inspector_preview.reset();
        renderer.remove_node_resources_by_id(node.id);
    }
    // Added after drop_source has run. It removes the transition of a changed scene, so adding
    // earlier would lose transitions sent in this same request.
    renderer.animation_composer.add_transitions(payload.scene_transitions, payload.node_transitions);
    // The previews come last, because an image preview copies its texture from the main canvas,
    // which has the new one by now.
    co_return co_await sync_canvases(payload);
}

// Replaces a canvas by one built from the present studio at the same place. The keys differ when
// the node has moved to another source.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::rebuild_canvas(const CanvasKey& old_key,
                                                                            const CanvasKey& key) {
    auto found = canvases.find(old_key);
    if (found == canvases.end()) co_return AppResult<void>{};
    auto coords_found = coordinates.find(old_key);
    // A canvas without stored coordinates is rebuilt at the default ones.
    CanvasCoordinates coords = coords_found != coordinates.end() ? coords_found->second : CanvasCoordinates::defaults();
    // Taken out of the map but kept alive. Left in place under the same key, it would make
    // upsert_canvas move the viewport and build nothing.
    auto old = canvases.extract(found);
    coordinates.erase(old_key);
    auto rebuilt = co_await upsert_canvas(key, coords);
    if (!rebuilt) {
        // Keep what was shown rather than lose the canvas.
        canvases.erase(key);
        coordinates.erase(key);
        // The entry still carries old_key. Insertion does nothing for a key that is taken, so with
        // equal keys the place has to be cleared first.
        canvases.insert(std::move(old));
        coordinates.insert_or_assign(old_key, coords);
    }
    // When the source no longer has a preview, upsert_canvas succeeds without adding a canvas, and
    // the old one ends here.
    co_return rebuilt;
}

// Takes removals first, so nothing is rebuilt for a source or node that has left. Changed nodes
// come next and changed sources last.
boost::asio::awaitable<AppResult<void>> GraphicsEngineState::sync_canvases(const messages::SyncResources& payload) {
    // Drops a canvas and its coordinates together, so the two maps keep the same keys. The main
    // canvas has neither a source id nor a node id in its key and is never matched.
    auto erase_where = [&](auto&& matches) {
        std::erase_if(canvases, [&](const auto& entry) {
            if (!matches(entry.first)) return false;
            coordinates.erase(entry.first);
            return true;
        });
    };
    if (payload.removed_sources)
        for (const auto& source : *payload.removed_sources)
            erase_where([&](const CanvasKey& k) { return k.source_id == source.id(); });
    if (payload.removed_nodes)
        for (const auto& node : *payload.removed_nodes)
            erase_where([&](const CanvasKey& k) { return k.node_id == node.id; });
    if (payload.changed_nodes) {
        for (const auto& node : *payload.changed_nodes) {
            auto found = std::ranges::find_if(canvases, [&](const auto& e) { return e.first.node_id == node.id; });
            if (found == canvases.end()) continue;
            // Copied, because the rebuild takes the map's entry away while the key is still
            // needed.
            const CanvasKey old_key = found->first;
            // Takes the source from the changed node: a node that went from source A to source B
            // gets a key with B, and later changes of B then find this canvas.
            CanvasKey key{.canvas_id = old_key.canvas_id, .source_id = node.source_id, .node_id = node.id};
            if (auto rebuilt = co_await rebuild_canvas(old_key, key); !rebuilt) co_return rebuilt;
        }
    }
    if (payload.changed_sources) {
        for (const auto& source : *payload.changed_sources) {
            // The keys are gathered first, since a rebuild removes and adds entries in the map
            // that would otherwise be in the middle of a loop.
            std::vector<CanvasKey> keys;
            for (const auto& [key, canvas] : canvases)
                if (key.source_id == source.id()) keys.push_back(key);
            // The same key is used on both sides: the canvas stays what it is and only its
            // resources are made again.
            for (const auto& key : keys)
                if (auto rebuilt = co_await rebuild_canvas(key, key); !rebuilt) co_return rebuilt;
        }
    }
    co_return AppResult<void>{};
}

}  // namespace graphics_engine::graphics_engine_state

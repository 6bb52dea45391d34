#pragma once

// The one record the graphics engine's loop owns: the canvases and sizes the
// frame pipeline draws with (`FrameState`), the GPU objects made at set-up,
// the studio it draws, where the canvases are placed, and the receiving end
// of the engine's message channel. The loop keeps it behind one async
// read-write lock; the message drain, the frame pipeline and the input
// handler take it for writing in turn.
//
// The canvases draw a snapshot of the studio; every operation that reads the
// studio takes the studio's read lock and hands the main canvas a fresh copy.
//
// Threads: the graphics engine's loop thread, which holds the GL device
// while it runs a stage or the drain.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graphics_engine/frame/gpu_pipeline.hpp"
#include "graphics_engine/geometry/dom_rect.hpp"
#include "graphics_engine/messages/messages.hpp"
#include "graphics_engine/passes/glyphon_brush.hpp"
#include "shared_lib/async/channel.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/media_stream/events/internal_events.hpp"

namespace graphics_engine::assets {
class AssetManager;
}

namespace graphics_engine::graphics_engine_state {

inline constexpr std::string_view kLogTarget = "graphics_engine::graphics_engine_state";

namespace gpu = shared_lib::gpu;
using canvas_state::CanvasState;
using geometry::CanvasCoordinates;
using geometry::DomRect;
using messages::GraphicsMessage;
using passes::BindGroupLayouts;
using shared_lib::AppResult;
using shared_lib::gst::video::bridge::VideoTextureSource;
using shared_lib::studio::state::StudioState;
using shared_lib::utils::math::CanvasKey;

// The shared GPU objects every later GPU operation uses.
struct GpuResources {
    gpu::Device device;
    gpu::Queue queue;
    gpu::Instance instance;
    gpu::Adapter adapter;
    BindGroupLayouts bind_group_layouts;
    BindGroupLayouts blur_bind_group_layouts;
};

// What set-up hands the state besides the sizes.
struct GpuObjects {
    GpuResources resources;
    passes::output_buffer::OutputBuffer output;
    canvas_state::PreRenderResources pre_render;
    bool bgra8unorm_storage = false;
    // The main canvas's virtual-background resources; absent where the
    // device cannot store bgra8unorm from its kernels.
    std::optional<canvas_state::virtual_background_resources::VirtualBackgroundResources> virtual_background;
};

// The video texture source of a source's stream (the media side's lookup);
// null when the source has no stream.
using MediaLookup = std::function<std::shared_ptr<VideoTextureSource>(const shared_lib::studio::source::Source&)>;

// The studio the engine draws: the application's own, read-only here.
using StudioSource = std::shared_ptr<shared_lib::async::RLock<StudioState>>;

class GraphicsEngineState;

// Where the panel windows the page asks for open: the engine's windowing side
// (graphics_engine/managed_windows.hpp) holds them.
class ManagedWindowHost {
public:
    virtual ~ManagedWindowHost() = default;
    // The panel's identifier; a label already open answers its window's. A
    // new window takes the GPU objects of `state`.
    virtual boost::asio::awaitable<AppResult<std::string>> create_managed_window(
        messages::ThemeMode theme, const messages::ManagedWindowConfig& config, const GraphicsEngineState& state) = 0;
};

// One report of the inspector preview: the node and where its area is, or
// none when the area went away.
struct PreviewReport {
    std::string node_id;
    std::optional<CanvasCoordinates> coords;
};

class GraphicsEngineState : public frame::FrameState {
public:
    // The main canvas "main-canvas" over the studio; without GPU objects the
    // state still works, and every GPU operation answers "GPU resources not
    // initialized".
    GraphicsEngineState(std::string label, std::uint32_t surface_width, std::uint32_t surface_height,
                        std::uint32_t output_width, std::uint32_t output_height, StudioSource studio, MediaLookup media,
                        std::optional<GpuObjects> gpu, shared_lib::async::UnboundedReceiver<GraphicsMessage> messages);

    std::string label;
    StudioSource studio;
    // Video textures of the sources' streams; empty where no media runs.
    MediaLookup media;
    std::optional<GpuResources> gpu_resources;
    // The run's text brush: text answers, text sources' quads and the glyph
    // atlas they share. Whoever else lays out text may share the slot.
    std::shared_ptr<passes::glyphon_brush::BrushSlot> brush = std::make_shared<passes::glyphon_brush::BrushSlot>();
    // The panel windows opened through the engine; null when the engine runs
    // without windows (they are then refused).
    std::shared_ptr<ManagedWindowHost> managed_windows;
    // The run's one asset manager, shared with the application state: image
    // pixels, uploads and the asset step of resource synchronisation. Images
    // are not available without it.
    std::shared_ptr<assets::AssetManager> assets;
    // Whose cameras' background pictures synchronisation may read from disk.
    std::string local_client_id;
    // Where the main canvas announces the outgoing texture streams of its
    // own video sources; none where nothing is published.
    std::shared_ptr<const shared_lib::media_stream::events::MediaStreamEmitter> texture_streams;
    // The coordinates last applied to each canvas.
    std::unordered_map<CanvasKey, CanvasCoordinates> coordinates;
    // The media side's internal events, when media runs: a video source that
    // changed size by itself announces there that its texture must be made
    // anew (the old one no longer receives frames).
    std::optional<shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::InternalMediaStreamEvent>>
        media_events;
    // Set from any thread (the engine's `redraw`): the next drain counts a
    // change, so that every canvas is drawn again.
    std::shared_ptr<std::atomic<bool>> redraw_requested = std::make_shared<std::atomic<bool>>(false);

    AppResult<GpuResources> gpu_resources_cloned() const;
    AppResult<std::uint32_t> max_texture_dimension_2d() const;
    std::pair<std::uint32_t, std::uint32_t> get_output_resolution() const { return output_resolution.current; }
    // "Main canvas not found" should it ever be missing.
    AppResult<CanvasState*> main_canvas();

    // Every queued message, in sending order, each answered through its
    // slot; then the video textures announced since the last drain.
    boost::asio::awaitable<void> process_messages();
    // Makes a new texture for every source whose video texture was announced
    // as updated, once per key however often it came, and queues it in
    // `video_textures` for the frame pipeline's first stage. A failure is
    // logged and the source keeps its old texture.
    boost::asio::awaitable<void> take_video_texture_updates();
    // Hands the main canvas a copy of the studio as it stands now.
    boost::asio::awaitable<AppResult<std::shared_ptr<const StudioState>>> read_studio();

    // ---- canvas map ----
    // Creates the preview canvas of the key when needed, then places it.
    boost::asio::awaitable<AppResult<void>> upsert_canvas(const CanvasKey& key, CanvasCoordinates coords);
    // Places an existing canvas at the coordinates, scaled to the window
    // surface; nothing for a key without a canvas.
    AppResult<void> set_viewport(const CanvasKey& key, const CanvasCoordinates& coords, bool snap);
    // Moves the canvas to the empty rectangle at its next tick.
    void hide_viewport(const CanvasKey& key);
    // A preview canvas whose element went away; the main canvas stays.
    void remove_canvas(const CanvasKey& key);
    void update_inspector_preview(const std::vector<PreviewReport>& previews);
    void tick_transform(std::chrono::nanoseconds elapsed);

    // ---- handlers ----
    boost::asio::awaitable<void> handle(GraphicsMessage message);
    boost::asio::awaitable<AppResult<void>> sync_resources(const messages::SyncResources& payload);
    boost::asio::awaitable<AppResult<void>> update_node_uniforms(std::string_view node_id);
    boost::asio::awaitable<AppResult<void>> update_source_resources(std::string_view source_id);
    boost::asio::awaitable<AppResult<void>> update_node_effects(const messages::UpdateNodeEffects& message);
    // The panel's identifier; a label already open answers its window's.
    boost::asio::awaitable<AppResult<std::string>> create_managed_window(messages::ThemeMode theme,
                                                                         const messages::ManagedWindowConfig& config);
    // The answers about text, each with the brush held throughout.
    boost::asio::awaitable<AppResult<messages::SectionSize>> calculate_unbounded_text_size(
        const messages::CalculateUnboundedTextSize& message);
    boost::asio::awaitable<AppResult<messages::SectionSize>> calculate_adaptive_text_size(
        const messages::CalculateAdaptiveTextSize& message);
    boost::asio::awaitable<std::vector<messages::FontFamily>> get_system_fonts(const std::string& locale);
    boost::asio::awaitable<std::optional<messages::FontQuery>> sanitize_font_query(const messages::FontQuery& query);
    // Reads and decodes the picture (read_background_image) and keeps it as
    // the source's background on the main canvas.
    boost::asio::awaitable<AppResult<void>> set_virtual_background_image(
        const messages::SetVirtualBackgroundImage& message);

private:
    // A canvas's texture of the source: shapes and images made here, video
    // sources from their streams, texts by the text renderer.
    boost::asio::awaitable<AppResult<passes::texture::TextureResource>> create_texture(
        const shared_lib::studio::source::Source& source, const CanvasKey& canvas, const GpuResources& gpu);
    boost::asio::awaitable<AppResult<void>> sync_lower_third(CanvasState& main, const StudioState& studio,
                                                             const GpuResources& gpu);
    boost::asio::awaitable<AppResult<void>> sync_canvases(const messages::SyncResources& payload);
    // Takes the canvas out and builds it afresh under `key`; the old canvas
    // comes back when the new one cannot be built.
    boost::asio::awaitable<AppResult<void>> rebuild_canvas(const CanvasKey& old_key, const CanvasKey& key);
    // Reads the picture at `path` into the source's Background on the main canvas.
    AppResult<void> load_background_picture(const std::string& source_id, const std::string& path);
    // Reads the picture of every changed camera whose background is a picture
    // the main canvas does not hold yet: a studio loaded or edited by a peer
    // brings its pictures along. A picture that cannot be read is logged and
    // the camera's background stays empty.
    void sync_background_pictures(const std::vector<shared_lib::studio::source::Source>& changed_sources);

    shared_lib::async::UnboundedReceiver<GraphicsMessage> messages_;
};

// The picture of a virtual background as 8-bit RGBA: one of the program's
// own pictures when `path` names one (assets/background_pictures.hpp), else
// the file, which must be a regular file. Graphics errors (code Error): "Failed to read image file: " and the
// file system's reason, "Failed to load image from memory: " and the
// decoder's.
AppResult<messages::ImageAsset> read_background_image(std::string_view path);

// The rectangle of the coordinates' box on a Ws × Hs surface: x and y kept
// on the surface, the size cut at its edges, NaN products as 0.
DomRect scale_to_surface(const CanvasCoordinates& coords, std::uint32_t surface_width, std::uint32_t surface_height);

}  // namespace graphics_engine::graphics_engine_state

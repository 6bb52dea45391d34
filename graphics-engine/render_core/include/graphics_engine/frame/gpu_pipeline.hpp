#pragma once

// The frame pipeline: the object the graphics engine's loop runs once per
// frame. A frame draws only what changed: a canvas whose inputs are what they
// were at its last draw (`input_digest`) is neither pre-rendered nor drawn
// again, and when no canvas changed, nothing is drawn, submitted or
// presented: the output texture (and with it the recorder) and the window
// keep the last frame. Its registration builds the node pipelines and the two blur
// pipelines. Its pre-tick brings the GPU side up to date (new video
// textures, output and window sizes, transitions, the nested scenes and
// effect layers of the main canvas and of the previews the window shows);
// its tick counts frames and reports "frame_info"
// once a second, draws the main canvas into the output texture, draws every
// canvas into its viewport on the window surface (the main canvas as one
// quad showing the output texture), submits and presents.
//
// The canvases, sizes and output buffer are the engine state's; until that
// exists its owner hands them in as a `FrameState`.
//
// Threads: every operation on the graphics engine's loop thread, the owner
// of the device; ticks never overlap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "graphics_engine/frame/virtual_background_pipeline.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/canvas_state.hpp"
#include "graphics_engine/passes/blur.hpp"
#include "graphics_engine/passes/output_buffer.hpp"
#include "shared_lib/gpu/surface.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"

namespace graphics_engine::frame {

inline constexpr std::string_view kLogTarget = "graphics_engine::frame";
inline constexpr std::string_view kStateLogTarget = "graphics_engine::graphics_engine_state";

namespace blur = passes::blur;
namespace gpu = shared_lib::gpu;
namespace output_buffer = passes::output_buffer;
namespace texture = passes::texture;
using graphics_engine_state::canvas_state::CanvasMap;
using passes::BindGroupLayouts;
using passes::DepthTarget;
using passes::NodePass;
using passes::NodePipelines;
using passes::ProjectionResource;
using shared_lib::AppResult;
using shared_lib::gst::video::bridge::VideoTextureKey;

// Frames since the last report and the time they took.
struct FrameCounter {
    float seconds = 0.0f;
    std::uint32_t frames = 0;

    // Counts one frame of `elapsed`; the frame rate (at most 60) when more
    // than a second has gathered, which starts the count afresh.
    std::optional<float> count(std::chrono::nanoseconds elapsed);
};

// {"fps":60.0}: the shortest text that reads back as the same f32, always
// with a fractional part.
std::string frame_info_json(float fps);

struct SizeRecord {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending;
    std::pair<std::uint32_t, std::uint32_t> current{1920, 1080};
};

// A video texture a media bridge now renders into for a canvas's source,
// with the size of its frames (0: the texture's own).
struct VideoTextureUpdate {
    VideoTextureKey key;
    gpu::Texture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<const shared_lib::gst::video::bridge::CpuFrameTap> frames;
    std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand> demand;
};

// What the engine state owns and a frame works on.
struct FrameState {
    CanvasMap canvases;
    // Absent until the GPU is set up.
    std::optional<output_buffer::OutputBuffer> output;
    FrameCounter frame_counter;
    SizeRecord output_resolution;
    SizeRecord window_size;
    // Video textures announced since the last pre-tick.
    std::vector<VideoTextureUpdate> video_textures;
    // Counts the edits that reach the canvases other than through what
    // `input_digest` reads: each handled message, each size applied. Whoever
    // edits a canvas so bumps it.
    std::uint64_t changes = 0;
    // The canvases' inputs (each canvas's key and digest) when the window
    // surface was last drawn: a canvas gone or added redraws it too.
    std::optional<std::uint64_t> surface_drawn_inputs;
    // Emits an event to the web interface.
    std::function<shared_lib::AppResult<void>(std::string_view name, const std::string& json)> emit;
    // Wakes the loop that draws the frames, when it sleeps until there is
    // work: called on the writing thread when a source's texture has new
    // pixels (empty: the loop ticks anyway).
    std::function<void()> wake;
    // Set by each pre-tick: some canvas moves by itself (a transition runs
    // on, a canvas glides), so the next frame differs without any input.
    bool moving = false;
    // Why blur and image replacement cannot run, set when the frame
    // pipeline registered without a segmentation network; commands that
    // choose them answer it.
    std::optional<shared_lib::AppError> segmentation_unavailable;
    // Called from a video source's streaming thread when a frame reaches a
    // texture a canvas draws: the engine's loop starts its next frame at
    // once, so that a live picture is drawn as it comes rather than on the
    // next tick of the loop's grid (up to a whole frame interval later).
    shared_lib::gst::video::bridge::TextureDemand::FrameListener frame_arrived;
};

// Whether the window shows a canvas other than the main one: it has an area
// and its preview mode is 3.
bool shows_preview(const graphics_engine_state::canvas_state::CanvasState& canvas);

// Wakes the loop for a video texture's new pixels. A texture with a demand
// is told of its frames by its source, only while a canvas draws it and once
// for all the engine's textures of that source; any other at each change of
// its content. Either way one wake per frame.
void wake_for_new_frames(const FrameState& state, const gpu::Texture& texture,
                         const std::shared_ptr<shared_lib::gst::video::bridge::TextureDemand>& demand);

// The event that tells the web interface why a camera's virtual background
// does not show, when the setting reached the engine other than through the
// command that chose it (a studio loaded with it on, another participant's
// edit): {"sourceId": id, "error": the error as a refused command answers it}.
inline constexpr std::string_view kVirtualBackgroundErrorEvent = "virtual_background_error";
void report_virtual_background_error(const FrameState& state, const std::string& source_id,
                                     const shared_lib::AppError& error);

class GpuPipeline {
public:
    // "gpu_pipeline_" + id; projections for the output size and the
    // surface's configuration. The surface must be configured.
    static AppResult<GpuPipeline> create(std::string_view id, gpu::Device device, gpu::Surface surface,
                                         std::uint32_t output_width, std::uint32_t output_height);

    // Builds the node pipelines and the blur pipelines (again on a second call)
    // and, with a data folder, the virtual-background pipeline from the
    // parameters installed there, or the portrait network the program
    // carries when there are none (no network when the installed ones cannot
    // be used or there is no data folder: the failure is kept as
    // `network_error` and registration goes on).
    AppResult<void> on_register();
    const std::optional<shared_lib::AppError>& network_error() const { return network_error_; }
    AppResult<void> pre_tick(FrameState& state, std::chrono::nanoseconds elapsed);
    AppResult<void> tick(FrameState& state, std::chrono::nanoseconds elapsed);
    // After a tick: whether the next frame is due one period on whatever
    // happens (something moves by itself, the programme's frames are taken
    // at the output's rate, an update waits), rather than when a change
    // wakes the loop.
    static bool wants_next_tick(const FrameState& state);

    const std::string& id() const { return id_; }
    const gpu::Device& device() const { return device_; }
    const gpu::Queue& queue() const { return queue_; }
    const BindGroupLayouts& bind_group_layouts() const { return layouts_; }
    const BindGroupLayouts& blur_bind_group_layouts() const { return blur_layouts_; }
    gpu::TextureFormat surface_format() const { return surface_config_.format; }
    gpu::Surface& surface() { return surface_; }
    gpu::Color clear_color{0.0, 0.0, 0.0, 0.0};
    // The program's data folder, where registration looks for the
    // segmentation network's parameters.
    std::optional<std::filesystem::path> data_folder;
    std::optional<virtual_background_pipeline::VirtualBackgroundPipeline> virtual_background;

    // The pre-tick's stages, in their order.
    AppResult<void> handle_video_textures(FrameState& state);
    AppResult<void> apply_output_resolution(FrameState& state);
    AppResult<void> apply_window_size(FrameState& state);
    // The canvas's nested scenes and effect layers in a space of w × h
    // pixels, which `projection` maps.
    void pre_render(graphics_engine_state::canvas_state::CanvasState& canvas, std::uint32_t width, std::uint32_t height,
                    const gpu::BindGroup& projection);
    // Each preview the window shows this frame that holds nested scenes or
    // effect layers: its targets fitted and pre-rendered.
    void pre_render_previews(FrameState& state);
    // Every camera source of the main canvas with a virtual background: its
    // resources fitted to its frame, then the greenscreen key (an image with
    // a backdrop) or the segmentation pass. Ends at the first failure. Blur
    // and image replacement without a network report `network_error` once
    // per setting of a source (logged, and to the web interface as
    // `kVirtualBackgroundErrorEvent`) and leave the camera as it is.
    AppResult<void> render_virtual_backgrounds(FrameState& state);

private:
    explicit GpuPipeline(gpu::Surface surface) : surface_(std::move(surface)) {}
    void draw_main_canvas(FrameState& state, gpu::CommandEncoder& encoder);
    AppResult<void> draw_to_surface(FrameState& state, gpu::CommandEncoder& encoder,
                                    std::optional<gpu::SurfaceTexture>& frame);
    // Where the output's texture lies in the window's `surface`, when the
    // window shows the main canvas alone at the output's own size and the
    // output is opaque: then a copy draws the window's pixels.
    std::optional<gpu::Origin3d> one_to_one_copy(const FrameState& state, const gpu::Texture& surface) const;

    std::string id_;
    gpu::Device device_;
    gpu::Queue queue_;
    BindGroupLayouts layouts_;
    BindGroupLayouts blur_layouts_;
    ProjectionResource output_projection_;
    ProjectionResource preview_projection_;
    // The reference space, which previews pre-render in.
    ProjectionResource reference_projection_;
    gpu::Surface surface_;
    gpu::SurfaceConfiguration surface_config_;
    // The passes into targets of their own (nested scenes, effect layers)
    // draw with depth; the output's pass and the window's without.
    std::optional<NodePipelines> node_pipelines_;
    std::optional<NodePipelines> flat_pipelines_;
    std::optional<blur::EffectPipelines> effect_pipelines_;
    std::unordered_set<std::string> reported_missing_network_;
    std::optional<shared_lib::AppError> network_error_;
};

}  // namespace graphics_engine::frame

#pragma once

// One place where the studio is drawn: the main canvas ("main-canvas", whose
// picture is recorded and streamed) or the preview of one source or node in
// the web interface. A canvas walks its studio's active scene back to front
// with the render walk, draws every visible node as a textured quad at the
// depth its `DepthCounter` gives, plays the outgoing scene of a scene
// transition in front of it, and shows the lower third on top. The main
// canvas, and a preview that holds any, pre-renders its nested scenes and
// effect layers before it is drawn.
//
// Node geometry lives in a 1920 × 1080 reference space: a walk into a target
// of w × h pixels starts from the scale (w ÷ 1920, h ÷ 1080).
//
// Threads: the graphics engine's loop thread. The studio is a snapshot the
// owner replaces when the studio changes; a draw reads it only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphics_engine/graphics_engine_state/canvas_state/animation.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/pre_render_resources.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/resources.hpp"
#include "graphics_engine/graphics_engine_state/canvas_state/virtual_background_resources.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/math/canvas_key.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state {

namespace gpu = shared_lib::gpu;
using animation::AnimationComposer;
using animation::DrawRecord;
using animation::Transformer;
using passes::DrawData;
using passes::NodePass;
using pre_render_resources::PreRenderResources;
using resources::Resources;
using shared_lib::AppResult;
using shared_lib::studio::state::StudioState;
using shared_lib::utils::math::CanvasKey;

using shared_lib::utils::math::kMainCanvasId;
// Nested scenes deeper than this are not pre-rendered.
inline constexpr std::size_t kMaxSceneNesting = 16;
// The space nodes are laid out in, which a preview is drawn in as it stands.
inline constexpr std::uint32_t kReferenceWidth = 1920;
inline constexpr std::uint32_t kReferenceHeight = 1080;

// The walk's start: the reference space scaled to w × h, opaque, unbounded.
DrawRecord root_record(std::uint32_t width, std::uint32_t height);
// The shader's view of a draw record. `clip_space` maps the record's parent
// clip (in the space of its parent's parent) to target pixels.
DrawData to_draw_data(const DrawRecord& record, const glm::mat4& clip_space);

// A canvas's pre-render targets and its blur uniforms.
struct PreRender {
    PreRenderResources resources;
    passes::blur::BlurResources blur;
};

// What a pre-render pass draws with.
struct PrePassPipelines {
    const passes::NodePipelines& node;
    const gpu::BindGroup& projection;
    const passes::blur::EffectPipelines& effects;
};

class CanvasRenderer {
public:
    Resources resources;
    AnimationComposer animation_composer;
    std::optional<PreRender> pre_render_resources;
    // The main canvas's per-source virtual-background textures and runtime.
    std::optional<virtual_background_resources::VirtualBackgroundResources> virtual_background;
    std::optional<std::string> outgoing_scene;

    // The caller has set the projection (group 2) and the viewport; each
    // draw sets the node pipeline it needs.
    void draw(const StudioState& studio, NodePass& pass, const gpu::Queue& queue, std::uint32_t width,
              std::uint32_t height);
    // Where the outgoing scene is drawn into a w × h target: the root record
    // under its scene transition as it stands. `running`: whether that
    // transition plays on after this frame.
    DrawRecord outgoing_record(const StudioState& studio, std::uint32_t width, std::uint32_t height,
                               bool* running = nullptr) const;
    // The block of the first draw `draw` makes into a w × h target when that
    // draw covers the whole target with an opaque picture at full opacity
    // (a plain quad, axis-aligned, without clip, corners, border or crop, of
    // an opaque texture): the target's earlier content, its clear included,
    // then shows nowhere, and that draw needs no blending. Null otherwise.
    const passes::Uniforms* opaque_cover(const StudioState& studio, std::uint32_t width, std::uint32_t height) const;
    // Nested scenes innermost first, each after its own effect layers, then
    // the effect layers of `root`; recorded into `encoder`. The outgoing
    // scene's are rendered beside the root's.
    void pre_render(const StudioState& studio, std::string_view root, gpu::CommandEncoder& encoder,
                    const gpu::Queue& queue, const PrePassPipelines& pipelines, std::uint32_t width,
                    std::uint32_t height);
    // Before the frame's draw: the pictures of the texts it shows cropped,
    // rounded or bordered (text_batch.hpp), recorded into `encoder`.
    void prepare_text_pictures(const StudioState& studio, gpu::CommandEncoder& encoder,
                               const passes::text_batch::TextPipeline& pipeline, std::uint32_t width,
                               std::uint32_t height);
    // The picture of one node's source when it is a text drawn with `data`
    // that needs one; recorded into `encoder`.
    void prepare_text_picture(const shared_lib::studio::source::Source& source, const DrawData& data,
                              gpu::CommandEncoder& encoder, const passes::text_batch::TextPipeline& pipeline);
    // The effect layers of the nodes below `root`, walked from `start`
    // (where the canvas draws `root`, in a space of w × h pixels), within
    // `shown` of that space, from its corner.
    void pre_render_effect_nodes(const StudioState& studio, std::string_view root, const DrawRecord& start,
                                 gpu::CommandEncoder& encoder, const gpu::Queue& queue,
                                 const PrePassPipelines& pipelines, std::uint32_t width, std::uint32_t height,
                                 std::pair<std::uint32_t, std::uint32_t> shown);
    // One blur pass of the node at `path` into `target`, sampling `source`
    // (the pair's `current` target when null) with `taps` (those of the
    // radius when null).
    struct BlurPass {
        const shared_lib::studio::node::NodePath& path;
        const passes::texture::RenderTextureResource& target;
        const passes::texture::RenderTextureResource* source;
        const passes::blur::BlurTaps* taps;
    };
    // Clears the target and filters with `pipeline`, within `reach` (the
    // target's pixels).
    void record_blur_pass(const BlurPass& blur_pass, const gpu::RenderPipeline& pipeline, float radius,
                          const passes::PixelRect& reach, gpu::CommandEncoder& encoder, const gpu::Queue& queue,
                          const PrePassPipelines& pipelines);
    // The blurs of `radii` run on the pair's reduced targets of 1/factor the
    // size, which cover `wanted` (output pixels: the content and as far as
    // the blurs spread it); the layer is left there.
    void blur_reduced(const shared_lib::studio::node::NodePath& path, passes::texture::EffectsTextureResource& pair,
                      std::span<const float> radii, std::uint32_t factor, passes::PixelRect wanted,
                      gpu::CommandEncoder& encoder, const gpu::Queue& queue, const PrePassPipelines& pipelines,
                      std::pair<std::uint32_t, std::uint32_t> shown);
    // One draw of a nested scene's pass, as its walk yields it.
    struct SceneDraw {
        shared_lib::studio::node::NodePath path;
        const shared_lib::studio::node::Node* node;
        const shared_lib::studio::source::Source* source;
        DrawData data;
    };
    // A digest of everything the draws put into a scene's target: their
    // paths and blocks, and what each samples as it is now.
    std::uint64_t scene_contents(std::span<const SceneDraw> draws) const;
    // Advances the transitions of the outgoing scene, the active scene and
    // the active comment, and of every node below them; true while one of
    // them runs on.
    bool animate(const StudioState& studio, std::chrono::nanoseconds elapsed);
    // Uniforms, transitions, scene uniform, effect targets and blur uniforms of the node.
    void remove_node_resources_by_id(std::string_view node_id);
    // What the studio's nodes need besides their sources' textures, for the
    // active scene and every scene as a root: a uniform per node path, and
    // with pre-render targets a target and uniform per placed scene and a
    // layer, uniform and blur uniform per effect node path (w × h: the
    // output size). Existing entries are kept.
    AppResult<void> create_node_resources(const StudioState& studio, const gpu::Device& device,
                                          const passes::BindGroupLayouts& layouts, std::uint32_t width,
                                          std::uint32_t height);

private:
    void draw_walk(const StudioState& studio, std::string_view root, const DrawRecord& start, DepthCounter& counter,
                   NodePass& pass, const gpu::Queue& queue);
    void draw_lower_third(const StudioState& studio, DepthCounter& counter, NodePass& pass, const gpu::Queue& queue);
};

// The node the web interface inspects, shown in its own rectangle of the
// window over the main canvas.
struct InspectorPreview {
    std::string node_id;
    animation::Rect rect;
    std::optional<passes::UniformResource> uniform;  // made on the first draw
    bool reported_missing = false;
};

class CanvasState {
public:
    // Preview mode 3, a 1 × 1 rectangle at the origin, no outgoing scene.
    CanvasState(CanvasKey key, std::shared_ptr<const StudioState> studio,
                std::optional<PreRenderResources> pre_render = std::nullopt);

    CanvasKey key;
    CanvasRenderer renderer;
    std::shared_ptr<const StudioState> studio;
    Transformer transformer;
    std::uint8_t preview_mode = 3;  // shown on the window only at 3
    // Main canvas only.
    std::optional<InspectorPreview> inspector_preview;
    // What the picture depends on as the frame's pre-tick found it
    // (`input_digest`), and as it was when the canvas was last drawn: a
    // canvas whose inputs did not change keeps its last picture.
    std::uint64_t inputs = 0;
    std::optional<std::uint64_t> drawn_inputs;
    // How many times the canvas has been drawn.
    std::uint64_t draws = 0;

    bool is_main() const { return key.canvas_id == kMainCanvasId; }
    bool needs_draw() const { return drawn_inputs != inputs; }
    void draw(NodePass& pass, const gpu::Queue& queue, std::uint32_t width, std::uint32_t height);
    void prepare_text_pictures(gpu::CommandEncoder& encoder, const passes::text_batch::TextPipeline& pipeline,
                               std::uint32_t width, std::uint32_t height);
    // The canvas's current rectangle, clamped to the surface.
    void update_viewport(gpu::RenderPass& pass, std::uint32_t surface_width, std::uint32_t surface_height) const;
    animation::Rect viewport(std::uint32_t surface_width, std::uint32_t surface_height) const;
    // True while the canvas moves by itself: a transition runs on or its
    // rectangle glides, so that the next frame differs without any input.
    bool animate(std::chrono::nanoseconds elapsed);
    // Inside the window pass, after the main canvas's quad (whose projection
    // of the output, w × h, is bound): the inspected node's source, stretched
    // over the preview's rectangle (text kept at its aspect, centred).
    void draw_inspector_preview(NodePass& pass, const gpu::Queue& queue, const gpu::Device& device,
                                const passes::BindGroupLayouts& layouts, std::uint32_t output_width,
                                std::uint32_t output_height, std::uint32_t surface_width, std::uint32_t surface_height);
    void pre_render(gpu::CommandEncoder& encoder, const gpu::Queue& queue, const PrePassPipelines& pipelines,
                    std::uint32_t width, std::uint32_t height);
    // A preview whose scene holds nested scenes or effect layers gets
    // pre-render targets of its own, its output the reference space it is
    // drawn in, of which it shows its scene's size, and its scenes at the
    // size it shows them; and what its nodes need of them. Done once per
    // studio snapshot; a preview that holds neither keeps none.
    AppResult<void> fit_preview_pre_render(const gpu::Device& device, gpu::TextureFormat format,
                                           const passes::BindGroupLayouts& layouts);

private:
    // The snapshot `fit_preview_pre_render` last fitted the targets to.
    std::weak_ptr<const StudioState> pre_render_studio_;
};

using CanvasMap = std::unordered_map<CanvasKey, CanvasState>;

// A digest of everything a canvas's picture is made of: the studio snapshot,
// the content of every texture it holds (video frames, images, text) and of
// its quads (a text's glyphs, which change without its atlas texture), its
// transitions' progress, its rectangle, preview mode and inspector preview,
// and `changes`, the engine's count of edits that reach canvases otherwise
// (messages, sizes). Equal digests: the same picture.
std::uint64_t input_digest(const CanvasState& canvas, std::uint64_t changes);

// `rect` with x and y within the surface and a size of at least 1 that
// stays on it; `set_viewport` sets the pass's viewport to it.
animation::Rect clamped_viewport(const animation::Rect& rect, std::uint32_t surface_width,
                                 std::uint32_t surface_height);
void set_viewport(const animation::Rect& rect, gpu::RenderPass& pass, std::uint32_t surface_width,
                  std::uint32_t surface_height);

}  // namespace graphics_engine::graphics_engine_state::canvas_state

#pragma once

// Targets rendered earlier in the frame than the canvas they appear on: one
// texture per nested scene (drawn by every node that places the scene, each
// with its own uniform block), and one ping-pong pair per effect
// node path, which holds the node with its subtree, blurred by the node's
// active blur effects, and is composited where it lies in the output.
//
// A scene's target holds the whole scene at the resolution it is shown at
// (`fit_scene_target`): a scene placed at a quarter of the output's size is
// rendered into a target of about that size, its quad unchanged, so that
// its corners, border and crop stay where they were. It holds what the
// scene's draws blended over transparent black, colour premultiplied by
// its alpha, and is drawn as such (`DrawData::premultiplied`).
//
// An effect pair covers only the rectangle of the output its node and the
// blur's spread can reach (`fit_effects_target`), not the whole output: on a
// software renderer every pixel cleared, shaded and sampled is paid for. Its
// sides are rounded up to steps of `kTargetStep`, so that a node that moves
// or grows a little keeps its targets, and a target that reaches an edge of
// the output ends at that edge, where a blur repeats the edge's texels as
// over the whole output.
//
// Between frames the finished layer of an effect node is in the pair's
// target 1 − `current`: the content pass renders into it, and each blur pass
// flips `current` and renders into the old `current` while sampling the new
// one, so the two passes of one blur bring `current` back. A node whose
// blurs are all wide is blurred in the pair's reduced targets instead
// (`EffectsTextureResource::layer` says where its layer is).
//
// The main canvas has these, at the output's size; so has a preview that
// holds nested scenes or effect layers, its output the reference space it is
// drawn in, of which it shows only its small scene: its targets end at that
// part, and each nested scene is rendered, with its effect layers, at the
// size the preview shows it (`scenes_at_shown_scale`), so that a preview
// costs what its size says. A missing entry skips its draw and is logged
// once per key. Threads: the graphics engine's loop thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "graphics_engine/graphics_engine_state/canvas_state/depth_counter.hpp"
#include "graphics_engine/passes/blur.hpp"
#include "graphics_engine/passes/texture.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/node/path.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources {

inline constexpr std::string_view kLogTarget =
    "graphics_engine::graphics_engine_state::canvas_state::pre_render_resources";

namespace gpu = shared_lib::gpu;
using passes::BindGroupLayouts;
using passes::DrawData;
using passes::NodePass;
using passes::UniformResource;
using passes::texture::EffectsTextureResource;
using passes::texture::RenderTextureResource;
using shared_lib::AppResult;
using shared_lib::studio::node::NodePath;

// The step the sides of an effect pair's targets are rounded up to.
inline constexpr std::int32_t kTargetStep = 64;

// Where a pair's targets go in a w × h output to hold `needed` (within the
// output, not empty): their sides rounded up to `kTargetStep` (at most the
// output's), their corner on even pixels where the output's size allows,
// so that a half-size copy averages the same 2 × 2 blocks as over the whole
// output, and moved in to end at the output's edge rather than past it.
passes::PixelRect placement_for(const passes::PixelRect& needed, std::uint32_t width, std::uint32_t height);

class PreRenderResources {
public:
    // Empty maps; the quad at w × h.
    static AppResult<PreRenderResources> create(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format,
                                                const gpu::Device& device);

    std::unordered_map<std::string, RenderTextureResource> scene_textures;
    std::unordered_map<std::string, UniformResource> scene_uniforms;  // by placing node
    std::unordered_map<NodePath, EffectsTextureResource> effects_textures;
    std::unordered_map<NodePath, UniformResource> effects_uniforms;
    std::unordered_map<std::string, std::unordered_set<NodePath>> node_paths_by_id;
    // What each scene's target was last drawn with (`CanvasRenderer::scene_contents`)
    // and its texture's content version after that draw: while both hold,
    // the target still shows the scene and is not drawn again.
    struct SceneContents {
        std::uint64_t contents = 0;
        std::uint64_t target_version = 0;
        // What that draw touched, in the pixels of the scene's quad.
        passes::PixelRect drawn;
    };
    std::unordered_map<std::string, SceneContents> scene_contents;
    // Scene passes recorded so far.
    std::uint64_t scene_passes = 0;

    // Creates what is missing; keeps what exists.
    AppResult<void> create_scene_resources(const std::string& scene_id, const std::string& node_id,
                                           const shared_lib::studio::node::GraphicsNodeData& graphics,
                                           std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                           const BindGroupLayouts& layouts);
    AppResult<void> create_effects_resources(const NodePath& path, const std::string& node_id, std::uint32_t width,
                                             std::uint32_t height, const gpu::Device& device,
                                             const BindGroupLayouts& layouts);
    // Gives the path's pair targets covering `placed` (from `placement_for`):
    // kept when they have its size already, made anew otherwise, each new
    // pair starting at `current` 0.
    AppResult<void> fit_effects_target(const NodePath& path, const passes::PixelRect& placed);
    // Gives the path's pair reduced targets of 1/factor the size covering
    // `placed` (output pixels, its corner and sides multiples of `factor`):
    // kept when they have that size already.
    AppResult<void> fit_reduced_targets(const NodePath& path, const passes::PixelRect& placed, std::uint32_t factor);
    // Gives the scene's target the size of w × h output pixels rounded up
    // to `kTargetStep` (at most the shown part's), made anew when that differs.
    AppResult<void> fit_scene_target(const std::string& scene_id, std::uint32_t width, std::uint32_t height);
    // The depth target of a pass into a target of w × h, kept while a frame
    // uses it (`release_unused_depth` lets go of the others).
    AppResult<gpu::TextureView> depth_for(std::uint32_t width, std::uint32_t height);
    void release_unused_depth();
    void remove_scene_resources(std::string_view scene_id);
    // The paths whose targets went (their blur uniforms go with them).
    std::unordered_set<NodePath> remove_effects_resources(std::string_view node_id);
    // Every scene target and the quad at the new output size, all of which
    // is shown; the effect pairs lose their targets until they are fitted
    // again.
    AppResult<void> resize(std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                           const gpu::Queue& queue, const BindGroupLayouts& layouts);

    // A pass into the path's content target; nothing when the path has no pair.
    std::optional<gpu::RenderPass> begin_node_render_pass(const NodePath& path, gpu::CommandEncoder& encoder);
    // The output pixels a scene's target covers where `data` places it.
    passes::PixelRect scene_covered_pixels(const DrawData& data) const;
    // Only where the scene's last pass drew (`trimmed`: scissored there; a
    // pass whose target does not map 1:1 to output pixels, an effect
    // layer's, keeps its own scissor).
    void draw_pre_rendered_scene(const std::string& scene_id, const std::string& node_id, const DrawData& data,
                                 DepthCounter& counter, NodePass& pass, const gpu::Queue& queue, bool trimmed = true);
    // The part of the scene's quad (its pixels, 0..w × 0..h) that can show
    // anything where `data` places it, as its last pass drew it; nothing
    // when the whole quad must be drawn (a border, a crop, no pass yet).
    std::optional<glm::vec4> scene_content_bounds(const std::string& scene_id, const DrawData& data) const;
    void draw_pre_rendered_node(const NodePath& path, DepthCounter& counter, NodePass& pass, const gpu::Queue& queue);
    // One blur pass of the path: samples the pair's `current` target, or
    // `source` with `taps` (those of `radius` when null). The caller has set
    // the blur pipeline and the projection.
    void draw_pre_rendered_effect(const NodePath& path, DepthCounter& counter, gpu::RenderPass& pass,
                                  const gpu::Queue& queue, passes::blur::BlurResources& blur, float radius,
                                  const RenderTextureResource* source = nullptr,
                                  const passes::blur::BlurTaps* taps = nullptr);

    // Binds the scene's target and draws its quad with the uniform block the
    // caller bound and its pipeline set; nothing when the scene has no target.
    void draw_scene_inspector_preview_texture(const std::string& scene_id, gpu::RenderPass& pass);
    // Maps a target's quad (output pixels) to the reference space it shows.
    glm::mat4 target_to_reference() const;

    gpu::TextureFormat format() const { return format_; }
    // The part of the output, from its corner, that the canvas shows: the
    // whole output, or for a preview the small scene at its top left. No
    // target is made larger than it, and layers end at its edges as at the
    // output's.
    void set_shown_size(std::uint32_t width, std::uint32_t height);
    std::pair<std::uint32_t, std::uint32_t> shown_size() const { return {shown_width_, shown_height_}; }
    std::pair<std::uint32_t, std::uint32_t> output_size() const { return {width_, height_}; }
    // Whether each nested scene, with its effect layers, is rendered at the
    // size it is shown at rather than the output's (a preview's, whose
    // output is the reference space and whose scenes are small).
    bool scenes_at_shown_scale = false;

private:
    AppResult<void> make_quad(std::uint32_t width, std::uint32_t height, const gpu::Device& device);
    void draw_quad(const gpu::BindGroup& texture, const gpu::BindGroup& uniform, DepthCounter& counter,
                   gpu::RenderPass& pass);
    // `content`: the part of the quad that can show anything (the whole quad when absent).
    void draw_pre_rendered_texture(const DrawData& data, const RenderTextureResource& target, UniformResource& uniform,
                                   DepthCounter& counter, NodePass& pass, const gpu::Queue& queue,
                                   std::optional<glm::vec4> content = std::nullopt);
    void report_missing(const std::string& message);

    gpu::Buffer vertex_buffer_;
    gpu::Buffer index_buffer_;
    // The depth target of the output's size, made when a pass first needs
    // it: a preview's output is large and its targets small.
    std::optional<gpu::TextureView> depth_view_;
    gpu::TextureFormat format_ = gpu::TextureFormat::Bgra8Unorm;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t shown_width_ = 0;
    std::uint32_t shown_height_ = 0;
    std::unordered_set<std::string> reported_;
    // What the effect pairs' targets are made with.
    std::optional<gpu::Device> device_;
    std::optional<gpu::BindGroupLayout> texture_layout_;
    struct SizedDepth {
        gpu::TextureView view;
        bool used = false;
    };
    std::unordered_map<std::uint64_t, SizedDepth> sized_depth_;
};

}  // namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources

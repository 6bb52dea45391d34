#pragma once

// The node shader and the data that feeds it: the 32-byte `Vertex` every
// textured quad of the render core is made of, the 208-byte `Uniforms` block
// of one drawn node, its GPU wrapper `UniformResource`, the orthographic
// `ProjectionResource` of a draw target, depth targets, the three bind group
// layouts and the node render pipeline.
//
// Quad convention: four vertices bottom-left (0, h; uv 0, 1), bottom-right
// (w, h; 1, 1), top-left (0, 0; 0, 0), top-right (w, 0; 1, 0), in source
// pixels with y downwards; six u32 indices 0, 1, 2, 1, 3, 2 per quad. The
// vertex stage relies on that order for the first four vertices of a draw.
//
// Threads: everything here is used on the graphics engine's loop thread, the
// owner of the device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"

namespace graphics_engine::passes::text_batch {
class TextPipeline;
}

namespace graphics_engine::passes {

using shared_lib::AppResult;
namespace gpu = shared_lib::gpu;

struct Vertex {
    glm::vec3 position{0.0f};
    glm::vec2 tex_coords{0.0f};
    glm::vec3 color{1.0f};
};
static_assert(sizeof(Vertex) == 32);

// The vertex buffer layout of `Vertex`: locations 0 to 2, stride 32.
gpu::VertexBufferLayout vertex_layout();

// The quad of a w × h picture with every colour `color`.
std::array<Vertex, 4> quad_vertices(float w, float h, glm::vec3 color = glm::vec3(1.0f));
// Six indices per four vertices (fewer than four: none).
std::vector<std::uint32_t> quad_indices(std::size_t vertex_count);

inline constexpr std::uint32_t kUserCropMode = 0;
inline constexpr std::uint32_t kFitCropMode = 1;
inline constexpr std::uint32_t kFillCropMode = 2;
inline constexpr std::uint32_t kRectCropMode = 3;

// The node shader's block at group 1, binding 0 (std140, which matches the
// layout below byte for byte).
struct Uniforms {
    glm::mat4 transform{1.0f};               // source pixels to target pixels; [3][2] is the draw depth
    std::array<glm::vec4, 4> parent_rect{};  // clip corners in target pixels, consecutive around the rectangle
    glm::vec4 crop{0.0f};                    // insets (l, r, t, b), or (x, y, w, h) in the rect mode
    // x: the crop mode; y: 1 when the texture's colour is premultiplied by its alpha.
    std::array<std::uint32_t, 4> crop_mode{};
    float alpha = 1.0f;
    std::uint32_t border_width = 0;  // target pixels
    glm::vec2 size{0.0f};            // the source's size in pixels
    glm::vec4 corner_radius{0.0f};   // fractions of the shorter drawn side: tl, tr, br, bl
    glm::vec3 border_color{0.0f};
    std::uint32_t overflow = 0;  // 1: clipped to parent_rect

    std::span<const std::byte> bytes() const { return std::as_bytes(std::span(this, 1)); }
};
static_assert(sizeof(Uniforms) == 208);
static_assert(offsetof(Uniforms, parent_rect) == 64);
static_assert(offsetof(Uniforms, crop) == 128);
static_assert(offsetof(Uniforms, crop_mode) == 144);
static_assert(offsetof(Uniforms, alpha) == 160);
static_assert(offsetof(Uniforms, border_width) == 164);
static_assert(offsetof(Uniforms, size) == 168);
static_assert(offsetof(Uniforms, corner_radius) == 176);
static_assert(offsetof(Uniforms, border_color) == 192);
static_assert(offsetof(Uniforms, overflow) == 204);

// Texture (group 0), uniform (group 1) and projection (group 2) layouts. The
// uniform and projection layouts have the same entries, so a bind group made
// with either fits both groups.
struct BindGroupLayouts {
    gpu::BindGroupLayout texture;
    gpu::BindGroupLayout uniform;
    gpu::BindGroupLayout projection;

    // `prefix` "" gives "texture_bind_group_layout", …; "blur_" the blur set.
    static AppResult<BindGroupLayouts> create(const gpu::Device& device, std::string_view prefix = "");
};

// What a node's draw contributes to its block besides `size`.
struct DrawData {
    glm::mat4 transform{1.0f};
    float alpha = 1.0f;
    // Fit, Fill, UserCrop, Rect or Stretch as the shader's mode and values.
    std::uint32_t crop_mode = kUserCropMode;
    glm::vec4 crop{0.0f};
    std::uint32_t border_width = 0;
    glm::vec3 border_color{0.0f};
    glm::vec4 corner_radius{0.0f};
    std::array<glm::vec2, 4> parent_rect{};
    bool clip = false;
    // The texture holds colour premultiplied by its alpha, as a target that
    // draws were blended into over transparent black does: the shader takes
    // the colour back out before it blends, so that the picture blends as
    // its draws did (straight, a semi-transparent texel is blended darker
    // than the draw that made it, once per level it is composited).
    bool premultiplied = false;

    // Identity transform, opaque, stretched, unbounded and not clipped.
    static DrawData plain();
};

class UniformResource {
public:
    // Buffer "uniform_buffer_" + label, bind group "uniform_bind_group_" + label.
    static AppResult<UniformResource> create(const Uniforms& uniforms, std::string_view label,
                                             const gpu::Device& device, const BindGroupLayouts& layouts);

    // Fills every field but `size` from the draw data, at `depth`. Uploading
    // is the caller's (`upload`).
    void set_draw_data(const DrawData& data, float depth);
    AppResult<void> upload(const gpu::Queue& queue) const;

    Uniforms uniforms;
    const gpu::Buffer& buffer() const { return buffer_; }
    const gpu::BindGroup& bind_group() const { return bind_group_; }

private:
    gpu::Buffer buffer_;
    gpu::BindGroup bind_group_;
};

// Column-major orthographic projection: pixel (0, 0) to the top-left corner
// of clip space, (w, h) to the bottom-right one.
glm::mat4 projection_matrix(std::uint32_t width, std::uint32_t height);

class ProjectionResource {
public:
    static AppResult<ProjectionResource> create(std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                                const BindGroupLayouts& layouts);
    AppResult<void> set_size(std::uint32_t width, std::uint32_t height, const gpu::Queue& queue) const;
    const gpu::BindGroup& bind_group() const { return bind_group_; }

private:
    gpu::Buffer buffer_;
    gpu::BindGroup bind_group_;
};

// A Depth32Float target of at least 1 × 1.
AppResult<gpu::TextureView> create_depth_texture(std::string_view label, const gpu::Device& device, std::uint32_t width,
                                                 std::uint32_t height);

// The features of the node shader that cost work per pixel, as bits: the
// clip to the parent rectangle, rounded corners, the border stroke. Each
// draw is drawn by the variant of the features its block uses; the crop
// and the opacity cost nothing per pixel beyond the texture's sample.
enum NodeFeature : std::uint32_t {
    kNodeClip = 1,
    kNodeCorners = 2,
    kNodeBorder = 4,
};
inline constexpr std::uint32_t kAllNodeFeatures = kNodeClip | kNodeCorners | kNodeBorder;
inline constexpr std::size_t kNodeVariants = kAllNodeFeatures + 1;

// The features a block uses: a clip, a corner radius, a border.
std::uint32_t node_features(const Uniforms& uniforms);
// Whether a block uses any of them, so that the plain variant (the sample
// scaled by the opacity) would not draw it as the full shader does.
bool needs_node_shader(const Uniforms& uniforms);

// The node shader's GLSL text (entry points vs_main and fs_main) with the
// per-pixel work of `features` only; `opaque` (without features): the
// sample alone, for an opaque picture at full opacity.
std::string node_shader_source(std::uint32_t features = kAllNodeFeatures, bool opaque = false);
// The projection (group 2) and the vertex inputs of `Vertex`, for the
// render core's other shaders.
std::string_view vertex_prelude();

// Whether the passes a pipeline draws in have a depth target. Draws go
// back to front and every later draw lies in front, so depth decides
// nothing in a pass and a pass without it draws the same pixels; llvmpipe
// keeps its fast span rasterizer (fixed-point, whole rectangles at once)
// for framebuffers without one.
enum class DepthTarget : bool { None = false, Tested = true };

// The node shader's variant of `features` over the three layouts, alpha
// blending into `format`, depth "less" with writes into a `depth` target:
// "Render Pipeline" for all of them, "Plain Render Pipeline" for none,
// "Render Pipeline (…)" naming the features otherwise.
AppResult<gpu::RenderPipeline> create_node_pipeline(const gpu::Device& device, const BindGroupLayouts& layouts,
                                                    gpu::TextureFormat format,
                                                    std::uint32_t features = kAllNodeFeatures,
                                                    DepthTarget depth = DepthTarget::Tested);

// Every variant of the node pipeline, with the same bindings, vertex
// layout, depth and blending: a pass switches between them per draw. Beside
// them the pipeline that draws runs of text nodes at once (text_batch.hpp).
struct NodePipelines {
    std::array<gpu::RenderPipeline, kNodeVariants> variants;
    // The plain variant without blending: "Opaque Render Pipeline", for an
    // opaque picture at full opacity that nothing was drawn under.
    gpu::RenderPipeline opaque;
    std::shared_ptr<const text_batch::TextPipeline> text;

    const gpu::RenderPipeline& full() const { return variants[kAllNodeFeatures]; }
    const gpu::RenderPipeline& plain() const { return variants[0]; }
    // The variant that draws a block.
    const gpu::RenderPipeline& for_block(const Uniforms& uniforms) const { return variants[node_features(uniforms)]; }

    static AppResult<NodePipelines> create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                           gpu::TextureFormat format, DepthTarget depth = DepthTarget::Tested);
    // `pipeline` for every block (what a comparison with one variant draws).
    static NodePipelines only(const gpu::RenderPipeline& pipeline);
};

// Target pixels [x0, x1) × [y0, y1).
struct PixelRect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    // Wider by `dx` on the left and the right, taller by `dy` above and
    // below; an empty rectangle stays empty.
    PixelRect grown(std::int32_t dx, std::int32_t dy) const;
    // The part within a target of w × h.
    PixelRect clipped(std::uint32_t width, std::uint32_t height) const;
    // The smallest rectangle holding both.
    PixelRect joined(const PixelRect& other) const;
    // Moved by (dx, dy); an empty rectangle stays empty.
    PixelRect translated(std::int32_t dx, std::int32_t dy) const;
    // Every pixel of a space where this rectangle's pixels lie from
    // `origin` on, each `scale` of them wide and high.
    PixelRect mapped(glm::vec2 origin, glm::vec2 scale) const;
    std::int32_t width() const { return x1 - x0; }
    std::int32_t height() const { return y1 - y0; }
    bool operator==(const PixelRect&) const = default;
};

// Every pixel a quad spanning `bounds` (smallest x and y, largest x and y of
// its vertices) can touch under `transform`, with one to spare on each side.
PixelRect covered_pixels(const glm::mat4& transform, const glm::vec4& bounds);

// A render pass that draws nodes into a target of w × h: before each draw,
// `use` sets the pipeline the draw's block needs when it is not the one set
// already. Bind groups and buffers stay bound across the switch.
class NodePass {
public:
    // A pass into a w × h target; `scale` is the target's pixels per output
    // pixel, when its viewport shrinks the output onto it (`place` moves
    // the output's corner too).
    NodePass(gpu::RenderPass& pass, const NodePipelines& pipelines, std::uint32_t width, std::uint32_t height,
             glm::vec2 scale = glm::vec2(1.0f))
        : pass(pass), pipelines_(pipelines), width_(width), height_(height), scale_(scale) {}

    void use(const Uniforms& uniforms);
    // Draws `index_count` indices of quads spanning `bounds` with `uniforms`'
    // variant. A single quad with rounded corners or a border, placed
    // axis-aligned and not clipped, is drawn in parts: the bands along its
    // edges by that variant, the inside, where that variant gives the
    // sample as it is, by the plain one.
    void draw(const Uniforms& uniforms, const glm::vec4& bounds, std::uint32_t index_count, bool single_quad);
    // After a draw with another pipeline: the next `use` sets its own again.
    void pipeline_changed() { current_ = nullptr; }
    // The text batch pipeline of the node pipelines; null without one.
    const text_batch::TextPipeline* text_pipeline() const { return pipelines_.text.get(); }
    // Adds what a draw of quads spanning `bounds` under `transform` can
    // cover to `drawn`, when that is kept.
    void note_drawn(const glm::mat4& transform, const glm::vec4& bounds);
    // Later draws touch only `rect` (output pixels, within the target), until `unscissor`.
    void scissor(const PixelRect& rect);
    void unscissor();
    // Where the draws' space lies on the target from now on: its origin at
    // `origin` (target pixels) and `scale` target pixels per unit, as a
    // viewport and projection of their own put a canvas drawn inside a
    // larger pass (a preview in the window); scissors follow it.
    void place(glm::vec2 origin, glm::vec2 scale) {
        origin_ = origin;
        scale_ = scale;
    }

    gpu::RenderPass& pass;
    // Kept when set: the pixels the pass's draws can have touched.
    std::optional<PixelRect> drawn;
    // The block of a draw that covers the target with an opaque picture
    // before any other draw (see `CanvasRenderer::opaque_cover`): drawn
    // without blending, over a target the pass did not clear.
    const Uniforms* opaque_block = nullptr;

private:
    // `rect` in the target's pixels, within it.
    void scissor_target(const PixelRect& rect);

    const NodePipelines& pipelines_;
    const gpu::RenderPipeline* current_ = nullptr;
    bool scissored_ = false;
    std::uint32_t width_;
    std::uint32_t height_;
    glm::vec2 scale_;
    glm::vec2 origin_{0.0f};
};

// The depth state every pipeline of the render core shares.
gpu::DepthStencilState depth_state();

}  // namespace graphics_engine::passes

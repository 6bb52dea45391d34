#pragma once

// Text nodes drawn together. A run of consecutive text nodes of a pass that
// share an atlas page and need nothing of the node shader but their
// transform and opacity (no clip, corner, border or crop) is drawn with one
// draw: each node is a slot holding its transform and opacity, and every
// glyph quad, kept in its text's own pixels, names its slot. A batch's
// quads are written into its buffers only when one of its texts changed,
// and its slots only when a node moved, faded or changed depth, so an
// unchanged text costs a frame no upload at all.
//
// A run drawn the same way two frames in a row (the same texts, quads,
// places and opacities on the same page) is then drawn once more into a
// layer of its own, the rectangle of the canvas its texts cover, and from
// the next frame on as that one quad while it stays the same: a software
// rasterizer's cost of a frame of unchanged texts is then one textured quad
// per run instead of two triangles per glyph. A run that changes every
// frame never pays for a layer. The layer holds the run's colours
// premultiplied by their coverage (what its glyphs blended over transparent
// black give), which blended over the canvas gives what its glyphs would.
// The layers of a canvas hold at most their budget of texel bytes; a run
// whose layer would not fit is drawn glyph by glyph.
//
// A text the node shader must crop, round or border is drawn by it from a
// picture of its own: its glyphs drawn once into a target of the text's
// size with their straight colour and combined coverage, so that the node
// shader treats the text as one quad, as it does an image. The picture is
// drawn again before the frame whose text it no longer shows, and shares
// the layers' budget.
//
// Draws are back to front and every later draw lies in front, so the depth
// test never rejects a glyph: the batch pipeline neither tests nor writes
// depth, which spares a software rasterizer a depth read and write per
// pixel.
//
// Threads: the graphics engine's loop thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "graphics_engine/passes/glyphon_brush.hpp"
#include "graphics_engine/passes/node_shader.hpp"

namespace graphics_engine::passes::texture {
class TextureResource;
}

namespace graphics_engine::passes::text_batch {

// A glyph quad's vertex: position and texture coordinates as in `Vertex`,
// and the slot of its text within the batch.
struct TextVertex {
    glm::vec3 position{0.0f};
    glm::vec2 tex_coords{0.0f};
    std::uint32_t slot = 0;
};
static_assert(sizeof(TextVertex) == 24);

// One text node of a batch (std430).
struct Slot {
    glm::mat4 transform{1.0f};  // [3][2] is the node's depth
    glm::vec4 alpha{1.0f};      // x
    bool operator==(const Slot&) const = default;
};
static_assert(sizeof(Slot) == 80);

// "Text Batch Pipeline" over the texture and projection layouts and a
// group-1 layout of its own (the slots, a storage buffer the vertex stage
// reads); depth "always" without writes, alpha blending into `format`.
class TextPipeline {
public:
    static AppResult<TextPipeline> create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                          gpu::TextureFormat format);

    const gpu::Device& device() const { return device_; }
    const gpu::RenderPipeline& pipeline() const { return pipeline_; }
    const gpu::BindGroupLayout& slots_layout() const { return slots_layout_; }
    // Draws a run's glyphs into its layer (kLayerFormat, no depth).
    const gpu::RenderPipeline& layer_fill() const { return layer_fill_; }
    // Draws a layer's quad into the pass, its texels premultiplied.
    const gpu::RenderPipeline& layer_draw() const { return layer_draw_; }
    // Draws a text's glyphs into its picture (kLayerFormat, no depth).
    const gpu::RenderPipeline& picture_fill() const { return picture_fill_; }
    const BindGroupLayouts& layouts() const { return layouts_; }
    const gpu::Sampler& layer_sampler() const { return layer_sampler_; }

    static constexpr gpu::TextureFormat kLayerFormat = gpu::TextureFormat::Rgba8Unorm;

private:
    gpu::Device device_;
    gpu::RenderPipeline pipeline_;
    gpu::RenderPipeline layer_fill_;
    gpu::RenderPipeline layer_draw_;
    gpu::RenderPipeline picture_fill_;
    gpu::BindGroupLayout slots_layout_;
    BindGroupLayouts layouts_;
    gpu::Sampler layer_sampler_;
};

// Whether a text resource drawn with `uniforms` can join a batch: the plain
// stages would draw it (no clip, corner or border) and its crop leaves its
// quads as they are.
bool batchable(const texture::TextureResource& text, const Uniforms& uniforms);

// Whether a text node drawn with `data` needs its picture: a crop, rounded
// corners or a border apply to the first quad the node shader draws.
bool needs_picture(const DrawData& data);

// What the batches of a canvas did since it was made.
struct Counters {
    std::uint64_t draws = 0;
    // Texts whose quads were written into a batch's buffers.
    std::uint64_t texts_written = 0;
    std::uint64_t quads_written = 0;
    // Writes of a batch's slots.
    std::uint64_t slot_writes = 0;
    // Batches drawn as their layer's quad, and layers drawn anew.
    std::uint64_t layer_draws = 0;
    std::uint64_t layer_fills = 0;
    // Pictures of texts drawn anew.
    std::uint64_t picture_fills = 0;
};

// The batches of one canvas, kept from frame to frame: the n-th batch of a
// frame reuses the buffers of the n-th batch of the frame before.
class TextBatches {
public:
    // Room for three layers of 1920 × 1080.
    static constexpr std::size_t kDefaultLayerBudget = std::size_t{3} * 1920 * 1080 * 4;

    explicit TextBatches(std::size_t layer_budget = kDefaultLayerBudget) : layer_budget_(layer_budget) {}

    // A frame's draw starts: its first batch is batch 0. The nodes' places
    // are pixels of a `width` × `height` canvas, which a layer never leaves.
    void begin(std::uint32_t width = 0, std::uint32_t height = 0);
    // Appends a text node, after drawing the open batch when the text is on
    // another page. `text` must stay alive until the batch is drawn.
    void add(NodePass& pass, const gpu::Queue& queue, const texture::TextureResource& text, const Uniforms& uniforms);
    // Draws the open batch, if any: before any other draw of the pass and
    // before the pass ends.
    void flush(NodePass& pass, const gpu::Queue& queue);
    // After the pass of the frame's draw has ended: draws the layers of the
    // runs that were drawn the same way twice, and lets go of the layers of
    // batches the frame no longer has. A layer that cannot be made leaves
    // its run drawn glyph by glyph.
    void fill_layers(gpu::CommandEncoder& encoder);

    // Before the frame's passes: brings the picture of `text`, shown at
    // `width` × `height`, up to date with its quads, when the budget has
    // room for it.
    void prepare_picture(const texture::TextureResource& text, std::uint32_t width, std::uint32_t height,
                         const TextPipeline& pipeline, gpu::CommandEncoder& encoder);
    // Draws the picture of `text` with `uniform` when it shows its quads;
    // false otherwise, with nothing drawn.
    bool draw_picture(NodePass& pass, const texture::TextureResource& text, const UniformResource& uniform) const;

    const Counters& counters() const { return counters_; }
    // Texel bytes the layers and pictures hold, never above the budget.
    std::size_t layer_bytes() const;
    std::size_t layer_budget() const { return layer_budget_; }

private:
    struct Member {
        std::string id;
        std::uint64_t quads_version = 0;
        std::size_t first_quad = 0;
        std::size_t quads = 0;
        bool operator==(const Member&) const = default;
    };
    // What a run drew: its texts' quads, their places and the page.
    struct Drawn {
        std::vector<Member> members;
        std::vector<Slot> slots;
        std::uint64_t page_id = 0;
        glm::uvec2 canvas{0};
        bool operator==(const Drawn&) const = default;
    };
    struct Layer {
        gpu::Texture texture;
        gpu::BindGroup texture_group;
        gpu::Buffer projection;
        gpu::BindGroup projection_group;
        gpu::Buffer quad;
        // The canvas pixels it covers.
        PixelRect rect;
        // The run it holds.
        Drawn drawn;
        std::size_t bytes() const;
    };
    struct Buffers {
        gpu::Buffer vertices;
        gpu::Buffer indices;
        gpu::Buffer slots;
        gpu::BindGroup slots_group;
        // What the buffers hold.
        std::vector<Member> members;
        std::vector<Slot> slot_values;
        // What the batch drew in the frame before, and in this one.
        std::optional<Drawn> drawn;
        std::optional<Layer> layer;
        // The run was drawn glyph by glyph as the frame before: its layer is
        // drawn after the pass, from the page and the buffers as they are.
        bool fill = false;
        std::size_t fill_quads = 0;
        PixelRect fill_rect;
        std::shared_ptr<const glyphon_brush::AtlasTexture> fill_page;
    };
    AppResult<void> write_quads(Buffers& buffers, std::vector<Member> members, const TextPipeline& pipeline,
                                const gpu::Queue& queue);
    std::vector<Member> members() const;
    AppResult<void> fill_layer(Buffers& buffers, gpu::CommandEncoder& encoder);
    AppResult<void> draw_layer(NodePass& pass, const Buffers& buffers);
    AppResult<void> make_identity_slot(const TextPipeline& pipeline);
    struct Picture {
        gpu::Texture texture;
        gpu::BindGroup texture_group;
        gpu::Buffer glyphs;
        gpu::Buffer glyph_indices;
        gpu::Buffer projection;
        gpu::BindGroup projection_group;
        gpu::Buffer quad;
        gpu::Buffer quad_indices;
        std::uint64_t quads_version = 0;
        // The frame that last asked for it.
        std::uint64_t used = 0;
    };
    AppResult<void> fill_picture(Picture& picture, const texture::TextureResource& text, std::uint32_t width,
                                 std::uint32_t height, const TextPipeline& pipeline, gpu::CommandEncoder& encoder);
    std::unordered_map<std::string, Picture> pictures_;
    std::uint64_t frame_ = 0;
    AppResult<void> write_slots(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue);

    std::vector<Buffers> batches_;
    std::size_t next_ = 0;
    // The open batch.
    std::vector<const texture::TextureResource*> texts_;
    std::vector<Slot> slots_;
    std::shared_ptr<const glyphon_brush::AtlasTexture> page_;
    glm::uvec2 canvas_{0};
    const TextPipeline* pipeline_ = nullptr;
    // One slot of the identity and full opacity, for drawing layers.
    gpu::Buffer identity_slot_;
    gpu::BindGroup identity_group_;
    std::size_t layer_budget_;
    Counters counters_;
};

}  // namespace graphics_engine::passes::text_batch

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
// Draws are back to front and every later draw lies in front, so the depth
// test never rejects a glyph: the batch pipeline neither tests nor writes
// depth, which spares a software rasterizer a depth read and write per
// pixel.
//
// Threads: the graphics engine's loop thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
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
// reads); alpha blending into `format`, depth "always" without writes into
// a `depth` target.
class TextPipeline {
public:
    static AppResult<TextPipeline> create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                          gpu::TextureFormat format, DepthTarget depth = DepthTarget::Tested);

    const gpu::Device& device() const { return device_; }
    const gpu::RenderPipeline& pipeline() const { return pipeline_; }
    const gpu::BindGroupLayout& slots_layout() const { return slots_layout_; }

private:
    gpu::Device device_;
    gpu::RenderPipeline pipeline_;
    gpu::BindGroupLayout slots_layout_;
};

// Whether a text resource drawn with `uniforms` can join a batch: the plain
// stages would draw it (no clip, corner or border) and its crop leaves its
// quads as they are.
bool batchable(const texture::TextureResource& text, const Uniforms& uniforms);

// What the batches of a canvas did since it was made.
struct Counters {
    std::uint64_t draws = 0;
    // Texts whose quads were written into a batch's buffers.
    std::uint64_t texts_written = 0;
    std::uint64_t quads_written = 0;
    // Writes of a batch's slots.
    std::uint64_t slot_writes = 0;
};

// The batches of one canvas, kept from frame to frame: the n-th batch of a
// frame reuses the buffers of the n-th batch of the frame before.
class TextBatches {
public:
    // A frame's draw starts: its first batch is batch 0.
    void begin();
    // Appends a text node, after drawing the open batch when the text is on
    // another page. `text` must stay alive until the batch is drawn.
    void add(NodePass& pass, const gpu::Queue& queue, const texture::TextureResource& text, const Uniforms& uniforms);
    // Draws the open batch, if any: before any other draw of the pass and
    // before the pass ends.
    void flush(NodePass& pass, const gpu::Queue& queue);

    const Counters& counters() const { return counters_; }

private:
    struct Member {
        std::string id;
        std::uint64_t quads_version = 0;
        std::size_t first_quad = 0;
        std::size_t quads = 0;
        bool operator==(const Member&) const = default;
    };
    struct Buffers {
        gpu::Buffer vertices;
        gpu::Buffer indices;
        gpu::Buffer slots;
        gpu::BindGroup slots_group;
        // What the buffers hold.
        std::vector<Member> members;
        std::vector<Slot> slot_values;
    };
    AppResult<void> write_quads(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue);
    AppResult<void> write_slots(Buffers& buffers, const TextPipeline& pipeline, const gpu::Queue& queue);

    std::vector<Buffers> batches_;
    std::size_t next_ = 0;
    // The open batch.
    std::vector<const texture::TextureResource*> texts_;
    std::vector<Slot> slots_;
    std::shared_ptr<const glyphon_brush::AtlasTexture> page_;
    Counters counters_;
};

}  // namespace graphics_engine::passes::text_batch

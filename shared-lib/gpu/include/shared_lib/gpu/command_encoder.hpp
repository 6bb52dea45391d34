#pragma once

// Command encoding. Commands run on the device's GL context as they are
// encoded; `Queue::submit` publishes them: it flushes them to the GPU and
// places one fence after them on every texture they write, which readers on
// other contexts wait on (Device::read_texture_into). So queue writes and
// encoded commands take effect in program order, which is stronger than a
// deferred command buffer (a uniform buffer rewritten between two passes of
// one encoder is read with its own value by each pass), but another context
// sees them complete only after the submit. `CommandEncoder::write_buffer` is
// the in-encoder form of that write.
//
// Encoders and passes live on the thread of their device. A misuse (wrong
// thread, a pass command without a pipeline, a binding that does not match
// the layout) does not touch GL: it is kept, and `finish` returns it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gpu/types.hpp"

namespace shared_lib::gpu {

namespace detail {
struct EncoderState;
struct CommandBufferState;
struct Access;
}  // namespace detail

struct RenderPassColorAttachment {
    TextureView view;
    Operations<Color> ops;
};

struct RenderPassDepthStencilAttachment {
    TextureView view;
    std::optional<Operations<float>> depth_ops = Operations<float>{LoadOp::Clear, 1.0F, StoreOp::Store};
};

struct PassTimestampWrites {
    QuerySet query_set;
    std::optional<std::uint32_t> beginning_of_pass_write_index;
    std::optional<std::uint32_t> end_of_pass_write_index;
};

struct RenderPassDescriptor {
    std::string label;
    std::vector<std::optional<RenderPassColorAttachment>> color_attachments;
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment;
    std::optional<PassTimestampWrites> timestamp_writes;
};

struct ComputePassDescriptor {
    std::string label;
    std::optional<PassTimestampWrites> timestamp_writes;
};

struct ImageCopyTexture {
    Texture texture;
    std::uint32_t mip_level = 0;
    Origin3d origin;
};

struct ImageDataLayout {
    std::uint64_t offset = 0;
    // Bytes from one row to the next; nullopt: tightly packed rows.
    std::optional<std::uint32_t> bytes_per_row;
    std::optional<std::uint32_t> rows_per_image;
};

struct ImageCopyBuffer {
    Buffer buffer;
    ImageDataLayout layout;
};

// What `finish` hands to the queue: the encoder's device and the textures
// its commands write. Submitted once, to the queue of that device.
class CommandBuffer {
public:
    const std::string& label() const;

private:
    friend struct detail::Access;
    explicit CommandBuffer(std::shared_ptr<detail::CommandBufferState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CommandBufferState> state_;
};

class RenderPass;
class ComputePass;

class CommandEncoder {
public:
    // One pass at a time: a pass must end (`end()` or its destructor) before
    // the next pass or copy is encoded.
    RenderPass begin_render_pass(const RenderPassDescriptor& descriptor);
    ComputePass begin_compute_pass(const ComputePassDescriptor& descriptor = {});

    void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset, const Buffer& destination,
                               std::uint64_t destination_offset, std::uint64_t size);
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination, Extent3d size);
    void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination, Extent3d size);
    void copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination, Extent3d size);
    void clear_buffer(const Buffer& buffer, std::uint64_t offset = 0, std::optional<std::uint64_t> size = std::nullopt);
    void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data);

    void write_timestamp(const QuerySet& query_set, std::uint32_t index);
    // Writes `count` u64 results starting at `first_query` into `destination`
    // at `destination_offset` (a multiple of 256, as the standard asks).
    void resolve_query_set(const QuerySet& query_set, std::uint32_t first_query, std::uint32_t count,
                           const Buffer& destination, std::uint64_t destination_offset);

    // The first misuse recorded while encoding, or the command buffer.
    AppResult<CommandBuffer> finish();

private:
    friend struct detail::Access;
    explicit CommandEncoder(std::shared_ptr<detail::EncoderState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::EncoderState> state_;
};

class RenderPass {
public:
    RenderPass(RenderPass&&) noexcept = default;
    RenderPass& operator=(RenderPass&&) noexcept = default;
    RenderPass(const RenderPass&) = delete;
    RenderPass& operator=(const RenderPass&) = delete;
    ~RenderPass();

    void set_pipeline(const RenderPipeline& pipeline);
    void set_bind_group(std::uint32_t index, const BindGroup& group);
    void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0);
    void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0);
    // In pixels from the target's top-left corner; depth range within 0..1.
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
    void set_blend_constant(const Color& color);
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1, std::uint32_t first_vertex = 0,
              std::uint32_t first_instance = 0);
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1, std::uint32_t first_index = 0,
                      std::int32_t base_vertex = 0, std::uint32_t first_instance = 0);
    void end();

private:
    friend struct detail::Access;
    explicit RenderPass(std::shared_ptr<detail::EncoderState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::EncoderState> state_;
};

class ComputePass {
public:
    ComputePass(ComputePass&&) noexcept = default;
    ComputePass& operator=(ComputePass&&) noexcept = default;
    ComputePass(const ComputePass&) = delete;
    ComputePass& operator=(const ComputePass&) = delete;
    ~ComputePass();

    void set_pipeline(const ComputePipeline& pipeline);
    void set_bind_group(std::uint32_t index, const BindGroup& group);
    void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
    void end();

private:
    friend struct detail::Access;
    explicit ComputePass(std::shared_ptr<detail::EncoderState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::EncoderState> state_;
};

}  // namespace shared_lib::gpu

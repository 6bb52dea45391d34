/*
 * Draws the output canvas's backing resources together and brings its finished frames back to the
 * CPU. OutputBuffer holds a render texture with the quad, indices and uniform that show it, and
 * replaces them as one set on a resize. Once a frame, pass_frames copies that texture into a ring
 * of mappable buffers in OutputReadback and hands older copies to the frame sink. The delay
 * between copy and hand-over gives the GPU time to finish before a buffer is mapped. Whoever
 * follows the texture is told by the announcer when it is first made and each time it is replaced.
 */
#include "graphics_engine/passes/output_buffer.hpp"

#include <algorithm>

namespace graphics_engine::passes::output_buffer {

// Both counters only grow: frames_ counts copies submitted, taken_ copies that have left the ring,
// and either one modulo the ring size gives a slot. With three slots, frames_ 7 and taken_ 5, two
// frames wait, the oldest is in slot 2 and the next copy goes to slot 1.
std::size_t OutputReadback::pending() const { return static_cast<std::size_t>(frames_ - taken_); }

// Submits one copy of the texture into the next slot and returns without waiting for it. The take
// callback is needed here only because a full ring must give up its oldest frame first.
AppResult<void> OutputReadback::record(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& texture,
                                       std::chrono::steady_clock::time_point drawn_at, const OutputFrameTaker& take) {
    // A full ring would have the new copy land on the oldest undelivered frame. With three slots,
    // frames_ 6 and taken_ 3, both point at slot 0, so one frame is delivered to free it. If that
    // fails, the new frame is not recorded.
    if (pending() >= slots_.size())
        if (auto ok = deliver(take, slots_.size() - 1); !ok) return ok;
    const gpu::Extent3d size = texture.size();
    // Width is widened first so that the product is computed in 64 bits. At 4 bytes a texel, 1920
    // by 1080 gives 8,294,400 bytes, with rows packed and no padding counted.
    const std::uint64_t bytes = std::uint64_t{size.width} * size.height * gpu::bytes_per_texel(texture.format());
    Slot& slot = slots_[frames_ % slots_.size()];
    // Slots get their buffer on first use, and after a resize each is replaced when its turn
    // comes. Only the byte count has to match, which is why the slot also stores the frame's width
    // and height.
    if (!slot.buffer || slot.buffer.size() != bytes) {
        auto buffer = device.create_buffer({.label = "output_readback_buffer",
                                            .size = bytes,
                                            .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        if (!buffer) return std::unexpected(buffer.error());
        slot.buffer = std::move(*buffer);
    }
    auto encoder = device.create_command_encoder("output_readback");
    if (!encoder) return std::unexpected(encoder.error());
    encoder->copy_texture_to_buffer({.texture = texture}, {.buffer = slot.buffer}, size);
    auto commands = encoder->finish();
    if (!commands) return std::unexpected(commands.error());
    if (auto ok = queue.submit({std::move(*commands)}); !ok) return ok;
    // Counted only after the submit has succeeded, so a failed copy never becomes pending and the
    // next call uses the same slot again. Frame numbers start at 1.
    slot.frame = ++frames_;
    slot.size = size;
    slot.drawn_at = drawn_at;
    return {};
}

// Hands over frames oldest first until at most keep are left; a keep of 0 drains the ring. An
// error ends the loop early and leaves the later frames pending for the next call.
AppResult<void> OutputReadback::deliver(const OutputFrameTaker& take, std::size_t keep) {
    while (pending() > keep) {
        // The oldest frame not yet taken; the ring is written in order.
        Slot& oldest = slots_[taken_ % slots_.size()];
        // Advanced before the map, so a frame that cannot be mapped is dropped instead of being
        // tried again on every call and blocking those behind it.
        ++taken_;
        auto mapped = oldest.buffer.map(gpu::MapMode::Read);
        if (!mapped) return std::unexpected(mapped.error());
        // Without a taker the frame is still mapped, unmapped and counted, which simply discards
        // it. A taker gets a view of mapped memory that ends with the unmap below, so it must
        // finish with the bytes, or copy them, before it returns.
        if (take)
            take({.bgra = *mapped,
                  .width = oldest.size.width,
                  .height = oldest.size.height,
                  .number = oldest.frame,
                  .drawn_at = oldest.drawn_at});
        oldest.frame = 0;
        if (auto ok = oldest.buffer.unmap(); !ok) return ok;
    }
    return {};
}

// Makes everything that depends on the output's size and touches no member. A failure at any step
// returns the error and lets go of what was made so far, which is what allows resize to keep the
// old set.
AppResult<OutputTextureResources> OutputBuffer::create_texture_resources(const gpu::Device& device, std::uint32_t width,
                                                                         std::uint32_t height,
                                                                         const BindGroupLayouts& layouts) {
    auto render_texture =
        RenderTextureResource::create("output_buffer_texture", width, height, kOutputFormat, device, layouts.texture);
    if (!render_texture) return std::unexpected(render_texture.error());
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const auto quad = quad_vertices(w, h);
    auto vb = device.create_buffer_init({.label = "output_buffer_vertex_buffer",
                                         .contents = std::as_bytes(std::span(quad)),
                                         .usage = gpu::BufferUsage::Vertex});
    if (!vb) return std::unexpected(vb.error());
    const auto indices = quad_indices(4);
    auto ib = device.create_buffer_init({.label = "output_buffer_index_buffer",
                                         .contents = std::as_bytes(std::span(indices)),
                                         .usage = gpu::BufferUsage::Index});
    if (!ib) return std::unexpected(ib.error());
    Uniforms u;
    // At the back of the depth range: the window's pass draws it first, and
    // the inspector preview over the main canvas's viewport after it.
    u.transform[3][2] = 0.99999988f;
    u.size = {w, h};
    auto uniform = UniformResource::create(u, "output_buffer_uniform", device, layouts);
    if (!uniform) return std::unexpected(uniform.error());
    return OutputTextureResources{std::move(*uniform), std::move(*vb), std::move(*ib), std::move(*render_texture)};
}

AppResult<OutputBuffer> OutputBuffer::create(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                             const BindGroupLayouts& layouts, OutputAnnouncer announcer,
                                             OutputFrameSink frames) {
    auto made = create_texture_resources(device, width, height, layouts);
    if (!made) return std::unexpected(made.error());
    OutputBuffer b;
    b.uniform = std::move(made->uniform);
    b.vertex_buffer = std::move(made->vertex_buffer);
    b.index_buffer = std::move(made->index_buffer);
    b.render_texture = std::move(made->render_texture);
    b.width = width;
    b.height = height;
    b.announcer_ = std::move(announcer);
    b.frames_ = std::move(frames);
    // Comes last because announce reads announcer_ and render_texture from the finished object.
    b.announce(device, true);
    return b;
}

// Builds the whole new set before the first member is replaced, so after an error the buffer still
// works at its old size. Frames already in the readback ring keep their own size and are delivered
// with it.
AppResult<void> OutputBuffer::resize(const gpu::Device& device, std::uint32_t w, std::uint32_t h,
                                     const BindGroupLayouts& layouts) {
    auto made = create_texture_resources(device, w, h, layouts);
    if (!made) return std::unexpected(made.error());
    uniform = std::move(made->uniform);
    vertex_buffer = std::move(made->vertex_buffer);
    index_buffer = std::move(made->index_buffer);
    render_texture = std::move(made->render_texture);
    width = w;
    height = h;
    // The flag is not carried over from the old texture to the new one.
    opaque = false;
    announce(device, false);
    return {};
}

// Meant to be called once a frame, after the drawing into render_texture has been submitted, since
// the copy goes to the queue in a submit of its own. Without a sink it does nothing.
AppResult<void> OutputBuffer::pass_frames(const gpu::Device& device, const gpu::Queue& queue,
                                          std::chrono::steady_clock::time_point at) {
    if (!frames_) return {};
    // Nobody takes them: what the ring holds goes on at once (and is let go).
    if (!frames_.wanted()) return readback.deliver(frames_.take, 0);
    if (auto ok = readback.record(device, queue, render_texture.texture(), at, frames_.take); !ok) return ok;
    // The frames before it have had a frame's time or more to reach the CPU.
    return readback.deliver(frames_.take, readback.depth() - 1);
}

// The created flag is true for the first texture and false for a replacement after a resize. It
// passes on the current render_texture, so it has to run after that member is set.
void OutputBuffer::announce(const gpu::Device& device, bool created) const {
    if (announcer_)
        announcer_(
            {shared_lib::media_stream::MediaTrackKey::for_recorder_video(), render_texture.texture(), device, created});
}

}  // namespace graphics_engine::passes::output_buffer

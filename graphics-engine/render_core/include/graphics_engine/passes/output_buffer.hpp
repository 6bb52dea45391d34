#pragma once

// The programme picture: the texture the main canvas is drawn into every
// frame, which the window shows as one quad in the main canvas's viewport and
// the recorder's video track reads. A new output texture is announced to the
// recorder under the track key `MediaTrackKey::for_recorder_video()`.
//
// Readers that want the frame's bytes on the CPU take them from
// `OutputReadback`, which copies each drawn frame into a ring of pixel
// buffers and hands over the ones written earlier, so a frame never waits for
// the GPU and none is overwritten before it is taken: each with the time it
// was drawn, so that frames the engine draws in a bunch keep their own times.
//
// Threads: the graphics engine's loop thread; announcements and frames are
// handed over there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "graphics_engine/passes/texture.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace graphics_engine::passes::output_buffer {

using texture::RenderTextureResource;

inline constexpr gpu::TextureFormat kOutputFormat = gpu::TextureFormat::Bgra8Unorm;

// A new output texture for the recorder's video track: `created` for the
// first one (a new texture stream), false for one that replaces it.
struct OutputAnnouncement {
    shared_lib::media_stream::MediaTrackKey key;
    gpu::Texture texture;
    gpu::Device device;
    bool created = true;
};
using OutputAnnouncer = std::function<void(const OutputAnnouncement&)>;

struct OutputTextureResources {
    UniformResource uniform;
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    RenderTextureResource render_texture;
};

// One drawn frame on the CPU: its bytes (B, G, R, A, rows top first), valid
// only during the call that hands it over, its size, its number (frames
// counted from 1 by `OutputReadback::record`) and when it was drawn.
struct OutputFrame {
    std::span<const std::byte> bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t number = 0;
    std::chrono::steady_clock::time_point drawn_at;
};
using OutputFrameTaker = std::function<void(const OutputFrame&)>;

// Who takes the drawn frames: `wanted` says whether a frame drawn now would
// be taken (nothing is copied otherwise); `take` gets each, in drawing order.
struct OutputFrameSink {
    std::function<bool()> wanted;
    OutputFrameTaker take;
    explicit operator bool() const { return wanted && take; }
};

class OutputReadback {
public:
    // `depth` buffers: while frames are drawn one after another, a frame's
    // bytes are handed over `depth` − 1 frames later.
    explicit OutputReadback(std::size_t depth = 3) : slots_(depth) {}

    // Copies the texture's current content, drawn at `drawn_at`, into a
    // free buffer of the ring. When none is free the oldest frame is handed
    // to `take` first: none is overwritten before it was taken.
    AppResult<void> record(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& texture,
                           std::chrono::steady_clock::time_point drawn_at, const OutputFrameTaker& take);
    // Hands every frame copied and not yet taken to `take`, oldest first,
    // but the newest `keep` (which the GPU may still be copying).
    AppResult<void> deliver(const OutputFrameTaker& take, std::size_t keep = 0);
    std::size_t depth() const { return slots_.size(); }
    std::size_t pending() const;

private:
    struct Slot {
        gpu::Buffer buffer;
        std::uint64_t frame = 0;  // 0: empty or taken
        gpu::Extent3d size;
        std::chrono::steady_clock::time_point drawn_at;
    };
    std::vector<Slot> slots_;
    std::uint64_t frames_ = 0;  // recorded
    std::uint64_t taken_ = 0;   // handed over or given up
};

class OutputBuffer {
public:
    // A bgra8unorm texture "output_buffer_texture" of w × h (sampled, a
    // render target and a copy source), the quad covering it, and its
    // uniform block at the back of the depth range.
    static AppResult<OutputTextureResources> create_texture_resources(const gpu::Device& device, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      const BindGroupLayouts& layouts);
    // Builds the buffer and announces its texture (`created`); the frames
    // it draws go to `frames` when it wants them.
    static AppResult<OutputBuffer> create(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                          const BindGroupLayouts& layouts, OutputAnnouncer announcer,
                                          OutputFrameSink frames = {});
    // New resources at w × h, announced as a replacement.
    AppResult<void> resize(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                           const BindGroupLayouts& layouts);

    UniformResource uniform;
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    RenderTextureResource render_texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    OutputReadback readback;
    // Whether the texture's last drawn frame is opaque everywhere: its first
    // draw covered it with an opaque picture, and what is blended over an
    // opaque pixel stays opaque. A new texture is not.
    bool opaque = false;

    // After each frame, while the frames are wanted: the texture's picture
    // of the frame (the main canvas drawn into it at `at`, or the one kept
    // from before when nothing changed, so the stream runs at the frame
    // rate) goes to the ring, and the frames the ring holds go on to their
    // taker. While they are not wanted, what the ring holds goes on at once.
    AppResult<void> pass_frames(const gpu::Device& device, const gpu::Queue& queue,
                                std::chrono::steady_clock::time_point at);
    // Someone takes a frame at every tick (a recording, a stream).
    bool frames_wanted() const { return frames_ && frames_.wanted(); }

private:
    void announce(const gpu::Device& device, bool created) const;
    OutputAnnouncer announcer_;
    OutputFrameSink frames_;
};

}  // namespace graphics_engine::passes::output_buffer

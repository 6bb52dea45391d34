#pragma once

// The programme picture: the texture the main canvas is drawn into every
// frame, which the window shows as one quad in the main canvas's viewport and
// the recorder's video track reads. A new output texture is announced to the
// recorder under the track key `MediaTrackKey::for_recorder_video()`.
//
// Readers that want the frame's bytes on the CPU take them from
// `OutputReadback`, which copies each frame into a ring of pixel buffers and
// maps the one written two frames before, so a frame never waits for the GPU.
//
// Threads: the graphics engine's loop thread; announcements are made there.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graphics_engine/gpu_pipeline/texture.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace graphics_engine::gpu_pipeline::output_buffer {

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

class OutputReadback {
public:
    // `depth` buffers; a frame's bytes arrive `depth` − 1 frames later.
    explicit OutputReadback(std::size_t depth = 3) : slots_(depth) {}

    // Copies the texture's current content into the next buffer of the ring
    // and maps the oldest one written, whose bytes (B, G, R, A, rows top
    // first) become `latest`.
    AppResult<void> record(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& texture);
    // The newest frame that reached the CPU, and its number (frames counted
    // from 1 by `record`).
    const std::vector<std::byte>* latest() const { return latest_ ? &*latest_ : nullptr; }
    std::uint64_t latest_frame() const { return latest_frame_; }

private:
    struct Slot {
        gpu::Buffer buffer;
        std::uint64_t frame = 0;  // 0: empty
        gpu::Extent3d size;
    };
    std::vector<Slot> slots_;
    std::uint64_t frames_ = 0;
    std::optional<std::vector<std::byte>> latest_;
    std::uint64_t latest_frame_ = 0;
};

class OutputBuffer {
public:
    // A bgra8unorm texture "output_buffer_texture" of w × h (sampled, a
    // render target and a copy source), the quad covering it, and its
    // uniform block at the back of the depth range.
    static AppResult<OutputTextureResources> create_texture_resources(const gpu::Device& device, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      const BindGroupLayouts& layouts);
    // Builds the buffer and announces its texture (`created`).
    static AppResult<OutputBuffer> create(const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                                          const BindGroupLayouts& layouts, OutputAnnouncer announcer);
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

private:
    void announce(const gpu::Device& device, bool created) const;
    OutputAnnouncer announcer_;
};

}  // namespace graphics_engine::gpu_pipeline::output_buffer

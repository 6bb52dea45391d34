#pragma once

// Presentation surfaces: an EGL window surface on an X11 window, or a headless
// surface whose presented frames can be read back. Either way the frame is
// drawn into an ordinary texture of the device's share group (the current
// texture); presenting copies it to the window (flipped to the window's
// bottom-left origin) and swaps, or keeps it as the last presented frame.
// A surface is used on the thread of the device it is configured with.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gpu/types.hpp"

namespace shared_lib::gpu {

namespace detail {
struct SurfaceState;
struct Access;
}  // namespace detail

class Device;
class Adapter;

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats;
    std::vector<PresentMode> present_modes;
    std::vector<CompositeAlphaMode> alpha_modes;
    TextureUsage usages = TextureUsage::None;
};

struct SurfaceConfiguration {
    TextureUsage usage = TextureUsage::RenderAttachment;
    TextureFormat format = TextureFormat::Bgra8Unorm;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    PresentMode present_mode = PresentMode::Fifo;
    std::uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
    std::vector<TextureFormat> view_formats;
};

class Surface;

class SurfaceTexture {
public:
    Texture texture;
    AppResult<void> present();

private:
    friend class Surface;
    SurfaceTexture(Texture texture, std::shared_ptr<detail::SurfaceState> surface)
        : texture(std::move(texture)), surface_(std::move(surface)) {}
    std::shared_ptr<detail::SurfaceState> surface_;
};

class Surface {
public:
    SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
    // Width and height must be at least 1; the format one of the capabilities.
    AppResult<void> configure(const Device& device, const SurfaceConfiguration& configuration);
    std::optional<SurfaceConfiguration> configuration() const;
    // Fails with "Failed to acquire next swap chain texture" before `configure`.
    AppResult<SurfaceTexture> get_current_texture();

    bool is_headless() const;
    std::uint64_t presented_frames() const;
    // The last presented frame, kept as a texture of its own for both kinds
    // of surface (see Device::read_texture for the byte order).
    AppResult<std::vector<std::byte>> read_presented_frame() const;

private:
    friend struct detail::Access;
    explicit Surface(std::shared_ptr<detail::SurfaceState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SurfaceState> state_;
};

}  // namespace shared_lib::gpu

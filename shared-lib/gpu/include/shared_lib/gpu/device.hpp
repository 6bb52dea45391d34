#pragma once

// The GPU layer's entry: instance, adapter, device and queue over OpenGL 4.5
// core through EGL.
//
// How it maps to OpenGL:
// - Instance: one EGL display, surfaceless (EGL_PLATFORM_SURFACELESS_MESA; no
//   X server needed) or X11 (window surfaces), and the root context of one
//   share group. Every device of an instance shares objects with the others.
// - Device: one GL context of that group. It belongs to one thread: the thread
//   that made it, or for `create_shared_device` the thread that `attach`es it.
//   Every call checks the thread and refuses a foreign one with an AppError
//   instead of touching GL state. A context is current on at most one thread;
//   `detach` releases it so that another thread can `attach` it.
// - Clip space and texture space have a top-left origin: glClipControl(
//   GL_UPPER_LEFT, GL_ZERO_TO_ONE) on every context, so row 0 of a texture is
//   its top row, viewports and scissors count from the top-left corner and
//   depth runs 0..1.
// - Bindings: (group, binding) is GL binding point group × 8 + binding in each
//   GL binding space (uniform blocks, storage blocks, texture units, image
//   units); shader text says BINDING(group, binding). A bind group's sampler
//   applies to the sampled textures of the same group.
// - Commands run as they are encoded (see command_encoder.hpp); mapping and
//   read-back block until the GPU is done.
// - Handles are opaque: no GL name or driver object leaves the layer. GL users
//   outside it (GStreamer's GL elements) share the group through
//   `native_handles()` (the EGL display and a context, for
//   gst_gl_context_new_wrapped) and ask a device to do the GL work on their
//   frames: `copy_external_texture` brings a texture of theirs in,
//   `read_texture_into` reads one of ours out, both fenced.
// - Writes become visible to other contexts through fences: `Queue::submit`
//   places one after the submitted commands on every texture they write, and
//   reads of a texture wait on it (see command_encoder.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/command_encoder.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gpu/types.hpp"

namespace shared_lib::gpu {

namespace detail {
struct InstanceState;
struct AdapterState;
struct DeviceState;
struct Access;
}  // namespace detail

class Surface;
class Device;

enum class Platform { Surfaceless, X11 };

struct InstanceDescriptor {
    Platform platform = Platform::Surfaceless;
    // X11 only: the display to open; empty means $DISPLAY.
    std::string x11_display;
};

// Raw EGL handles (EGLDisplay, EGLContext) for GL users outside the layer.
struct NativeHandles {
    void* egl_display = nullptr;
    void* egl_context = nullptr;
};

struct AdapterInfo {
    std::string name;    // GL_RENDERER
    std::string driver;  // GL_VERSION
    std::string vendor;  // GL_VENDOR
};

struct RequestAdapterOptions {
    const Surface* compatible_surface = nullptr;
};

struct DeviceDescriptor {
    std::string label;
    Features required_features = Features::None;
    Limits required_limits = Limits::baseline();
};

class Adapter;

class Instance {
public:
    static AppResult<Instance> create(const InstanceDescriptor& descriptor = {});

    AppResult<Adapter> request_adapter(const RequestAdapterOptions& options = {}) const;
    // A surface on an X11 window (X11 instances only).
    AppResult<Surface> create_x11_surface(std::uint64_t window) const;
    // A surface without a window whose presented frames can be read back.
    Surface create_headless_surface() const;

    Platform platform() const;
    // The EGL display (no context).
    NativeHandles native_handles() const;

private:
    friend struct detail::Access;
    explicit Instance(std::shared_ptr<detail::InstanceState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::InstanceState> state_;
};

class Adapter {
public:
    const AdapterInfo& get_info() const;
    // timestamp-query when GL_TIMESTAMP has counter bits, bgra8unorm-storage
    // always (its storage is RGBA8, an image format), shader-f16 when the
    // driver has GL_AMD_gpu_shader_half_float.
    Features features() const;
    // What the driver offers, in the layer's binding scheme.
    const Limits& limits() const;

    // A device whose context is current on the calling thread, which owns it.
    AppResult<Device> request_device(const DeviceDescriptor& descriptor = {}) const;

private:
    friend struct detail::Access;
    explicit Adapter(std::shared_ptr<detail::AdapterState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::AdapterState> state_;
};

// A texture of another GL user of the share group (GStreamer's GL memory),
// handed over by its GL name for the length of one operation. The name must
// be valid in the group and its content complete (the producer's work on it
// awaited) when the operation starts.
enum class ExternalTextureTarget { Texture2d, Rectangle };
struct ExternalTexture {
    std::uint32_t gl_name = 0;
    ExternalTextureTarget target = ExternalTextureTarget::Texture2d;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct BufferInitDescriptor {
    std::string label;
    std::span<const std::byte> contents;
    BufferUsage usage = BufferUsage::None;
};

class Queue {
public:
    Queue() = default;

    // Both run at once on the device's context; the next `submit` publishes
    // them to other contexts with the commands (it fences the textures
    // written). A range outside the resource, a missing copy-destination
    // usage or a write GL refuses (a mapped buffer) is an AppError.
    AppResult<void> write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const;
    AppResult<void> write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                                  const ImageDataLayout& layout, Extent3d size) const;
    // Publishes the buffers' commands (which ran as they were encoded) and
    // the queue's writes since the last submit: flushes them to the GPU and
    // fences every texture they write. A buffer of another device, or one
    // submitted before, is refused before anything happens.
    AppResult<void> submit(std::vector<CommandBuffer> command_buffers) const;
    // Blocks until every submitted command has finished.
    AppResult<void> wait_idle() const;
    // Nanoseconds per timestamp tick.
    float get_timestamp_period() const { return 1.0F; }

private:
    friend struct detail::Access;
    friend class Device;
    explicit Queue(std::shared_ptr<detail::DeviceState> device) : device_(std::move(device)) {}
    std::shared_ptr<detail::DeviceState> device_;
};

class Device {
public:
    Device() = default;

    const std::string& label() const;
    Queue queue() const { return Queue(state_); }
    Features features() const;
    bool has_feature(Features feature) const { return has(features(), feature); }
    const Limits& limits() const;
    // What the adapter the device came from reported (the GL renderer's name
    // tells a software rasterizer from a GPU).
    const AdapterInfo& adapter_info() const;

    AppResult<Buffer> create_buffer(const BufferDescriptor& descriptor) const;
    AppResult<Buffer> create_buffer_init(const BufferInitDescriptor& descriptor) const;
    AppResult<Texture> create_texture(const TextureDescriptor& descriptor) const;
    AppResult<Sampler> create_sampler(const SamplerDescriptor& descriptor = {}) const;
    AppResult<QuerySet> create_query_set(const QuerySetDescriptor& descriptor) const;
    AppResult<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const;
    AppResult<BindGroup> create_bind_group(const BindGroupDescriptor& descriptor) const;
    AppResult<PipelineLayout> create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
    // Keeps the text; it is compiled per stage and entry point when a
    // pipeline is made, and a compiler error is that call's AppError.
    AppResult<ShaderModule> create_shader_module(const ShaderModuleDescriptor& descriptor) const;
    AppResult<RenderPipeline> create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
    AppResult<ComputePipeline> create_compute_pipeline(const ComputePipelineDescriptor& descriptor) const;
    AppResult<CommandEncoder> create_command_encoder(const std::string& label = {}) const;

    // Blocking read-back of one mip level: rows tightly packed, top row first,
    // bytes in the format's transfer order (B, G, R, A for bgra8unorm). Waits
    // (at most a second) for the texture's last submitted write, also when it
    // was made on another device of the group.
    AppResult<std::vector<std::byte>> read_texture(const Texture& texture, std::uint32_t mip_level = 0) const;
    // The same read of mip level 0 into `destination`, which must be exactly
    // width × height × texel bytes long (a GStreamer buffer's memory, say).
    // On the device's owner thread, like every call that does GL work.
    AppResult<void> read_texture_into(const Texture& texture, std::span<std::byte> destination) const;

    // Copies `source` into every destination: scaled down over the whole of
    // one smaller than the source (a linearly filtered blit: a preview's
    // texture takes the whole frame), 1:1 into any other, clipped to its
    // size (a texel copy where GL allows it, a blit where the formats
    // differ), then one fence after all of them that is waited on (at most
    // a second) before this returns, so the destinations are complete for
    // every context of the group. Errors: an empty source name or size, a destination of
    // another group, a GL refusal ("Failed to copy external texture …"), a
    // fence that does not signal in time (code Timeout). On the device's
    // owner thread; the source's producer must not write it meanwhile.
    AppResult<void> copy_external_texture(const ExternalTexture& source, std::span<const Texture> destinations) const;

    // Whether `other` belongs to this device's share group (objects of one
    // may be used on the other). Any thread.
    bool shares_group_with(const Device& other) const;

    // Blocking read-back of a buffer range (through a staging copy when the
    // buffer cannot be mapped for reading itself).
    AppResult<std::vector<std::byte>> read_buffer(const Buffer& buffer, std::uint64_t offset = 0,
                                                  std::optional<std::uint64_t> size = std::nullopt) const;

    // A new device in the same share group (same features and limits), owned
    // by no thread until `attach`.
    AppResult<Device> create_shared_device(const std::string& label) const;
    // Makes this device's context current on the calling thread, which then
    // owns the device. Fails when another thread owns it.
    AppResult<void> attach() const;
    // Releases the context from the owning thread (which must be the caller).
    AppResult<void> detach() const;
    std::optional<std::thread::id> owner_thread() const;

    // The EGL display and this device's context, for GL users outside the
    // layer that join the share group (gst_gl_context_new_wrapped). They
    // must not make the context current themselves while a thread owns the
    // device. Any thread.
    NativeHandles native_handles() const;

    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit Device(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::DeviceState> state_;
};

}  // namespace shared_lib::gpu

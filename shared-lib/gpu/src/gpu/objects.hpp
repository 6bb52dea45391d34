#pragma once

// The layer's own objects behind the public handles. Only the layer's sources
// include this (it brings in the GL and EGL headers).

// Keep Xlib (and its macros: None, Window, Bool, Status) out of the layer's
// sources; x11_display.cpp is the one file that speaks Xlib.
#ifndef EGL_NO_X11
#define EGL_NO_X11
#endif
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gl_state.hpp"
#include "shared_lib/gpu/command_encoder.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gpu/resources.hpp"
#include "shared_lib/gpu/surface.hpp"

using XDisplay = struct _XDisplay;

namespace shared_lib::gpu::detail {

inline constexpr std::uint32_t kBindingsPerGroup = 8;
inline constexpr std::uint32_t kMaxGroups = 4;

inline GLuint gl_binding(std::uint32_t group, std::uint32_t binding) { return group * kBindingsPerGroup + binding; }

AppError gpu_error(std::string_view message);

// The layer's own way to the state behind a public handle: handles keep it
// private so that no GL name or driver object leaves the layer.
struct Access {
    template <typename Handle>
    static const auto& state(const Handle& handle) {
        return handle.state_;
    }
    // A handle of the state, whose constructor only the layer may call.
    template <typename Handle, typename State>
    static Handle make(std::shared_ptr<State> state) {
        return Handle(std::move(state));
    }
};
template <typename Handle>
const auto& state_of(const Handle& handle) {
    return Access::state(handle);
}

// Drops the errors GL recorded before the call that is to be checked.
void clear_gl_errors();

struct FormatInfo {
    GLenum internal_format;
    GLenum transfer_format;
    GLenum transfer_type;
    GLenum image_format;  // 0: not usable as a storage texture
    std::uint32_t bytes;
};
const FormatInfo& format_info(TextureFormat format);
GLenum gl_compare(CompareFunction function);

// One GL name of a shared kind whose release waits for a context of the group.
struct PendingDelete {
    enum class Kind { Buffer, Texture, Sampler, Query, Program } kind;
    GLuint name;
};

struct ShareGroup;

// A GL fence (sync objects are shared by the group); deleted with its last
// reference, now or on the group's next current context.
struct Fence {
    std::shared_ptr<ShareGroup> group;
    GLsync sync = nullptr;
    ~Fence();
};

// Placed after the commands issued so far on the current context, and
// flushed so that other contexts can wait on it.
AppResult<std::shared_ptr<Fence>> place_fence(const std::shared_ptr<ShareGroup>& group);
// Blocks the calling thread until the fence has signalled, at most
// `timeout`; an error of code Timeout after that, a graphics error when the
// wait fails. `what` names the work waited for in the message.
AppResult<void> wait_fence(const Fence& fence, std::chrono::nanoseconds timeout, std::string_view what);

// The EGL display of an instance and the share group of its contexts.
struct ShareGroup {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;  // nullptr: EGL_NO_CONFIG_KHR
    XDisplay* x_display = nullptr;
    EGLContext root = EGL_NO_CONTEXT;
    Platform platform = Platform::Surfaceless;

    std::mutex mutex;
    std::vector<PendingDelete> pending;
    std::vector<GLsync> pending_syncs;
    // Bumped whenever a shared name is deleted: GL names are reused, so every
    // context forgets its cached bindings when it changes.
    std::atomic<std::uint64_t> generation{0};
    // The driver reads a texture into a buffer without waiting for draws
    // into it that its rasterizer threads are still working on (llvmpipe's
    // copy reads a frame still being drawn, or the one before it): such
    // copies wait for the commands before them first.
    std::atomic<bool> copies_wait_for_draws{false};

    ~ShareGroup();
    AppResult<EGLContext> create_context() const;
    // Deletes now when a context of this group is current on this thread,
    // else later on one.
    void release(PendingDelete::Kind kind, GLuint name);
    void release_sync(GLsync sync);
    void drain_pending();
};

// One GL context with its cached state and the objects GL does not share
// between contexts (vertex arrays, framebuffers).
struct ContextCore : std::enable_shared_from_this<ContextCore> {
    std::shared_ptr<ShareGroup> group;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface draw_surface = EGL_NO_SURFACE;
    std::string label;

    std::mutex owner_mutex;
    std::optional<std::thread::id> owner;

    // Window surfaces dropped on a thread other than the owner's: only the
    // owner may change `draw_surface`, so it lets them go on its next entry.
    std::mutex retired_mutex;
    std::vector<EGLSurface> retired_surfaces;
    std::atomic<bool> has_retired{false};
    void retire_surface(EGLSurface surface);
    void drop_retired_surfaces();

    bool initialised = false;
    std::uint64_t seen_generation = 0;
    GlState state;
    GLuint vao = 0;
    // The pipeline whose vertex layout the vertex array holds, and its enabled attributes.
    std::uint64_t vao_pipeline = 0;
    std::uint32_t vao_attributes = 0;
    GLuint element_buffer = 0;
    // Framebuffers by attachment identity (texture serials and levels).
    std::map<std::vector<std::uint64_t>, GLuint> framebuffers;
    std::vector<std::vector<std::uint64_t>> framebuffer_order;

    ~ContextCore();
    // Checks the thread and makes the context current on it.
    AppResult<void> enter();
    AppResult<void> claim();
    AppResult<void> release();
    void make_current_unchecked();
    // Drops cached bindings when a shared name was deleted since last time.
    void sync_generation();
    GLuint framebuffer_for(const std::vector<std::pair<const TextureView*, GLenum>>& attachments);
};

// The context current on this thread through the layer (nullptr: none).
std::shared_ptr<ContextCore> current_core();
void set_current_core(const std::shared_ptr<ContextCore>& core);

struct InstanceState {
    std::shared_ptr<ShareGroup> group;
};

struct AdapterState {
    std::shared_ptr<ShareGroup> group;
    AdapterInfo info;
    Features features = Features::None;
    Limits limits;
};

struct DeviceState {
    std::shared_ptr<ContextCore> core;
    std::shared_ptr<AdapterState> adapter;
    std::string label;
    Features features = Features::None;
    Limits limits;
    // Textures written by queue writes since the last submit, which fences
    // them with the submitted commands (owner thread only). Weak: a texture
    // dropped before the submit needs no fence.
    std::vector<std::weak_ptr<TextureState>> queue_written;
};

// Enters the device's context or returns the thread error.
AppResult<ContextCore*> enter(const DeviceState& device);
// A context of `group` current on this thread (for resource operations).
AppResult<ContextCore*> enter_group(const std::shared_ptr<ShareGroup>& group);

struct GlObject {
    std::shared_ptr<ShareGroup> group;
    GLuint name = 0;
    std::string label;
};

struct BufferState : GlObject {
    std::uint64_t size = 0;
    std::uint64_t storage_size = 0;
    BufferUsage usage = BufferUsage::None;
    std::byte* mapped = nullptr;
    std::uint64_t mapped_offset = 0;
    std::uint64_t mapped_size = 0;
    ~BufferState();
};

// A texture's GL name may change hands with another texture of the same
// shape (Device::swap_texture_storage) while other threads bind it, hence
// atomic; the serial names the texture for framebuffer caching and stays.
struct TextureState {
    std::shared_ptr<ShareGroup> group;
    std::atomic<GLuint> name{0};
    std::string label;
    std::uint64_t serial = 0;
    TextureDescriptor descriptor;

    // A number of the process's serials, new with every write (encoded or
    // queued) and every storage swap: equal numbers mean the same pixels.
    std::atomic<std::uint64_t> content{0};
    // New pixels: a new `content` number, told to the observer.
    void new_content();
    std::mutex observer_mutex;
    std::function<void()> observer;
    // The fence after the last submitted write (nullptr: none pending).
    std::mutex write_mutex;
    std::shared_ptr<Fence> last_write;
    void mark_written(std::shared_ptr<Fence> fence);
    std::shared_ptr<Fence> pending_write();
    ~TextureState();
};

inline GLuint gl_name(const Texture& texture) {
    const auto& state = state_of(texture);
    return state ? state->name.load() : 0;
}
inline GLuint gl_name(const Buffer& buffer) {
    const auto& state = state_of(buffer);
    return state ? state->name : 0;
}

// Waits (bounded) on the texture's last submitted write on the current
// context, so that reading it from another context sees the whole write.
AppResult<void> wait_for_writes(const Texture& texture);

struct SamplerState : GlObject {
    ~SamplerState();
};

struct QuerySetState {
    std::shared_ptr<ShareGroup> group;
    std::string label;
    std::vector<GLuint> queries;
    ~QuerySetState();
};

struct BindGroupLayoutState {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
    // Derived from a program: storage texture formats are not known (GL
    // cannot tell an image's declared format), so any storage format fits.
    bool derived = false;
    const BindGroupLayoutEntry* find(std::uint32_t binding) const;
};

struct ResolvedBinding {
    BindGroupLayoutEntry entry;
    Buffer buffer;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Sampler sampler;
    TextureView view;
};

struct BindGroupState {
    std::string label;
    std::shared_ptr<BindGroupLayoutState> layout;
    std::vector<ResolvedBinding> bindings;
};

struct PipelineLayoutState {
    std::string label;
    std::vector<BindGroupLayout> groups;
};

struct ShaderModuleState {
    std::string label;
    std::string source;
};

struct ProgramState : GlObject {
    ~ProgramState();
};

struct RenderPipelineState {
    std::string label;
    std::shared_ptr<ProgramState> program;
    std::vector<BindGroupLayout> groups;
    std::vector<VertexBufferLayout> buffers;
    PrimitiveState primitive;
    std::optional<DepthStencilState> depth_stencil;
    std::vector<std::optional<ColorTargetState>> targets;
    std::uint64_t serial = 0;
};

struct ComputePipelineState {
    std::string label;
    std::shared_ptr<ProgramState> program;
    std::vector<BindGroupLayout> groups;
    std::array<std::uint32_t, 3> workgroup_size{1, 1, 1};
};

struct PassTarget {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct EncoderState {
    std::shared_ptr<DeviceState> device;
    std::string label;
    std::optional<AppError> error;
    enum class Pass { None, Render, Compute } pass = Pass::None;

    // Pass state.
    PassTarget target;
    std::optional<PassTimestampWrites> timestamps;
    std::shared_ptr<RenderPipelineState> render_pipeline;
    std::shared_ptr<ComputePipelineState> compute_pipeline;
    std::array<std::shared_ptr<BindGroupState>, kMaxGroups> groups{};
    std::array<std::optional<std::pair<Buffer, std::uint64_t>>, 16> vertex_buffers{};
    std::optional<std::tuple<Buffer, IndexFormat, std::uint64_t>> index_buffer;
    std::vector<TextureFormat> color_formats;
    bool has_depth = false;
    bool vertex_dirty = true;
    bool groups_checked = false;
    std::vector<std::pair<GLenum, GLenum>> discards;  // framebuffer attachments to invalidate at end

    // Textures the encoded commands write; the submit fences them.
    std::vector<std::shared_ptr<TextureState>> written;
    void note_written(const Texture& texture);

    // Records the first misuse; later commands are skipped.
    void fail(std::string_view message);
    // The context, when the encoder may still run commands.
    ContextCore* usable();
};

struct CommandBufferState {
    std::shared_ptr<DeviceState> device;
    std::string label;
    std::vector<std::shared_ptr<TextureState>> written;
    bool submitted = false;
};

struct SurfaceState {
    std::shared_ptr<ShareGroup> group;
    std::optional<std::uint64_t> window;  // X11 window; nullopt: headless
    EGLSurface egl_surface = EGL_NO_SURFACE;
    std::shared_ptr<DeviceState> device;
    std::optional<SurfaceConfiguration> configuration;
    Texture current;
    Texture presented;
    std::uint64_t frames = 0;
    ~SurfaceState();
};

std::uint64_t next_serial();
XDisplay* open_x_display(const char* name);
void close_x_display(XDisplay* display);
// Waits until the X server has handled every request sent on the connection.
void sync_x_display(XDisplay* display);
void bind_group_to_context(ContextCore& core, std::uint32_t index, const BindGroupState& group);
AppResult<void> check_group_against_layout(const BindGroupState& group, const BindGroupLayout& layout,
                                           std::uint32_t index);

}  // namespace shared_lib::gpu::detail

#pragma once

// GPU resources: buffers, textures and views, samplers, query sets, bind
// groups and their layouts, shader modules and pipelines.
//
// Every handle is a shared, reference-counted reference to one object (copying
// clones the handle, as the render code's shared handles do); the object dies
// with its last handle. An object belongs to the share group of the device
// that made it: it may be used by any device of that group, on that device's
// thread. When its last handle goes on a thread where no device of the group
// is current, its GL name is released the next time one is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/types.hpp"

namespace shared_lib::gpu {

namespace detail {
struct BufferState;
struct TextureState;
struct SamplerState;
struct QuerySetState;
struct BindGroupLayoutState;
struct BindGroupState;
struct PipelineLayoutState;
struct ShaderModuleState;
struct RenderPipelineState;
struct ComputePipelineState;
struct Access;
}  // namespace detail

struct BufferDescriptor {
    std::string label;
    std::uint64_t size = 0;
    BufferUsage usage = BufferUsage::None;
    bool mapped_at_creation = false;
};

// A linear allocation. Mapping blocks until the GPU has finished with the
// buffer (there is no asynchronous map): `map` waits for earlier work.
class Buffer {
public:
    Buffer() = default;

    const std::string& label() const;
    std::uint64_t size() const;
    BufferUsage usage() const;

    // Maps [offset, offset + size) (size nullopt: to the end). Read mapping
    // needs MapRead, write mapping MapWrite; one mapping at a time.
    AppResult<std::span<std::byte>> map(MapMode mode, std::uint64_t offset = 0,
                                        std::optional<std::uint64_t> size = std::nullopt);
    // The range of the current mapping (empty when unmapped).
    std::span<std::byte> mapped_range() const;
    AppResult<void> unmap();

    explicit operator bool() const { return static_cast<bool>(state_); }
    bool operator==(const Buffer& other) const { return state_ == other.state_; }

private:
    friend struct detail::Access;
    explicit Buffer(std::shared_ptr<detail::BufferState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BufferState> state_;
};

struct TextureDescriptor {
    std::string label;
    Extent3d size;
    std::uint32_t mip_level_count = 1;
    std::uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Rgba8Unorm;
    TextureUsage usage = TextureUsage::None;
    std::vector<TextureFormat> view_formats;
};

struct TextureViewDescriptor {
    std::string label;
    std::uint32_t base_mip_level = 0;
};

class TextureView;

class Texture {
public:
    Texture() = default;

    const std::string& label() const;
    Extent3d size() const;
    std::uint32_t width() const { return size().width; }
    std::uint32_t height() const { return size().height; }
    TextureFormat format() const;
    TextureUsage usage() const;
    std::uint32_t mip_level_count() const;
    // Changes with every submitted write into the texture and every swap of
    // its storage, and differs between textures: a drawer that saw the same
    // number last time saw the same pixels. Any thread.
    std::uint64_t content_version() const;
    // Called on the writing thread (any thread, under its GL context) each
    // time `content_version` changes: for a reader that sleeps until there
    // are new pixels. It must not block nor touch the texture. Replaces the
    // one set before; an empty function sets none.
    void on_content_changed(std::function<void()> observer) const;

    TextureView create_view(const TextureViewDescriptor& descriptor = {}) const;

    explicit operator bool() const { return static_cast<bool>(state_); }
    bool operator==(const Texture& other) const { return state_ == other.state_; }

private:
    friend struct detail::Access;
    explicit Texture(std::shared_ptr<detail::TextureState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TextureState> state_;
};

// Gives `a` the storage of `b` and `b` that of `a`, so that every handle of
// `a` shows what was copied into `b`: double buffering behind a handle that
// was handed out once. Both must be of one share group with the same size,
// format, usage and mip levels, and neither a render attachment nor a storage
// texture (cached framebuffers and images hold on to the storage). No GL
// call: any thread; draws encoded after it, on any thread, sample the new
// storage. One swapper per pair at a time.
AppResult<void> swap_storage(const Texture& a, const Texture& b);

class TextureView {
public:
    TextureView() = default;
    TextureView(Texture texture, std::uint32_t mip_level, std::string label)
        : texture_(std::move(texture)), mip_level_(mip_level), label_(std::move(label)) {}

    const Texture& texture() const { return texture_; }
    std::uint32_t mip_level() const { return mip_level_; }
    const std::string& label() const { return label_; }
    // Size of the viewed mip level.
    Extent3d size() const;

    explicit operator bool() const { return static_cast<bool>(texture_); }

private:
    Texture texture_;
    std::uint32_t mip_level_ = 0;
    std::string label_;
};

struct SamplerDescriptor {
    std::string label;
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0F;
    float lod_max_clamp = 32.0F;
    std::optional<CompareFunction> compare;
    // Above 1: anisotropic filtering, where the driver offers it.
    std::uint16_t anisotropy_clamp = 1;
};

class Sampler {
public:
    Sampler() = default;
    const std::string& label() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit Sampler(std::shared_ptr<detail::SamplerState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SamplerState> state_;
};

struct QuerySetDescriptor {
    std::string label;
    QueryType type = QueryType::Timestamp;
    std::uint32_t count = 0;
};

// Timestamp values are GPU clock readings in nanoseconds (GL_TIMESTAMP).
class QuerySet {
public:
    QuerySet() = default;
    const std::string& label() const;
    std::uint32_t count() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit QuerySet(std::shared_ptr<detail::QuerySetState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QuerySetState> state_;
};

struct BindGroupLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
public:
    BindGroupLayout() = default;
    const std::string& label() const;
    // Entries in binding order.
    const std::vector<BindGroupLayoutEntry>& entries() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit BindGroupLayout(std::shared_ptr<detail::BindGroupLayoutState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BindGroupLayoutState> state_;
};

struct BufferBinding {
    Buffer buffer;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;  // nullopt: to the end of the buffer
};

using BindingResource = std::variant<BufferBinding, Sampler, TextureView>;

struct BindGroupEntry {
    std::uint32_t binding = 0;
    BindingResource resource;
};

struct BindGroupDescriptor {
    std::string label;
    BindGroupLayout layout;
    std::vector<BindGroupEntry> entries;
};

class BindGroup {
public:
    BindGroup() = default;
    const std::string& label() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit BindGroup(std::shared_ptr<detail::BindGroupState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::BindGroupState> state_;
};

struct PipelineLayoutDescriptor {
    std::string label;
    std::vector<BindGroupLayout> bind_group_layouts;  // index = group
};

class PipelineLayout {
public:
    PipelineLayout() = default;
    const std::string& label() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit PipelineLayout(std::shared_ptr<detail::PipelineLayoutState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PipelineLayoutState> state_;
};

// GLSL 450 core text without a #version line. The layer prepends the version,
// a define of the stage being compiled (QM_VERTEX, QM_FRAGMENT or QM_COMPUTE),
// `#define <entry point> main` and the macro BINDING(group, binding), which
// places a resource at a group's binding:
//   layout(BINDING(1, 0), std140) uniform Uniforms { ... };
//   layout(BINDING(0, 0)) uniform sampler2D texture0;   // sampler: the group's Sampler entry
//   layout(BINDING(0, 2), rgba8) uniform writeonly image2D out_image;
// One module may hold several entry points, each compiled on its own with the
// others left as unused functions; stage-specific inputs and outputs go under
// #ifdef QM_VERTEX / QM_FRAGMENT.
//
// GLSL does not check the bounds of buffer and array indexes (other shading
// languages clamp them): an index past the end reads undefined values or
// writes somewhere it should not. Kernels guard their indexes themselves.
struct ShaderModuleDescriptor {
    std::string label;
    std::string glsl;
};

class ShaderModule {
public:
    ShaderModule() = default;
    const std::string& label() const;
    const std::string& source() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit ShaderModule(std::shared_ptr<detail::ShaderModuleState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ShaderModuleState> state_;
};

// Pipeline-overridable constants of one stage: each (name, value) is
// defined as the macro QM_CONSTANT_<name>, holding the value as a
// floating-point literal, which the shader converts to the type it declares:
//   const float p = float(QM_CONSTANT_p);
//   const int blur_radius = int(QM_CONSTANT_blur_radius);
// A constant the shader reads but the pipeline does not set fails to compile.
// Names are identifiers and values finite; anything else is refused.
using PipelineConstants = std::vector<std::pair<std::string, double>>;

struct VertexState {
    ShaderModule module;
    std::string entry_point = "main";
    std::vector<VertexBufferLayout> buffers;
    PipelineConstants constants;
};

struct FragmentState {
    ShaderModule module;
    std::string entry_point = "main";
    std::vector<std::optional<ColorTargetState>> targets;
    PipelineConstants constants;
};

struct RenderPipelineDescriptor {
    std::string label;
    // nullopt: derived from the shaders (see ComputePipeline).
    std::optional<PipelineLayout> layout;
    VertexState vertex;
    PrimitiveState primitive;
    std::optional<DepthStencilState> depth_stencil;
    MultisampleState multisample;
    std::optional<FragmentState> fragment;
};

class RenderPipeline {
public:
    RenderPipeline() = default;
    const std::string& label() const;
    // The layout of one group, as given or as derived from the shaders.
    AppResult<BindGroupLayout> get_bind_group_layout(std::uint32_t index) const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit RenderPipeline(std::shared_ptr<detail::RenderPipelineState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::RenderPipelineState> state_;
};

struct ComputePipelineDescriptor {
    std::string label;
    // nullopt: the automatic layout, derived from the linked program's
    // uniform blocks, storage blocks, samplers and images. GLSL has no
    // separate samplers, so a derived layout has no sampler entries: its
    // textures sample nearest, clamped to the edge.
    std::optional<PipelineLayout> layout;
    ShaderModule module;
    std::string entry_point = "main";
};

class ComputePipeline {
public:
    ComputePipeline() = default;
    const std::string& label() const;
    AppResult<BindGroupLayout> get_bind_group_layout(std::uint32_t index) const;
    // The workgroup size declared by the kernel.
    std::array<std::uint32_t, 3> workgroup_size() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend struct detail::Access;
    explicit ComputePipeline(std::shared_ptr<detail::ComputePipelineState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ComputePipelineState> state_;
};

}  // namespace shared_lib::gpu

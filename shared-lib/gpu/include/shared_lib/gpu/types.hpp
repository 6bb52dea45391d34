#pragma once

// Plain values of the GPU layer: formats, usages, limits, features and the
// state records of pipelines and passes. No GL header is reached from here.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace shared_lib::gpu {

inline constexpr std::string_view kLogTarget = "shared_lib::gpu";

// Bit sets over an enum of single bits (`BufferUsage::Vertex | BufferUsage::CopyDst`).
template <typename E>
concept FlagEnum = std::is_enum_v<E> && requires {
    E::FlagEnumMarker;
};

template <FlagEnum E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}
template <FlagEnum E>
constexpr bool has(E set, E bit) {
    using U = std::underlying_type_t<E>;
    return (static_cast<U>(set) & static_cast<U>(bit)) == static_cast<U>(bit) && static_cast<U>(bit) != 0;
}

enum class BufferUsage : std::uint32_t {
    None = 0,
    MapRead = 1 << 0,
    MapWrite = 1 << 1,
    CopySrc = 1 << 2,
    CopyDst = 1 << 3,
    Index = 1 << 4,
    Vertex = 1 << 5,
    Uniform = 1 << 6,
    Storage = 1 << 7,
    Indirect = 1 << 8,
    QueryResolve = 1 << 9,
    FlagEnumMarker = 0,
};

enum class TextureUsage : std::uint32_t {
    None = 0,
    CopySrc = 1 << 0,
    CopyDst = 1 << 1,
    TextureBinding = 1 << 2,
    StorageBinding = 1 << 3,
    RenderAttachment = 1 << 4,
    FlagEnumMarker = 0,
};

enum class ShaderStage : std::uint32_t {
    None = 0,
    Vertex = 1 << 0,
    Fragment = 1 << 1,
    Compute = 1 << 2,
    FlagEnumMarker = 0,
};

enum class Features : std::uint32_t {
    None = 0,
    TimestampQuery = 1 << 0,
    ShaderF16 = 1 << 1,
    Bgra8UnormStorage = 1 << 2,
    FlagEnumMarker = 0,
};

enum class ColorWrites : std::uint32_t {
    None = 0,
    Red = 1 << 0,
    Green = 1 << 1,
    Blue = 1 << 2,
    Alpha = 1 << 3,
    All = 0xF,
    FlagEnumMarker = 0,
};

// "bgra8unorm" is RGBA8 storage whose transfers (writes, copies, read-back)
// carry bytes in B, G, R, A order; shaders see r, g, b, a as usual.
enum class TextureFormat {
    Bgra8Unorm,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    R8Unorm,
    R32Float,
    Rg32Float,
    Rgba16Float,
    Rgba32Float,
    Depth32Float,
};

std::string_view to_string(TextureFormat format);
// Bytes of one texel in transfers.
std::uint32_t bytes_per_texel(TextureFormat format);
bool is_depth(TextureFormat format);

enum class TextureDimension { D2 };
enum class TextureViewDimension { D2 };
enum class TextureSampleType { Float, UnfilterableFloat, Depth, Sint, Uint };
enum class StorageTextureAccess { WriteOnly, ReadOnly, ReadWrite };

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };
enum class CompareFunction { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };

enum class VertexFormat { Float32, Float32x2, Float32x3, Float32x4, Uint32, Uint32x2, Uint32x4, Sint32, Unorm8x4 };
enum class VertexStepMode { Vertex, Instance };
enum class IndexFormat { Uint16, Uint32 };
enum class PrimitiveTopology { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class FrontFace { Ccw, Cw };
enum class CullMode { None, Front, Back };
enum class PolygonMode { Fill, Line, Point };

enum class BlendFactor {
    Zero,
    One,
    Src,
    OneMinusSrc,
    SrcAlpha,
    OneMinusSrcAlpha,
    Dst,
    OneMinusDst,
    DstAlpha,
    OneMinusDstAlpha,
    Constant,
    OneMinusConstant,
};
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };

enum class LoadOp { Clear, Load };
enum class StoreOp { Store, Discard };
enum class QueryType { Timestamp };
enum class MapMode { Read, Write };
enum class PresentMode { Fifo, Immediate };
enum class CompositeAlphaMode { Opaque };

struct Extent3d {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth_or_array_layers = 1;
    bool operator==(const Extent3d&) const = default;
};

struct Origin3d {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
};

struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
};

// What a device may use. `baseline()` is the budget the render code is
// written to stay within: small enough that current desktop GL 4.5 drivers,
// llvmpipe among them, offer every number, so a device requested with it
// runs on any of them. Code that needs more asks for it, and the request
// fails on an adapter that offers less.
struct Limits {
    std::uint32_t max_texture_dimension_2d = 8192;
    std::uint32_t max_bind_groups = 4;
    std::uint32_t max_bindings_per_bind_group = 8;
    std::uint32_t max_sampled_textures_per_shader_stage = 16;
    std::uint32_t max_storage_buffers_per_shader_stage = 8;
    std::uint32_t max_storage_textures_per_shader_stage = 4;
    std::uint32_t max_uniform_buffers_per_shader_stage = 12;
    std::uint64_t max_uniform_buffer_binding_size = 65536;
    std::uint64_t max_storage_buffer_binding_size = 134217728;
    std::uint64_t max_buffer_size = 268435456;
    std::uint32_t max_vertex_buffers = 8;
    std::uint32_t max_vertex_attributes = 16;
    std::uint32_t max_compute_invocations_per_workgroup = 256;
    std::uint32_t max_compute_workgroup_size_x = 256;
    std::uint32_t max_compute_workgroup_size_y = 256;
    std::uint32_t max_compute_workgroup_size_z = 64;
    std::uint32_t max_compute_workgroups_per_dimension = 65535;

    static Limits baseline() { return {}; }
    bool operator==(const Limits&) const = default;
};

struct BlendComponent {
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
    BlendComponent color;
    BlendComponent alpha;

    static BlendState replace() { return {}; }
    // colour: src × src alpha + dst × (1 − src alpha); alpha: src + dst × (1 − src alpha).
    static BlendState alpha_blending() {
        return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
    }
};

struct ColorTargetState {
    TextureFormat format = TextureFormat::Bgra8Unorm;
    std::optional<BlendState> blend;
    ColorWrites write_mask = ColorWrites::All;
};

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    std::uint64_t offset = 0;
    std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    std::uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    std::optional<IndexFormat> strip_index_format;
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
    bool unclipped_depth = false;
    PolygonMode polygon_mode = PolygonMode::Fill;
};

// Depth state; stencil is not offered (no format of the layer has stencil).
struct DepthStencilState {
    TextureFormat format = TextureFormat::Depth32Float;
    bool depth_write_enabled = true;
    CompareFunction depth_compare = CompareFunction::Less;
    std::int32_t bias_constant = 0;
    float bias_slope_scale = 0.0F;
    float bias_clamp = 0.0F;
};

struct MultisampleState {
    std::uint32_t count = 1;
    std::uint64_t mask = ~std::uint64_t{0};
    bool alpha_to_coverage_enabled = false;
};

template <typename T>
struct Operations {
    LoadOp load = LoadOp::Clear;
    T clear_value{};
    StoreOp store = StoreOp::Store;
};

enum class BindingKind { UniformBuffer, StorageBuffer, ReadOnlyStorageBuffer, Sampler, Texture, StorageTexture };

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    ShaderStage visibility = ShaderStage::None;
    BindingKind kind = BindingKind::UniformBuffer;
    // Buffers: a dynamic offset is not offered; the minimum size is checked
    // when a bind group is made.
    std::uint64_t min_binding_size = 0;
    // Samplers: whether the sampler filters (Sampler kind only).
    bool filtering = true;
    // Textures.
    TextureSampleType sample_type = TextureSampleType::Float;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    bool multisampled = false;
    // Storage textures.
    StorageTextureAccess access = StorageTextureAccess::WriteOnly;
    TextureFormat format = TextureFormat::Rgba8Unorm;

    static BindGroupLayoutEntry uniform_buffer(std::uint32_t binding, ShaderStage visibility) {
        return {.binding = binding, .visibility = visibility, .kind = BindingKind::UniformBuffer};
    }
    static BindGroupLayoutEntry storage_buffer(std::uint32_t binding, ShaderStage visibility, bool read_only = false) {
        return {.binding = binding,
                .visibility = visibility,
                .kind = read_only ? BindingKind::ReadOnlyStorageBuffer : BindingKind::StorageBuffer};
    }
    static BindGroupLayoutEntry texture(std::uint32_t binding, ShaderStage visibility,
                                        TextureSampleType sample_type = TextureSampleType::Float) {
        return {.binding = binding, .visibility = visibility, .kind = BindingKind::Texture, .sample_type = sample_type};
    }
    static BindGroupLayoutEntry sampler(std::uint32_t binding, ShaderStage visibility, bool filtering = true) {
        return {.binding = binding, .visibility = visibility, .kind = BindingKind::Sampler, .filtering = filtering};
    }
    static BindGroupLayoutEntry storage_texture(std::uint32_t binding, ShaderStage visibility, TextureFormat format,
                                                StorageTextureAccess access = StorageTextureAccess::WriteOnly) {
        return {.binding = binding,
                .visibility = visibility,
                .kind = BindingKind::StorageTexture,
                .access = access,
                .format = format};
    }
};

}  // namespace shared_lib::gpu

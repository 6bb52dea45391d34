/*
 * Maps the layer's texture formats and compare functions to their GL counterparts, names and texel
 * sizes. One static table serves both the public size query and the internal format lookup, so
 * uploads, readbacks and size checks agree with each other. The switches have no default case, and
 * a value outside the enum falls through to a fixed fallback after them.
 */
#include "gpu/objects.hpp"

namespace shared_lib::gpu {

namespace {

// Returns references to statics, so they stay valid for the whole run. Bgra8Unorm is stored as
// GL_RGBA8 and differs in its transfer order alone, so GL swaps red and blue on upload and
// readback. The fourth entry is 0 for the sRGB and depth formats, which GL does not accept for
// image access.
const detail::FormatInfo& info_of(TextureFormat format) {
    using detail::FormatInfo;
    static const FormatInfo bgra8{GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, GL_RGBA8, 4};
    static const FormatInfo rgba8{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, 4};
    static const FormatInfo rgba8_srgb{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, 4};
    static const FormatInfo r8{GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_R8, 1};
    static const FormatInfo r32f{GL_R32F, GL_RED, GL_FLOAT, GL_R32F, 4};
    static const FormatInfo rg32f{GL_RG32F, GL_RG, GL_FLOAT, GL_RG32F, 8};
    // Four channels of 2 bytes each make 8 bytes per texel.
    static const FormatInfo rgba16f{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, GL_RGBA16F, 8};
    static const FormatInfo rgba32f{GL_RGBA32F, GL_RGBA, GL_FLOAT, GL_RGBA32F, 16};
    static const FormatInfo depth32f{GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 0, 4};
    switch (format) {
        case TextureFormat::Bgra8Unorm: return bgra8;
        case TextureFormat::Rgba8Unorm: return rgba8;
        case TextureFormat::Rgba8UnormSrgb: return rgba8_srgb;
        case TextureFormat::R8Unorm: return r8;
        case TextureFormat::R32Float: return r32f;
        case TextureFormat::Rg32Float: return rg32f;
        case TextureFormat::Rgba16Float: return rgba16f;
        case TextureFormat::Rgba32Float: return rgba32f;
        case TextureFormat::Depth32Float: return depth32f;
    }
    // Unknown values are handled as rgba8, although to_string() calls them "unknown".
    return rgba8;
}

}  // namespace

std::string_view to_string(TextureFormat format) {
    switch (format) {
        case TextureFormat::Bgra8Unorm: return "bgra8unorm";
        case TextureFormat::Rgba8Unorm: return "rgba8unorm";
        case TextureFormat::Rgba8UnormSrgb: return "rgba8unorm-srgb";
        case TextureFormat::R8Unorm: return "r8unorm";
        case TextureFormat::R32Float: return "r32float";
        case TextureFormat::Rg32Float: return "rg32float";
        case TextureFormat::Rgba16Float: return "rgba16float";
        case TextureFormat::Rgba32Float: return "rgba32float";
        case TextureFormat::Depth32Float: return "depth32float";
    }
    return "unknown";
}

std::uint32_t bytes_per_texel(TextureFormat format) { return info_of(format).bytes; }
bool is_depth(TextureFormat format) { return format == TextureFormat::Depth32Float; }

const detail::FormatInfo& detail::format_info(TextureFormat format) { return info_of(format); }

GLenum detail::gl_compare(CompareFunction f) {
    switch (f) {
        case CompareFunction::Never: return GL_NEVER;
        case CompareFunction::Less: return GL_LESS;
        case CompareFunction::Equal: return GL_EQUAL;
        case CompareFunction::LessEqual: return GL_LEQUAL;
        case CompareFunction::Greater: return GL_GREATER;
        case CompareFunction::NotEqual: return GL_NOTEQUAL;
        case CompareFunction::GreaterEqual: return GL_GEQUAL;
        case CompareFunction::Always: return GL_ALWAYS;
    }
    // An unknown value behaves like Always, so the comparison rejects nothing.
    return GL_ALWAYS;
}

}  // namespace shared_lib::gpu

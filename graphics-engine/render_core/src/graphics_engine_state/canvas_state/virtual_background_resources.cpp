/*
 * Keeps, by source id, the textures, the sampler and the bookkeeping for a camera's virtual
 * background. update_source_resources makes what a source needs at its camera's size and can be
 * called again at any time, since it keeps whatever already fits. A picture chosen as background
 * takes over the Background texture at its own size: create_background_picture makes the texture,
 * and picture_written then records which path it holds. Paths that could not be read are
 * remembered apart, per source. The finished image is given out by composite, and only while
 * composited_ lists the source.
 */
#include "graphics_engine/graphics_engine_state/canvas_state/virtual_background_resources.hpp"

#include <fmt/format.h>

namespace graphics_engine::graphics_engine_state::canvas_state::virtual_background_resources {

using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

// The return after the switch serves a value outside the enum and falls back to the same kind as
// textures_of does.
std::string_view label_word(VbTextureKind kind) {
    switch (kind) {
        case VbTextureKind::Bilateral: return "Bilateral";
        case VbTextureKind::BlurX: return "BlurX";
        case VbTextureKind::BlurY: return "BlurY";
        case VbTextureKind::Background: return "Background";
    }
    return "Bilateral";
}

// The shader resources are the only part made up front and the only one that can fail here.
// Textures and samplers come later, per source.
AppResult<VirtualBackgroundResources> VirtualBackgroundResources::create(gpu::Device device,
                                                                         gpu::TextureFormat target_format) {
    auto runtime = virtual_background::ShaderResources::create(std::move(device), target_format);
    if (!runtime) {
        return std::unexpected(create_graphics_error(
            ErrorCode::Error,
            "Failed to create the virtual background's compute runtime: " + runtime.error().display()));
    }
    return VirtualBackgroundResources(std::move(*runtime));
}

// Gives the map itself, so callers add and erase entries through a kind and can loop over several
// kinds.
std::unordered_map<std::string, gpu::Texture>& VirtualBackgroundResources::textures_of(VbTextureKind kind) {
    switch (kind) {
        case VbTextureKind::Bilateral: return bilateral_textures;
        case VbTextureKind::BlurX: return blur_x_textures;
        case VbTextureKind::BlurY: return blur_y_textures;
        case VbTextureKind::Background: return background_textures;
    }
    return bilateral_textures;
}

// Does nothing when the source already has a texture of this kind at this size. At another size
// the old one is erased first, so after a failed creation the source has no texture of this kind.
AppResult<void> VirtualBackgroundResources::create_vb_texture(VbTextureKind kind, const std::string& source_id,
                                                              const gpu::Device& device, std::uint32_t width,
                                                              std::uint32_t height) {
    auto& map = textures_of(kind);
    if (auto it = map.find(source_id); it != map.end()) {
        if (it->second.width() == width && it->second.height() == height) return {};
        map.erase(it);
    }
    auto usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment;
    // The background can also be filled by copying a picture's pixels into it, which needs this
    // extra usage. The other kinds are only rendered into and sampled.
    if (kind == VbTextureKind::Background) usage = usage | gpu::TextureUsage::CopyDst;
    auto texture = device.create_texture({.label = fmt::format("VB {} texture {}", label_word(kind), source_id),
                                          .size = {width, height, 1},
                                          .format = shader_resources.target_format,
                                          .usage = usage});
    if (!texture) return std::unexpected(texture.error());
    map.insert_or_assign(source_id, std::move(*texture));
    return {};
}

AppResult<void> VirtualBackgroundResources::update_source_resources(const std::string& source_id,
                                                                    const gpu::Device& device, std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    const gpu::BindGroupLayout& texture_layout) {
    // A sampler does not depend on the camera's size, so it is made once and kept through later
    // size changes.
    if (!samplers.contains(source_id)) {
        auto sampler = device.create_sampler({.address_mode_u = gpu::AddressMode::ClampToEdge,
                                              .address_mode_v = gpu::AddressMode::ClampToEdge,
                                              .address_mode_w = gpu::AddressMode::ClampToEdge,
                                              .mag_filter = gpu::FilterMode::Linear,
                                              .min_filter = gpu::FilterMode::Linear,
                                              .mipmap_filter = gpu::FilterMode::Nearest,
                                              .lod_min_clamp = 0.0F,
                                              .lod_max_clamp = 32.0F,
                                              .anisotropy_clamp = 1});
        if (!sampler) return std::unexpected(sampler.error());
        samplers.emplace(source_id, std::move(*sampler));
    }
    // This texture has a fixed size, so a change of the camera's size never makes it anew.
    if (auto ok = create_vb_texture(VbTextureKind::Bilateral, source_id, device, kBilateralSize, kBilateralSize); !ok) {
        return ok;
    }
    // The blurred background is made at a quarter of the camera's size and
    // stretched by the blend: it is a blur, and on a software renderer the
    // two passes at the camera's size cost more than the network.
    const auto blur_width = blur_size(width), blur_height = blur_size(height);
    for (auto kind : {VbTextureKind::BlurX, VbTextureKind::BlurY, VbTextureKind::Background}) {
        // A picture keeps the size it was made with. Passing the camera's size to
        // create_vb_texture would see a mismatch and erase the picture along with its pixels.
        if (kind == VbTextureKind::Background && pictures_.contains(source_id)) continue;
        const bool blur = kind != VbTextureKind::Background;
        if (auto ok =
                create_vb_texture(kind, source_id, device, blur ? blur_width : width, blur ? blur_height : height);
            !ok)
            return ok;
    }
    // With an unchanged size the composite stays, and so does its mark in composited_, so it can
    // be shown without a gap.
    if (auto it = source_textures.find(source_id);
        it != source_textures.end() && it->second.width() == width && it->second.height() == height) {
        return {};
    }
    // A new composite has nothing drawn into it yet. Clearing the mark as well makes composite
    // return null until the source is listed in composited_ again.
    source_textures.erase(source_id);
    composited_.erase(source_id);
    auto composite =
        TextureResource::create_for_vb("VB source texture " + source_id, device, texture_layout, width, height);
    if (!composite) return std::unexpected(composite.error());
    source_textures.emplace(source_id, std::move(*composite));
    return {};
}

void VirtualBackgroundResources::remove_source_resources(const std::string& source_id) {
    if (!samplers.contains(source_id)) return;
    for (auto kind :
         {VbTextureKind::BlurX, VbTextureKind::BlurY, VbTextureKind::Bilateral, VbTextureKind::Background}) {
        textures_of(kind).erase(source_id);
    }
    source_textures.erase(source_id);
    composited_.erase(source_id);
    pictures_.erase(source_id);
    unreadable_.erase(source_id);
    samplers.erase(source_id);
}

AppResult<void> VirtualBackgroundResources::create_background_picture(const std::string& source_id,
                                                                      const gpu::Device& device, std::uint32_t width,
                                                                      std::uint32_t height) {
    // Uses the picture's own size. If a background of that size is already there it is reused, and
    // the new pixels go over the old ones.
    if (auto made = create_vb_texture(VbTextureKind::Background, source_id, device, width, height); !made) return made;
    // The entry is made before the picture is written, because its presence alone keeps
    // update_source_resources from replacing the texture. The path follows in picture_written.
    pictures_.insert_or_assign(source_id, std::string());
    return {};
}

// A picture that was written clears the note about an earlier unreadable path for this source.
void VirtualBackgroundResources::picture_written(const std::string& source_id, std::string path) {
    unreadable_.erase(source_id);
    pictures_.insert_or_assign(source_id, std::move(path));
}

namespace {
// A source without an entry matches no path at all, so callers need no check of their own.
bool holds(const std::unordered_map<std::string, std::string>& paths, const std::string& source_id,
           std::string_view path) {
    const auto found = paths.find(source_id);
    return found != paths.end() && found->second == path;
}
}  // namespace

bool VirtualBackgroundResources::holds_picture(const std::string& source_id, std::string_view path) const {
    return holds(pictures_, source_id, path);
}

// Leaves pictures_ alone, so a picture written earlier still counts as held. One path is kept per
// source, the latest that failed.
void VirtualBackgroundResources::picture_unreadable(const std::string& source_id, std::string path) {
    unreadable_.insert_or_assign(source_id, std::move(path));
}

// The answer is tied to the path: once the user picks another picture this gives false for it, and
// it can be tried.
bool VirtualBackgroundResources::picture_failed(const std::string& source_id, std::string_view path) const {
    return holds(unreadable_, source_id, path);
}

// Both tests are needed: a composite can exist before anything was drawn into it, and callers must
// not show it then.
const TextureResource* VirtualBackgroundResources::composite(const std::string& source_id) const {
    if (!composited_.contains(source_id)) return nullptr;
    auto it = source_textures.find(source_id);
    return it == source_textures.end() ? nullptr : &it->second;
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state::virtual_background_resources

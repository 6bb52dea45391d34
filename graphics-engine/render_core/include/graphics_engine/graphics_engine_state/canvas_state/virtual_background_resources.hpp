#pragma once

// Per source of the main canvas, the GPU objects the virtual-background pass
// and the greenscreen key read and write: a sampler, the refined mask
// (Bilateral, 512 × 512), the two blur results (BlurX, BlurY), the
// background image (Background), and the composite the canvas draws in
// place of the camera (the source texture); and the compute runtime they
// run with. Only the main canvas has them.
//
// Threads: the graphics engine's loop thread, with exclusive access.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "graphics_engine/passes/texture.hpp"
#include "virtual_background/cpu_compositing.hpp"
#include "virtual_background/gpu_state.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::virtual_background_resources {

namespace gpu = shared_lib::gpu;
using passes::texture::TextureResource;
using shared_lib::AppResult;

enum class VbTextureKind { Bilateral, BlurX, BlurY, Background };

// "Bilateral", "BlurX", "BlurY", "Background".
std::string_view label_word(VbTextureKind kind);

inline constexpr std::uint32_t kBilateralSize = 512;
// BlurX and BlurY are as much smaller than the camera as the CPU path's
// blurred frame.
using virtual_background::cpu_compositing::blur_size;
using virtual_background::cpu_compositing::kBlurDownscale;

class VirtualBackgroundResources {
public:
    // Empty maps and a fresh compute runtime; `target_format` is the format of
    // every texture and render target of the passes.
    static AppResult<VirtualBackgroundResources> create(gpu::Device device, gpu::TextureFormat target_format);

    std::unordered_map<std::string, gpu::Sampler> samplers;
    std::unordered_map<std::string, gpu::Texture> bilateral_textures;
    std::unordered_map<std::string, gpu::Texture> blur_x_textures;
    std::unordered_map<std::string, gpu::Texture> blur_y_textures;
    std::unordered_map<std::string, TextureResource> source_textures;
    std::unordered_map<std::string, gpu::Texture> background_textures;
    virtual_background::ShaderResources shader_resources;

    std::unordered_map<std::string, gpu::Texture>& textures_of(VbTextureKind kind);
    // Makes sure the kind's map holds, under the id, a texture "VB <word>
    // texture <id>" of exactly that size (a texture of another size is
    // dropped and replaced).
    AppResult<void> create_vb_texture(VbTextureKind kind, const std::string& source_id, const gpu::Device& device,
                                      std::uint32_t width, std::uint32_t height);
    // Creates or resizes everything the source needs: its sampler (kept once
    // made), Bilateral at 512 × 512, BlurX, BlurY and Background and the
    // composite at the source's size. A Background that holds a picture is
    // kept at the picture's size: the blend stretches it over the frame.
    AppResult<void> update_source_resources(const std::string& source_id, const gpu::Device& device,
                                            std::uint32_t width, std::uint32_t height,
                                            const gpu::BindGroupLayout& texture_layout);
    // Forgets everything of a source that has a sampler; others are left alone.
    void remove_source_resources(const std::string& source_id);
    // Makes the source's Background a texture of the picture's size for the
    // caller to fill, and keeps it through later fittings to the camera.
    AppResult<void> create_background_picture(const std::string& source_id, const gpu::Device& device,
                                              std::uint32_t width, std::uint32_t height);
    // The caller filled the source's Background with the picture read from `path`.
    void picture_written(const std::string& source_id, std::string path);
    // Whether the source's Background holds the picture read from `path`.
    bool holds_picture(const std::string& source_id, std::string_view path) const;
    // The picture at `path` could not be read for the source: the studio's
    // later edits of the camera do not read it again (nor report it again)
    // until another path comes or a picture is written.
    void picture_unreadable(const std::string& source_id, std::string path);
    bool picture_failed(const std::string& source_id, std::string_view path) const;

    // The composite the canvas draws in place of the source's camera, once a
    // pass has written it since the source's resources were (re)made; null
    // before (the camera is then drawn as it is).
    const TextureResource* composite(const std::string& source_id) const;
    // `from`: how the camera's frames were read to make it (the CPU path
    // reads them in memory, and the camera's texture then takes none).
    void mark_composited(const std::string& source_id,
                         passes::texture::FramesRead from = passes::texture::FramesRead::AsTexture) {
        composited_.insert_or_assign(source_id, from);
    }
    passes::texture::FramesRead composited_from(const std::string& source_id) const {
        auto it = composited_.find(source_id);
        return it == composited_.end() ? passes::texture::FramesRead::AsTexture : it->second;
    }
    // The composite no longer follows the camera: the camera is drawn again.
    void forget_composite(const std::string& source_id) { composited_.erase(source_id); }

private:
    explicit VirtualBackgroundResources(virtual_background::ShaderResources shader_resources)
        : shader_resources(std::move(shader_resources)) {}
    std::unordered_map<std::string, passes::texture::FramesRead> composited_;
    // Source id → the path its Background picture was read from; empty while
    // the texture is made but not yet filled.
    std::unordered_map<std::string, std::string> pictures_;
    // Source id → the path last found unreadable.
    std::unordered_map<std::string, std::string> unreadable_;
};

}  // namespace graphics_engine::graphics_engine_state::canvas_state::virtual_background_resources

#pragma once

// The greenscreen key: a camera in front of a green or blue backdrop keyed
// over its background image in one full-screen pass. The backdrop colour's
// chroma (BT.709) within 60° of the backdrop's angle, averaged over a pixel
// and its four neighbours, keys the pixel when it exceeds 1 − sensitivity ÷
// 100; the backdrop's spill is taken out of the kept pixels.
//
// Thread contract: the graphics engine's loop thread, inside its pre-tick,
// with exclusive use of the main canvas's ShaderResources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "virtual_background/gpu_state.hpp"

namespace virtual_background::fragment_shaders::greenscreen {

enum class BackDrop { GreenScreen, BlueScreen };

// "green_backdrop" or "blue_backdrop": the shader's entry point, and the
// label of the colour's pipeline, uniform buffer, layout and pass.
std::string_view entry_point(BackDrop backdrop);

inline constexpr std::uint32_t kDefaultSensitivity = 70;

// The shader's threshold, sensitivity ÷ 100 (70 when absent); above 100 is
// refused.
VbResult<float> backdrop_threshold(std::optional<std::uint32_t> sensitivity);

// The source's resources the pass reads and writes; null when the source
// has none (the pass then fails naming what is missing).
struct GreenscreenTargets {
    const shared_lib::gpu::Texture* source_texture = nullptr;  // the composite, drawn in place of the camera
    const shared_lib::gpu::Texture* background = nullptr;
    const shared_lib::gpu::Sampler* sampler = nullptr;
};

// Keys the camera frame over the background into the source texture. Every
// failure is a graphics AppError naming the source or the cause; nothing is
// drawn then.
shared_lib::AppResult<void> greenscreen_key(ShaderResources& resources, const std::string& source_id,
                                            const shared_lib::gpu::Texture& camera, const GreenscreenTargets& targets,
                                            BackDrop backdrop, std::optional<std::uint32_t> sensitivity);

}  // namespace virtual_background::fragment_shaders::greenscreen

#pragma once

// The GLSL texts of the virtual background's full-screen passes, compiled
// into the program from the .glsl files beside their sources
// (src/fragment_shaders/). Their file names label the shader modules.
//
// The vertex shader draws two triangles over the whole target from six
// fixed corners, (0, 0) the top-left and (1, 1) the bottom-right texture
// coordinate; no vertex buffer. Every fragment shader samples its textures
// through the bind group's sampler (the source's: clamp to edge, linear).

#include <string>
#include <string_view>

namespace virtual_background::fragment_shaders {

inline constexpr std::string_view kVertexShaderFile = "./shaders/vertex_shader.wgsl";
inline constexpr std::string_view kBilateralOnMaskFile = "./shaders/bilateral_on_mask.wgsl";
inline constexpr std::string_view kBlur2dFile = "./shaders/blur_2d.wgsl";
inline constexpr std::string_view kBlend2dFile = "./shaders/blend_2d.wgsl";
inline constexpr std::string_view kGreenscreenFile = "./shaders/greenscreen.wgsl";

// Entry point `vs_main`.
extern const std::string_view kVertexShader;
// Mask refinement guided by the camera frame; entry `fs_main`, constants p,
// q, r. Bindings: 0 uImage (camera), 1 uMask (raw mask, red = background).
extern const std::string kBilateralOnMask;
// Background-weighted blur along UNIFORMS.sigma; entry `fs_main`, constant
// blur_radius. Bindings: 0 uImage, 1 uMask, 3 UNIFORMS { vec4 sigma }.
extern const std::string kBlur2d;
// Person over background by the mask; entry `fs_main`. Bindings: 0 uImage,
// 1 uMask, 2 uBgImage.
extern const std::string kBlend2d;
// Chroma key; entries `green_backdrop` and `blue_backdrop`, constants
// THETA_GREEN, THETA_BLUE, ACCEPTANCE_ANGLE. Bindings: 0 uImage,
// 1 uBgImage, 3 UNIFORMS { float threshold }.
extern const std::string kGreenscreen;

}  // namespace virtual_background::fragment_shaders

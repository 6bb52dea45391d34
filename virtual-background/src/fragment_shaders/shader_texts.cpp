/*
 * Assembles the GLSL texts of the render stages. The vertex text is passed on unchanged, while the
 * strings built by fragment_pass are put together during static initialisation, so other static
 * initialisers must not read them.
 */
#include "virtual_background/fragment_shaders/shader_texts.hpp"

#include "fragment_shaders/bilateral_on_mask.glsl.hpp"
#include "fragment_shaders/blend_2d.glsl.hpp"
#include "fragment_shaders/blur_2d.glsl.hpp"
#include "fragment_shaders/fragment_common.glsl.hpp"
#include "fragment_shaders/greenscreen.glsl.hpp"
#include "fragment_shaders/vertex_shader.glsl.hpp"

namespace virtual_background::fragment_shaders {

namespace {

// A pass's fragment stage: what every pass shares, then its own text.
std::string fragment_pass(std::string_view own) {
    // `own` has to end with a line break, or #endif would land on its last line.
    return "#ifdef QM_FRAGMENT\n" + std::string(glsl::kFragmentCommon) + std::string(own) + "#endif\n";
}

}  // namespace

const std::string_view kVertexShader = glsl::kVertexShader;
const std::string kBilateralOnMask = fragment_pass(glsl::kBilateralOnMask);
const std::string kBlur2d = fragment_pass(glsl::kBlur2d);
const std::string kBlend2d = fragment_pass(glsl::kBlend2d);
const std::string kGreenscreen = fragment_pass(glsl::kGreenscreen);

}  // namespace virtual_background::fragment_shaders

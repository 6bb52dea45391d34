#pragma once

// A draw of one known colour over a whole target, submitted, for the tests
// that check what other contexts read after a draw (the layer's own and the
// video bridge's).

#include "shared_lib/gpu/device.hpp"

namespace shared_lib::gpu::testing {

// A full-target triangle of (0.2, 0.4, 0.6, 1): exactly bytes 51, 102, 153,
// 255, so B, G, R, A in a bgra8unorm target read 153, 102, 51, 255.
inline const char* const kSolidShader = R"(
#ifdef QM_VERTEX
void vs_main() {
    vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif
#ifdef QM_FRAGMENT
layout(location = 0) out vec4 color;
void fs_main() { color = vec4(0.2, 0.4, 0.6, 1.0); }
#endif
)";
inline constexpr std::array<std::uint8_t, 4> kSolidBgra{153, 102, 51, 255};

// Draws the colour over `target` (a render attachment) and submits the draw
// without waiting for it.
inline AppResult<void> draw_solid(const Device& device, const Texture& target) {
    auto module = device.create_shader_module({.label = "solid", .glsl = kSolidShader});
    if (!module) return std::unexpected(module.error());
    auto pipeline = device.create_render_pipeline(
        {.label = "solid",
         .vertex = {.module = *module, .entry_point = "vs_main"},
         .fragment = FragmentState{
             .module = *module, .entry_point = "fs_main", .targets = {ColorTargetState{.format = target.format()}}}});
    if (!pipeline) return std::unexpected(pipeline.error());
    auto encoder = device.create_command_encoder("solid");
    if (!encoder) return std::unexpected(encoder.error());
    {
        auto pass = encoder->begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{.view = target.create_view()}}});
        pass.set_pipeline(*pipeline);
        pass.draw(3);
    }
    auto commands = encoder->finish();
    if (!commands) return std::unexpected(commands.error());
    return device.queue().submit({std::move(*commands)});
}

}  // namespace shared_lib::gpu::testing

#pragma once

// The textured-quad shader of the layer's tests and benchmark: a texture and
// sampler in group 0, a transform and opacity in group 1, the target's
// projection in group 2.

namespace shared_lib::gpu::testing {

inline const char* const kQuadShader = R"(
layout(BINDING(0, 0)) uniform sampler2D quad_texture;
layout(BINDING(1, 0), std140) uniform Uniforms { mat4 transform; float alpha; } uniforms;
layout(BINDING(2, 0), std140) uniform Projection { mat4 matrix; } projection;
#ifdef QM_VERTEX
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 0) out vec2 v_tex_coords;
void vs_main() {
    v_tex_coords = tex_coords;
    gl_Position = projection.matrix * uniforms.transform * vec4(position, 1.0);
}
#endif
#ifdef QM_FRAGMENT
layout(location = 0) in vec2 v_tex_coords;
layout(location = 0) out vec4 color;
void fs_main() {
    vec4 s = texture(quad_texture, v_tex_coords);
    color = vec4(s.rgb, s.a * uniforms.alpha);
}
#endif
)";

}  // namespace shared_lib::gpu::testing

// The separable Gaussian blur of the pre-render passes (entry points vs_main,
// fs_horizontal and fs_vertical); the render core puts vertex_prelude.glsl
// before it.

layout(BINDING(0, 0)) uniform sampler2D source_texture;
layout(BINDING(1, 0), std140) uniform Uniforms { float radius; } u;

#ifdef QM_VERTEX
layout(location = 1) out vec2 v_tex_coords;
void vs_main() {
    gl_Position = projection.matrix * vec4(position, 1.0);
    v_tex_coords = tex_coords;
}
#endif

#ifdef QM_FRAGMENT
layout(location = 1) in vec2 v_tex_coords;
layout(location = 0) out vec4 out_color;

vec4 blur(vec2 axis) {
    int n = int(u.radius);
    if (n <= 0) return texture(source_texture, v_tex_coords);
    vec2 texel = axis / vec2(textureSize(source_texture, 0));
    float sigma = u.radius / 3.0;
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int i = -n; i <= n; ++i) {
        float x = float(i);
        float w = exp(-(x * x) / (2.0 * sigma * sigma));
        sum += texture(source_texture, v_tex_coords + x * texel) * w;
        weights += w;
    }
    return sum / weights;
}

void fs_horizontal() { out_color = blur(vec2(1.0, 0.0)); }
void fs_vertical() { out_color = blur(vec2(0.0, 1.0)); }
#endif

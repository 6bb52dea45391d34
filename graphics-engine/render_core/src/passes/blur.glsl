// The separable Gaussian blur of the pre-render passes (entry points vs_main,
// fs_horizontal and fs_vertical); the render core puts vertex_prelude.glsl
// before it. The weights come normalised from the CPU (`BlurWeights`): the
// texels at offsets -i and +i along the pass's axis both weigh
// weights[i / 4][i % 4], for i from 0 to `taps`; the offsets count `step`
// texels of the source each.

layout(BINDING(0, 0)) uniform sampler2D source_texture;
layout(BINDING(1, 0), std140) uniform Uniforms {
    vec4 weights[17];
    int taps;
    float step;
} u;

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
    vec2 texel = axis * u.step / vec2(textureSize(source_texture, 0));
    vec4 sum = texture(source_texture, v_tex_coords) * u.weights[0].x;
    for (int i = 1; i <= u.taps; ++i) {
        vec2 offset = float(i) * texel;
        float w = u.weights[i >> 2][i & 3];
        sum += (texture(source_texture, v_tex_coords - offset) + texture(source_texture, v_tex_coords + offset)) * w;
    }
    return sum;
}

void fs_horizontal() { out_color = blur(vec2(1.0, 0.0)); }
void fs_vertical() { out_color = blur(vec2(0.0, 1.0)); }
#endif

// The separable Gaussian blur of the pre-render passes (entry points vs_main,
// fs_horizontal and fs_vertical) and the pass that makes a reduced copy of
// a layer (fs_copy); the render core puts vertex_prelude.glsl before it.
// The taps come from the CPU (`BlurTaps`): the centre texel weighs
// `centre`, and fetch k samples the source at ±taps[k].x texels along the
// pass's axis with weight taps[k].y (a linear fetch between two texels
// stands for both). `source` maps the target's texture coordinates onto
// the source's.

layout(BINDING(0, 0)) uniform sampler2D source_texture;
layout(BINDING(1, 0), std140) uniform Uniforms {
    vec4 taps[32];
    float centre;
    int count;
    vec4 source;
} u;

#ifdef QM_VERTEX
layout(location = 1) out vec2 v_tex_coords;
void vs_main() {
    gl_Position = projection.matrix * vec4(position, 1.0);
    v_tex_coords = tex_coords * u.source.xy + u.source.zw;
}
#endif

#ifdef QM_FRAGMENT
layout(location = 1) in vec2 v_tex_coords;
layout(location = 0) out vec4 out_color;

vec2 tap(int k) {
    vec4 pair = u.taps[k >> 1];
    return (k & 1) == 0 ? pair.xy : pair.zw;
}

vec4 blur(vec2 axis) {
    vec2 texel = axis / vec2(textureSize(source_texture, 0));
    vec4 sum = texture(source_texture, v_tex_coords) * u.centre;
    for (int k = 0; k < u.count; ++k) {
        vec2 t = tap(k);
        vec2 offset = t.x * texel;
        sum += (texture(source_texture, v_tex_coords - offset) + texture(source_texture, v_tex_coords + offset)) * t.y;
    }
    return sum;
}

void fs_horizontal() { out_color = blur(vec2(1.0, 0.0)); }
void fs_vertical() { out_color = blur(vec2(0.0, 1.0)); }

// The mean of the source's block under the target's texel: `count` fetches
// along each axis, at the offsets and with the weights of the taps.
void fs_copy() {
    vec2 texel = 1.0 / vec2(textureSize(source_texture, 0));
    vec4 sum = vec4(0.0);
    for (int j = 0; j < u.count; ++j) {
        vec2 y = tap(j);
        for (int i = 0; i < u.count; ++i) {
            vec2 x = tap(i);
            sum += texture(source_texture, v_tex_coords + vec2(x.x, y.x) * texel) * (x.y * y.y);
        }
    }
    out_color = sum;
}
#endif

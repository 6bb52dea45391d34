// The text batch shader: the glyph quads of a run of text nodes in one
// draw. Each vertex names the slot of its text, which holds the node's
// transform (its depth in [3][2]) and opacity; the quads stay in the
// text's own pixels, as the node shader's plain stages take them, and a
// fragment is what those stages give for a node without clip, corner,
// border or crop: the atlas texel with its alpha scaled by the opacity.

layout(BINDING(2, 0), std140) uniform Projection { mat4 matrix; } projection;

#ifdef QM_VERTEX
struct Slot {
    mat4 transform;
    vec4 alpha;
};
layout(BINDING(1, 0), std430) readonly buffer Slots { Slot slots[]; };

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coords;
layout(location = 2) in uint slot;
layout(location = 0) out vec2 v_tex_coords;
layout(location = 1) flat out float v_alpha;

void vs_text() {
    gl_Position = projection.matrix * (slots[slot].transform * vec4(position, 1.0));
    v_tex_coords = tex_coords;
    v_alpha = slots[slot].alpha.x;
}
#endif

#ifdef QM_FRAGMENT
layout(BINDING(0, 0)) uniform sampler2D atlas;
layout(location = 0) in vec2 v_tex_coords;
layout(location = 1) flat in float v_alpha;
layout(location = 0) out vec4 out_color;

void fs_text() {
    vec4 s = texture(atlas, v_tex_coords);
    out_color = vec4(s.rgb, s.a * v_alpha);
}
#endif

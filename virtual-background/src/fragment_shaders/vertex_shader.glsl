// Two triangles over the whole target from six fixed corners, (0, 0) the
// top-left and (1, 1) the bottom-right texture coordinate; no vertex buffer.
// Entry point vs_main.

#ifdef QM_VERTEX
layout(location = 0) out vec2 tex_coords;
const vec2 kCorners[6] = vec2[6](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                 vec2(1.0, 1.0));
void vs_main() {
    vec2 c = kCorners[gl_VertexID];
    tex_coords = c;
    gl_Position = vec4(2.0 * c.x - 1.0, -(2.0 * c.y - 1.0), 0.0, 1.0);
}
#endif

// The node shader: every node of a canvas is drawn with it, through the full
// stages (entry points vs_main and fs_main) or, compiled with QM_PLAIN, the
// plain ones (vs_plain and fs_plain); the render core puts
// vertex_prelude.glsl before it.
// Its uniform block is the 208-byte `Uniforms` of node_shader.hpp.

const uint USER_CROP_MODE = 0u;
const uint FIT_CROP_MODE = 1u;
const uint FILL_CROP_MODE = 2u;
const uint RECT_CROP_MODE = 3u;
const uint OVERFLOW_VISIBLE = 0u;
const uint OVERFLOW_HIDDEN = 1u;
const float SMOOTH_BORDER_WIDTH = 4.0;

layout(BINDING(0, 0)) uniform sampler2D node_texture;
layout(BINDING(1, 0), std140) uniform Uniforms {
    mat4 transform;
    vec4 parent_rect[4];
    vec4 crop;
    uvec4 crop_mode;
    float alpha;
    uint border_width;
    vec2 size;
    vec4 corner_radius;
    vec3 border_color;
    uint overflow;
} u;

#ifdef QM_VERTEX
vec2 calculate_size(mat4 t) {
    vec4 a = t * vec4(0.0, 0.0, 0.0, 1.0);
    vec4 b = t * vec4(u.size.x, 0.0, 0.0, 1.0);
    vec4 c = t * vec4(u.size.x, u.size.y, 0.0, 1.0);
    return vec2(distance(a, b), distance(b, c));
}

// The crop mode's transform and texture coordinates before the crop's own
// values: fit shrinks the quad to the source's aspect, fill narrows the
// sampled part of the texture to the box's aspect.
void crop_placement(out mat4 t, out vec2 uv) {
    vec2 box = calculate_size(u.transform);
    float source_aspect = u.size.x / u.size.y;
    float box_aspect = box.x / box.y;
    t = u.transform;
    uv = tex_coords;
    uint mode = u.crop_mode.x;
    if (mode == FIT_CROP_MODE) {
        if (box_aspect > source_aspect) {
            float s = source_aspect / box_aspect;
            t = t * mat4(vec4(s, 0.0, 0.0, 0.0), vec4(0.0, 1.0, 0.0, 0.0), vec4(0.0, 0.0, 1.0, 0.0),
                         vec4(u.size.x * (1.0 - s) * 0.5, 0.0, 0.0, 1.0));
        } else {
            float s = box_aspect / source_aspect;
            t = t * mat4(vec4(1.0, 0.0, 0.0, 0.0), vec4(0.0, s, 0.0, 0.0), vec4(0.0, 0.0, 1.0, 0.0),
                         vec4(0.0, u.size.y * (1.0 - s) * 0.5, 0.0, 1.0));
        }
    } else if (mode == FILL_CROP_MODE) {
        if (box_aspect > source_aspect) {
            float s = source_aspect / box_aspect;
            uv.y = uv.y * s + (1.0 - s) * 0.5;
        } else {
            float s = box_aspect / source_aspect;
            uv.x = uv.x * s + (1.0 - s) * 0.5;
        }
    }
}

// The first four vertices of a draw are the quad's corners, which the crop
// moves; quads after the first (text glyphs) keep their coordinates.
vec2 cropped_tex_coords(vec2 uv) {
    vec4 c = u.crop;
    bool rect = u.crop_mode.x == RECT_CROP_MODE;
    switch (gl_VertexID) {
        case 0: return rect ? vec2(c.x, c.y + c.w) : vec2(uv.x + c.x, uv.y - c.w);
        case 1: return rect ? vec2(c.x + c.z, c.y + c.w) : vec2(uv.x - c.y, uv.y - c.w);
        case 2: return rect ? vec2(c.x, c.y) : vec2(uv.x + c.x, uv.y + c.z);
        case 3: return rect ? vec2(c.x + c.z, c.y) : vec2(uv.x - c.y, uv.y + c.z);
        default: return uv;
    }
}
#endif

// What the vertex stage hands the fragment stage, declared once for both.
// The plain stages interpolate the texture coordinates alone. The full
// ones find the distances of a point from the four drawn corners from its
// place in the drawn quad (`quad_position`, from the top-left corner) and
// the drawn size, which is the same for every vertex of a draw: two
// interpolated floats instead of eight.
#ifdef QM_VERTEX
#define STAGE_IO out
#else
#define STAGE_IO in
#endif
#ifdef QM_PLAIN
layout(location = 2) STAGE_IO vec2 v_tex_coords;
#else
layout(location = 1) STAGE_IO vec3 world_position;
layout(location = 2) STAGE_IO vec2 v_tex_coords;
layout(location = 3) STAGE_IO vec2 quad_position;
layout(location = 4) flat STAGE_IO vec2 drawn_size;
layout(location = 5) flat STAGE_IO float edge_free;
#endif
#ifdef QM_FRAGMENT
layout(location = 0) out vec4 out_color;
#endif

// The plain stages: the cropped texture scaled by the node's opacity, for
// every node without clip, corner radius or border (the CPU picks them per
// draw, see `needs_node_shader`).
#if defined(QM_VERTEX) && defined(QM_PLAIN)
void vs_plain() {
    mat4 t;
    vec2 uv;
    crop_placement(t, uv);
    gl_Position = projection.matrix * (t * vec4(position, 1.0));
    v_tex_coords = cropped_tex_coords(uv);
}
#endif

#if defined(QM_FRAGMENT) && defined(QM_PLAIN)
void fs_plain() {
    vec4 s = texture(node_texture, v_tex_coords);
    out_color = vec4(s.rgb, s.a * u.alpha);
}
#endif

#if defined(QM_VERTEX) && !defined(QM_PLAIN)
void vs_main() {
    mat4 t;
    vec2 uv;
    crop_placement(t, uv);
    vec4 world = t * vec4(position, 1.0);
    world_position = world.xyz;
    gl_Position = projection.matrix * world;

    vec2 wh = calculate_size(t);
    float w = wh.x;
    float h = wh.y;
    drawn_size = vec2(w, h);
    edge_free = 0.0;
    v_tex_coords = cropped_tex_coords(uv);
    switch (gl_VertexID) {
        case 0: quad_position = vec2(0.0, h); break;
        case 1: quad_position = vec2(w, h); break;
        case 2: quad_position = vec2(0.0, 0.0); break;
        case 3: quad_position = vec2(w, 0.0); break;
        default:
            // Quads after the first (text glyphs) cannot be cropped or rounded.
            quad_position = vec2(0.0);
            edge_free = 1.0;
            break;
    }
}
#endif

#if defined(QM_FRAGMENT) && !defined(QM_PLAIN)

bool discard_overflowing_point(vec3 p) {
    if (u.overflow == OVERFLOW_VISIBLE) return false;
    vec3 tl = u.parent_rect[0].xyz;
    vec3 tr = u.parent_rect[1].xyz;
    vec3 br = u.parent_rect[2].xyz;
    vec3 bl = u.parent_rect[3].xyz;
    float a = sign(dot(p - br, bl - br));
    float b = sign(dot(p - bl, tl - bl));
    float c = sign(dot(p - tl, tr - tl));
    float d = sign(dot(p - tr, br - tr));
    return min(min(a, b), min(c, d)) < 0.0;
}

vec2 inset_border_alphas(vec2 delta, float radius, float side_length, float b) {
    float r = side_length * radius;
    float d;
    if (delta.x < r && delta.y < r) d = r - length(vec2(r) - delta);
    else d = min(delta.x, delta.y);
    if (d <= 0.0) return vec2(0.0);
    float t = min(1.0, d / SMOOTH_BORDER_WIDTH);
    if (d >= SMOOTH_BORDER_WIDTH && b > 0.0) {
        if (d > b) return d - b < SMOOTH_BORDER_WIDTH ? vec2(t, (SMOOTH_BORDER_WIDTH - (d - b)) / SMOOTH_BORDER_WIDTH) : vec2(t, 0.0);
        return vec2(0.0, 1.0);
    }
    return b > 0.0 ? vec2(0.0, t) : vec2(t, 0.0);
}

// The corner is the last of top-left, top-right, bottom-right, bottom-left
// whose delta lies within half the drawn size (top-left when none does).
// Written as selects: an indexed local array costs llvmpipe a memory round
// trip per fragment.
vec2 edge_aliasing_alphas() {
    if (all(equal(u.corner_radius, vec4(0.0))) && u.border_width == 0u) return vec2(1.0, 0.0);
    // All four distances are zero on glyph quads: nothing of them is inside.
    if (edge_free > 0.0) return vec2(0.0);
    float w = drawn_size.x;
    float h = drawn_size.y;
    float half_width = w * 0.5;
    float half_height = h * 0.5;
    float side = min(w, h);
    vec2 q = quad_position;
    vec2 top_left_delta = q;
    vec2 top_right_delta = vec2(w - q.x, q.y);
    vec2 bottom_right_delta = vec2(w - q.x, h - q.y);
    vec2 bottom_left_delta = vec2(q.x, h - q.y);
    vec2 delta = top_left_delta;
    float radius = u.corner_radius.x;
    if (top_right_delta.x < half_width && top_right_delta.y < half_height) {
        delta = top_right_delta;
        radius = u.corner_radius.y;
    }
    if (bottom_right_delta.x < half_width && bottom_right_delta.y < half_height) {
        delta = bottom_right_delta;
        radius = u.corner_radius.z;
    }
    if (bottom_left_delta.x < half_width && bottom_left_delta.y < half_height) {
        delta = bottom_left_delta;
        radius = u.corner_radius.w;
    }
    return inset_border_alphas(delta, radius, side, float(u.border_width));
}

void fs_main() {
    vec4 s = texture(node_texture, v_tex_coords);
    s.a *= u.alpha;
    // A point outside is written fully transparent rather than discarded:
    // under this blending it leaves the target as it was, and a shader
    // without discard keeps llvmpipe's fast depth path. Its depth write
    // hides nothing, since every later draw of the pass lies in front.
    vec2 alphas = discard_overflowing_point(world_position) ? vec2(0.0) : edge_aliasing_alphas();
    if (alphas.x == 0.0 && alphas.y == 0.0) {
        out_color = vec4(0.0);
        return;
    }
    vec4 border = vec4(u.border_color, u.alpha);
    vec4 inner = vec4(s.rgb, s.a * alphas.x);
    if (alphas.y > 0.0) out_color = alphas.y == 1.0 ? border : inner * (1.0 - alphas.y) + border * alphas.y;
    else out_color = inner;
}
#endif

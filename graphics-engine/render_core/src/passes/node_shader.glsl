// The node shader: every node of a canvas is drawn with it (entry points
// vs_main and fs_main), compiled in the variant of the features its block
// uses (below); the render core puts vertex_prelude.glsl before it.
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

// The variants: QM_CLIP, QM_CORNERS and QM_BORDER each compile in the
// per-pixel work of one feature (the clip to the parent rectangle, rounded
// corners, the border stroke); a variant without any of them samples and
// scales by the opacity alone. The CPU picks, per draw, the variant of the
// features its block uses (`node_features`); the one with all three is the
// full shader, which also draws any block correctly.
#if defined(QM_CORNERS) || defined(QM_BORDER)
#define QM_EDGES 1
#endif

// What the vertex stage hands the fragment stage, declared once for both.
// The clip's four edge tests are affine in the drawn point, so the vertex
// stage works them out and the rasteriser interpolates them. The edge rule
// finds the distances of a point from the four drawn corners from its place
// in the drawn quad (`quad_position`, from the top-left corner) and the
// drawn size, which is the same for every vertex of a draw.
#ifdef QM_VERTEX
#define STAGE_IO out
#else
#define STAGE_IO in
#endif
#ifdef QM_CLIP
layout(location = 1) STAGE_IO vec4 clip_sides;
#endif
layout(location = 2) STAGE_IO vec2 v_tex_coords;
#ifdef QM_EDGES
layout(location = 3) STAGE_IO vec2 quad_position;
layout(location = 4) flat STAGE_IO vec2 drawn_size;
layout(location = 5) flat STAGE_IO float edge_free;
#endif
#ifdef QM_FRAGMENT
layout(location = 0) out vec4 out_color;
#endif

#ifdef QM_VERTEX
// For each edge of the parent rectangle, where the point lies against it:
// negative outside. The signs of (p - BR)·(BL - BR), (p - BL)·(TL - BL),
// (p - TL)·(TR - TL) and (p - TR)·(BR - TR).
vec4 parent_sides(vec3 p) {
    vec3 tl = u.parent_rect[0].xyz;
    vec3 tr = u.parent_rect[1].xyz;
    vec3 br = u.parent_rect[2].xyz;
    vec3 bl = u.parent_rect[3].xyz;
    return vec4(dot(p - br, bl - br), dot(p - bl, tl - bl), dot(p - tl, tr - tl), dot(p - tr, br - tr));
}

void vs_main() {
    mat4 t;
    vec2 uv;
    crop_placement(t, uv);
    vec4 world = t * vec4(position, 1.0);
    gl_Position = projection.matrix * world;
    v_tex_coords = cropped_tex_coords(uv);
#ifdef QM_CLIP
    clip_sides = parent_sides(world.xyz);
#endif
#ifdef QM_EDGES
    vec2 wh = calculate_size(t);
    float w = wh.x;
    float h = wh.y;
    drawn_size = vec2(w, h);
    edge_free = 0.0;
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
#endif
}
#endif

#ifdef QM_FRAGMENT

#ifdef QM_CLIP
bool overflows_parent() { return u.overflow != OVERFLOW_VISIBLE && any(lessThan(clip_sides, vec4(0.0))); }
#endif

#ifdef QM_EDGES
// Without QM_BORDER the stroke's width is 0, and its branches fold away.
vec2 inset_border_alphas(vec2 delta, float radius, float side_length) {
#ifdef QM_BORDER
    float b = float(u.border_width);
#else
    const float b = 0.0;
#endif
    float d = min(delta.x, delta.y);
#ifdef QM_CORNERS
    float r = side_length * radius;
    if (delta.x < r && delta.y < r) d = r - length(vec2(r) - delta);
#endif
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
// trip per fragment. Without rounded corners the corner's delta is the
// distance to the nearest side in each direction, whichever corner it is.
vec2 edge_aliasing_alphas() {
    if (all(equal(u.corner_radius, vec4(0.0))) && u.border_width == 0u) return vec2(1.0, 0.0);
    // All four distances are zero on glyph quads: nothing of them is inside.
    if (edge_free > 0.0) return vec2(0.0);
    float w = drawn_size.x;
    float h = drawn_size.y;
    float side = min(w, h);
    vec2 q = quad_position;
#ifdef QM_CORNERS
    float half_width = w * 0.5;
    float half_height = h * 0.5;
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
    return inset_border_alphas(delta, radius, side);
#else
    return inset_border_alphas(min(q, vec2(w, h) - q), 0.0, side);
#endif
}
#endif

void fs_main() {
#ifdef QM_OPAQUE
    // An opaque picture at full opacity: the sample as it is, which llvmpipe
    // runs on its fixed-point span path.
    out_color = texture(node_texture, v_tex_coords);
#else
    vec4 s = texture(node_texture, v_tex_coords);
    // A premultiplied texel's own colour: blended with its alpha below, it
    // gives back what the draws that made it left.
    if (u.crop_mode.y != 0u) s.rgb = s.a > 0.0 ? s.rgb / s.a : vec3(0.0);
    s.a *= u.alpha;
#endif
#if defined(QM_OPAQUE)
#elif !defined(QM_CLIP) && !defined(QM_EDGES)
    out_color = s;
#else
    // A point outside is written fully transparent rather than discarded:
    // under this blending it leaves the target as it was, and a shader
    // without discard keeps llvmpipe's fast depth path. Its depth write
    // hides nothing, since every later draw of the pass lies in front.
#ifdef QM_EDGES
    vec2 alphas = edge_aliasing_alphas();
#else
    vec2 alphas = vec2(1.0, 0.0);
#endif
#ifdef QM_CLIP
    if (overflows_parent()) alphas = vec2(0.0);
#endif
    if (alphas.x == 0.0 && alphas.y == 0.0) {
        out_color = vec4(0.0);
        return;
    }
#ifdef QM_BORDER
    vec4 border = vec4(u.border_color, u.alpha);
    vec4 inner = vec4(s.rgb, s.a * alphas.x);
    if (alphas.y > 0.0) out_color = alphas.y == 1.0 ? border : inner * (1.0 - alphas.y) + border * alphas.y;
    else out_color = inner;
#else
    out_color = vec4(s.rgb, s.a * alphas.x);
#endif
#endif
}
#endif

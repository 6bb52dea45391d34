// Chroma key; entries green_backdrop and blue_backdrop, constants
// THETA_GREEN, THETA_BLUE, ACCEPTANCE_ANGLE.
// The fragment stage only: it follows fragment_common.glsl.

layout(BINDING(0, 0)) uniform sampler2D uImage;
layout(BINDING(0, 1)) uniform sampler2D uBgImage;
layout(BINDING(0, 3), std140) uniform Uniforms_block { float threshold; } UNIFORMS;
const float THETA_GREEN = float(QM_CONSTANT_THETA_GREEN);
const float THETA_BLUE = float(QM_CONSTANT_THETA_BLUE);
const float ACCEPTANCE_ANGLE = float(QM_CONSTANT_ACCEPTANCE_ANGLE);
vec2 rgb_2_yuv_709(vec3 c) {
    float u = -0.101 * c.r - 0.338 * c.g + 0.439 * c.b + 0.5;
    float v = 0.439 * c.r - 0.399 * c.g - 0.040 * c.b + 0.5;
    return clamp(vec2(u, v), 0.0, 1.0);
}
vec2 normalize_u_v(vec2 uv) { return uv * 2.0 - 1.0; }
vec2 rotate_uv_coordinates(vec2 uv, float theta) {
    return vec2(uv.x * cos(theta) + uv.y * sin(theta), -uv.x * sin(theta) + uv.y * cos(theta));
}
// How far a colour's chroma lies toward the backdrop's, within the
// acceptance angle either side of it.
float chroma_distance(vec2 coord, float theta) {
    vec2 uv = rotate_uv_coordinates(normalize_u_v(rgb_2_yuv_709(get_pixel(uImage, coord).rgb)), theta);
    return max(uv.x - abs(uv.y) * ACCEPTANCE_ANGLE, 0.0);
}
float calculate_mask(vec2 c, float theta) {
    float cut = 1.0 - UNIFORMS.threshold;
    vec2 px = 1.0 / txDf(uImage);
    float sum = 4.0 * chroma_distance(c, theta) + chroma_distance(c + vec2(0.0, -px.y), theta) +
                chroma_distance(c + vec2(0.0, px.y), theta) + chroma_distance(c + vec2(-px.x, 0.0), theta) +
                chroma_distance(c + vec2(px.x, 0.0), theta);
    return sum / 8.0 > cut ? 1.0 : 0.0;
}
vec4 key(float theta, bool green) {
    vec3 camera = get_pixel(uImage, tex_coords).rgb;
    vec4 background = get_pixel(uBgImage, tex_coords);
    float mask = calculate_mask(tex_coords, theta);
    // Spill removal against the double red average (0.33, not a third).
    if (green) {
        float limit = 0.33 * (camera.b + 2.0 * camera.r);
        if (camera.g > limit) camera.g = limit;
    } else {
        float limit = 0.33 * (camera.g + 2.0 * camera.r);
        if (camera.b > limit) camera.b = limit;
    }
    return vec4(mix(camera, background.rgb, mask), 1.0);
}
void green_backdrop() { out_color = key(THETA_GREEN, true); }
void blue_backdrop() { out_color = key(THETA_BLUE, false); }

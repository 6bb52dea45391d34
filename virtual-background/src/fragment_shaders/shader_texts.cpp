#include "virtual_background/fragment_shaders/shader_texts.hpp"

namespace virtual_background::fragment_shaders {

const std::string_view kVertexShader = R"(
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
)";

// What every fragment shader of the passes shares.
#define QM_FRAGMENT_COMMON                                                        \
    "layout(location = 0) in vec2 tex_coords;\n"                                 \
    "layout(location = 0) out vec4 out_color;\n"                                 \
    "vec4 get_pixel(sampler2D t, vec2 coord) { return texture(t, coord); }\n"    \
    "vec2 txDf(sampler2D image) { return vec2(textureSize(image, 0)); }\n"       \
    "float gaussian(float x, float sigma) {\n"                                   \
    "    float c = -0.5 / (sigma * sigma * 4.0 + 1.0e-6);\n"                     \
    "    return exp(c * x * x);\n"                                               \
    "}\n"                                                                        \
    "float rand(vec2 co) { return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453); }\n"

const std::string_view kBilateralOnMask = "#ifdef QM_FRAGMENT\n" QM_FRAGMENT_COMMON R"(
layout(BINDING(0, 0)) uniform sampler2D uImage;
layout(BINDING(0, 1)) uniform sampler2D uMask;
const float p = float(QM_CONSTANT_p);
const float q = float(QM_CONSTANT_q);
const float r = float(QM_CONSTANT_r);
void fs_main() {
    vec2 u = tex_coords;
    vec4 centre = get_pixel(uImage, u);
    // The filter's grid is half the camera's pixels; the window spans p mask
    // texels of it.
    vec2 oS = txDf(uImage) * 0.5;
    vec2 val = oS / txDf(uMask);
    float erp = p * max(val.x, val.y);
    vec2 oSI = 1.0 / oS;
    float eps = p * max(oSI.x, oSI.y);
    float oip = max(1.0, sqrt(erp) * r);
    float pqw = oip * 0.5;
    float weight_sum = 0.0;
    float mask_sum = 0.0;
    for (float i = -erp + pqw; i <= erp; i += oip) {
        for (float j = -erp + pqw; j <= erp; j += oip) {
            vec2 s = u + vec2(j, i) * oSI;
            float gr = get_pixel(uMask, s).r;
            vec4 cl = get_pixel(uImage, s);
            float w = gaussian(distance(u, s), eps) * gaussian(distance(centre, cl), q);
            weight_sum += w;
            mask_sum += gr * w;
        }
    }
    float m = smoothstep(0.0, 1.0, mask_sum / (weight_sum + 1e-6));
    out_color = vec4(m);
}
#endif
)";

const std::string_view kBlur2d = "#ifdef QM_FRAGMENT\n" QM_FRAGMENT_COMMON R"(
layout(BINDING(0, 0)) uniform sampler2D uImage;
layout(BINDING(0, 1)) uniform sampler2D uMask;
layout(BINDING(0, 3), std140) uniform Uniforms_block { vec4 sigma; } UNIFORMS;
const int blur_radius = int(QM_CONSTANT_blur_radius);
void fs_main() {
    vec2 u = tex_coords;
    vec2 sg = UNIFORMS.sigma.xy;
    // Jitter of up to half a tap hides banding.
    float g = rand(u);
    vec2 dims = txDf(uImage);
    vec2 o = sg / vec2(dims.y, dims.x);
    float n = float(blur_radius);
    vec4 acc = vec4(0.0);
    float total = 0.0;
    for (int t = -blur_radius; t <= blur_radius; ++t) {
        float ratio = (float(t) + g - 0.5) / n;
        float a = 1.0 - abs(ratio);
        total += a;
        vec4 c = get_pixel(uImage, u + o * ratio * 0.5);
        float k = get_pixel(uMask, u + o * ratio).r;
        acc += vec4(c.rgb * c.a, c.a) * (a * k);
    }
    acc /= total + 1e-4;
    acc /= acc.a + 1e-4;
    out_color = vec4(acc.rgb, 1.0);
}
#endif
)";

const std::string_view kBlend2d = "#ifdef QM_FRAGMENT\n" QM_FRAGMENT_COMMON R"(
layout(BINDING(0, 0)) uniform sampler2D uImage;
layout(BINDING(0, 1)) uniform sampler2D uMask;
layout(BINDING(0, 2)) uniform sampler2D uBgImage;
void fs_main() {
    vec4 p = get_pixel(uImage, tex_coords);
    vec4 q = get_pixel(uBgImage, tex_coords);
    float m = get_pixel(uMask, tex_coords).r;
    vec4 a = mix(p, q, m);
    // Where the camera frame is transparent the background shows.
    vec4 colour = mix(a, q, 1.0 - p.a);
    out_color = vec4(colour.rgb, 1.0);
}
#endif
)";

const std::string_view kGreenscreen = "#ifdef QM_FRAGMENT\n" QM_FRAGMENT_COMMON R"(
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
#endif
)";

#undef QM_FRAGMENT_COMMON

}  // namespace virtual_background::fragment_shaders

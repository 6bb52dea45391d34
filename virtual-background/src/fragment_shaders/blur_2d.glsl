// Background-weighted blur along UNIFORMS.sigma; entry fs_main, constant
// blur_radius.
// The fragment stage only: it follows fragment_common.glsl.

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

// Mask refinement guided by the camera frame; entry fs_main, constants p, q, r.
// The fragment stage only: it follows fragment_common.glsl.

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
    // Away from the mask's edges the window holds one value, which the
    // weighted mean gives back as it is: a coarse look over the window
    // (5 × 5, the mask's texels are about two grid cells apart) skips the
    // full filter there.
    float low = 1.0, high = 0.0;
    for (float i = -erp; i <= erp + 1e-3; i += erp * 0.5) {
        for (float j = -erp; j <= erp + 1e-3; j += erp * 0.5) {
            float gr = get_pixel(uMask, u + vec2(j, i) * oSI).r;
            low = min(low, gr);
            high = max(high, gr);
        }
    }
    if (high - low < 1.0 / 255.0) {
        out_color = vec4(smoothstep(0.0, 1.0, low));
        return;
    }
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

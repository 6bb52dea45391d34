// Person over background by the mask; entry fs_main.
// The fragment stage only: it follows fragment_common.glsl.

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

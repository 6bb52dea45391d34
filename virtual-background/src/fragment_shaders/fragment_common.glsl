// What every fragment shader of the passes shares; the passes' texts follow it.
layout(location = 0) in vec2 tex_coords;
layout(location = 0) out vec4 out_color;
vec4 get_pixel(sampler2D t, vec2 coord) { return texture(t, coord); }
vec2 txDf(sampler2D image) { return vec2(textureSize(image, 0)); }
float gaussian(float x, float sigma) {
    float c = -0.5 / (sigma * sigma * 4.0 + 1.0e-6);
    return exp(c * x * x);
}
float rand(vec2 co) { return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453); }

uvec2 indexCoord2D(uint index, uvec2 dims) { return uvec2(index / dims.y, index % dims.y); }
uint coord2DIndex(uvec2 coord, uvec2 dims) { return coord.x * dims.y + coord.y; }
uvec3 indexCoord3D(uint index, uvec3 dims) {
    return uvec3(index / (dims.y * dims.z), (index / dims.z) % dims.y, index % dims.z);
}
ivec3 indexCoord3DInteger(int index, ivec3 dims) {
    return ivec3(index / (dims.y * dims.z), (index / dims.z) % dims.y, index % dims.z);
}
uint coord3DIndex(uvec3 coord, uvec3 dims) { return coord.x * (dims.y * dims.z) + coord.y * dims.z + coord.z; }
int coord3DIndexInteger(ivec3 coord, ivec3 dims) { return coord.x * (dims.y * dims.z) + coord.y * dims.z + coord.z; }
uint coord4DIndex(uvec4 coord, uvec4 dims) {
    return coord.x * (dims.y * dims.z * dims.w) + coord.y * (dims.z * dims.w) + coord.z * dims.w + coord.w;
}
uint ceil_div(uint a, uint b) { return (a - 1u) / b + 1u; }
float Gaussian1D(float x, float sigma) {
    float c = -0.5 / (sigma * sigma * 4.0 + 1.0e-6);
    return exp(c * x * x);
}
float gaussW3E(vec3 center, vec3 element, float sigma) { return Gaussian1D(distance(center, element), sigma); }
float gaussW2E(vec2 center, vec2 element, float sigma) { return Gaussian1D(distance(center, element), sigma); }
vec2 txDf(sampler2D image) { return vec2(textureSize(image, 0)); }
float rand(vec2 co) { return fract(sin(dot(co, vec2(12.9898, 78.233))) * 43758.5453); }
vec4 safeDivisionF32(vec4 a, vec4 b) { return a / (b + 1e-6); }

vec4 safeDivisionF16(vec4 a, vec4 b) {
    vec4 q = a / (b + unpackHalf2x16(packHalf2x16(vec2(1e-6))).x);
    return vec4(unpackHalf2x16(packHalf2x16(q.xy)), unpackHalf2x16(packHalf2x16(q.zw)));
}

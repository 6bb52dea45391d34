#pragma once

// IEEE 754 binary16 conversions for the half-precision parameter set and for
// reading half-precision tensors back. Rounding is to nearest, ties to even.

#include <cstdint>

namespace virtual_background::nn {

std::uint16_t f32_to_f16(float value);
float f16_to_f32(std::uint16_t bits);
// The f32 nearest to `value` that a binary16 holds exactly.
inline float round_to_f16(float value) { return f16_to_f32(f32_to_f16(value)); }

}  // namespace virtual_background::nn

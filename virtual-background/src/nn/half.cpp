/*
 * Converts single floats to and from 16-bit half floats by taking the bit pattern apart, rounding
 * to nearest with ties to even on the way down. Widening is exact, so a finite half survives the
 * trip to float and back unchanged.
 */
#include "virtual_background/nn/half.hpp"

#include <bit>
#include <cmath>

namespace virtual_background::nn {

std::uint16_t f32_to_f16(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
    const std::uint32_t exponent = (bits >> 23) & 0xFFU;
    std::uint32_t mantissa = bits & 0x7FFFFFU;
    if (exponent == 0xFF) {  // infinity or NaN (kept quiet)
        return static_cast<std::uint16_t>(sign | 0x7C00U | (mantissa != 0 ? 0x200U : 0U));
    }
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00U);
    if (e <= 0) {
        // At e = -10 the value is at least 2^-25, half the smallest subnormal, and may still round
        // up to it; anything smaller becomes a signed zero.
        if (e < -10) return sign;
        // Subnormal: shift the full significand into place, rounding to even.
        mantissa |= 0x800000U;
        const auto shift = static_cast<std::uint32_t>(14 - e);
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1U << shift) - 1U);
        const std::uint32_t midpoint = 1U << (shift - 1U);
        // Rounding 0x3FF up gives 0x400, which is already the smallest normal half, so the carry
        // needs no special case.
        if (rest > midpoint || (rest == midpoint && (half & 1U) != 0)) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFU;
    // A carry out of the mantissa correctly bumps the exponent (up to infinity).
    if (rest > 0x1000U || (rest == 0x1000U && (half & 1U) != 0)) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

float f16_to_f32(std::uint16_t bits) {
    const std::uint32_t sign = (static_cast<std::uint32_t>(bits) & 0x8000U) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1FU;
    const std::uint32_t mantissa = bits & 0x3FFU;
    if (exponent == 0) {
        // Subnormals have no implicit leading one and count in steps of 2^-24, so 0x0001 gives
        // 2^-24 and a zero mantissa gives zero with its sign kept.
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -magnitude : magnitude;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000U | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

}  // namespace virtual_background::nn

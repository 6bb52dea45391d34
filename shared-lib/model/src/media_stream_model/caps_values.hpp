#pragma once

// Conversions between the settings' numbers and GStreamer caps values. Each
// one saturates, so caps never carry a wrapped or undefined value.

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace shared_lib::media_stream {

// A size, rate or count for an int caps field; beyond gint's range it saturates.
inline gint caps_int(std::uint32_t v) {
    return v > static_cast<std::uint32_t>(G_MAXINT) ? G_MAXINT : static_cast<gint>(v);
}

// An int caps field as a size, rate or count; a negative value (no valid
// caps carry one) reads as 0.
inline std::uint32_t count_from_caps(gint v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

// `v` truncated toward zero and clamped to Int's range; NaN gives 0.
template <typename Int>
Int saturating_truncate(double v) {
    if (std::isnan(v)) return 0;
    constexpr auto kMin = std::numeric_limits<Int>::min();
    constexpr auto kMax = std::numeric_limits<Int>::max();
    // Int's minimum is exact as a double; a 64-bit maximum rounds up to
    // 2^63, so anything at or above the converted maximum saturates.
    if (v <= static_cast<double>(kMin)) return kMin;
    if (v >= static_cast<double>(kMax)) return kMax;
    return static_cast<Int>(v);
}

}  // namespace shared_lib::media_stream

/*
 * Settles the timing of graphics loops: a checked tick period from an optional frame rate, and
 * precise ticking for the main graphics engine alone.
 */
#include "shared_lib/application_loop/loop_owners.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace shared_lib::application_loop::owners {

AppResult<Duration> graphics_tick_period(std::optional<double> frame_rate) {
    double rate = frame_rate.value_or(kDefaultGraphicsFrameRate);
    // NaN needs the isfinite test, since it would pass the comparison with zero.
    if (!std::isfinite(rate) || rate <= 0.0)
        return std::unexpected(errors::application::create_generic_error(
            ErrorCode::InvalidType, fmt::format("Invalid frame rate: {}", rate), std::string("frame_rate")));
    // A rate of 60 gives 16,666,667 ns. The range check that follows must precede the cast, which
    // is undefined for values beyond 64 bits.
    double nanos = std::round(1e9 / rate);
    // Below one nanosecond per frame (or past the duration's range) means
    // nothing sensible either.
    if (nanos < 1.0 || nanos > 9.2e18)
        return std::unexpected(errors::application::create_generic_error(
            ErrorCode::InvalidType, fmt::format("Invalid frame rate: {}", rate), std::string("frame_rate")));
    return Duration(static_cast<std::int64_t>(nanos));
}

bool graphics_loop_precise(std::string_view engine_name) { return engine_name == kMainGraphicsEngineName; }

}  // namespace shared_lib::application_loop::owners

/*
 * Formats a duration as short text in the largest unit that gives a whole part of at least one,
 * from seconds down to nanoseconds. The chosen unit splits the count into whole and remainder, and
 * the helper joins them as an exact decimal without rounding.
 */
#include "shared_lib/utils/duration.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace shared_lib::utils::duration {

namespace {

// The fraction must be below 10^fraction_digits, or the padding length would wrap around. Leading
// zeros are restored before trailing ones are dropped: 1050 ns arrives as whole 1, fraction 50
// with 3 digits, becomes "050", then "05", and gives "1.05µs".
std::string unit_text(std::uint64_t whole, std::uint64_t fraction, int fraction_digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        out += '.' + digits;
    }
    out += unit;
    return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds elapsed) {
    // Negative durations count as zero and print "0ns"; without the clamp the cast would turn them
    // into huge values.
    auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    if (ns >= 1'000'000'000) return unit_text(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return unit_text(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return unit_text(ns / 1'000, ns % 1'000, 3, "µs");
    return unit_text(ns, 0, 0, "ns");
}

}  // namespace shared_lib::utils::duration

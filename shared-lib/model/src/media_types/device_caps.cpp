/*
 * Brings a fraction to lowest terms with a positive denominator and fits both terms into 32 bits,
 * so 60/-4 becomes -15/1.
 */
#include "shared_lib/media_types/device_caps.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace shared_lib::media_types {

SerializableFraction SerializableFraction::reduced(std::int64_t n, std::int64_t d) {
    // A zero term gives 0/1 at once; 0/0 would otherwise have a gcd of zero to divide by.
    if (n == 0 || d == 0) return {0, 1};
    std::int64_t g = std::gcd(n, d);
    n /= g;
    d /= g;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    // Terms that still do not fit (-2^31 over -1, say) saturate rather than wrap.
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    return {static_cast<std::int32_t>(std::clamp(n, kMin, kMax)), static_cast<std::int32_t>(std::min(d, kMax))};
}

}  // namespace shared_lib::media_types

/*
 * Reduces a fraction to lowest terms with a positive denominator: 50/-100 has gcd 50, becomes 1/-2
 * and then -1/2.
 */
#include "shared_lib/media_types/device_caps.hpp"

#include <cstdlib>
#include <numeric>

namespace shared_lib::media_types {

SerializableFraction SerializableFraction::reduced(std::int64_t n, std::int64_t d) {
    // A zero on either side gives 0/1, so the divisions below never meet a gcd of 0.
    if (n == 0 || d == 0) return {0, 1};
    std::int64_t g = std::gcd(n, d);
    n /= g;
    d /= g;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(d)};
}

}  // namespace shared_lib::media_types

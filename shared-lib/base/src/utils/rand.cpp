/*
 * Produces random text, uniform doubles and jittered retry delays from a ChaCha generator with 12
 * rounds. A Random is keyed once from the system's entropy; after that its words come from a
 * buffer that is refilled four blocks at a time. Text takes words from that buffer and keeps only
 * those that map to the alphabet, while backoff draws a uniform extra on top of a capped power of
 * two. The free functions make a Random for themselves, so repeated callers save system calls by
 * keeping one.
 */
#include "shared_lib/utils/rand.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::utils::rand {

namespace {

constexpr std::string_view kLogTarget = "shared_lib::utils::rand";

// One lane per block: the four blocks of a refill run side by side in
// 128-bit vectors (SSE2 on x86-64, NEON on ARM, plain code elsewhere).
typedef std::uint32_t U32x4 __attribute__((vector_size(16)));

inline U32x4 splat(std::uint32_t v) { return U32x4{v, v, v, v}; }

template <int N>
inline U32x4 rotl(U32x4 v) {
    // N must lie between 1 and 31: a shift by the full 32 bits is undefined.
    return (v << N) | (v >> (32 - N));
}

inline void quarter_round(U32x4& a, U32x4& b, U32x4& c, U32x4& d) {
    a += b;
    d ^= a;
    d = rotl<16>(d);
    c += d;
    b ^= c;
    b = rotl<12>(b);
    a += b;
    d ^= a;
    d = rotl<8>(d);
    c += d;
    b ^= c;
    b = rotl<7>(b);
}

constexpr int kDoubleRounds = 6;  // 12 rounds

// Assembling the word byte by byte gives the same key words on big-endian and little-endian
// machines, and needs no alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Ends the process rather than go on with a predictable key. The message also goes to stderr,
// where it shows even if no logger is set up.
[[noreturn]] void entropy_failed(int err) {
    std::string message = "from_entropy failed: ";
    message += std::strerror(err);
    logging::error(kLogTarget, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

ChaChaKey entropy_key() {
    ChaChaKey key;
    if (::getentropy(key.data(), key.size()) != 0) entropy_failed(errno);
    return key;
}

}  // namespace

ChaCha12::ChaCha12(const ChaChaKey& key) {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = load_le32(key.data() + 4 * i);
}

// Computes four consecutive blocks at once. Each x[i] holds word i of all four blocks, and the
// lanes differ only in their block counter.
void ChaCha12::refill() {
    U32x4 x[16];
    x[0] = splat(0x61707865);  // "expand 32-byte k"
    x[1] = splat(0x3320646e);
    x[2] = splat(0x79622d32);
    x[3] = splat(0x6b206574);
    for (std::size_t i = 0; i < 8; ++i) x[4 + i] = splat(key_[i]);
    for (int lane = 0; lane < 4; ++lane) {
        // The 64-bit counter is split over words 12 and 13, so the carry into the high half is
        // right even when it falls between two lanes.
        std::uint64_t c = counter_ + static_cast<std::uint64_t>(lane);
        x[12][lane] = static_cast<std::uint32_t>(c);
        x[13][lane] = static_cast<std::uint32_t>(c >> 32);
    }
    x[14] = splat(0);  // stream number 0
    x[15] = splat(0);

    U32x4 input[16];
    std::copy(std::begin(x), std::end(x), std::begin(input));
    for (int r = 0; r < kDoubleRounds; ++r) {
        // The first four calls mix the columns of the 4 × 4 state and the next four its diagonals;
        // together they are one double round.
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (std::size_t i = 0; i < 16; ++i) {
        // Adding the starting state keeps the rounds from being run backwards to recover the key.
        U32x4 sum = x[i] + input[i];
        // Turns the lanes back into whole blocks, one after another: word 5 of lane 2 lands at 2 *
        // 16 + 5 = 37. The output is thus the same as from blocks made one at a time.
        for (std::size_t lane = 0; lane < 4; ++lane) buffer_[lane * 16 + i] = sum[lane];
    }
    // Moves past the four blocks just made; without this the next refill would repeat them.
    counter_ += 4;
    index_ = 0;
}

Random::Random() : rng_(entropy_key()) {}

void ChaCha12::fill_alphanumeric(char* out, std::size_t n) {
    // Branch-free: every word writes a character, but a rejected word's
    // position is written again by the next one.
    static constexpr auto kTable = [] {
        // Has 64 entries so that every 6-bit value is a valid index. Slots past the alphabet hold
        // NUL, which never stays in the output because the position advances only on an accepted
        // value.
        std::array<char, 64> t{};
        for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[i] = kAlphabet[i];
        return t;
    }();
    std::size_t i = 0;
    while (i < n) {
        if (index_ >= kBufferWords) refill();
        std::size_t index = index_;
        while (i < n && index < kBufferWords) {
            // The top 6 bits give 0 to 63. Values past the alphabet are rejected instead of
            // wrapped round, which would make some characters more likely than others.
            std::uint32_t v = buffer_[index++] >> 26;
            out[i] = kTable[v];
            i += v < kAlphabet.size();
        }
        // Stores how far the buffer was used, rejected words included, so that the next draw does
        // not reuse them.
        index_ = index;
    }
}

std::string Random::random_alphanumeric(std::size_t n) {
    std::string out;
    // Skips the zero fill of a plain resize, which is sound because the generator writes all n
    // characters before n is returned.
    out.resize_and_overwrite(n, [&](char* p, std::size_t) {
        rng_.fill_alphanumeric(p, n);
        return n;
    });
    return out;
}

UniformF64Inclusive::UniformF64Inclusive(double low, double high) : low_(low), scale_(0.0) {
    // The largest value a draw can give before scaling: 1 - 2^-52.
    constexpr double kMaxDraw = 1.0 - 0x1p-52;
    double range = high - low;
    // The negated comparison also catches NaN, which a test for range <= 0 would let through.
    if (!(range > 0.0) || !std::isfinite(range)) return;  // empty or unusable range: always `low`
    // Scaled so that the largest draw lands on `high` itself. Rounding can push it just above, so
    // the loop below lowers the scale to the next smaller double until it fits.
    scale_ = range / kMaxDraw;
    while (scale_ * kMaxDraw + low_ > high) scale_ = std::bit_cast<double>(std::bit_cast<std::uint64_t>(scale_) - 1);
}

double UniformF64Inclusive::from_bits(std::uint64_t bits) const {
    // The top 52 bits become the mantissa of a double in [1, 2); subtracting 1 then gives evenly
    // spaced values from 0 to 1 - 2^-52.
    double one_to_two = std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ull);
    return (one_to_two - 1.0) * scale_ + low_;
}

std::string random_alphanumeric(std::size_t n) { return Random().random_alphanumeric(n); }

std::string random_id() { return Random().random_alphanumeric(kIdLength); }

namespace {

// min(max, base * 2^attempt), or nothing when 2^attempt or the product does
// not fit in 32 bits.
std::optional<std::uint32_t> capped_delay(std::uint32_t base, std::uint32_t max, std::uint32_t attempt) {
    // Below 32 the shifted 32-bit base fits in 64 bits, so the product is exact when compared.
    // Base 100 with max 5000 gives 800 at attempt 3, and 6400 capped to 5000 at attempt 6.
    if (attempt >= 32) return std::nullopt;
    std::uint64_t product = std::uint64_t{base} << attempt;
    if (product > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(max, product));
}

// Adds up to 20 %, so a delay of 1000 becomes 1000 to 1200 and a capped one can exceed the
// maximum. The sum may pass 32 bits, hence the 64-bit result.
std::uint64_t add_extra(Random& rng, std::uint32_t delay) {
    double d = static_cast<double>(delay);
    double extra = UniformF64Inclusive(0.0, 0.2 * d).sample(rng);
    return static_cast<std::uint64_t>(d + extra);
}

}  // namespace

std::uint64_t exponential_backoff(Random& rng, std::uint32_t base, std::uint32_t max, std::uint32_t attempt) {
    auto delay = capped_delay(base, max, attempt);
    // When the power of two does not fit, the result is exactly max, with no extra and nothing
    // drawn from rng.
    return delay ? add_extra(rng, *delay) : max;
}

std::uint64_t exponential_backoff(std::uint32_t base, std::uint32_t max, std::uint32_t attempt) {
    auto delay = capped_delay(base, max, attempt);
    if (!delay) return max;
    // Made only once a draw is needed, so the overflow case reads no entropy.
    Random rng;
    return add_extra(rng, *delay);
}

}  // namespace shared_lib::utils::rand

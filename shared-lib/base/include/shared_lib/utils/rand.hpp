#pragma once

// Random identifiers and retry delays. All randomness comes from a ChaCha
// stream of 12 rounds keyed from 32 bytes of operating-system entropy.
//
// Thread contract: a `Random` belongs to one owner and is used by one thread
// at a time (no lock). The free functions seed a generator of their own on
// every call, so any thread may call them at any time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace shared_lib::utils::rand {

// Upper-case letters, lower-case letters, digits: a character's position here
// is the value its six-bit draw must have.
inline constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kIdLength = 24;

using ChaChaKey = std::array<std::uint8_t, 32>;

// ChaCha with 12 rounds, a 64-bit block counter (words 12 and 13) and a 64-bit
// stream number fixed at 0 (words 14 and 15). Output words are served from a
// buffer of four blocks (counter, counter+1, counter+2, counter+3).
class ChaCha12 {
public:
    static constexpr std::size_t kBufferWords = 64;

    explicit ChaCha12(const ChaChaKey& key);

    std::uint32_t next_u32() {
        if (index_ >= kBufferWords) refill();
        return buffer_[index_++];
    }
    // Two consecutive words, the first as the low half (also across a refill).
    std::uint64_t next_u64() {
        std::uint64_t low = next_u32();
        std::uint64_t high = next_u32();
        return (high << 32) | low;
    }

    std::uint64_t block_counter() const { return counter_; }

    // Fills `out[0..n)` with alphabet characters, one word per draw, skipping
    // words of 0xF8000000 and above; the same words `next_u32` would give.
    void fill_alphanumeric(char* out, std::size_t n);

private:
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t index_ = kBufferWords;  // empty: the first draw fills the buffer
};

class Random {
public:
    // Seeded from 32 bytes of operating-system entropy. If the entropy source
    // fails the process stops with "from_entropy failed: " and the system's
    // description of the error.
    Random();
    // A generator with a chosen key: reproducible streams for tests and for
    // owners that inject their own identifier source.
    static Random from_key(const ChaChaKey& key) { return Random(key); }

    std::uint32_t next_u32() { return rng_.next_u32(); }
    std::uint64_t next_u64() { return rng_.next_u64(); }

    // n characters of `kAlphabet`, each drawn by rejection on the top six bits
    // of one word (words of 0xF8000000 and above are skipped).
    std::string random_alphanumeric(std::size_t n);

private:
    explicit Random(const ChaChaKey& key) : rng_(key) {}

    ChaCha12 rng_;
};

// The character a 32-bit word stands for, or '\0' when the word is skipped.
inline char alphanumeric_for_word(std::uint32_t word) {
    std::uint32_t v = word >> 26;
    return v < kAlphabet.size() ? kAlphabet[v] : '\0';
}

// A uniform double in the closed range [low, high]: one 64-bit draw, its top
// 52 bits as the fraction of a number in [1, 2), minus 1, times a scale that
// is lowered one unit in the last place at a time until the largest draw no
// longer lands above `high`. Requires low <= high, both finite.
class UniformF64Inclusive {
public:
    UniformF64Inclusive(double low, double high);
    double sample(Random& rng) const { return from_bits(rng.next_u64()); }
    double from_bits(std::uint64_t bits) const;
    double scale() const { return scale_; }

private:
    double low_;
    double scale_;
};

// Each call draws from a freshly seeded generator.
std::string random_alphanumeric(std::size_t n);
std::string random_id();

// min(max, base * 2^attempt) plus a uniform extra of up to 20 % of that, in
// the unit of base and max (callers use milliseconds). Exactly `max` when
// 2^attempt or the product does not fit in 32 bits.
std::uint64_t exponential_backoff(std::uint32_t base, std::uint32_t max, std::uint32_t attempt);
// The same drawing its extra from a given generator.
std::uint64_t exponential_backoff(Random& rng, std::uint32_t base, std::uint32_t max, std::uint32_t attempt);

}  // namespace shared_lib::utils::rand

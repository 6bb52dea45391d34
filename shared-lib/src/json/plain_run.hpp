#pragma once

// Where a run of string bytes that need no attention ends, eight bytes at a
// time: both the writer's escaping and the parser's string scan spend most of
// their time on such runs (ids, keys, names).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shared_lib::json::detail {

enum class HighBytes : std::uint8_t { Plain, Stop };

// The first index from `i` (at most `n`) whose byte is a quote, a backslash,
// a control character below 0x20 or, with HighBytes::Stop, a byte of 0x80 and
// above; `n` when there is none. Whole words are only skipped when none of
// their bytes qualifies; the word that holds one is left to the caller's
// byte-by-byte loop, so the result may stop short of that byte.
inline std::size_t plain_run_end(const unsigned char* s, std::size_t i, std::size_t n, HighBytes high) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // A byte of `w` is zero / below `k` (k <= 0x80); exact as a whole-word answer.
    auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    auto has_below = [](std::uint64_t w, std::uint64_t k) { return ((w - kOnes * k) & ~w & kHighs) != 0; };
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\')) || has_below(w, 0x20) ||
            (high == HighBytes::Stop && (w & kHighs) != 0))
            break;
        i += 8;
    }
    return i;
}

}  // namespace shared_lib::json::detail

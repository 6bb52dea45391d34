/*
 * Checks the random number code from the bottom up: the ChaCha12 word stream, the mapping of words
 * to characters, the strings and identifiers built from them, and the backoff delays with their
 * floating-point draw. Fixed keys make most tests repeatable, and some compare a higher layer with
 * the same stream drawn by hand. Where a generator is seeded from entropy, only properties such as
 * length, alphabet, range and difference are checked.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "shared_lib/utils/rand.hpp"

namespace {

using namespace shared_lib::utils::rand;

// Draws whole words only, so a byte count that is not a multiple of four is rounded down.
std::string keystream_hex(const ChaChaKey& key, std::size_t bytes) {
    ChaCha12 rng(key);
    std::string out;
    for (std::size_t i = 0; i < bytes / 4; ++i) {
        std::uint32_t w = rng.next_u32();
        // Eight hex digits and the terminating null.
        char buf[9];
        // Words leave the stream little-endian.
        std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", w & 0xff, (w >> 8) & 0xff, (w >> 16) & 0xff, w >> 24);
        out += buf;
    }
    return out;
}

// Gives a repeatable key whose bytes differ from one another: seed 3 yields 3, 10, 17 and so on up
// to 220.
ChaChaKey test_key(std::uint8_t seed) {
    ChaChaKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return key;
}

TEST(ChaCha12, KeystreamMatchesPublishedTwelveRoundVectors) {
    // 256-bit keys, 64-bit nonce 0, counter from 0: block 0 and (part of) block 1.
    struct Case {
        std::uint8_t first_key_byte;
        std::string keystream;
    };
    const Case cases[] = {
        {0,
         "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
         "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"
         "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
         "42258dcda14cf111c602b8971b8cc843"},
        {1,
         "12056e595d56b0f6eef090f0cd25a20949248c2790525d0f930218ff0b4ddd10"
         "a6002239d9a454e29e107a7d06fefdfef0210feba044f9f29b1772c960dc29c0"
         "0c7366c5cbc604240e665eb02a69372a7af979b26fbb78092ac7c4b88029a7c8"
         "54513bc217bbfc7d90432e308eba15afc65aeb48ef100d5601e6afba257117a9"},
    };
    for (const auto& c : cases) {
        ChaChaKey key{};
        key[0] = c.first_key_byte;
        // Two hex digits make one byte, so the first case's 224 digits ask for 112 bytes, or 28
        // words.
        EXPECT_EQ(keystream_hex(key, c.keystream.size() / 2), c.keystream) << int(c.first_key_byte);
    }
}

// A block is 16 words, so a refill of four blocks serves 64 draws. The counter is still 0 before
// the first draw, as blocks are made on demand, then stays at 4 through word 63 and moves to 8
// with word 64.
TEST(ChaCha12, RefillsFourBlocksAtATimeAndSplitsWideDrawsAcrossRefills) {
    ChaCha12 rng(test_key(3));
    EXPECT_EQ(rng.block_counter(), 0u);
    std::uint32_t words[65];
    words[0] = rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 4u);
    for (int i = 1; i < 64; ++i) words[i] = rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 4u);
    words[64] = rng.next_u32();
    EXPECT_EQ(rng.block_counter(), 8u);

    ChaCha12 wide(test_key(3));
    // Leaves exactly one word in the buffer, so the wide draw that follows has to cross the
    // refill.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(wide.next_u32(), words[i]);
    // Word 63 is the low half, the first word of the next refill the high half.
    EXPECT_EQ(wide.next_u64(), (std::uint64_t{words[64]} << 32) | words[63]);
}

TEST(RandomAlphanumeric, WordsMapThroughTheirTopSixBits) {
    struct Case {
        std::uint32_t word;
        char expected;  // '\0': skipped
    };
    // The index is word >> 26, which gives 0 to 63 for 62 characters. 0x03FFFFFF still gives 0,
    // 0x04000000 gives 1, and 0xF7FFFFFF gives 61, the last character. Indexes 62 and 63 are
    // rejected; wrapping them round would favour two characters.
    const Case cases[] = {
        {0x00000000, 'A'}, {0x03FFFFFF, 'A'}, {0x04000000, 'B'},  {25u << 26, 'Z'},   {26u << 26, 'a'},
        {52u << 26, '0'},  {0xF7FFFFFF, '9'}, {0xF8000000, '\0'}, {0xFBFFFFFF, '\0'}, {0xFFFFFFFF, '\0'},
    };
    for (const auto& c : cases) EXPECT_EQ(alphanumeric_for_word(c.word), c.expected) << std::hex << c.word;
}

TEST(RandomAlphanumeric, DrawsOneWordPerCharacterAndSkipsRejectedWords) {
    auto key = test_key(11);
    auto drawn = Random::from_key(key).random_alphanumeric(4000);
    // Starts from the same key as the string above, so it replays the words that string was made
    // from.
    ChaCha12 words(key);
    std::string expected;
    int skipped = 0;
    while (expected.size() < 4000) {
        char c = alphanumeric_for_word(words.next_u32());
        if (c)
            expected += c;
        else
            ++skipped;
    }
    EXPECT_EQ(drawn, expected);
    EXPECT_GT(skipped, 0);  // about 1 in 32 words is rejected
}

TEST(RandomAlphanumeric, EveryCharacterIsEquallyLikely) {
    constexpr int kPerChar = 20000;
    auto text = Random::from_key(test_key(5)).random_alphanumeric(kAlphabet.size() * kPerChar);
    std::array<int, 256> counts{};
    // The unsigned type keeps the index from being negative where char is signed.
    for (unsigned char c : text) ++counts[c];
    int total = 0;
    for (char c : kAlphabet) {
        // Standard deviation is about 140; 6 of them keep a fixed key far from the edge.
        EXPECT_NEAR(counts[static_cast<unsigned char>(c)], kPerChar, 850) << c;
        total += counts[static_cast<unsigned char>(c)];
    }
    EXPECT_EQ(total, static_cast<int>(text.size()));  // nothing outside the alphabet
}

TEST(RandomId, TwentyFourAlphabetCharactersFreshEachCall) {
    auto a = random_id();
    auto b = random_id();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of(kAlphabet), std::string::npos) << a;
    EXPECT_EQ(b.find_first_not_of(kAlphabet), std::string::npos) << b;
    EXPECT_NE(a, b);
    EXPECT_EQ(random_alphanumeric(32).size(), 32u);
    EXPECT_EQ(random_alphanumeric(1).find_first_not_of(kAlphabet), std::string::npos);
    // Two entropy-seeded generators do not repeat each other.
    EXPECT_NE(Random().random_alphanumeric(16), Random().random_alphanumeric(16));
}

TEST(ExponentialBackoff, DelaysLieInTheirRanges) {
    struct Case {
        std::uint32_t base, max, attempt;
        std::uint64_t low, high;
    };
    // The delay is base * 2^attempt, capped at max, plus up to a fifth. For 500 and attempt 5 that
    // is 16000 to 19200; attempt 6 would be 32000, is capped to 30000, and may reach 36000, so the
    // result can exceed max. In the last row 2^31 * 1.2 is cut down to 2576980377, and attempt 23
    // is the last at which 500 * 2^attempt fits in 32 bits.
    const Case cases[] = {
        {500, 30000, 0, 500, 600},      {500, 30000, 1, 1000, 1200},
        {500, 30000, 5, 16000, 19200},  {500, 30000, 6, 30000, 36000},
        {500, 30000, 23, 30000, 36000}, {100, 1000, 1, 200, 240},
        {100, 1000, 2, 400, 480},       {1, 4294967295u, 31, 2147483648u, 2576980377u},
    };
    for (const auto& c : cases) {
        // The added part is random, so each row is drawn many times.
        for (int i = 0; i < 200; ++i) {
            auto d = exponential_backoff(c.base, c.max, c.attempt);
            ASSERT_GE(d, c.low) << c.base << " " << c.max << " " << c.attempt;
            ASSERT_LE(d, c.high) << c.base << " " << c.max << " " << c.attempt;
        }
    }
}

TEST(ExponentialBackoff, OverflowAndZeroesAreExact) {
    struct Case {
        std::uint32_t base, max, attempt;
        std::uint64_t expected;
    };
    // When the power or the product overflows 32 bits, the result is max itself with nothing
    // added, hence the exact comparison. The last row shows that the power is judged first: a base
    // of 0 still gives 30000 at attempt 32, although it gives 0 at lower attempts.
    const Case cases[] = {
        {500, 30000, 24, 30000},  // 500 * 2^24 no longer fits in 32 bits
        {500, 30000, 32, 30000},  // 2^32 does not fit
        {500, 30000, 4294967295u, 30000}, {1, 7, 32, 7}, {0, 30000, 32, 30000},
    };
    for (const auto& c : cases) EXPECT_EQ(exponential_backoff(c.base, c.max, c.attempt), c.expected) << c.attempt;
    for (std::uint32_t attempt = 0; attempt < 32; ++attempt) EXPECT_EQ(exponential_backoff(0, 30000, attempt), 0u);
    // A max of 0 gives 0 both below and beyond the overflow point, since a fifth of nothing is
    // nothing.
    for (std::uint32_t attempt = 0; attempt < 40; ++attempt) EXPECT_EQ(exponential_backoff(500, 0, attempt), 0u);
}

TEST(ExponentialBackoff, ReproducibleFromAGivenGenerator) {
    auto first = Random::from_key(test_key(9));
    auto second = Random::from_key(test_key(9));
    // Both generators advance in step through the loop, so a call that drew a different number of
    // words from one of them would also upset later attempts.
    for (std::uint32_t attempt = 0; attempt < 8; ++attempt)
        EXPECT_EQ(exponential_backoff(first, 500, 30000, attempt), exponential_backoff(second, 500, 30000, attempt));
}

TEST(UniformF64Inclusive, LargestDrawNeverExceedsTheUpperBound) {
    // Includes products such as 0.2 * 7, whose rounding could push the largest draw just past the
    // bound.
    const double highs[] = {100.0, 6000.0, 0.2 * 7, 0.2 * 4294967295.0, 0.1, 1e-300, 1.0, 3.0};
    for (double high : highs) {
        UniformF64Inclusive u(0.0, high);
        EXPECT_EQ(u.from_bits(0), 0.0);
        double top = u.from_bits(std::numeric_limits<std::uint64_t>::max());
        EXPECT_LE(top, high) << high;
        // Guards the other side: the range must not be shrunk by more than about one part in 10^15
        // to stay under the bound.
        EXPECT_GE(top, high * (1 - 1e-15)) << high;
        // Only the top bit is set, which is half of the 64-bit range, so the draw is exactly half
        // the scale.
        EXPECT_EQ(u.from_bits(0x8000000000000000ull), 0.5 * u.scale());
    }
    // An empty range has to give its single value even for the largest input.
    EXPECT_EQ(UniformF64Inclusive(0.0, 0.0).from_bits(std::numeric_limits<std::uint64_t>::max()), 0.0);
}

}  // namespace

/*
 * Turns a key of any length into a short, repeatable text id. The key is hashed with SHA-256, the
 * digest is read as one big number and written in base 62, and the text is cut to
 * kDerivedIdLength. Equal keys therefore give equal ids, and changing the digit alphabet, the zero
 * handling or the length changes the ids derived from existing keys.
 */
#include "shared_lib/utils/derived_id.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace shared_lib::utils {

std::string derive_id_from_key(std::string_view key) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    static constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Repeated division of the big-endian number by 62; digits come out least
    // significant first.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> number = digest;
    // Digits are collected backwards: the value 256 gives remainder 8 ('i'), then 4 ('e'), and
    // reads "ei" once reversed.
    std::string reversed;
    std::size_t first = 0;
    while (first < number.size() && number[first] == 0) ++first;
    while (first < number.size()) {
        unsigned remainder = 0;
        for (std::size_t i = first; i < number.size(); ++i) {
            // The remainder is at most 61, so value is at most 61 * 256 + 255 = 15871 and the
            // quotient at most 255, which fits the byte it is stored in.
            const unsigned value = remainder * 256 + number[i];
            number[i] = static_cast<unsigned char>(value / 62);
            remainder = value % 62;
        }
        reversed.push_back(kDigits[remainder]);
        while (first < number.size() && number[first] == 0) ++first;
    }
    if (reversed.empty()) reversed.push_back(kDigits[0]);
    std::size_t zeros = 0;
    while (zeros < digest.size() - 1 && digest[zeros] == 0) ++zeros;
    // Leading zero bytes vanish in the division, so each is put back as one 'a', the digit for
    // zero. The count stops one short of the digest's length.
    std::string text(zeros, 'a');
    text.append(reversed.rbegin(), reversed.rend());
    // The min makes this a cut only; a plain resize would pad a shorter text with NUL characters.
    text.resize(std::min(text.size(), kDerivedIdLength));
    return text;
}

}  // namespace shared_lib::utils

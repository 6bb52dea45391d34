/*
 * Derives the file name under which an asset is stored from its URL and type: a 64-bit SipHash-1-3
 * in hex, plus a short extension. `asset_file_name` builds the message and `sip_hash_1_3` feeds it
 * to `SipState` in blocks of 8 bytes. Nothing is seeded at random, so the same pair gives the same
 * name in every run; a change to the message or the hash would no longer find files stored before.
 */
#include "graphics_engine/assets/file_name.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace graphics_engine::assets {

namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(std::uint64_t block) {
        v3 ^= block;
        round();
        v0 ^= block;
    }
};

std::uint64_t little_endian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < count; ++i) out |= std::uint64_t{bytes[i]} << (8 * i);
    return out;
}

}  // namespace

std::string_view to_string(AssetType type) {
    switch (type) {
        case AssetType::Image: return "Image";
        case AssetType::Video: return "Video";
        case AssetType::Audio: return "Audio";
        case AssetType::Other: return "Other";
    }
    return "Other";
}

std::uint64_t sip_hash_1_3(std::span<const unsigned char> message) {
    SipState s;  // keys (0, 0): the key words leave the constants as they are
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(little_endian(message.data() + i, 8));
    // The 0 to 7 bytes left over, with the length's low byte on top: 10 bytes leave two here and
    // put 10 in the highest byte. This block is added even when nothing is left over.
    const std::uint64_t last =
        little_endian(message.data() + whole, message.size() - whole) | (std::uint64_t{message.size() & 0xff} << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string asset_file_name(std::string_view url, AssetType type) {
    const std::string_view type_name = to_string(type);
    std::vector<unsigned char> message;
    message.reserve(url.size() + type_name.size() + 2);
    message.insert(message.end(), url.begin(), url.end());
    // 0xff does not occur in UTF-8, so it marks where the URL ends and the type begins.
    message.push_back(0xff);
    message.insert(message.end(), type_name.begin(), type_name.end());
    message.push_back(0xff);
    std::string name = fmt::format("{:x}", sip_hash_1_3(message));
    const auto dot = url.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? url : url.substr(dot + 1);
    // "jpeg" is kept, but "png?v=2" is too long and leaves the bare hash.
    if (extension.size() < 5) {
        name += '.';
        name += extension;
    }
    return name;
}

}  // namespace graphics_engine::assets

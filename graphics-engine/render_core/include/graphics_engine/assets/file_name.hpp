#pragma once

// The fixed local file name of an asset's address: the same on every run and
// every machine, so a copy downloaded once is found again by its address
// alone.
//
// Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace graphics_engine::assets {

// The kinds of asset; each has a folder of its own, named after it.
enum class AssetType : std::uint8_t { Image, Video, Audio, Other };

// "Image", "Video", "Audio", "Other".
std::string_view to_string(AssetType type);

// SipHash-1-3 with both keys zero.
std::uint64_t sip_hash_1_3(std::span<const unsigned char> message);

// The hash of the address and the type's name, in lower-case hexadecimal,
// then "." and the text after the address's last "." when that text is
// shorter than 5 bytes ("d56a97c31d952bc5.png" for "a.png"). Without a "."
// the whole address is that text.
std::string asset_file_name(std::string_view url, AssetType type);

}  // namespace graphics_engine::assets

#pragma once

// The web interface's files, compiled into the executable as one table of
// brotli streams (made at build time by webview/tools/embed_assets.cpp),
// with the content-security hashes of the pages' inline scripts and styles.
// Read-only: any thread may read it; every read decodes into a new buffer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"

namespace webview::assets {

struct EmbeddedAsset {
    std::string_view key;  // "/index.html"
    std::span<const std::uint8_t> brotli;
};

struct CspHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string source;  // "'sha256-<base64>'"

    bool operator==(const CspHash&) const = default;
};

class EmbeddedAssets {
public:
    // `table` must outlive the object (it is static data of the executable).
    EmbeddedAssets(std::span<const EmbeddedAsset> table, std::vector<CspHash> every_page,
                   std::map<std::string, std::vector<CspHash>, std::less<>> per_page);

    // The decoded file, nothing for an unknown key, an error for a stream
    // that does not decode ("Unexpected EOF" when it ends early).
    shared_lib::AppResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    // The every-page hashes followed by those of the page.
    std::vector<CspHash> csp_hashes(std::string_view key) const;
    std::vector<std::string_view> keys() const;

private:
    std::map<std::string, std::span<const std::uint8_t>, std::less<>> files_;
    std::vector<CspHash> every_page_;
    std::map<std::string, std::vector<CspHash>, std::less<>> per_page_;
};

// "/" in front when missing; invalid UTF-8 replaced by U+FFFD.
std::string normalize_key(std::string_view key);

// One complete brotli stream into its bytes.
shared_lib::AppResult<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace webview::assets

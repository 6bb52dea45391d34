#pragma once

// How a request under the program's own URI scheme becomes a response from
// the embedded assets. Pure: the URI-scheme handler of the webview layer
// calls it on the main thread, tests call it directly.
//
// The path is percent-decoded; an empty path is the index page; a path that
// names no file gets, in turn, "<path>.html", "<path>/index.html" and
// "index.html", so every route of the single-page interface serves the
// index. A path with a "." or ".." segment, an encoded "/" or "\", a
// backslash or a NUL is refused with 400 before any lookup. Pages get a
// Content-Security-Policy header with their nonces and hashes added.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview/assets/embedded_assets.hpp"

namespace webview::assets {

inline constexpr std::string_view kLogTarget = "webview::assets";

// Written into a page where a script or style element needs a nonce; each
// occurrence becomes a fresh random number, added to the policy.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLMOOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLMOOR_STYLE_NONCE__";

struct ServingPolicy {
    std::string content_security_policy;
    // Directives ("style-src") that keep their sources as written: no
    // nonce or hash is added to them and their placeholders stay.
    std::vector<std::string> fixed_directives;
};

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The table key that answered; empty when none did.
    std::string key;

    // The value of a header, empty when the response has none.
    std::string_view header(std::string_view name) const;
};

AssetResponse serve_asset(const EmbeddedAssets& assets, const ServingPolicy& policy, std::string_view request_path);

// The content type of a file: ".svg" by name, then the bytes' signature,
// then the extension; an unknown extension is "application/octet-stream".
std::string_view content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace webview::assets

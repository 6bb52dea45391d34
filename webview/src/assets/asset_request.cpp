/*
 * Turns a request path into a response built from the embedded assets. serve_asset drives the
 * steps: it decodes and checks the path, finds a key through the fallbacks, loads the bytes and
 * picks a content type. HTML pages also get their nonce placeholders filled in and a matching
 * Content-Security-Policy header. Failures come back as plain text responses with status 400, 404
 * or 500.
 */
#include "webview/assets/asset_request.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"
#include "webview/assets/content_security_policy.hpp"

namespace webview::assets {

namespace {

// Serves both as the page for an empty path and as the last fallback in find_key.
constexpr std::string_view kIndex = "index.html";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%20" gives 2 * 16 + 0 = 32, a space. Skipping the two digits means the output
                // is not decoded again: "%2541" ends as "%41".
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    return std::ranges::search(text, needle, [](char a, char b) {
               // The casts matter: std::tolower is undefined for negative char values, which bytes
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }).begin() != text.end();
}

// Paths that could climb out of a directory or hide a separator are refused
// outright, whatever the table holds.
bool is_safe_path(std::string_view raw, std::string_view decoded) {
    // This has to look at the raw text, because once decoded a "%2f" can't be told from a real
    // slash.
    if (contains_ignoring_case(raw, "%2f") || contains_ignoring_case(raw, "%5c")) return false;
    if (decoded.find('\\') != std::string_view::npos || decoded.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // Compares whole segments, so "a/../b" is refused while "a..b" passes. The last segment has no
    // slash after it; end then becomes the size, and start moves past it, which ends the loop.
    while (start <= decoded.size()) {
        auto end = decoded.find('/', start);
        if (end == std::string_view::npos) end = decoded.size();
        const auto segment = decoded.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

AssetResponse plain_response(int status, std::string_view text) {
    return AssetResponse{.status = status,
                         .content_type = "text/plain",
                         .body = {text.begin(), text.end()},
                         .headers = {{"X-Content-Type-Options", "nosniff"}}};
}

// The key that answers `path`, trying the fallbacks in turn; empty when not
// even the index exists.
std::string find_key(const EmbeddedAssets& assets, const std::string& path) {
    // For "docs" the order is "docs", "docs.html", "docs/index.html", "index.html". An unknown
    // path is therefore answered with the index page, not with a 404, as long as the index exists.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(kIndex)};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (assets.contains(candidates[i])) return normalize_key(candidates[i]);
        if (i + 1 < std::size(candidates)) {
            shared_lib::logging::log(kLogTarget, shared_lib::logging::Level::debug,
                                     "Asset `{}` not found; fallback to {}", candidates[i], candidates[i + 1]);
        }
    }
    return {};
}

struct HashedDirective {
    std::string_view name;
    std::string_view placeholder;
    CspHash::Kind kind;
};

// Ties each directive to the placeholder its nonces replace and to the kind of hash it accepts;
// secure_page handles one row at a time.
constexpr HashedDirective kHashedDirectives[] = {
    {"script-src", kScriptNoncePlaceholder, CspHash::Kind::Script},
    {"style-src", kStyleNoncePlaceholder, CspHash::Kind::Style},
};

// Replaces every placeholder by a fresh number; the numbers, in page order.
std::vector<std::uint64_t> replace_placeholders(std::string& page, std::string_view placeholder) {
    std::vector<std::uint64_t> nonces;
    shared_lib::utils::rand::Random random;
    for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
        nonces.push_back(random.next_u64());
        const auto number = std::to_string(nonces.back());
        page.replace(at, placeholder.size(), number);
        // Continues after the inserted number, so text already replaced is not searched again.
        // Each placeholder gets its own nonce.
        at += number.size();
    }
    return nonces;
}

// Rewrites the body in place and returns the policy text. The two belong together: the nonces
// written into the page are the ones listed in the header, so one must not be sent without the
// other.
std::string secure_page(std::vector<std::uint8_t>& body, const std::vector<CspHash>& hashes,
                        const ServingPolicy& policy) {
    auto csp = ContentSecurityPolicy::parse(policy.content_security_policy);
    std::string page(body.begin(), body.end());
    for (const auto& directive : kHashedDirectives) {
        // A fixed directive keeps its sources as configured, and its placeholders stay in the page
        // untouched.
        if (std::ranges::find(policy.fixed_directives, directive.name) != policy.fixed_directives.end()) continue;
        const auto nonces = replace_placeholders(page, directive.placeholder);
        auto& sources = csp.directive(directive.name);
        if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
        for (const auto nonce : nonces) sources.push_back("'nonce-" + std::to_string(nonce) + "'");
        for (const auto& hash : hashes) {
            if (hash.kind == directive.kind) sources.push_back(hash.source);
        }
    }
    body.assign(page.begin(), page.end());
    return csp.to_string();
}

// The size is checked before memcmp, so short or empty input gives false without reading past the
// end.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view signature, std::size_t offset = 0) {
    return bytes.size() >= offset + signature.size() &&
           std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
}

// The signatures use sv literals because the length must count embedded zero bytes; as a plain C
// string, "\x00\x01\x00\x00" would be empty and match everything. An empty result means no
// signature matched.
std::string_view sniffed_type(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
    // RIFF is a general container, so the format name at offset 8, after the four size bytes, must
    // match too.
    if (starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8)) return "image/webp";
    if (starts_with_bytes(bytes, "\x00\x01\x00\x00"sv) || starts_with_bytes(bytes, "OTTO"sv)) {
        return "application/font-sfnt";
    }
    if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
    if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
    return {};
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

constexpr ExtensionType kExtensionTypes[] = {
    {"js", "text/javascript"}, {"mjs", "text/javascript"},
    {"css", "text/css"},       {"less", "text/css"},
    {"sass", "text/css"},      {"styl", "text/css"},
    {"html", "text/html"},     {"json", "application/json"},
    {"txt", "text/plain"},     {"bin", "application/octet-stream"},
};

}  // namespace

// Matches the name exactly, case included, and takes the first hit. The view points into this
// response's headers, and a missing header looks the same as an empty one.
std::string_view AssetResponse::header(std::string_view name) const {
    const auto found = std::ranges::find(headers, name, [](const auto& h) -> std::string_view { return h.first; });
    return found == headers.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
    // SVG is text without a fixed signature, so the key decides before the bytes are examined.
    if (key.ends_with(".svg")) return "image/svg+xml";
    if (const auto sniffed = sniffed_type(bytes); !sniffed.empty()) return sniffed;
    const auto dot = key.rfind('.');
    const auto slash = key.rfind('/');
    // The dot must come after the last slash: "v1.2/readme" has no extension, though it contains a
    // dot. The comparison below is case-sensitive, so "JS" gets the default type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = key.substr(dot + 1);
        for (const auto& entry : kExtensionTypes) {
            if (entry.extension == extension) return entry.type;
        }
    }
    // Never HTML by default: a file of unknown kind must not run as a page.
    return "application/octet-stream";
}

AssetResponse serve_asset(const EmbeddedAssets& assets, const ServingPolicy& policy, std::string_view request_path) {
    std::string_view raw = request_path;
    // Drops one trailing slash, so "/docs/" looks up the same candidates as "/docs", and "/"
    // becomes empty and then the index.
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    // The check needs both forms and has to run before the lookup, while the raw text still shows
    // encoded separators.
    if (!is_safe_path(raw, path)) return plain_response(400, "Invalid asset path");
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = kIndex;

    const auto key = find_key(assets, path);
    if (key.empty()) return plain_response(404, "Asset not found");
    auto decoded = assets.get(key);
    // Two failures meet here: an error from get, whose message becomes the body, and a success
    // without data, which gets a fixed text.
    if (!decoded || !*decoded) {
        return plain_response(500, decoded ? std::string_view("Asset not found") : decoded.error().message());
    }
    AssetResponse response{
        .body = std::move(**decoded), .headers = {{"X-Content-Type-Options", "nosniff"}}, .key = key};
    // Tests the resolved key, not the request path, so a fallback from "/docs" to "docs.html" is
    // also treated as a page. Its type is set directly, since content_type_for would let a
    // matching signature outrank the extension.
    if (key.ends_with(".html")) {
        response.content_type = "text/html";
        response.headers.emplace_back("Content-Security-Policy",
                                      secure_page(response.body, assets.csp_hashes(key), policy));
    } else {
        response.content_type = content_type_for(key, response.body);
    }
    return response;
}

}  // namespace webview::assets

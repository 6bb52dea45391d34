/*
 * Serves files that are held in memory as brotli streams, decompressing one afresh on each get,
 * and gathers the content security policy hashes that belong to a page. Lookups by key first pass
 * through normalize_key, so the different spellings it folds together reach the same entry. The
 * decoder reports damaged data as an error, which get keeps apart from a key that is not in the
 * table.
 */
#include "webview/assets/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "shared_lib/utf8/utf8.hpp"

namespace webview::assets {

namespace {

using namespace shared_lib::errors;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

// Puts a slash in front where there is none and a replacement character where decoding fails:
// "index.html" becomes "/index.html", and an empty key becomes "/". The loop relies on decode_utf8
// moving i forward on failure too, or it would not end.
std::string normalize_key(std::string_view key) {
    std::string normalized;
    normalized.reserve(key.size() + 1);
    if (!key.starts_with('/')) normalized.push_back('/');
    std::size_t i = 0;
    while (i < key.size()) {
        const auto start = i;
        if (shared_lib::utf8::decode_utf8(key, i) < 0) {
            normalized.append(kReplacementCharacter);
        } else {
            normalized.append(key.substr(start, i - start));
        }
    }
    return normalized;
}

shared_lib::AppResult<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::unexpected(application::create_generic_error(ErrorCode::Error, "Brotli decoder unavailable"));
    }
    std::vector<std::uint8_t> out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    while (true) {
        // The output size is not known beforehand, so it is gathered in pieces of 64 KiB: 150000
        // bytes take two full chunks of 65536 and a last one of 18928. The decoder keeps its place
        // in the input through available_in and next_in.
        std::uint8_t chunk[64 * 1024];
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is looked at, since the call that reports success can also
        // deliver the last bytes.
        out.insert(out.end(), chunk, next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) {
                    return std::unexpected(
                        application::create_generic_error(ErrorCode::InvalidType, "Trailing data after brotli stream"));
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            // The whole stream was handed over at the start, so a wish for more input means that
            // it is cut short; an empty stream ends here too.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::unexpected(application::create_generic_error(ErrorCode::InvalidType, "Unexpected EOF"));
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(application::create_generic_error(
                    ErrorCode::InvalidType,
                    std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())))));
        }
    }
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedAsset> table, std::vector<CspHash> every_page,
                               std::map<std::string, std::vector<CspHash>, std::less<>> per_page)
    : every_page_(std::move(every_page)), per_page_(std::move(per_page)) {
    // Table keys are stored as they come, while lookups normalize theirs, so the table must
    // already hold normalized keys; the same goes for per_page.
    for (const auto& asset : table) files_.emplace(std::string(asset.key), asset.brotli);
}

shared_lib::AppResult<std::optional<std::vector<std::uint8_t>>> EmbeddedAssets::get(std::string_view key) const {
    const auto found = files_.find(normalize_key(key));
    if (found == files_.end()) return std::nullopt;
    auto decoded = brotli_decode(found->second);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(*decoded);
}

bool EmbeddedAssets::contains(std::string_view key) const { return files_.contains(normalize_key(key)); }

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view key) const {
    auto hashes = every_page_;
    if (const auto page = per_page_.find(normalize_key(key)); page != per_page_.end()) {
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    }
    return hashes;
}

// The views point into the keys of files_ and must not outlive this object.
std::vector<std::string_view> EmbeddedAssets::keys() const {
    std::vector<std::string_view> keys;
    for (const auto& [key, stream] : files_) keys.push_back(key);
    return keys;
}

}  // namespace webview::assets

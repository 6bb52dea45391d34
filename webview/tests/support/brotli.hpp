#pragma once

// Brotli streams made at test time, for asset tables of the tests' own.

#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace webview::testing {

inline std::vector<std::uint8_t> brotli(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
        return {};
    }
    out.resize(size);
    return out;
}

}  // namespace webview::testing

// One image decoder under libFuzzer: QUILLMOOR_FUZZ_DECODER names it (jpeg,
// png, gif, webp, or image for the whole loader, every format by its
// signature). Built without libFuzzer, replay_main.cpp feeds it files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "assets/decoders.hpp"
#include "graphics_engine/assets/image_decode.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

namespace assets = graphics_engine::assets;
using Decoder = assets::decoders::Decoded (*)(std::span<const std::byte>);

assets::decoders::Decoded load_any(std::span<const std::byte> bytes) {
    auto loaded = assets::load_image_from_bytes(bytes);
    if (!loaded) return std::unexpected(loaded.error().message());
    return std::move(*loaded);
}

Decoder decoder_named(std::string_view name) {
    if (name == "jpeg") return assets::decoders::decode_jpeg;
    if (name == "png") return assets::decoders::decode_png;
    if (name == "gif") return assets::decoders::decode_gif;
    if (name == "webp") return assets::decoders::decode_webp;
    if (name == "image") return load_any;
    std::abort();
}

const Decoder kDecoder = decoder_named(QUILLMOOR_FUZZ_DECODER);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused input would log its error.
    shared_lib::logging::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = kDecoder({reinterpret_cast<const std::byte*>(data), size});
    if (!decoded) return 0;
    // The buffer holds exactly the pixels its size promises; reading all of
    // it lets AddressSanitizer catch a short one.
    const std::size_t sample = decoded->sample == assets::DecodedImage::Sample::U8    ? 1
                               : decoded->sample == assets::DecodedImage::Sample::U16 ? 2
                                                                                      : 4;
    if (decoded->data.size() != std::size_t{decoded->width} * decoded->height * 4 * sample) std::abort();
    std::uint8_t folded = 0;
    for (const std::byte b : decoded->data.bytes()) folded ^= std::to_integer<std::uint8_t>(b);
    volatile std::uint8_t sink = folded;
    (void)sink;
    return 0;
}

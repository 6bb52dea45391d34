/*
 * Turns the bytes of an encoded image into pixels in memory. The leading bytes pick the format, a
 * switch hands the data to that format's decoder, and the result is a DecodedImage of four
 * channels whose samples are 8-bit, 16-bit or float. Errors travel as plain text through the
 * decoders and become an application error in load_image_from_bytes. Two later steps work on the
 * result: to_rgba8 brings the sample kinds down to bytes, and scale_to_fit then averages blocks of
 * those bytes, so it must come second.
 */
#include "graphics_engine/assets/image_decode.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <stb_image.h>

#include "assets/decoders.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"

namespace graphics_engine::assets {

using shared_lib::errors::ErrorCause;
using shared_lib::errors::application::create_generic_error;

namespace {

constexpr std::string_view kImageDecodeLogTarget = "graphics_engine::assets";

// The length is tested first, so memcmp does not read past a short input. With at = 8 and a
// four-byte signature, at least 12 bytes are needed.
bool starts_with(std::span<const std::byte> bytes, std::string_view signature, std::size_t at = 0) {
    return bytes.size() >= at + signature.size() &&
           std::memcmp(bytes.data() + at, signature.data(), signature.size()) == 0;
}

const stbi_uc* stb_bytes(std::span<const std::byte> bytes) { return reinterpret_cast<const stbi_uc*>(bytes.data()); }

// stb_image allocates with malloc: its buffer is taken over as it is.
template <typename Sample>
DecodedImage take_stb(Sample* pixels, int width, int height, DecodedImage::Sample kind) {
    // Width and height must be positive here, because they are cast to unsigned. The byte count is
    // worked out in size_t with four channels, which holds because decode_stb asks stb_image for
    // four whatever the file has.
    DecodedImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), kind, {}};
    out.data = PixelBuffer::adopt(pixels, std::size_t{out.width} * out.height * 4 * sizeof(Sample));
    return out;
}

// stb_image: BMP and HDR (float), the formats no hardened library here
// reads. Its PNG, JPEG and GIF readers are not reached: they were written
// for trusted files.
decoders::Decoded decode_stb(std::span<const std::byte> bytes) {
    // stb_image takes its length as an int, so a larger span has to be refused before the cast
    // below.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(std::string("image data too large"));
    const int len = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(stb_bytes(bytes), len, &width, &height, &channels))
        return std::unexpected(std::string(stbi_failure_reason()));
    // stbi_info reads only the header, so a small file that claims a huge size is turned away
    // before stb_image allocates its pixels.
    if (auto fits = decoders::check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    // HDR has to go through the float loader; the 8-bit loader would squeeze its range into bytes.
    if (guess_format(bytes) == ImageFormat::Hdr) {
        float* pixels = stbi_loadf_from_memory(stb_bytes(bytes), len, &width, &height, &channels, 4);
        if (!pixels) return std::unexpected(std::string(stbi_failure_reason()));
        return take_stb(pixels, width, height, DecodedImage::Sample::F32);
    }
    stbi_uc* pixels = stbi_load_from_memory(stb_bytes(bytes), len, &width, &height, &channels, 4);
    if (!pixels) return std::unexpected(std::string(stbi_failure_reason()));
    return take_stb(pixels, width, height, DecodedImage::Sample::U8);
}

// The returned image keeps the sample kind its decoder chose, so callers that want bytes still
// need to_rgba8. Each case returns, which leaves the last line for a value that none of the cases
// names.
decoders::Decoded decode(ImageFormat format, std::span<const std::byte> bytes) {
    switch (format) {
        case ImageFormat::Png: return decoders::decode_png(bytes);
        case ImageFormat::Jpeg: return decoders::decode_jpeg(bytes);
        case ImageFormat::Gif: return decoders::decode_gif(bytes);
        case ImageFormat::WebP: return decoders::decode_webp(bytes);
        case ImageFormat::Tiff: return decoders::decode_tiff(bytes);
        case ImageFormat::OpenExr: return decoders::decode_exr(bytes);
        case ImageFormat::Qoi: return decoders::decode_qoi(bytes);
        case ImageFormat::Farbfeld: return decoders::decode_farbfeld(bytes);
        case ImageFormat::Dds: return decoders::decode_dds(bytes);
        case ImageFormat::Ico:
            // An icon's picture is a PNG or a BMP.
            return decoders::decode_ico(bytes, [](std::span<const std::byte> picture) {
                // decode_ico puts a BMP file header before a picture that is not PNG, so the
                // second branch receives a complete BMP file. It yields 8-bit RGBA, which
                // decode_ico needs when it writes the mask into the alpha bytes.
                return guess_format(picture) == ImageFormat::Png ? decoders::decode_png(picture) : decode_stb(picture);
            });
        case ImageFormat::Pnm: return decoders::decode_pnm(bytes);
        case ImageFormat::Bmp:
        case ImageFormat::Hdr: return decode_stb(bytes);
    }
    return std::unexpected(std::string("unknown image format"));
}

// Rounds to the nearest step, as 65535 = 255 × 257. So 128 gives 256 / 257 = 0, 129 gives 257 /
// 257 = 1, and 65535 gives 65663 / 257 = 255. The sum is made in 32 bits because 65535 + 128 does
// not fit in 16.
std::uint8_t from_u16(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257); }

// Clamps to 0..1 and rounds, with no tone curve: 0.5 becomes lround(127.5) = 128, and 3.0 becomes
// 255. The comparison is negated so that NaN, which fails every comparison, also ends as 0 and
// does not reach lround.
std::uint8_t from_f32(float v) {
    if (!(v > 0.0f)) return 0;  // NaN as well
    return static_cast<std::uint8_t>(std::lround(std::min(v, 1.0f) * 255.0f));
}

}  // namespace

namespace decoders {

// The decoders call this before they size a buffer from numbers in the file. The parameters are
// signed 64-bit so that negative sizes and unsigned 32-bit ones both arrive unchanged.
std::expected<void, std::string> check_pixels_text(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::unexpected(fmt::format("image has no pixels ({} × {})", width, height));
    // Both sides are positive by now, so the casts keep their values, and two sides below 2^32
    // multiply without wrapping in 64 bits. An image of exactly kMaxImagePixels passes.
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
        return std::unexpected(fmt::format("image of {} × {} pixels is larger than the limit of {} pixels", width,
                                           height, kMaxImagePixels));
    return {};
}

}  // namespace decoders

// Looks at leading bytes alone, so a match does not mean that the rest of the data is whole. Empty
// or unknown input gives nullopt.
std::optional<ImageFormat> guess_format(std::span<const std::byte> bytes) {
    struct Signature {
        std::string_view bytes;
        ImageFormat format;
    };
    // Signatures with a zero byte inside are built with an explicit length. From a bare literal
    // the string_view would stop at the first zero, and the icon signature would become empty and
    // match everything.
    static constexpr Signature kSignatures[] = {
        {"\x89PNG\r\n\x1a\n", ImageFormat::Png},
        {"\xff\xd8\xff", ImageFormat::Jpeg},
        {"GIF87a", ImageFormat::Gif},
        {"GIF89a", ImageFormat::Gif},
        {"BM", ImageFormat::Bmp},
        {std::string_view("\0\0\1\0", 4), ImageFormat::Ico},
        {std::string_view("II*\0", 4), ImageFormat::Tiff},
        {std::string_view("MM\0*", 4), ImageFormat::Tiff},
        {"DDS ", ImageFormat::Dds},
        {"#?RADIANCE", ImageFormat::Hdr},
        {"#?RGBE", ImageFormat::Hdr},
        {"\x76\x2f\x31\x01", ImageFormat::OpenExr},
        {"farbfeld", ImageFormat::Farbfeld},
        {"qoif", ImageFormat::Qoi},
    };
    for (const auto& s : kSignatures)
        if (starts_with(bytes, s.bytes)) return s.format;
    // RIFF is a container shared with other kinds of file, so the name at byte 8 has to match too.
    // Bytes 4 to 7 hold a length and are not compared.
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
    // The length test here is what lets decode_pnm read its second byte without a check of its
    // own.
    if (bytes.size() >= 2 && bytes[0] == std::byte{'P'} && bytes[1] >= std::byte{'1'} && bytes[1] <= std::byte{'7'})
        return ImageFormat::Pnm;
    return std::nullopt;
}

// Decoder errors are passed on as the cause of one general error. The time is logged for
// successful loads only, since a failure returns before that line.
AppResult<DecodedImage> load_image_from_bytes(std::span<const std::byte> bytes) {
    const auto start = std::chrono::steady_clock::now();
    const auto format = guess_format(bytes);
    decoders::Decoded decoded =
        format ? decode(*format, bytes) : decoders::Decoded(std::unexpected(std::string("unknown image format")));
    if (!decoded)
        return std::unexpected(create_generic_error(shared_lib::ErrorCode::Error, "Failed to read image bytes",
                                                    std::nullopt, ErrorCause::named("ImageError", decoded.error())));
    shared_lib::logging::debug(kImageDecodeLogTarget, "loaded image from bytes in {}",
                               shared_lib::utils::duration::duration_text(std::chrono::steady_clock::now() - start));
    // The image sits inside the expected, so a plain return would not move it out; the explicit
    // move avoids copying the pixel buffer.
    return std::move(*decoded);
}

// Takes the image by value so that 8-bit pixels can be handed over without a copy. The other kinds
// get a new buffer of one byte per sample, and alpha is converted in the same way as colour.
ImageAsset to_rgba8(DecodedImage image) {
    ImageAsset out{image.width, image.height, {}};
    const std::size_t samples = std::size_t{image.width} * image.height * 4;
    switch (image.sample) {
        case DecodedImage::Sample::U8: out.pixels = std::move(image.data); break;
        case DecodedImage::Sample::U16:
            out.pixels = PixelBuffer::zeroed(samples);
            for (std::size_t i = 0; i < samples; ++i) {
                std::uint16_t v;
                // The buffer is raw bytes, so the sample is copied out instead of being read
                // through a cast pointer. It is read in the machine's own byte order, the order in
                // which the decoders store it.
                std::memcpy(&v, image.data.data() + i * 2, 2);
                out.pixels[i] = std::byte{from_u16(v)};
            }
            break;
        case DecodedImage::Sample::F32:
            out.pixels = PixelBuffer::zeroed(samples);
            for (std::size_t i = 0; i < samples; ++i) {
                float v;
                std::memcpy(&v, image.data.data() + i * 4, 4);
                out.pixels[i] = std::byte{from_f32(v)};
            }
            break;
    }
    return out;
}

// Expects four bytes per pixel, as to_rgba8 produces. An image that already has the kept size is
// returned untouched.
ImageAsset scale_to_fit(ImageAsset image) {
    const auto [width, height] = shared_lib::studio::source::kept_image_size(image.width, image.height);
    if (width == image.width && height == image.height) return image;
    // Each kept pixel is the mean of the block of source pixels it covers.
    ImageAsset out{width, height, PixelBuffer::zeroed(std::size_t{width} * height * 4)};
    const std::byte* from = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        // Integer bounds make neighbouring blocks meet without gap or overlap when shrinking. From
        // 5 rows to 2, row 0 covers source rows 0 and 1, and row 1 covers rows 2 to 4. The product
        // is 64-bit because two 32-bit sizes can exceed 32 bits.
        const std::uint64_t y0 = std::uint64_t{y} * image.height / height;
        // At least one source row is kept in the block, otherwise count could be 0 and the
        // division below would fail.
        const std::uint64_t y1 = std::max(y0 + 1, std::uint64_t{y + 1} * image.height / height);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint64_t x0 = std::uint64_t{x} * image.width / width;
            const std::uint64_t x1 = std::max(x0 + 1, std::uint64_t{x + 1} * image.width / width);
            std::array<std::uint64_t, 4> sum{};
            for (std::uint64_t sy = y0; sy < y1; ++sy)
                for (std::uint64_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += std::to_integer<std::uint64_t>(from[(sy * image.width + sx) * 4 + c]);
            // Blocks can differ in size, so the divisor is worked out for each one. Adding half of
            // it rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
            const std::uint64_t count = (y1 - y0) * (x1 - x0);
            for (int c = 0; c < 4; ++c)
                out.pixels[(std::size_t{y} * width + x) * 4 + c] =
                    std::byte(static_cast<std::uint8_t>((sum[c] + count / 2) / count));
        }
    }
    return out;
}

}  // namespace graphics_engine::assets

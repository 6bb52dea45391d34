#pragma once

// Encoded images held in memory to pixels. The format is told by the bytes'
// own signature, never by a file name: PNG, JPEG, GIF (its first frame),
// WebP, BMP, ICO, TIFF, DDS (DXT1, DXT3, DXT5 and uncompressed), Radiance
// HDR, OpenEXR, the PNM family, farbfeld and QOI. Anything else, and any
// image above `kMaxImagePixels`, fails with "Failed to read image bytes".
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "graphics_engine/messages/messages.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/source/budgets.hpp"

namespace graphics_engine::assets {

using messages::ImageAsset;
using messages::PixelBuffer;
using shared_lib::AppResult;

// 8K UHD fits; four times that would need gigabytes once decoded.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP, Bmp, Ico, Tiff, Dds, Hdr, OpenExr, Pnm, Farbfeld, Qoi };

// The format whose signature opens `bytes`; nothing for unknown content.
std::optional<ImageFormat> guess_format(std::span<const std::byte> bytes);

// A decoded image in the depth it was stored with: four channels (RGBA),
// rows from the top, no padding; 16-bit and float samples in the machine's
// byte order.
struct DecodedImage {
    enum class Sample : std::uint8_t { U8, U16, F32 };
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Sample sample = Sample::U8;
    PixelBuffer data;
};

AppResult<DecodedImage> load_image_from_bytes(std::span<const std::byte> bytes);

// Eight bits per channel: 16-bit samples rounded, float samples clamped to
// 0..1 and scaled. An 8-bit image's buffer is taken over, not copied.
ImageAsset to_rgba8(DecodedImage image);

// An image whose longer side is above `kMaxImageSide`, scaled down to the
// size the studio keeps it at (`kept_image_size`: its aspect kept, each pixel
// the mean of the ones it covers); any other as it is.
ImageAsset scale_to_fit(ImageAsset image);

}  // namespace graphics_engine::assets

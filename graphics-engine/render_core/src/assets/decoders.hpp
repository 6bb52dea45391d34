#pragma once

// The decoders behind `load_image_from_bytes` for every format but BMP and
// HDR (stb_image's). Each takes the whole file, checks every length and
// offset against it before reading (or has its library do so), and refuses
// images above the pixel limit before allocating their pixels. Failures
// are the detail text of "Failed to read image bytes".

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "graphics_engine/assets/image_decode.hpp"

namespace graphics_engine::assets::decoders {

using Decoded = std::expected<DecodedImage, std::string>;

// Width and height at least 1 and their product within kMaxImagePixels.
std::expected<void, std::string> check_pixels_text(std::int64_t width, std::int64_t height);

// Through libpng, libjpeg-turbo, giflib and libwebp (web_formats.cpp).
// PNG in its own depth (8 or 16 bits); GIF's first picture only.
Decoded decode_png(std::span<const std::byte> bytes);
Decoded decode_jpeg(std::span<const std::byte> bytes);
Decoded decode_gif(std::span<const std::byte> bytes);
Decoded decode_webp(std::span<const std::byte> bytes);

Decoded decode_qoi(std::span<const std::byte> bytes);
Decoded decode_farbfeld(std::span<const std::byte> bytes);
Decoded decode_dds(std::span<const std::byte> bytes);
// P1 to P7 (P7 is PAM).
Decoded decode_pnm(std::span<const std::byte> bytes);
// The largest picture of the icon, a PNG or a BMP without its file header
// (decoded by `decode_image`, which reads both).
Decoded decode_ico(std::span<const std::byte> bytes,
                   const std::function<Decoded(std::span<const std::byte>)>& decode_image);
// Whether the first picture of a GIF, or a JPEG's last scan, ends within
// the bytes: a cut file is refused before its library reads it (libjpeg
// would fill the missing rows in grey).
bool gif_first_frame_complete(std::span<const std::byte> bytes);
bool jpeg_complete(std::span<const std::byte> bytes);
Decoded decode_tiff(std::span<const std::byte> bytes);
Decoded decode_exr(std::span<const std::byte> bytes);

}  // namespace graphics_engine::assets::decoders

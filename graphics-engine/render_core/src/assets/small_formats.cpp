// QOI, farbfeld, DDS, ICO and the PNM maps stb_image does not read.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "assets/decoders.hpp"

namespace graphics_engine::assets::decoders {

namespace {

using Sample = DecodedImage::Sample;

// There is no bounds check here or in the readers built on it, so callers compare lengths first.
std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t at) {
    return std::to_integer<std::uint8_t>(bytes[at]);
}

// Bytes are widened to 32 unsigned bits before the shift; as plain ints, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t be32(std::span<const std::byte> b, std::size_t at) {
    return std::uint32_t{byte_at(b, at)} << 24 | std::uint32_t{byte_at(b, at + 1)} << 16 |
           std::uint32_t{byte_at(b, at + 2)} << 8 | byte_at(b, at + 3);
}
std::uint16_t le16(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(byte_at(b, at) | byte_at(b, at + 1) << 8);
}
std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
    return std::uint32_t{le16(b, at)} | std::uint32_t{le16(b, at + 2)} << 16;
}

// An 8-bit RGBA image of the given size, filled with zeros.
std::expected<DecodedImage, std::string> rgba8(std::int64_t width, std::int64_t height) {
    // The size is checked before the buffer is allocated, so the decoders that start from this
    // function need no check of their own.
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    DecodedImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), Sample::U8, {}};
    out.data = PixelBuffer::zeroed(std::size_t(width) * std::size_t(height) * 4);
    return out;
}

// Takes the index of a pixel, not of a byte, and does not check it.
void put(DecodedImage& image, std::size_t pixel, std::array<std::uint8_t, 4> rgba) {
    std::memcpy(image.data.data() + pixel * 4, rgba.data(), 4);
}

const std::string kTruncated = "image data ends early";

}  // namespace

// Rebuilds the pixels in order from the previous pixel and a table of 64 recent ones, so decoding
// cannot start in the middle. The signature is not looked at again here. Data that ends before the
// last pixel is an error, not a partly filled image.
Decoded decode_qoi(std::span<const std::byte> bytes) {
    constexpr std::size_t kHeader = 14;
    constexpr std::array<std::uint8_t, 8> kEnd{0, 0, 0, 0, 0, 0, 0, 1};
    // Room for the header and the end marker is needed even before any pixel data, and this also
    // keeps the subtraction for end from wrapping.
    if (bytes.size() < kHeader + kEnd.size()) return std::unexpected(kTruncated);
    const std::uint8_t channels = byte_at(bytes, 12);
    if (channels != 3 && channels != 4) return std::unexpected(fmt::format("QOI with {} channels", channels));
    auto image = rgba8(be32(bytes, 4), be32(bytes, 8));
    if (!image) return image;
    std::array<std::array<std::uint8_t, 4>, 64> index{};
    // The format starts from opaque black. Alpha changes only through a full RGBA chunk or a table
    // entry, so it stays 255 until one of these sets it.
    std::array<std::uint8_t, 4> px{0, 0, 0, 255};
    // Chunks must stop before the eight-byte marker, so its bytes are not taken for pixels.
    const std::size_t end = bytes.size() - kEnd.size();
    std::size_t at = kHeader;
    std::size_t run = 0;
    const std::size_t count = std::size_t{image->width} * image->height;
    for (std::size_t i = 0; i < count; ++i) {
        // A pending run repeats px without reading a byte or touching the table.
        if (run > 0) {
            --run;
        } else {
            if (at >= end) return std::unexpected(kTruncated);
            const std::uint8_t b1 = byte_at(bytes, at++);
            auto need = [&](std::size_t n) { return at + n <= end; };
            // These two values share their top bits with the run chunk, so they have to be tested
            // before the two-bit tags. The first carries three bytes and leaves alpha as it was;
            // the second carries four.
            if (b1 == 0xfe || b1 == 0xff) {
                const std::size_t n = b1 == 0xfe ? 3 : 4;
                if (!need(n)) return std::unexpected(kTruncated);
                for (std::size_t c = 0; c < n; ++c) px[c] = byte_at(bytes, at + c);
                at += n;
            } else if ((b1 & 0xc0) == 0x00) {
                // The tag bits are zero, so the byte itself is an index from 0 to 63.
                px = index[b1];
            } else if ((b1 & 0xc0) == 0x40) {
                // Each two-bit field holds a difference from -2 to 1, stored with 2 added. The
                // cast wraps it as the format requires: 0 with a difference of -1 becomes 255.
                px[0] = static_cast<std::uint8_t>(px[0] + ((b1 >> 4) & 3) - 2);
                px[1] = static_cast<std::uint8_t>(px[1] + ((b1 >> 2) & 3) - 2);
                px[2] = static_cast<std::uint8_t>(px[2] + (b1 & 3) - 2);
            } else if ((b1 & 0xc0) == 0x80) {
                if (!need(1)) return std::unexpected(kTruncated);
                const std::uint8_t b2 = byte_at(bytes, at++);
                // Green's difference comes first, and those of red and blue are given relative to
                // it. For bytes 0xa5 and 0x93, vg is 37 - 32 = 5, red changes by 5 - 8 + 9 = 6 and
                // blue by 5 - 8 + 3 = 0.
                const int vg = (b1 & 0x3f) - 32;
                px[0] = static_cast<std::uint8_t>(px[0] + vg - 8 + ((b2 >> 4) & 0x0f));
                px[1] = static_cast<std::uint8_t>(px[1] + vg);
                px[2] = static_cast<std::uint8_t>(px[2] + vg - 8 + (b2 & 0x0f));
            } else {
                // The stored count excludes the pixel written in this pass: 0xc5 sets run to 5 and
                // gives six equal pixels in all.
                run = b1 & 0x3f;
            }
            // The slot follows from the colour alone, so a new colour replaces an older one with
            // the same hash. This must happen after px is updated, since later index chunks rely
            // on the same placement.
            index[(px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64] = px;
        }
        put(*image, i, px);
    }
    // Compares the last eight bytes of the input, wherever the chunks stopped. Input cut short is
    // thus refused even if it held enough pixels.
    if (!std::equal(kEnd.begin(), kEnd.end(), bytes.begin() + static_cast<std::ptrdiff_t>(end),
                    [](std::uint8_t e, std::byte b) { return std::byte{e} == b; }))
        return std::unexpected(std::string("QOI end marker missing"));
    return image;
}

// Sixteen header bytes, with big-endian width and height at 8 and 12, come before four 16-bit
// samples per pixel. The samples are turned to the machine's byte order, which to_rgba8 expects.
// Extra bytes after the pixels are ignored.
Decoded decode_farbfeld(std::span<const std::byte> bytes) {
    if (bytes.size() < 16) return std::unexpected(kTruncated);
    const std::int64_t width = be32(bytes, 8);
    const std::int64_t height = be32(bytes, 12);
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    const std::size_t samples = std::size_t(width) * std::size_t(height) * 4;
    // The subtraction cannot wrap because 16 bytes were required above, and the size limit has
    // already been applied to the sample count.
    if (bytes.size() - 16 < samples * 2) return std::unexpected(kTruncated);
    DecodedImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), Sample::U16, {}};
    out.data = PixelBuffer::zeroed(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::uint16_t>(byte_at(bytes, 16 + i * 2) << 8 | byte_at(bytes, 17 + i * 2));
        std::memcpy(out.data.data() + i * 2, &v, 2);
    }
    return out;
}

namespace {

// Repeats the top bits in the freed low bits so that the full range is reached: red 31 becomes 248
// | 7 = 255, and red 16 becomes 128 | 4 = 132.
std::array<std::uint8_t, 4> rgb565(std::uint16_t c) {
    const int r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
    return {static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
            static_cast<std::uint8_t>(b << 3 | b >> 2), 255};
}

// Weighted mean, rounded down; the weights must not add up to zero. For 30 and 90, weights 2 and 1
// give 150 / 3 = 50.
std::uint8_t mix(std::uint8_t a, std::uint8_t b, int wa, int wb) {
    return static_cast<std::uint8_t>((a * wa + b * wb) / (wa + wb));
}

// The sixteen colours of a DXT colour block, row by row. `three_colour`
// allows the punch-through mode of DXT1.
std::array<std::array<std::uint8_t, 4>, 16> colour_block(std::span<const std::byte> block, bool three_colour) {
    // The order of the two stored colours selects the mode. If the first is larger, or
    // three_colour is false, two blends at one and two thirds fill the palette. Otherwise there is
    // one blend halfway, and the last entry is transparent black.
    const std::uint16_t c0 = le16(block, 0), c1 = le16(block, 2);
    std::array<std::array<std::uint8_t, 4>, 4> palette{rgb565(c0), rgb565(c1), {}, {}};
    for (int c = 0; c < 3; ++c) {
        if (c0 > c1 || !three_colour) {
            palette[2][c] = mix(palette[0][c], palette[1][c], 2, 1);
            palette[3][c] = mix(palette[0][c], palette[1][c], 1, 2);
        } else {
            palette[2][c] = mix(palette[0][c], palette[1][c], 1, 1);
            palette[3][c] = 0;
        }
    }
    palette[2][3] = 255;
    palette[3][3] = (c0 > c1 || !three_colour) ? 255 : 0;
    std::array<std::array<std::uint8_t, 4>, 16> out{};
    const std::uint32_t indices = le32(block, 4);
    // Two bits for each pixel, lowest bits first, so pixel 0 uses bits 0 and 1, and pixel 15 uses
    // bits 30 and 31.
    for (int i = 0; i < 16; ++i) out[i] = palette[indices >> (2 * i) & 3];
    return out;
}

// Two end values and 48 bits of indices describe sixteen alphas. If the first end is larger, six
// blends lie between them: 200 and 60 give (1200 + 60) / 7 = 180 as the first. Otherwise there are
// four blends, and the last two entries are fixed at 0 and 255.
std::array<std::uint8_t, 16> dxt5_alpha(std::span<const std::byte> block) {
    const std::uint8_t a0 = byte_at(block, 0), a1 = byte_at(block, 1);
    std::array<std::uint8_t, 8> palette{a0, a1};
    if (a0 > a1) {
        for (int i = 1; i < 7; ++i) palette[i + 1] = mix(a0, a1, 7 - i, i);
    } else {
        for (int i = 1; i < 5; ++i) palette[i + 1] = mix(a0, a1, 5 - i, i);
        palette[6] = 0;
        palette[7] = 255;
    }
    std::uint64_t bits = 0;
    // The six index bytes are joined lowest first, because a three-bit index can straddle two
    // bytes.
    for (int i = 0; i < 6; ++i) bits |= std::uint64_t{byte_at(block, 2 + i)} << (8 * i);
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 16; ++i) out[i] = palette[bits >> (3 * i) & 7];
    return out;
}

// The value of `mask`'s bits in `v`, scaled to 0..255.
std::uint8_t masked(std::uint32_t v, std::uint32_t mask) {
    // A channel without a mask reads as 0. The return also keeps the shift below in range, as
    // countr_zero of 0 is 32.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    // In 64 bits: a mask wider than 24 bits times 255 leaves 32.
    const std::uint64_t max = mask >> shift;
    // For mask 0xf800 and value 0x8000 the shift is 11, the maximum 31, and the result 16 × 255 /
    // 31 = 131, rounded down.
    return static_cast<std::uint8_t>(std::uint64_t{(v & mask) >> shift} * 255 / max);
}

}  // namespace

// Decodes the first picture that follows the 128-byte header, either from 4 × 4 blocks or from
// pixels described by bit masks. Both paths write into one 8-bit RGBA image, and data after that
// picture is not read.
Decoded decode_dds(std::span<const std::byte> bytes) {
    constexpr std::size_t kData = 128;
    if (bytes.size() < kData) return std::unexpected(kTruncated);
    if (le32(bytes, 4) != 124 || le32(bytes, 76) != 32) return std::unexpected(std::string("invalid DDS header"));
    // The header stores the height before the width, hence the swapped offsets. A zero size is
    // refused here, which the divisions by width further down rely on.
    auto image = rgba8(le32(bytes, 16), le32(bytes, 12));
    if (!image) return image;
    const std::size_t width = image->width, height = image->height;
    const std::uint32_t flags = le32(bytes, 80);
    const auto data = bytes.subspan(kData);
    if (flags & 0x4) {  // compressed: the four-character code names the block format
        const std::string_view code(reinterpret_cast<const char*>(bytes.data() + 84), 4);
        const std::size_t block_size = code == "DXT1" ? 8 : (code == "DXT3" || code == "DXT5") ? 16 : 0;
        if (block_size == 0) return std::unexpected(fmt::format("DDS format {:?} is not supported", code));
        // Rounds up, since partial blocks at the right and bottom edges are stored whole: a width
        // of 5 takes 2 blocks.
        const std::size_t bw = (width + 3) / 4, bh = (height + 3) / 4;
        if (data.size() / block_size < bw * bh) return std::unexpected(kTruncated);
        for (std::size_t by = 0; by < bh; ++by) {
            for (std::size_t bx = 0; bx < bw; ++bx) {
                const auto block = data.subspan((by * bw + bx) * block_size, block_size);
                std::array<std::array<std::uint8_t, 4>, 16> px;
                if (code == "DXT1") {
                    px = colour_block(block, true);
                } else {
                    // The first eight of the sixteen bytes hold alpha and the last eight colour.
                    // These formats do not use the punch-through mode, so the order of the two
                    // colours does not matter to them.
                    px = colour_block(block.subspan(8), false);
                    for (int i = 0; i < 16; ++i) {
                        if (code == "DXT3") {
                            // Two pixels share a byte, the low nibble first. Multiplying by 17
                            // spreads 0..15 over 0..255, as 15 × 17 = 255.
                            const int nibble = byte_at(block, i / 2) >> (4 * (i % 2)) & 15;
                            px[i][3] = static_cast<std::uint8_t>(nibble * 17);
                        }
                    }
                    if (code == "DXT5") {
                        const auto alpha = dxt5_alpha(block);
                        for (int i = 0; i < 16; ++i) px[i][3] = alpha[i];
                    }
                }
                for (int i = 0; i < 16; ++i) {
                    const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
                    // Edge blocks reach past the image when a side is not a multiple of 4. Without
                    // this test, an x beyond the width would land in the next row and a y beyond
                    // the height outside the buffer.
                    if (x < width && y < height) put(*image, y * width + x, px[i]);
                }
            }
        }
        return image;
    }
    const std::uint32_t bits = le32(bytes, 88);
    if (!(flags & (0x40 | 0x20000)) || (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return std::unexpected(fmt::format("DDS pixel format of {} bits is not supported", bits));
    const std::size_t step = bits / 8;
    // Dividing instead of multiplying avoids overflow, and the result is the same as asking for
    // step × width × height bytes.
    if (data.size() / step / width < height) return std::unexpected(kTruncated);
    const std::uint32_t r = le32(bytes, 92), g = le32(bytes, 96), b = le32(bytes, 100);
    // The alpha mask counts only if its flag is set. Without it the mask is 0, and the pixels
    // below are made opaque.
    const std::uint32_t a = (flags & 0x1) ? le32(bytes, 104) : 0;
    const bool luminance = flags & 0x20000;
    for (std::size_t i = 0; i < width * height; ++i) {
        std::uint32_t v = 0;
        // Joins the pixel's bytes lowest first, so the masks apply to a little-endian value of 8
        // to 32 bits.
        for (std::size_t k = 0; k < step; ++k) v |= std::uint32_t{byte_at(data, i * step + k)} << (8 * k);
        const std::uint8_t red = masked(v, r);
        put(*image, i,
            {red, luminance ? red : masked(v, g), luminance ? red : masked(v, b),
             a ? masked(v, a) : std::uint8_t{255}});
    }
    return image;
}

// Picks one picture from the directory and has decode_image read it. A PNG is passed on as it is;
// a bitmap is first made into a complete BMP file. The callback must return 8-bit RGBA for
// bitmaps, because the mask is written straight into the alpha bytes.
Decoded decode_ico(std::span<const std::byte> bytes,
                   const std::function<Decoded(std::span<const std::byte>)>& decode_image) {
    if (bytes.size() < 6) return std::unexpected(kTruncated);
    const std::size_t count = le16(bytes, 4);
    if (count == 0) return std::unexpected(std::string("icon without pictures"));
    if (bytes.size() < 6 + count * 16) return std::unexpected(kTruncated);
    // The largest picture; of equal sizes, the deepest.
    std::size_t best = 0;
    auto rank = [&](std::size_t i) {
        const std::size_t at = 6 + i * 16;
        // A side of 256 does not fit in the directory's byte and is stored as 0.
        const int w = byte_at(bytes, at) ? byte_at(bytes, at) : 256;
        const int h = byte_at(bytes, at + 1) ? byte_at(bytes, at + 1) : 256;
        return std::pair{w * h, le16(bytes, at + 6)};
    };
    // Pairs compare by area first and by bit depth second. The comparison is strict, so the
    // earlier of two equal entries stays chosen.
    for (std::size_t i = 1; i < count; ++i)
        if (rank(i) > rank(best)) best = i;
    const std::size_t size = le32(bytes, 6 + best * 16 + 8), offset = le32(bytes, 6 + best * 16 + 12);
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids adding two numbers from the file.
    if (offset > bytes.size() || size > bytes.size() - offset) return std::unexpected(kTruncated);
    const auto picture = bytes.subspan(offset, size);
    static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
    if (picture.size() >= kPng.size() && std::memcmp(picture.data(), kPng.data(), kPng.size()) == 0)
        return decode_image(picture);

    // A BMP without its file header, twice as high as the picture: the colour
    // rows, then a one-bit mask of the transparent pixels.
    if (picture.size() < 40) return std::unexpected(kTruncated);
    const std::uint32_t header = le32(picture, 0);
    const auto width = static_cast<std::int32_t>(le32(picture, 4));
    const auto height = static_cast<std::int32_t>(le32(picture, 8)) / 2;
    const std::uint16_t depth = le16(picture, 14);
    if (header < 40 || header > picture.size() || width <= 0 || height <= 0)
        return std::unexpected(std::string("invalid icon bitmap header"));
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    std::size_t palette = 0;
    // Palettes belong to depths of up to 8 bits and take 4 bytes per colour. A colour count of 0
    // means the full set, so 8 bits give 4 × 256 = 1024 bytes.
    if (depth <= 8) palette = 4 * (le32(picture, 32) ? le32(picture, 32) : (std::size_t{1} << depth));
    std::vector<std::byte> bmp(14);
    const std::size_t pixels_at = 14 + header + palette;
    // The file size, a reserved zero and the offset of the pixels, written below as little-endian
    // after the letters BM. With a 40-byte header and 256 colours, the pixels start at 14 + 40 +
    // 1024 = 1078.
    const std::array<std::uint32_t, 3> fields{static_cast<std::uint32_t>(14 + picture.size()), 0,
                                              static_cast<std::uint32_t>(pixels_at)};
    bmp[0] = std::byte{'B'};
    bmp[1] = std::byte{'M'};
    for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t k = 0; k < 4; ++k) bmp[2 + f * 4 + k] = std::byte(fields[f] >> (8 * k) & 0xff);
    bmp.insert(bmp.end(), picture.begin(), picture.end());
    // Overwrites the doubled height in the copy, 8 bytes into the bitmap header. With the old
    // value the decoder would take the mask for further colour rows.
    for (std::size_t k = 0; k < 4; ++k)
        bmp[14 + 8 + k] = std::byte(static_cast<std::uint32_t>(height) >> (8 * k) & 0xff);
    auto image = decode_image(bmp);
    // A 32-bit picture has its own alpha channel, so the mask is not applied to it.
    if (!image || depth == 32) return image;
    // Rows are padded to multiples of 4 bytes. A width of 17 at 24 bits takes (408 + 31) / 32 × 4
    // = 52 bytes for colour, and its mask row takes 48 / 32 × 4 = 4.
    const std::size_t colour_stride = (std::size_t(width) * depth + 31) / 32 * 4;
    const std::size_t mask_stride = (std::size_t(width) + 31) / 32 * 4;
    const std::size_t mask_at = header + palette + colour_stride * std::size_t(height);
    if (mask_at > picture.size() || picture.size() - mask_at < mask_stride * std::size_t(height))
        return std::unexpected(kTruncated);
    for (std::size_t y = 0; y < std::size_t(height); ++y) {
        // The decoded image starts at the top while the mask is stored from the bottom, so y = 0
        // reads the last mask row. Within a byte the leftmost pixel is the highest bit.
        const std::size_t row = mask_at + (std::size_t(height) - 1 - y) * mask_stride;  // rows from the bottom
        for (std::size_t x = 0; x < std::size_t(width); ++x)
            if (byte_at(picture, row + x / 8) >> (7 - x % 8) & 1)
                image->data[(y * std::size_t(width) + x) * 4 + 3] = std::byte{0};
    }
    return image;
}

namespace {

// Reads the whitespace-separated header numbers of the PNM maps, skipping
// comments.
struct PnmReader {
    std::span<const std::byte> bytes;
    // Starts behind the P and the digit that name the kind.
    std::size_t at = 2;

    void skip_space() {
        while (at < bytes.size()) {
            const char c = static_cast<char>(bytes[at]);
            // The comment is skipped up to its newline, which the next pass takes as whitespace.
            if (c == '#') {
                while (at < bytes.size() && static_cast<char>(bytes[at]) != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
            } else {
                return;
            }
        }
    }
    // Stops on the first byte that is not a digit and leaves it unread; the binary kinds count on
    // this to find where their samples start. No digits, or a value above 32 bits, gives nullopt.
    // The loop ends once v passes that limit, so the 64-bit sum cannot overflow.
    std::optional<std::uint32_t> number() {
        skip_space();
        std::uint64_t v = 0;
        const std::size_t first = at;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && v <= 0xffffffff)
            v = v * 10 + (static_cast<char>(bytes[at++]) - '0');
        if (at == first || v > 0xffffffff) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    // One digit of a P1 map, which needs no space between its digits.
    std::optional<std::uint32_t> bit() {
        skip_space();
        if (at >= bytes.size()) return std::nullopt;
        const char c = static_cast<char>(bytes[at++]);
        if (c != '0' && c != '1') return std::nullopt;
        return c == '1' ? 1u : 0u;
    }
    // The view points into the input, so it is valid as long as those bytes are.
    std::optional<std::string_view> word() {
        skip_space();
        const std::size_t first = at;
        while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
        if (at == first) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(bytes.data() + first), at - first);
    }
};

// The samples of P5, P6 and P7: one byte each, or two (most significant
// first) when the maximum is above 255.
struct BinarySamples {
    std::span<const std::byte> bytes;
    std::size_t at;
    bool wide;

    std::optional<std::uint32_t> operator()() {
        // Tests for the whole sample, so a lone last byte of a two-byte sample counts as the end
        // of the data.
        if (at + (wide ? 2 : 1) > bytes.size()) return std::nullopt;
        const std::uint32_t v = wide ? (byte_at(bytes, at) << 8 | byte_at(bytes, at + 1)) : byte_at(bytes, at);
        at += wide ? 2 : 1;
        return v;
    }
};

// `samples` values of `depth` channels (1 grey, 2 grey and alpha, 3 RGB, 4
// RGBA) up to `maxval`, into an image of 8 or 16 bits.
template <typename Next>
Decoded pnm_image(std::uint32_t width, std::uint32_t height, std::uint32_t depth, std::uint32_t maxval, Next next) {
    // Rejects a maximum of 0 before it is used as a divisor. Header fields that a P7 file left out
    // are still 0 and fail here or in the two checks below.
    if (maxval == 0 || maxval > 65535) return std::unexpected(fmt::format("PNM maximum value {}", maxval));
    if (depth < 1 || depth > 4) return std::unexpected(fmt::format("PNM depth {}", depth));
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    const bool wide = maxval > 255;
    const std::uint32_t top = wide ? 65535 : 255;
    DecodedImage out{width, height, wide ? Sample::U16 : Sample::U8, {}};
    const std::size_t bytes_per = wide ? 2 : 1;
    out.data = PixelBuffer::zeroed(std::size_t{width} * height * 4 * bytes_per);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
        std::array<std::uint32_t, 4> px{0, 0, 0, top};
        for (std::uint32_t c = 0; c < depth; ++c) {
            // Samples are pulled one at a time, row by row and channel by channel. The readers
            // passed in keep their own position, so this order must match the file's.
            auto v = next();
            if (!v) return std::unexpected(kTruncated);
            if (*v > maxval) return std::unexpected(fmt::format("PNM sample {} above the maximum {}", *v, maxval));
            // Stretches 0..maxval to the full range with rounding: 50 of 100 becomes (12750 + 50)
            // / 100 = 128. The product is 64-bit, because 65535 × 65535 plus the rounding term can
            // exceed 32 bits.
            const std::uint32_t scaled = static_cast<std::uint32_t>((std::uint64_t{*v} * top + maxval / 2) / maxval);
            px[c] = scaled;
        }
        if (depth <= 2) {
            // Alpha has to be saved from the second channel before grey is copied over it.
            px[3] = depth == 2 ? px[1] : top;
            px[1] = px[2] = px[0];
        }
        for (int c = 0; c < 4; ++c) {
            if (wide) {
                const auto v = static_cast<std::uint16_t>(px[c]);
                std::memcpy(out.data.data() + (i * 4 + c) * 2, &v, 2);
            } else {
                out.data[i * 4 + c] = std::byte(px[c]);
            }
        }
    }
    return out;
}

}  // namespace

// Needs at least two bytes, which guess_format ensures for data it calls Pnm. The header is read
// here, and the pixel kinds differ only in the function that hands samples to pnm_image.
Decoded decode_pnm(std::span<const std::byte> bytes) {
    const char kind = static_cast<char>(bytes[1]);
    PnmReader r{bytes};
    if (kind == '7') {
        std::uint32_t width = 0, height = 0, depth = 0, maxval = 0;
        // Fields may come in any order, and one given twice keeps its last value.
        for (;;) {
            auto key = r.word();
            if (!key) return std::unexpected(kTruncated);
            if (*key == "ENDHDR") break;
            if (*key == "TUPLTYPE") {
                r.word();
                continue;
            }
            auto v = r.number();
            if (!v) return std::unexpected(std::string("invalid PAM header"));
            if (*key == "WIDTH")
                width = *v;
            else if (*key == "HEIGHT")
                height = *v;
            else if (*key == "DEPTH")
                depth = *v;
            else if (*key == "MAXVAL")
                maxval = *v;
            else
                return std::unexpected(fmt::format("unknown PAM header field {}", *key));
        }
        // The samples begin right after this newline. It is tested and stepped over by hand, as
        // skip_space could swallow sample bytes that look like whitespace.
        if (r.at >= bytes.size() || static_cast<char>(bytes[r.at]) != '\n') return std::unexpected(kTruncated);
        return pnm_image(width, height, depth, maxval, BinarySamples{bytes, r.at + 1, maxval > 255});
    }
    auto width = r.number();
    auto height = r.number();
    if (!width || !height) return std::unexpected(std::string("invalid PNM header"));
    switch (kind) {
        case '1': {
            // 1 is black.
            return pnm_image(*width, *height, 1, 1, [&]() -> std::optional<std::uint32_t> {
                // Inverted because pnm_image takes the maximum as white: a 1 in the file becomes
                // sample 0, black.
                auto b = r.bit();
                return b ? std::optional<std::uint32_t>(1 - *b) : std::nullopt;
            });
        }
        case '2':
        case '3': {
            auto maxval = r.number();
            if (!maxval) return std::unexpected(std::string("invalid PNM header"));
            return pnm_image(*width, *height, kind == '2' ? 1 : 3, *maxval, [&] { return r.number(); });
        }
        case '5':
        case '6': {
            // One whitespace byte after the maximum, then samples of one or
            // two bytes (most significant first).
            auto maxval = r.number();
            if (!maxval) return std::unexpected(std::string("invalid PNM header"));
            // The reader's sample width uses the same limit of 255 as pnm_image, and the two must
            // stay in step.
            return pnm_image(*width, *height, kind == '5' ? 1 : 3, *maxval,
                             BinarySamples{bytes, r.at + 1, *maxval > 255});
        }
        case '4': {
            // One whitespace byte, then rows of bits padded to whole bytes.
            std::size_t at = r.at + 1;
            const std::size_t stride = (std::size_t{*width} + 7) / 8;
            std::size_t i = 0;
            const std::size_t w = *width;
            return pnm_image(*width, *height, 1, 1, [&]() -> std::optional<std::uint32_t> {
                // The width is not 0 here, since pnm_image refuses empty sizes before it asks for
                // a sample. For w = 10 the stride is 2 bytes, and sample 13 is y = 1, x = 3, found
                // in byte 2 at bit 4.
                const std::size_t y = i / w, x = i % w;
                ++i;
                const std::size_t byte = at + y * stride + x / 8;
                if (byte >= bytes.size()) return std::nullopt;
                return 1 - (byte_at(bytes, byte) >> (7 - x % 8) & 1);
            });
        }
        default: return std::unexpected(fmt::format("PNM kind P{} is not supported", kind));
    }
}

// Walks the block structure without decompressing and tells whether the first image's data runs to
// its closing empty block. Data that ends earlier, or a block of another kind before an image,
// gives false.
bool gif_first_frame_complete(std::span<const std::byte> bytes) {
    std::size_t at = 13;
    if (bytes.size() < at) return false;
    // Size in bytes of a colour table: three bytes for each of 2 to 256 colours. Flags of 0xf7
    // give 3 × (2 << 7) = 768, and without the top bit there is no table.
    auto table = [&](std::uint8_t flags) { return flags & 0x80 ? 3 * (std::size_t{2} << (flags & 7)) : 0; };
    at += table(byte_at(bytes, 10));
    // Data sub-blocks up to the empty one.
    auto skip_blocks = [&] {
        while (at < bytes.size()) {
            const std::size_t n = byte_at(bytes, at++);
            if (n == 0) return true;
            // May step past the end of the input; the loop condition then fails and the result is
            // false.
            at += n;
        }
        return false;
    };
    while (at < bytes.size()) {
        const std::uint8_t kind = byte_at(bytes, at);
        if (kind == 0x21) {  // extension: its label, then its blocks
            at += 2;
            if (!skip_blocks()) return false;
        } else if (kind == 0x2c) {  // image: descriptor, local colours, code size, data
            // Covers the ten-byte descriptor and the code size byte, so the flags at offset 9 can
            // be read.
            if (bytes.size() - at < 11) return false;
            at += 10 + table(byte_at(bytes, at + 9));
            at += 1;
            return at <= bytes.size() && skip_blocks();
        } else {
            return false;
        }
    }
    return false;
}

// Reports whether an end marker follows the last start of scan. Segment lengths are not followed;
// the bytes are searched for 0xff and the byte after it is examined.
bool jpeg_complete(std::span<const std::byte> bytes) {
    // Inside entropy-coded data a 0xff byte is always followed by 0 or a
    // restart marker, so the markers found here are real ones.
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::optional<std::size_t> last_scan;
    bool ended = false;
    // Stops one byte before the end so that p[1] exists, and the size test keeps empty input from
    // forming a pointer before the data.
    for (const std::uint8_t* p = data; size > 0 && p < data + size - 1;) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, 0xff, static_cast<std::size_t>(data + size - 1 - p)));
        if (!p) break;
        if (p[1] == 0xda) {
            last_scan = static_cast<std::size_t>(p - data);
            // A later scan cancels an earlier end marker, such as that of a thumbnail embedded
            // ahead of the main picture.
            ended = false;
        } else if (p[1] == 0xd9) {
            // An end marker counts only once a scan has begun.
            ended = last_scan.has_value();
        }
        // Moves on by one byte, not two, so that in ff ff d9 the second 0xff is still seen as the
        // start of the marker.
        ++p;
    }
    return ended;
}

}  // namespace graphics_engine::assets::decoders

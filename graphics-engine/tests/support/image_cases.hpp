/*
 * Pairs encoded bytes with the RGBA pixels they must give, the pixels being worked out here and
 * not taken from a decoder. image_cases makes the whole table: its own cases first, then those of
 * web_format_cases moved onto the end. The bytes come from the encoders of image_fixtures.hpp or
 * from the small writers here, which lay a file down byte by byte. Pixel makers such as flat and
 * quarters serve both as an encoder's input and as the expected result, which keeps the two in
 * step. Nothing is kept between calls: each one encodes its images afresh.
 */
#pragma once

// Small images of every format the decoder reads, each with the pixels it
// must decode to: the decoder tests' table, and the seeds of the decoders'
// fuzz targets.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/image_fixtures.hpp"

namespace test_support::images {

// The tables below fill this by position, so a field put in the middle would shift their values.
// `expected` holds width × height × 4 bytes, rows from the top.
struct ImageCase {
    std::string name;
    Bytes bytes;
    std::uint32_t width;
    std::uint32_t height;
    Rgba expected;  // 8-bit RGBA
    // Stays 0 where the stored samples settle the result exactly; the JPEG, lossy WebP, HDR and
    // OpenEXR cases give 1 or 2 for their rounding.
    int tolerance = 0;
};

inline Bytes dxt1_block() {
    Bytes block;
    // The end points are little-endian 5:6:5 values, 0xf800 and 0x001f. The first must stay the
    // larger: in the other order DXT1 switches to its three-colour mode.
    append(block, {0x00, 0xf8, 0x1f, 0x00});  // red, blue: four-colour mode
    // Two bits a pixel, from the lowest up: 0b0100 is index 0 for pixel 0 and index 1, the second
    // end point, for pixel 1. The zero bits above give pixels 2 to 15 index 0.
    append_le32(block, 0b0100);               // pixel 1 blue, the rest red
    return block;
}

// One block covers all 4 × 4 pixels, so 8 bytes after the header complete the file.
inline Bytes dds_dxt1() {
    Bytes out = dds_header(4, 4, 0x4, "DXT1", 0, {0, 0, 0, 0});
    const Bytes block = dxt1_block();
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// DXT5 puts 8 bytes of alpha before the 8 of colour, so the order of the appends matters. The
// colour block is the one DXT1 uses.
inline Bytes dds_dxt5() {
    Bytes out = dds_header(4, 4, 0x4, "DXT5", 0, {0, 0, 0, 0});
    append(out, {255, 0});  // alpha end points: index 0 is 255, index 1 is 0
    std::uint64_t indices = 0;
    // Three bits a pixel: pixel 1 sets bit 3 and pixel 15 bit 45, so the sixteen indices fill 48
    // bits.
    for (int i = 1; i < 16; ++i) indices |= std::uint64_t{1} << (3 * i);  // all but pixel 0 transparent
    // Lowest byte first, and six of them; the integer's two top bytes are not part of the block.
    for (int i = 0; i < 6; ++i) out.push_back(std::byte(indices >> (8 * i) & 0xff));
    const Bytes block = dxt1_block();
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The masks apply to a little-endian word, so the bytes lie as B, G, R, A: 30, 20, 10, 40 reads as
// 0x280a141e, which is red 10, green 20, blue 30, alpha 40.
inline Bytes dds_bgra() {
    Bytes out = dds_header(2, 1, 0x40 | 0x1, "", 32, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000});
    append(out, {30, 20, 10, 40, 3, 2, 1, 255});
    return out;
}

// A mask wider than 24 bits: a 32-bit luminance.
inline Bytes dds_luminance32() {
    Bytes out = dds_header(2, 1, 0x20000, "", 32, {0xffffffff, 0, 0, 0});
    append_le32(out, 0xffffffff);
    // 0x80000000 × 255 / 0xffffffff is just above 127.5 and the table expects 127 with no
    // tolerance, so scaling that rounds to nearest fails here.
    append_le32(out, 0x80000000);
    return out;
}

// The pixels of dxt1_block, with the alpha left to the caller. Blue pixel 1 takes `others_alpha`,
// so the DXT5 case expects 0, 0, 255, 0: the colour stays under a zero alpha.
inline Rgba dxt_expected(std::uint8_t pixel0_alpha, std::uint8_t others_alpha) {
    Rgba out;
    for (int i = 0; i < 16; ++i) {
        if (i == 1)
            out.insert(out.end(), {0, 0, 255, others_alpha});
        else
            out.insert(out.end(), {255, 0, 0, i == 0 ? pixel0_alpha : others_alpha});
    }
    return out;
}

// A 5 × 1 picture in which each pixel is coded from earlier ones, so a change to one opcode alters
// the pixels after it too.
inline Bytes qoi() {
    Bytes out = bytes_of("qoif");
    append_be32(out, 5);
    append_be32(out, 1);
    append(out, {4, 0});
    append(out, {0xff, 10, 20, 30, 40});  // RGBA
    // Two bits a channel, each stored plus 2: 0x76 is 01 11 01 10, so red 3 - 2, green 1 - 2, blue
    // 2 - 2. The pixel becomes 11, 19, 30 and keeps alpha 40.
    append(out, {0x76});                  // difference +1 -1 0
    // Green is stored plus 32, the others plus 8: 0xa4 holds 36, so +4; 0x7a holds 7 and 10, so
    // red moves by 4 - 1 = 3 and blue by 4 + 2 = 6. The pixel becomes 14, 23, 36, 40.
    append(out, {0xa4, 0x7a});            // luma: green +4, red -1, blue +2 relative to it
    // The slot is (3r + 5g + 7b + 11a) mod 64: 30 + 100 + 210 + 440 = 780, which leaves 12.
    append(out, {0x0c});                  // the first pixel again, by its index
    // Runs are stored less one, so zero in the low six bits repeats the pixel once.
    append(out, {0xc0});                  // run of one
    append(out, {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

inline Bytes farbfeld() {
    Bytes out = bytes_of("farbfeld");
    append_be32(out, 1);
    append_be32(out, 1);
    // Four big-endian 16-bit channels; 0x8000 must come out as 128.
    append(out, {0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff});
    return out;
}

// A 2 × 2 icon bitmap of 24 bits: colour rows from the bottom, then the
// mask, whose one set bit makes the top-left pixel transparent.
inline Bytes ico_bmp() {
    Bytes dib;
    append_le32(dib, 40);
    append_le32(dib, 2);
    // Twice the visible height, whereas the icon's directory entry below is given the 2 rows that
    // show.
    append_le32(dib, 4);  // colour and mask
    append(dib, {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) append_le32(dib, 0);
    // Rows take a multiple of four bytes, so 2 × 3 bytes of colour are filled up to 8, and each
    // mask row of two bits to 4.
    append(dib, {0, 0, 255, 0, 255, 0, 0, 0});      // bottom row: red, green (BGR), padding
    append(dib, {255, 0, 0, 255, 255, 255, 0, 0});  // top row: blue, white
    append(dib, {0, 0, 0, 0});                      // mask, bottom row
    append(dib, {0x80, 0, 0, 0});                   // mask, top row
    // The mask changes only the alpha: the table expects the top-left pixel as 0, 0, 255, 0, still
    // blue.
    return ico(2, 2, 24, dib);
}

// A 1 × 1 red GIF whose second frame is blue.
inline Bytes gif() {
    Bytes out = bytes_of("GIF89a");
    // The screen size, then a global table of two colours: index 0 is red, index 1 blue.
    append(out, {1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 255});
    // LZW codes of three bits, lowest bit first: 0x44 0x01 reads as 4 (clear), 0 (the pixel), 5
    // (end). The second frame's 0x4c changes only the middle code, to 1.
    append(out, {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0});
    append(out, {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 0x01, 0});
    append(out, {0x3b});
    return out;
}

// `width` × `height` of one colour: three channels, or four with alpha.
inline Rgba flat(int width, int height, std::initializer_list<std::uint8_t> colour) {
    Rgba out;
    for (int i = 0; i < width * height; ++i) out.insert(out.end(), colour);
    return out;
}

// 16 × 16 in four flat 8 × 8 quarters, one per JPEG block, so that a lossy
// coder keeps every colour: red, green, blue, grey.
inline Rgba quarters(bool alpha) {
    static constexpr std::uint8_t kColours[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {128, 128, 128}};
    Rgba out;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // For x = 9, y = 3 this is 0 × 2 + 1, green.
            const auto* c = kColours[(y / 8) * 2 + x / 8];
            out.insert(out.end(), c, c + 3);
            // Without alpha this is what the JPEG encoders take; with it, what a decoder must
            // return.
            if (alpha) out.push_back(255);
        }
    }
    return out;
}

inline std::vector<ImageCase> web_format_cases() {
    const std::vector<png_color> palette{{200, 10, 20}, {10, 200, 20}, {10, 20, 200}, {250, 250, 250}};
    // Nine is one more than Adam7's 8 × 8 tile, so the passes also meet partly filled tiles at the
    // right and bottom edges.
    PngSpec interlaced{.width = 9, .height = 9, .interlaced = true};
    Rgba interlaced_rgba;
    for (std::uint8_t y = 0; y < 9; ++y) {
        interlaced.rows.emplace_back();
        for (std::uint8_t x = 0; x < 9; ++x) {
            const std::initializer_list<std::uint8_t> rgb{
                static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 20), static_cast<std::uint8_t>(x + y)};
            // The same three samples go to the encoder's row and, with alpha 255, to the expected
            // pixels.
            interlaced.rows.back().insert(interlaced.rows.back().end(), rgb);
            interlaced_rgba.insert(interlaced_rgba.end(), rgb);
            interlaced_rgba.push_back(255);
        }
    }
    std::vector<GifColorType> sixteen;
    Rgba ten_rows;
    for (int i = 0; i < 16; ++i) {
        // The sixteen colours all differ, so a row of the interlaced GIF that lands in the wrong
        // place shows.
        sixteen.push_back(
            {static_cast<GifByteType>(i * 15), static_cast<GifByteType>(255 - i * 15), static_cast<GifByteType>(i)});
        if (i < 10) ten_rows.insert(ten_rows.end(), {sixteen[i].Red, sixteen[i].Green, sixteen[i].Blue, 255});
    }
    const std::vector<GifColorType> primaries{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // Differs from `primaries` at each index, so a decoder that passes over a picture's own table
    // fails.
    const std::vector<GifColorType> local{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    // The 4:2:0 case uses one flat colour because halved chroma would blend the quarters. Packed
    // PNG samples start at the high bits: 0b00011011 is 0, 1, 2, 3, which as 2-bit grey becomes 0,
    // 85, 170, 255. Palette entries past the end of `palette_alpha` are opaque. For CMYK, 200 ×
    // 128 / 255 gives 100.
    return {
        {"colour JPEG", jpeg(16, 16, 3, quarters(false), 100), 16, 16, quarters(true), 2},
        {"progressive JPEG", jpeg_of({.width = 16, .height = 16, .samples = quarters(false), .progressive = true}), 16,
         16, quarters(true), 2},
        {"4:2:0 JPEG", jpeg_of({.width = 16, .height = 16, .samples = flat(16, 16, {10, 200, 60}), .subsampled = true}),
         16, 16, flat(16, 16, {10, 200, 60, 255}), 2},
        // libjpeg alone takes a JFIF file for YCbCr whatever its components.
        {"RGB JPEG named by its components, with a JFIF marker",
         jpeg_of({.width = 16, .height = 16, .stored = JCS_RGB, .samples = quarters(false), .jfif = true}), 16, 16,
         quarters(true), 1},
        // Inverted (Adobe) CMYK: each of C, M, Y times K / 255.
        {"Adobe CMYK JPEG",
         jpeg_of({.width = 8,
                  .height = 8,
                  .input = JCS_CMYK,
                  .stored = JCS_CMYK,
                  .samples = flat(8, 8, {200, 100, 50, 128})}),
         8, 8, flat(8, 8, {100, 50, 25, 255}), 2},
        {"YCCK JPEG",
         jpeg_of({.width = 8,
                  .height = 8,
                  .input = JCS_CMYK,
                  .stored = JCS_YCCK,
                  .samples = flat(8, 8, {200, 100, 50, 128})}),
         8, 8, flat(8, 8, {100, 50, 25, 255}), 2},
        {"2-bit palette PNG with transparency",
         png_of({.width = 4,
                 .height = 1,
                 .bit_depth = 2,
                 .color_type = PNG_COLOR_TYPE_PALETTE,
                 .palette = palette,
                 .palette_alpha = {0, 128},
                 .rows = {{0b00'01'10'11}}}),
         4,
         1,
         {200, 10, 20, 0, 10, 200, 20, 128, 10, 20, 200, 255, 250, 250, 250, 255}},
        {"2-bit grey PNG",
         png_of(
             {.width = 4, .height = 1, .bit_depth = 2, .color_type = PNG_COLOR_TYPE_GRAY, .rows = {{0b00'01'10'11}}}),
         4,
         1,
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"grey PNG with a transparent grey",
         png_of({.width = 2,
                 .height = 1,
                 .color_type = PNG_COLOR_TYPE_GRAY,
                 .transparent = png_color_16{.gray = 50},
                 .rows = {{50, 51}}}),
         2,
         1,
         {50, 50, 50, 0, 51, 51, 51, 255}},
        {"16-bit grey and alpha PNG",
         png_of({.width = 2,
                 .height = 1,
                 .bit_depth = 16,
                 .color_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                 .rows = {{0x80, 0x00, 0xff, 0xff, 0x01, 0x01, 0x00, 0x00}}}),
         2,
         1,
         {128, 128, 128, 255, 1, 1, 1, 0}},
        {"interlaced PNG", png_of(interlaced), 9, 9, interlaced_rgba},
        // The screen starts transparent; the picture's transparent index
        // leaves it so.
        {"GIF picture with a transparent index and colours of its own, on a larger screen",
         gif_of(
             3, 2, primaries, 0,
             {{.left = 1, .width = 2, .height = 2, .local_colours = local, .transparent = 1, .indices = {0, 1, 2, 3}}}),
         3,
         2,
         {0, 0, 0, 0, 1, 2, 3, 255, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"GIF background colour around its picture",
         gif_of(3, 1, primaries, 2, {{.width = 1, .height = 1, .indices = {0}}}),
         3,
         1,
         {255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255}},
        {"interlaced GIF",
         gif_of(1, 10, sixteen, 0,
                {{.width = 1, .height = 10, .interlaced = true, .indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}),
         1, 10, ten_rows},
        {"lossy WebP", webp_lossy(16, 16, flat(16, 16, {200, 100, 50, 255})), 16, 16, flat(16, 16, {200, 100, 50, 255}),
         2},
        {"lossy WebP with alpha", webp_lossy(16, 16, flat(16, 16, {200, 100, 50, 128})), 16, 16,
         flat(16, 16, {200, 100, 50, 128}), 2},
    };
}

inline std::vector<ImageCase> image_cases() {
    // The third pixel has a colour under alpha 0, which PNG keeps, so a decoder that clears or
    // premultiplies it fails.
    const Rgba four{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255};
    const Rgba translucent{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 255, 255, 255, 255};
    // Parentheses, for 64 samples of 128; braces would make a vector of two.
    const Rgba grey(64, 128);
    Rgba grey_rgba;
    for (int i = 0; i < 64; ++i) grey_rgba.insert(grey_rgba.end(), {128, 128, 128, 255});
    const Rgba rgb{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    const Rgba rgb_expected{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255};
    // 16-bit samples come down to 8: 32768 gives 128, 257 gives 1, 127 gives 0. Float samples
    // scale by 255 with no gamma and stop at 255: 0.25 gives 64, 2.0 gives 255. In P1 a 1 is black
    // and the digits need no space between them; in P2 the maximum of 4 stands for 255.
    std::vector<ImageCase> out = {
        {"PNG", png(2, 2, 4, four), 2, 2, four},
        {"16-bit PNG",
         png16(2, 1, {65535, 32768, 0, 65535, 257, 0, 65535, 127}),
         2,
         1,
         {255, 128, 0, 255, 1, 0, 255, 0}},
        {"grey JPEG", jpeg(8, 8, 1, grey, 100), 8, 8, grey_rgba, 2},
        {"GIF, first frame", gif(), 1, 1, {255, 0, 0, 255}},
        {"BMP", bmp(2, 2, 3, rgb), 2, 2, rgb_expected},
        {"HDR", hdr(2, 1, {0.5f, 1.0f, 2.0f, 0.0f, 0.25f, 0.0f}), 2, 1, {128, 255, 255, 255, 0, 64, 0, 255}, 1},
        {"P1", bytes_of("P1\n# a comment\n2 1\n10\n"), 2, 1, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"P2", bytes_of("P2 2 1 4 0 4\n"), 2, 1, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"P3", bytes_of("P3 1 1 255 10 20 30\n"), 1, 1, {10, 20, 30, 255}},
        {"P4",
         [] {
             // Highest bit first, 1 for black: 0x80 is black, then white, and the six low bits
             // only fill the byte.
             auto b = bytes_of("P4\n2 1\n");
             append(b, {0x80});
             return b;
         }(),
         2,
         1,
         {0, 0, 0, 255, 255, 255, 255, 255}},
        {"16-bit P5",
         [] {
             // A maximum above 255 makes each sample two bytes, high byte first.
             auto b = bytes_of("P5 1 1 65535\n");
             append(b, {0x80, 0x00});
             return b;
         }(),
         1,
         1,
         {128, 128, 128, 255}},
        {"P6",
         [] {
             auto b = bytes_of("P6 1 1 255\n");
             append(b, {1, 2, 3});
             return b;
         }(),
         1,
         1,
         {1, 2, 3, 255}},
        {"P7 grey and alpha",
         [] {
             auto b = bytes_of("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n");
             append(b, {50, 100});
             return b;
         }(),
         1,
         1,
         {50, 50, 50, 100}},
        // The encoder drops the colour of fully transparent pixels.
        {"lossless WebP", webp_lossless(2, 2, translucent), 2, 2, translucent},
        // Premultiplied inside libtiff: a fully transparent pixel would lose its colour.
        {"TIFF", tiff_image(2, 2, translucent), 2, 2, translucent},
        {"OpenEXR",
         exr(2, 1, {0.5f, 1.0f, 0.0f, 1.0f, 4.0f, 0.25f, 0.0f, 0.5f}),
         2,
         1,
         {128, 255, 0, 255, 255, 64, 0, 128},
         1},
        {"QOI", qoi(), 5, 1, {10, 20, 30, 40, 11, 19, 30, 40, 14, 23, 36, 40, 10, 20, 30, 40, 10, 20, 30, 40}},
        {"farbfeld", farbfeld(), 1, 1, {255, 128, 0, 255}},
        {"DDS DXT1", dds_dxt1(), 4, 4, dxt_expected(255, 255)},
        {"DDS DXT5", dds_dxt5(), 4, 4, dxt_expected(255, 0)},
        {"DDS BGRA", dds_bgra(), 2, 1, {10, 20, 30, 40, 1, 2, 3, 255}},
        {"DDS L32", dds_luminance32(), 2, 1, {255, 255, 255, 255, 127, 127, 127, 255}},
        {"ICO of a PNG", ico(2, 2, 32, png(2, 2, 4, four)), 2, 2, four},
        {"ICO of a masked bitmap", ico_bmp(), 2, 2, {0, 0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}},
    };
    // The cases are moved, not copied; the loop keeps the returned vector alive until it ends.
    for (auto& c : web_format_cases()) out.push_back(std::move(c));
    return out;
}

}  // namespace test_support::images

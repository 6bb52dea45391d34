#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "graphics_engine/assets/image_decode.hpp"
#include "support/image_fixtures.hpp"

namespace {

using namespace graphics_engine::assets;
using namespace test_support::images;

struct Fixture {
    std::string name;
    Bytes bytes;
    std::uint32_t width;
    std::uint32_t height;
    Rgba expected;  // 8-bit RGBA
    int tolerance = 0;
};

Bytes dxt1_block() {
    Bytes block;
    append(block, {0x00, 0xf8, 0x1f, 0x00});  // red, blue: four-colour mode
    append_le32(block, 0b0100);               // pixel 1 blue, the rest red
    return block;
}

Bytes dds_dxt1() {
    Bytes out = dds_header(4, 4, 0x4, "DXT1", 0, {0, 0, 0, 0});
    const Bytes block = dxt1_block();
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes dds_dxt5() {
    Bytes out = dds_header(4, 4, 0x4, "DXT5", 0, {0, 0, 0, 0});
    append(out, {255, 0});  // alpha end points: index 0 is 255, index 1 is 0
    std::uint64_t indices = 0;
    for (int i = 1; i < 16; ++i) indices |= std::uint64_t{1} << (3 * i);  // all but pixel 0 transparent
    for (int i = 0; i < 6; ++i) out.push_back(std::byte(indices >> (8 * i) & 0xff));
    const Bytes block = dxt1_block();
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes dds_bgra() {
    Bytes out = dds_header(2, 1, 0x40 | 0x1, "", 32, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000});
    append(out, {30, 20, 10, 40, 3, 2, 1, 255});
    return out;
}

Rgba dxt_expected(std::uint8_t pixel0_alpha, std::uint8_t others_alpha) {
    Rgba out;
    for (int i = 0; i < 16; ++i) {
        if (i == 1)
            out.insert(out.end(), {0, 0, 255, others_alpha});
        else
            out.insert(out.end(), {255, 0, 0, i == 0 ? pixel0_alpha : others_alpha});
    }
    return out;
}

Bytes qoi() {
    Bytes out = bytes_of("qoif");
    append_be32(out, 5);
    append_be32(out, 1);
    append(out, {4, 0});
    append(out, {0xff, 10, 20, 30, 40});  // RGBA
    append(out, {0x76});                  // difference +1 -1 0
    append(out, {0xa4, 0x7a});            // luma: green +4, red -1, blue +2 relative to it
    append(out, {0x0c});                  // the first pixel again, by its index
    append(out, {0xc0});                  // run of one
    append(out, {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

Bytes farbfeld() {
    Bytes out = bytes_of("farbfeld");
    append_be32(out, 1);
    append_be32(out, 1);
    append(out, {0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff});
    return out;
}

// A 2 × 2 icon bitmap of 24 bits: colour rows from the bottom, then the
// mask, whose one set bit makes the top-left pixel transparent.
Bytes ico_bmp() {
    Bytes dib;
    append_le32(dib, 40);
    append_le32(dib, 2);
    append_le32(dib, 4);  // colour and mask
    append(dib, {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i) append_le32(dib, 0);
    append(dib, {0, 0, 255, 0, 255, 0, 0, 0});      // bottom row: red, green (BGR), padding
    append(dib, {255, 0, 0, 255, 255, 255, 0, 0});  // top row: blue, white
    append(dib, {0, 0, 0, 0});                      // mask, bottom row
    append(dib, {0x80, 0, 0, 0});                   // mask, top row
    return ico(2, 2, 24, dib);
}

// A 1 × 1 red GIF whose second frame is blue.
Bytes gif() {
    Bytes out = bytes_of("GIF89a");
    append(out, {1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 255});
    append(out, {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0});
    append(out, {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 0x01, 0});
    append(out, {0x3b});
    return out;
}

std::vector<Fixture> fixtures() {
    const Rgba four{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255};
    const Rgba translucent{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 64, 255, 255, 255, 255};
    const Rgba grey(64, 128);
    Rgba grey_rgba;
    for (int i = 0; i < 64; ++i) grey_rgba.insert(grey_rgba.end(), {128, 128, 128, 255});
    const Rgba rgb{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    const Rgba rgb_expected{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255};
    std::vector<Fixture> out = {
        {"PNG", png(2, 2, 4, four), 2, 2, four},
        {"16-bit PNG", png16(2, 1, {65535, 32768, 0, 65535, 257, 0, 65535, 127}), 2, 1, {255, 128, 0, 255, 1, 0, 255, 0}},
        {"grey JPEG", jpeg(8, 8, 1, grey, 100), 8, 8, grey_rgba, 2},
        {"GIF, first frame", gif(), 1, 1, {255, 0, 0, 255}},
        {"BMP", bmp(2, 2, 3, rgb), 2, 2, rgb_expected},
        {"HDR", hdr(2, 1, {0.5f, 1.0f, 2.0f, 0.0f, 0.25f, 0.0f}), 2, 1, {128, 255, 255, 255, 0, 64, 0, 255}, 1},
        {"P1", bytes_of("P1\n# a comment\n2 1\n10\n"), 2, 1, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"P2", bytes_of("P2 2 1 4 0 4\n"), 2, 1, {0, 0, 0, 255, 255, 255, 255, 255}},
        {"P3", bytes_of("P3 1 1 255 10 20 30\n"), 1, 1, {10, 20, 30, 255}},
        {"P4",
         [] {
             auto b = bytes_of("P4\n2 1\n");
             append(b, {0x80});
             return b;
         }(),
         2,
         1,
         {0, 0, 0, 255, 255, 255, 255, 255}},
        {"16-bit P5",
         [] {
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
        {"ICO of a PNG", ico(2, 2, 32, png(2, 2, 4, four)), 2, 2, four},
        {"ICO of a masked bitmap", ico_bmp(), 2, 2, {0, 0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}},
    };
    return out;
}

TEST(ImageDecode, EveryFormatDecodesToItsPixelsInRgba) {
    for (auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        auto decoded = load_image_from_bytes(f.bytes);
        ASSERT_TRUE(decoded) << decoded.error().display();
        const ImageAsset image = to_rgba8(std::move(*decoded));
        EXPECT_EQ(image.width, f.width);
        EXPECT_EQ(image.height, f.height);
        ASSERT_EQ(image.pixels.size(), f.expected.size());
        for (std::size_t i = 0; i < f.expected.size(); ++i)
            EXPECT_LE(std::abs(std::to_integer<int>(image.pixels[i]) - f.expected[i]), f.tolerance)
                << "pixel " << i / 4 << " channel " << i % 4;
    }
}

TEST(ImageDecode, TruncatedFilesAreRefused) {
    for (auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // The first two thirds of the file.
        const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(f.bytes.size() * 2 / 3));
        auto decoded = load_image_from_bytes(cut);
        ASSERT_FALSE(decoded) << cut.size() << " of " << f.bytes.size() << " bytes decoded";
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
        EXPECT_TRUE(decoded.error().cause());
    }
}

TEST(ImageDecode, CorruptFilesAreRefused) {
    for (auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // The signature stays; everything after it is noise.
        Bytes corrupt = f.bytes;
        const std::size_t keep = corrupt[0] == std::byte{'P'} ? 2 : corrupt[0] == std::byte{'R'} ? 12 : 4;
        for (std::size_t i = keep; i < corrupt.size(); ++i) corrupt[i] = std::byte{0xff};
        auto decoded = load_image_from_bytes(corrupt);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
    }
}

TEST(ImageDecode, UnknownContentIsRefusedWhateverItsName) {
    Bytes avif;
    append(avif, {0, 0, 0, 0x1c});
    const Bytes more = bytes_of(std::string_view("ftypavif\0\0\0\0avifmif1miaf", 24));
    avif.insert(avif.end(), more.begin(), more.end());
    for (const auto& bytes : {avif, bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), Bytes{}}) {
        auto decoded = load_image_from_bytes(bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
    }
}

TEST(ImageDecode, ImagesAboveThePixelLimitAreRefusedBeforeDecoding) {
    // Headers that claim 8193 × 4097 pixels (over 2^25), without the data.
    const std::uint32_t width = 8193, height = 4097;
    Bytes farbfeld_header = bytes_of("farbfeld");
    append_be32(farbfeld_header, width);
    append_be32(farbfeld_header, height);
    Bytes qoi_header = bytes_of("qoif");
    append_be32(qoi_header, width);
    append_be32(qoi_header, height);
    append(qoi_header, {4, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const Bytes pnm = bytes_of("P6 8193 4097 255\n");
    const Bytes dds = dds_header(width, height, 0x4, "DXT1", 0, {0, 0, 0, 0});
    // A 1 × 1 PNG whose header claims the size.
    Bytes big_png = png(1, 1, 1, {0});
    for (int i = 0; i < 4; ++i) {
        big_png[16 + i] = std::byte(width >> (8 * (3 - i)) & 0xff);
        big_png[20 + i] = std::byte(height >> (8 * (3 - i)) & 0xff);
    }
    for (const auto& bytes : {farbfeld_header, qoi_header, pnm, dds, big_png}) {
        auto decoded = load_image_from_bytes(bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
        ASSERT_TRUE(decoded.error().cause());
        EXPECT_NE(decoded.error().cause()->display.find("larger than the limit"), std::string::npos)
            << decoded.error().cause()->display;
    }
    // At the limit exactly: decoded (a QOI of runs of black, 62 pixels each).
    Bytes at_limit = bytes_of("qoif");
    append_be32(at_limit, 8192);
    append_be32(at_limit, 4096);
    append(at_limit, {4, 0});
    for (std::uint64_t left = kMaxImagePixels; left > 0; left -= std::min<std::uint64_t>(left, 62))
        append(at_limit, {static_cast<std::uint8_t>(0xc0 | (std::min<std::uint64_t>(left, 62) - 1))});
    append(at_limit, {0, 0, 0, 0, 0, 0, 0, 1});
    auto fits = load_image_from_bytes(at_limit);
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fits->width * std::uint64_t{fits->height}, kMaxImagePixels);
}

}  // namespace

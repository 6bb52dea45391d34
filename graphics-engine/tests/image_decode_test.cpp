/*
 * Feeds whole, cut, corrupted and deliberately awkward image files to load_image_from_bytes and
 * checks what comes back. Good files go on through to_rgba8 and are compared channel by channel.
 * Bad ones must give the one outer message "Failed to read image bytes", while the reason found by
 * the decoder sits in the error's cause. Tests that aim at one particular fault therefore compare
 * the cause too, since the outer message alone would also match a refusal for some unrelated
 * reason.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "assets/decoders.hpp"
#include "graphics_engine/assets/image_decode.hpp"
#include "support/image_cases.hpp"

namespace {

using namespace graphics_engine::assets;
using namespace test_support::images;

TEST(ImageDecode, EveryFormatDecodesToItsPixelsInRgba) {
    for (auto& f : image_cases()) {
        SCOPED_TRACE(f.name);
        auto decoded = load_image_from_bytes(f.bytes);
        // ASSERT leaves the whole test, so the first format that fails to decode ends the loop and
        // the formats after it are not tried. The trace names the format that stopped it.
        ASSERT_TRUE(decoded) << decoded.error().display();
        const ImageAsset image = to_rgba8(std::move(*decoded));
        EXPECT_EQ(image.width, f.width);
        EXPECT_EQ(image.height, f.height);
        // The sizes must agree before the loop below indexes both buffers with the same i.
        ASSERT_EQ(image.pixels.size(), f.expected.size());
        for (std::size_t i = 0; i < f.expected.size(); ++i)
            EXPECT_LE(std::abs(std::to_integer<int>(image.pixels[i]) - f.expected[i]), f.tolerance)
                << "pixel " << i / 4 << " channel " << i % 4;
    }
}

TEST(ImageDecode, TruncatedFilesAreRefused) {
    for (auto& f : image_cases()) {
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
    for (auto& f : image_cases()) {
        SCOPED_TRACE(f.name);
        // The signature stays; everything after it is noise.
        Bytes corrupt = f.bytes;
        // The bytes kept must still identify the format, or the file would be refused as unknown
        // content. Two bytes cover a PNM magic such as "P6"; twelve cover "RIFF", the four size
        // bytes and "WEBP". PNG starts with 0x89, not 'P', so it falls under the four-byte case.
        const std::size_t keep = corrupt[0] == std::byte{'P'} ? 2 : corrupt[0] == std::byte{'R'} ? 12 : 4;
        for (std::size_t i = keep; i < corrupt.size(); ++i) corrupt[i] = std::byte{0xff};
        auto decoded = load_image_from_bytes(corrupt);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
    }
}

// Each decoder of the formats that come from peers and downloads.
const std::vector<std::pair<std::string, std::function<decoders::Decoded(std::span<const std::byte>)>>> kWebDecoders = {
    {"PNG", decoders::decode_png},
    {"JPEG", decoders::decode_jpeg},
    {"GIF", decoders::decode_gif},
    {"WebP", decoders::decode_webp},
};

// JPEGs whose Huffman table segments count more than 256 codes: the reader
// the program used before wrote past its tables on each of them. Each with
// the fault libjpeg finds first.
TEST(ImageDecode, HostileJpegsAreRefusedByEveryDecoder) {
    const std::filesystem::path folder = QUILLMOOR_IMAGE_FUZZ_REGRESSIONS "/jpeg";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"crash-100117a3a66eb01df443fcc5a6d6ebb335d2e835", "Bogus Huffman table definition"},
        {"crash-23c74187260175ac3058daa507f2f90721dd93f8", "Bogus Huffman table definition"},
        {"crash-5658a343540ee0d5f9e87c68dcbb8750446bcc26", "Bogus Huffman table definition"},
        {"crash-69bacec6797d2f1998acefd93dddc15d4da23d35", "Bogus Huffman table definition"},
        {"crash-aa39a676605a8cafa38adbdfc7616e987aa7e0e3", "Bogus Huffman table definition"},
        {"crash-bc8cf148187e822edf98c8b0c3456e84e5a77e37", "Bogus Huffman table definition"},
        {"crash-d91552e997189cb69e66def3609f50654c4fc534", "Bogus Huffman table definition"},
        {"crash-df3674c160fda1e46f2c1a477cfb61a869a9fd90", "Premature end of JPEG file"},
        {"crash-e569d648873450797bc77981dd7c5184e5fd72cc", "Premature end of JPEG file"},
        {"crash-e6bd5def9214ac87be29786f81dc646729afc28c", "Bogus Huffman table definition"},
        {"crash-f47c7e48b468b4449b5d3fdae0eac2e746c089bc", "Bogus marker length"},
        {"crash-fcd8f89a0124bf1abb1ddec5d922ff9203d6af8b", "Bogus Huffman table definition"},
        {"min-stb-dht-overflow.jpg", "Bogus Huffman table definition"},
    };
    for (const auto& [file, cause] : cases) {
        SCOPED_TRACE(file);
        const Bytes bytes = read_file(folder / file);
        // An empty read would also be refused, but would say nothing about the file under test.
        ASSERT_FALSE(bytes.empty());
        // The same bytes go to all four decoders directly, so the PNG, GIF and WebP ones must
        // refuse a foreign file too. Their errors are only required to carry some text; the exact
        // reason is checked below, through load_image_from_bytes.
        for (const auto& [name, decode] : kWebDecoders) {
            SCOPED_TRACE(name);
            const auto decoded = decode(bytes);
            ASSERT_FALSE(decoded);
            EXPECT_FALSE(decoded.error().empty());
        }
        const auto loaded = load_image_from_bytes(bytes);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), "Failed to read image bytes");
        ASSERT_TRUE(loaded.error().cause());
        EXPECT_EQ(loaded.error().cause()->display, cause);
    }
}

// libjpeg decodes on past damaged entropy data, filling the gap in grey.
TEST(ImageDecode, JpegWhoseScanStopsShortIsRefused) {
    const Bytes whole = jpeg(16, 16, 3, quarters(false), 100);
    std::size_t scan = 0;
    // Looks for the start-of-scan marker, 0xff 0xda. Entropy-coded data follows a literal 0xff
    // with a zero byte, so the pair cannot turn up inside the scan. Zero can stand for "not found"
    // because a JPEG opens with 0xff 0xd8.
    for (std::size_t i = 0; i + 1 < whole.size(); ++i)
        if (whole[i] == std::byte{0xff} && whole[i + 1] == std::byte{0xda}) scan = i;
    ASSERT_GT(scan, 0u);
    // Half the scan's data, then the end marker.
    Bytes short_scan(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(scan + (whole.size() - scan) / 2));
    // With the end marker in place the file ends properly and only the scan is short. Without it,
    // the decoder would run out of input, which is a different fault from the one expected below.
    append(short_scan, {0xff, 0xd9});
    const auto decoded = load_image_from_bytes(short_scan);
    ASSERT_FALSE(decoded);
    ASSERT_TRUE(decoded.error().cause());
    EXPECT_EQ(decoded.error().cause()->display, "Corrupt JPEG data: premature end of data segment");
}

// A grey 8 × 8 JPEG coded one AC coefficient per scan, each in `steps`
// scans of rising precision, after one DC scan.
Bytes jpeg_of_scans(int steps) {
    // The fields are component count, component indexes, first and last coefficient, then the
    // previous and the new low bit. This first scan sends the DC coefficient at full precision,
    // because progressive JPEG wants DC before any AC scan.
    std::vector<jpeg_scan_info> scans{{1, {0}, 0, 0, 0, 0}};
    for (int k = 1; k < 64; ++k) {
        // The first pass over a coefficient leaves out its lowest steps - 1 bits, and each
        // refinement adds one, starting from the bit where the last scan stopped. For steps = 7
        // that is 0→6, then 6→5 down to 1→0: seven scans. The file as a whole has 1 + 63 × steps.
        scans.push_back({1, {0}, k, k, 0, steps - 1});
        for (int bit = steps - 1; bit > 0; --bit) scans.push_back({1, {0}, k, k, bit, bit - 1});
    }
    return jpeg_of({.width = 8,
                    .height = 8,
                    .input = JCS_GRAYSCALE,
                    .stored = JCS_GRAYSCALE,
                    .samples = Rgba(64, 90),
                    .scans = std::move(scans)});
}

// Each scan passes over the whole picture: a small file of thousands of
// scans would hold the caller's thread for minutes on a large one.
TEST(ImageDecode, JpegsOfTooManyScansAreRefused) {
    // The two counts lie on either side of the 500 limit: 1 + 63 × 7 = 442 and 1 + 63 × 11 = 694.
    // Changing the limit means choosing new step counts.
    const auto within = load_image_from_bytes(jpeg_of_scans(7));  // 442 scans
    ASSERT_TRUE(within) << within.error().display();
    EXPECT_EQ(to_rgba8(std::move(*within)).pixels[0], std::byte{90});
    const auto beyond = load_image_from_bytes(jpeg_of_scans(11));  // 694 scans
    ASSERT_FALSE(beyond);
    ASSERT_TRUE(beyond.error().cause());
    EXPECT_EQ(beyond.error().cause()->display, "JPEG of more than 500 scans");
}

TEST(ImageDecode, UnknownContentIsRefusedWhateverItsName) {
    Bytes avif;
    append(avif, {0, 0, 0, 0x1c});
    // The length is given because the text holds NUL bytes, at which a plain literal would be cut.
    // With the four size bytes before it the box is 4 + 24 = 28 bytes, which is the 0x1c it
    // declares.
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
    // In a PNG the width starts at byte 16 and the height at byte 20, after the signature, chunk
    // length and "IHDR". Both are big-endian, so 8193 (0x2001) becomes 00 00 20 01. The chunk's
    // checksum is not recomputed, yet the size is still the fault that must be reported.
    for (int i = 0; i < 4; ++i) {
        big_png[16 + i] = std::byte(width >> (8 * (3 - i)) & 0xff);
        big_png[20 + i] = std::byte(height >> (8 * (3 - i)) & 0xff);
    }
    for (const auto& bytes : {farbfeld_header, qoi_header, pnm, dds, big_png}) {
        auto decoded = load_image_from_bytes(bytes);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), "Failed to read image bytes");
        ASSERT_TRUE(decoded.error().cause());
        // Most of these inputs also lack pixel data, so the text has to show that the size was the
        // reason for the refusal.
        EXPECT_NE(decoded.error().cause()->display.find("larger than the limit"), std::string::npos)
            << decoded.error().cause()->display;
    }
    // At the limit exactly: decoded (a QOI of runs of black, 62 pixels each).
    Bytes at_limit = bytes_of("qoif");
    append_be32(at_limit, 8192);
    append_be32(at_limit, 4096);
    append(at_limit, {4, 0});
    // A QOI run byte is 0xc0 plus the length less one, and 62 is the longest run because 0xfe and
    // 0xff mark other chunks. The 33554432 pixels take 541200 full runs and a last one of 32, byte
    // 0xdf. The runs are black because QOI starts from an opaque black previous pixel.
    for (std::uint64_t left = kMaxImagePixels; left > 0; left -= std::min<std::uint64_t>(left, 62))
        append(at_limit, {static_cast<std::uint8_t>(0xc0 | (std::min<std::uint64_t>(left, 62) - 1))});
    append(at_limit, {0, 0, 0, 0, 0, 0, 0, 1});
    auto fits = load_image_from_bytes(at_limit);
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(fits->width * std::uint64_t{fits->height}, kMaxImagePixels);
}

}  // namespace

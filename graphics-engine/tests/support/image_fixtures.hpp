#pragma once

// Small encoded images made while a test runs: through stb_image_write,
// libwebp, libtiff and OpenEXR, or byte by byte for the formats that are
// simple enough to write by hand.

#include <ImfRgbaFile.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

// libstb exports stb_image_write's deflate; its header declares it only
// with the implementation.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace test_support::images {

using Bytes = std::vector<std::byte>;
using Rgba = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return {first, first + text.size()};
}

inline void append(Bytes& out, std::initializer_list<std::uint8_t> values) {
    for (auto v : values) out.push_back(std::byte{v});
}
inline void append_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i) & 0xff));
}
inline void append_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(std::byte(v >> (8 * i) & 0xff));
}

inline void collect(void* context, void* data, int size) {
    auto& out = *static_cast<Bytes*>(context);
    const auto* first = static_cast<const std::byte*>(data);
    out.insert(out.end(), first, first + size);
}

inline Bytes png(int width, int height, int channels, const Rgba& pixels) {
    Bytes out;
    stbi_write_png_to_func(collect, &out, width, height, channels, pixels.data(), width * channels);
    return out;
}
inline std::uint32_t crc32(const Bytes& bytes, std::size_t from) {
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= std::to_integer<std::uint32_t>(bytes[i]);
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
}

// A PNG of 16 bits per channel, RGBA, from samples in the machine's order.
inline Bytes png16(int width, int height, const std::vector<std::uint16_t>& rgba) {
    Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
    auto chunk = [&](std::string_view type, const Bytes& data) {
        append_be32(out, static_cast<std::uint32_t>(data.size()));
        const std::size_t start = out.size();
        const Bytes name = bytes_of(type);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        append_be32(out, crc32(out, start));
    };
    Bytes header;
    append_be32(header, static_cast<std::uint32_t>(width));
    append_be32(header, static_cast<std::uint32_t>(height));
    append(header, {16, 6, 0, 0, 0});
    chunk("IHDR", header);
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);  // no filter
        for (int i = 0; i < width * 4; ++i) {
            const std::uint16_t v = rgba[static_cast<std::size_t>(y * width * 4 + i)];
            rows.push_back(static_cast<unsigned char>(v >> 8));
            rows.push_back(static_cast<unsigned char>(v & 0xff));
        }
    }
    int size = 0;
    unsigned char* deflated = stbi_zlib_compress(rows.data(), static_cast<int>(rows.size()), &size, 8);
    chunk("IDAT", Bytes(reinterpret_cast<std::byte*>(deflated), reinterpret_cast<std::byte*>(deflated) + size));
    std::free(deflated);
    chunk("IEND", {});
    return out;
}

inline Bytes jpeg(int width, int height, int channels, const Rgba& pixels, int quality = 90) {
    Bytes out;
    stbi_write_jpg_to_func(collect, &out, width, height, channels, pixels.data(), quality);
    return out;
}
inline Bytes bmp(int width, int height, int channels, const Rgba& pixels) {
    Bytes out;
    stbi_write_bmp_to_func(collect, &out, width, height, channels, pixels.data());
    return out;
}
inline Bytes hdr(int width, int height, const std::vector<float>& rgb) {
    Bytes out;
    stbi_write_hdr_to_func(collect, &out, width, height, 3, rgb.data());
    return out;
}
inline Bytes webp_lossless(int width, int height, const Rgba& rgba) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
    Bytes out(reinterpret_cast<const std::byte*>(encoded), reinterpret_cast<const std::byte*>(encoded) + size);
    WebPFree(encoded);
    return out;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto* first = reinterpret_cast<const std::byte*>(chars.data());
    return {first, first + chars.size()};
}

// 8-bit RGBA in one strip.
inline Bytes tiff_image(int width, int height, const Rgba& rgba) {
    TempDir dir;
    const auto path = dir / "image.tif";
    TIFF* out = TIFFOpen(path.c_str(), "w");
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
    for (int y = 0; y < height; ++y)
        TIFFWriteScanline(out, const_cast<std::uint8_t*>(rgba.data()) + y * width * 4, static_cast<std::uint32_t>(y),
                          0);
    TIFFClose(out);
    return read_file(path);
}

// Half-float RGBA, one value per channel as given.
inline Bytes exr(int width, int height, const std::vector<float>& rgba) {
    TempDir dir;
    const auto path = dir / "image.exr";
    std::vector<Imf::Rgba> pixels;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        pixels.emplace_back(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]);
    {
        Imf::RgbaOutputFile file(path.c_str(), width, height, Imf::WRITE_RGBA);
        file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    }
    return read_file(path);
}

// The 128-byte DDS header of a `width` × `height` picture.
inline Bytes dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t pixel_flags, std::string_view four_cc,
                        std::uint32_t bits, std::array<std::uint32_t, 4> masks) {
    Bytes out = bytes_of("DDS ");
    append_le32(out, 124);
    append_le32(out, 0x1007);
    append_le32(out, height);
    append_le32(out, width);
    for (int i = 0; i < 3 + 11; ++i) append_le32(out, 0);  // pitch, depth, mip count, reserved
    append_le32(out, 32);
    append_le32(out, pixel_flags);
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(i < static_cast<int>(four_cc.size()) ? four_cc[i] : 0));
    append_le32(out, bits);
    for (auto m : masks) append_le32(out, m);
    for (int i = 0; i < 5; ++i) append_le32(out, 0);  // caps
    return out;
}

// One icon of the given picture (PNG or BMP without its file header).
inline Bytes ico(std::uint8_t width, std::uint8_t height, std::uint16_t depth, const Bytes& picture) {
    Bytes out;
    append(out, {0, 0, 1, 0, 1, 0, width, height, 0, 0, 1, 0});
    append(out, {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(depth >> 8)});
    append_le32(out, static_cast<std::uint32_t>(picture.size()));
    append_le32(out, 22);
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

// A grey-blue gradient with some noise: neither trivial to compress nor
// random, like a photograph.
inline Rgba photo_like(int width, int height) {
    Rgba out(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = static_cast<int>(seed >> 28);
            auto* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>((x * 255 / width + noise) & 0xff);
            p[1] = static_cast<std::uint8_t>((y * 255 / height + noise) & 0xff);
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + 64) & 0xff);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace test_support::images

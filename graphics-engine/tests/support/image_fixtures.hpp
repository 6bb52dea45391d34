/*
 * Turns raw samples into complete files in memory, each function returning its own Bytes. The
 * output is gathered in one of three ways: a library's write callback appends to the result, a
 * buffer the library allocated is copied and then freed, or a file is written to a temporary
 * directory and read back. The formats written by hand go through the append helpers instead.
 * JpegSpec, PngSpec and GifFrame carry the options of jpeg_of, png_of and gif_of. Callers must
 * pass as many samples as the sizes call for, since the encoders read by width and height and not
 * by the vector's length.
 */
#pragma once

// Small encoded images made while a test runs: through stb_image_write,
// libjpeg, libpng, giflib, libwebp, libtiff and OpenEXR, or byte by byte
// for the formats that are simple enough to write by hand.

#include <cstdio>

#include <ImfRgbaFile.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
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

// Takes its length from the view, so no terminating zero is added. A literal with a zero byte
// inside would be cut off there.
inline Bytes bytes_of(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return {first, first + text.size()};
}

// The braces at the call make a constant above 255 a compile error and not a silently cut byte.
inline void append(Bytes& out, std::initializer_list<std::uint8_t> values) {
    for (auto v : values) out.push_back(std::byte{v});
}
// Shifts, so the result doesn't hang on the machine's byte order: 0x1007 becomes 07 10 00 00.
inline void append_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i) & 0xff));
}
// Highest byte first: 5 becomes 00 00 00 05.
inline void append_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(std::byte(v >> (8 * i) & 0xff));
}

// The write callback for stb_image_write, which may call it many times for one image; it must
// append and never replace. `context` is the Bytes being filled.
inline void collect(void* context, void* data, int size) {
    auto& out = *static_cast<Bytes*>(context);
    const auto* first = static_cast<const std::byte*>(data);
    out.insert(out.end(), first, first + size);
}

inline Bytes png(int width, int height, int channels, const Rgba& pixels) {
    Bytes out;
    // The last argument is the distance between rows in bytes, here with no padding.
    stbi_write_png_to_func(collect, &out, width, height, channels, pixels.data(), width * channels);
    return out;
}
// The CRC-32 of PNG chunks over the bytes from `from` to the end: low bit first, starting from all
// ones and inverted at the end. With nothing to read it gives 0.
inline std::uint32_t crc32(const Bytes& bytes, std::size_t from) {
    std::uint32_t crc = 0xffffffff;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        crc ^= std::to_integer<std::uint32_t>(bytes[i]);
        // One step per bit: the low bit is shifted out, and the polynomial is mixed in when it was
        // set.
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
}

// A PNG of 16 bits per channel, RGBA, from samples in the machine's order.
inline Bytes png16(int width, int height, const std::vector<std::uint16_t>& rgba) {
    Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
    auto chunk = [&](std::string_view type, const Bytes& data) {
        append_be32(out, static_cast<std::uint32_t>(data.size()));
        // Taken after the length is written, because a chunk's CRC covers its type and data but
        // not its length. For IEND that is the four type bytes alone.
        const std::size_t start = out.size();
        const Bytes name = bytes_of(type);
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), data.begin(), data.end());
        append_be32(out, crc32(out, start));
    };
    Bytes header;
    append_be32(header, static_cast<std::uint32_t>(width));
    append_be32(header, static_cast<std::uint32_t>(height));
    // Bit depth 16, colour type 6 (RGBA), then the standard compression and filter methods and no
    // interlacing.
    append(header, {16, 6, 0, 0, 0});
    chunk("IHDR", header);
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; ++y) {
        // Each row opens with its filter byte, so a 2 × 1 picture has 1 + 2 × 8 = 17 bytes to
        // deflate.
        rows.push_back(0);  // no filter
        for (int i = 0; i < width * 4; ++i) {
            const std::uint16_t v = rgba[static_cast<std::size_t>(y * width * 4 + i)];
            // PNG stores samples high byte first, whatever the machine does: 32768 goes out as 80
            // 00.
            rows.push_back(static_cast<unsigned char>(v >> 8));
            rows.push_back(static_cast<unsigned char>(v & 0xff));
        }
    }
    int size = 0;
    unsigned char* deflated = stbi_zlib_compress(rows.data(), static_cast<int>(rows.size()), &size, 8);
    // The chunk gets a copy, so the deflated buffer can be freed straight after.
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
    // Always three channels, so `rgb` needs width × height × 3 floats.
    stbi_write_hdr_to_func(collect, &out, width, height, 3, rgb.data());
    return out;
}
inline Bytes webp_lossless(int width, int height, const Rgba& rgba) {
    std::uint8_t* encoded = nullptr;
    // Returns 0 on failure, which leaves the result empty. The buffer is libwebp's own and goes
    // back through WebPFree.
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &encoded);
    Bytes out(reinterpret_cast<const std::byte*>(encoded), reinterpret_cast<const std::byte*>(encoded) + size);
    WebPFree(encoded);
    return out;
}

// Lossy even at the default quality of 100, so its pixels come back only approximately.
inline Bytes webp_lossy(int width, int height, const Rgba& rgba, float quality = 100) {
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGBA(rgba.data(), width, height, width * 4, quality, &encoded);
    Bytes out(reinterpret_cast<const std::byte*>(encoded), reinterpret_cast<const std::byte*>(encoded) + size);
    WebPFree(encoded);
    return out;
}

// A JPEG through libjpeg from `samples` in `input` (grey, RGB or CMYK),
// written in the colour space `stored`, every component at full resolution
// unless `subsampled`.
struct JpegSpec {
    int width = 0;
    int height = 0;
    J_COLOR_SPACE input = JCS_RGB;
    J_COLOR_SPACE stored = JCS_YCbCr;
    // Rows from the top with no padding, as many samples a pixel as `input` has.
    Rgba samples;
    bool progressive = false;
    // When set, libjpeg's own sampling factors stay, which for YCbCr halve the chroma both ways.
    bool subsampled = false;
    // A JFIF marker even where the colour space has none (RGB).
    bool jfif = false;
    int quality = 100;
    // A progression of one's own, in place of libjpeg's.
    std::vector<jpeg_scan_info> scans;
};
// The settings build on each other, so their order matters: jpeg_set_defaults needs the input
// colour space and resets the rest, and jpeg_set_colorspace then fills in the components that the
// later steps change.
inline Bytes jpeg_of(const JpegSpec& spec) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // Must be in place before jpeg_create_compress, which already reports its errors through it.
    info.err = jpeg_std_error(&errors);  // exits on error: the tests' images are valid
    jpeg_create_compress(&info);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and may move it as it grows; `encoded` and `size` are right
    // only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &encoded, &size);
    info.image_width = static_cast<JDIMENSION>(spec.width);
    info.image_height = static_cast<JDIMENSION>(spec.height);
    // Anything but CMYK and grey counts as three channels.
    info.input_components = spec.input == JCS_CMYK ? 4 : spec.input == JCS_GRAYSCALE ? 1 : 3;
    info.in_color_space = spec.input;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, spec.stored);
    // Has to follow jpeg_set_colorspace, which sets this flag itself and would undo the choice.
    if (spec.jfif) info.write_JFIF_header = TRUE;
    jpeg_set_quality(&info, spec.quality, TRUE);
    // Also after jpeg_set_colorspace, which writes the factors of each component. With all of them
    // 1, no component is reduced.
    if (!spec.subsampled)
        for (int c = 0; c < info.num_components; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    if (spec.progressive) jpeg_simple_progression(&info);
    if (!spec.scans.empty()) {
        // libjpeg keeps the pointer and does not copy the script, so `spec` must outlive the
        // compression.
        info.scan_info = spec.scans.data();
        info.num_scans = static_cast<int>(spec.scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(info.input_components);
    // jpeg_write_scanlines moves next_scanline on, which ends the loop. For a 16-pixel RGB row the
    // stride is 48.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(spec.samples.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(reinterpret_cast<const std::byte*>(encoded), reinterpret_cast<const std::byte*>(encoded) + size);
    // The memory destination allocates with malloc, and destroying the compressor does not release
    // the buffer.
    std::free(encoded);
    return out;
}

// A PNG through libpng. `rows` are the file's own rows: samples packed below
// 8 bits, big-endian at 16.
struct PngSpec {
    int width = 0;
    int height = 0;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_RGB;
    bool interlaced = false;
    std::vector<png_color> palette;
    // One alpha per palette entry from the first; it may be shorter than the palette, and the
    // entries left over are opaque.
    std::vector<png_byte> palette_alpha;
    // For grey and RGB pictures: the one sample value that is to be transparent.
    std::optional<png_color_16> transparent;
    // One entry per picture row, also when interlaced. Four 2-bit pixels take one byte.
    std::vector<Rgba> rows;
};
inline Bytes png_of(const PngSpec& spec) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, std::size_t size) {
            auto& bytes = *static_cast<Bytes*>(png_get_io_ptr(p));
            bytes.insert(bytes.end(), reinterpret_cast<std::byte*>(data), reinterpret_cast<std::byte*>(data) + size);
        },
        nullptr);
    // Comes before the palette, since libpng checks a palette against the colour type and bit
    // depth.
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height), spec.bit_depth,
                 spec.color_type, spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    // Palette alphas and a transparent colour share the tRNS chunk; the one that wasn't given is
    // passed as null.
    if (!spec.palette_alpha.empty() || spec.transparent) {
        png_color_16 colour = spec.transparent.value_or(png_color_16{});
        png_set_tRNS(png, info, spec.palette_alpha.empty() ? nullptr : spec.palette_alpha.data(),
                     static_cast<int>(spec.palette_alpha.size()), spec.transparent ? &colour : nullptr);
    }
    // Writes the chunks that go before the pixels, so the palette and transparency must be set by
    // now.
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    for (const auto& row : spec.rows) rows.push_back(const_cast<png_bytep>(row.data()));
    // Runs the seven passes itself when interlacing is on, which is why it gets all the row
    // pointers at once. They point into `spec`, and nothing is copied.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// A GIF through giflib: its screen, then the pictures of `frames`, each
// after a graphic control extension when it has a transparent index.
struct GifFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    // Empty to use the screen's table. giflib makes tables only of a power of two entries, such as
    // 4 or 16.
    std::vector<GifColorType> local_colours;
    std::optional<std::uint8_t> transparent;
    bool interlaced = false;
    // width × height of them, in picture order even when interlaced; gif_of reorders the rows.
    std::vector<std::uint8_t> indices;  // rows from the top
};
inline Bytes gif_of(int width, int height, const std::vector<GifColorType>& colours, int background,
                    const std::vector<GifFrame>& frames) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(
        &out,
        [](GifFileType* g, const GifByteType* data, int size) {
            auto& bytes = *static_cast<Bytes*>(g->UserData);
            bytes.insert(bytes.end(), reinterpret_cast<const std::byte*>(data),
                         reinterpret_cast<const std::byte*>(data) + size);
            // giflib takes any other count for a failed write.
            return size;
        },
        &error);
    auto map_of = [](const std::vector<GifColorType>& table) {
        return table.empty() ? nullptr : GifMakeMapObject(static_cast<int>(table.size()), table.data());
    };
    ColorMapObject* global = map_of(colours);
    // Must come before the screen descriptor, which writes the signature. Graphic control
    // extensions belong to GIF89a.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, width, height, 8, background, global);
    for (const auto& frame : frames) {
        if (frame.transparent) {
            // The flag that the index is in use, a delay of 0 in two bytes, then the index. The
            // extension applies to the picture that follows, so it goes first.
            const GifByteType control[4] = {1, 0, 0, *frame.transparent};
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        }
        ColorMapObject* local = map_of(frame.local_colours);
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, local);
        // An interlaced picture's rows go in the order of its four passes.
        std::vector<int> order;
        if (frame.interlaced) {
            // First row and step of each pass. For ten rows: 0, 8, then 4, then 2, 6, then 1, 3,
            // 5, 7, 9, so each row goes out once.
            static constexpr int kPasses[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
            for (const auto& [first, step] : kPasses)
                for (int y = first; y < frame.height; y += step) order.push_back(y);
        } else {
            for (int y = 0; y < frame.height; ++y) order.push_back(y);
        }
        for (const int y : order) {
            // A copy of the row, because EGifPutLine takes a pointer it may write through and
            // `frames` is const.
            std::vector<GifPixelType> line(frame.indices.begin() + y * frame.width,
                                           frame.indices.begin() + (y + 1) * frame.width);
            EGifPutLine(gif, line.data(), frame.width);
        }
        // giflib works from its own copy of a table, so the one made here is still ours to free;
        // so is the global one.
        if (local) GifFreeMapObject(local);
    }
    // Writes the trailer and releases `gif`; until then the bytes are incomplete.
    EGifCloseFile(gif, &error);
    if (global) GifFreeMapObject(global);
    return out;
}

// Binary mode keeps line-end bytes as they are. A file that can't be opened gives an empty result.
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
    // Straight alpha: the colours are stored as given and not multiplied by it. TIFFSetField is
    // variadic and can't convert, so the value must be a 16-bit variable passed by address.
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
    for (int y = 0; y < height; ++y)
        TIFFWriteScanline(out, const_cast<std::uint8_t*>(rgba.data()) + y * width * 4, static_cast<std::uint32_t>(y),
                          0);
    // Writes out the directory and what is still buffered, so it must come before the file is read
    // back.
    TIFFClose(out);
    return read_file(path);
}

// Half-float RGBA, one value per channel as given.
inline Bytes exr(int width, int height, const std::vector<float>& rgba) {
    TempDir dir;
    const auto path = dir / "image.exr";
    // Four floats a pixel, so the size of `rgba` must be a multiple of four. Values such as 0.5
    // and 0.25 are exact as half floats.
    std::vector<Imf::Rgba> pixels;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        pixels.emplace_back(rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]);
    {
        // The block around the file matters: its destructor finishes and closes it before
        // read_file opens the path.
        Imf::RgbaOutputFile file(path.c_str(), width, height, Imf::WRITE_RGBA);
        // Strides count pixels, not bytes: 1 to the next pixel, `width` to the next row.
        file.setFrameBuffer(pixels.data(), 1, static_cast<std::size_t>(width));
        file.writePixels(height);
    }
    return read_file(path);
}

// The 128-byte DDS header of a `width` × `height` picture.
inline Bytes dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t pixel_flags, std::string_view four_cc,
                        std::uint32_t bits, std::array<std::uint32_t, 4> masks) {
    // The magic and the 124 bytes of the header proper: 4 + 16 + 56 + 32 + 20 = 128.
    Bytes out = bytes_of("DDS ");
    append_le32(out, 124);
    append_le32(out, 0x1007);
    // Height comes before width in this format.
    append_le32(out, height);
    append_le32(out, width);
    for (int i = 0; i < 3 + 11; ++i) append_le32(out, 0);  // pitch, depth, mip count, reserved
    append_le32(out, 32);
    append_le32(out, pixel_flags);
    // Shorter codes are filled with zero bytes and longer ones cut, so the field is four bytes
    // whatever is passed.
    for (int i = 0; i < 4; ++i) out.push_back(std::byte(i < static_cast<int>(four_cc.size()) ? four_cc[i] : 0));
    append_le32(out, bits);
    // Red, green, blue, alpha; for luminance the first one serves.
    for (auto m : masks) append_le32(out, m);
    for (int i = 0; i < 5; ++i) append_le32(out, 0);  // caps
    return out;
}

// One icon of the given picture (PNG or BMP without its file header).
inline Bytes ico(std::uint8_t width, std::uint8_t height, std::uint16_t depth, const Bytes& picture) {
    Bytes out;
    // The 6-byte directory with a count of one, then the first part of the 16-byte entry. The
    // format reads a width or height of 0 as 256, which a byte can't hold.
    append(out, {0, 0, 1, 0, 1, 0, width, height, 0, 0, 1, 0});
    append(out, {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(depth >> 8)});
    append_le32(out, static_cast<std::uint32_t>(picture.size()));
    // Where the picture starts: 6 + 16 bytes, all of them written by now.
    append_le32(out, 22);
    out.insert(out.end(), picture.begin(), picture.end());
    return out;
}

// A grey-blue gradient with some noise: neither trivial to compress nor
// random, like a photograph.
inline Rgba photo_like(int width, int height) {
    Rgba out(static_cast<std::size_t>(width) * height * 4);
    // Fixed, so the same size gives the same pixels in each run.
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits, 0 to 15; red and green of a pixel share the value. The
            // generator's arithmetic wraps at 32 bits, which unsigned numbers allow.
            const int noise = static_cast<int>(seed >> 28);
            auto* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            // Noise can push the sum past 255, and the mask then wraps it: 254 + 15 = 269 becomes
            // 13, a sharp step near the bright edge.
            p[0] = static_cast<std::uint8_t>((x * 255 / width + noise) & 0xff);
            p[1] = static_cast<std::uint8_t>((y * 255 / height + noise) & 0xff);
            // Has no noise and stays between 64 and 190, so it never wraps.
            p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + 64) & 0xff);
            p[3] = 255;
        }
    }
    return out;
}

}  // namespace test_support::images

// PNG, JPEG, GIF and WebP, the formats that arrive from peers and downloads,
// through their reference libraries (libpng, libjpeg-turbo, giflib,
// libwebp), which are built and fuzzed for hostile files. RGBA rows from
// the top; 16-bit PNG kept in 16 bits; no gamma or colour profile applied;
// the first GIF picture on its screen.
//
// libpng and libjpeg report errors by longjmp: each read keeps its library
// state and its pixels in a struct owned by the caller, and the function
// that calls setjmp holds nothing that needs destroying.

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

// After jpeglib.h, whose configuration decides which messages it declares.
#include <jerror.h>

#include <fmt/format.h>

#include "assets/decoders.hpp"

namespace graphics_engine::assets::decoders {

namespace {

using Sample = DecodedImage::Sample;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Copies the next bytes of a file held in memory; fewer at its end.
struct MemoryReader {
    std::span<const std::byte> bytes;
    std::size_t position = 0;

    std::size_t read(void* out, std::size_t size) {
        const std::size_t n = std::min(size, bytes.size() - position);
        std::memcpy(out, bytes.data() + position, n);
        position += n;
        return n;
    }
};

DecodedImage blank_image(std::uint32_t width, std::uint32_t height, Sample sample) {
    const std::size_t sample_size = sample == Sample::U16 ? 2 : 1;
    DecodedImage out{width, height, sample, {}};
    out.data = PixelBuffer::zeroed(std::size_t{width} * height * 4 * sample_size);
    return out;
}

// ---- PNG

struct PngRead {
    MemoryReader reader;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string error;
    DecodedImage image;
    std::vector<png_bytep> rows;

    explicit PngRead(std::span<const std::byte> bytes) : reader{bytes} {}
    PngRead(const PngRead&) = delete;
    PngRead& operator=(const PngRead&) = delete;
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto& read = *static_cast<PngRead*>(png_get_error_ptr(png));
    if (read.error.empty()) read.error = message;
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, std::size_t size) {
    auto& read = *static_cast<PngRead*>(png_get_io_ptr(png));
    if (read.reader.read(out, size) < size) png_error(png, "PNG data ends early");
}

// The transformations to RGBA in the file's depth (8 or 16 bits), then the
// pixels into `read.image`. False with `read.error` set on failure.
bool run_png(PngRead& read) {
    if (setjmp(png_jmpbuf(read.png))) return false;
    png_set_read_fn(read.png, &read, &png_read_memory);
    // Sides up to 2^24 pixels, the pixel limit deciding the rest; libpng's
    // own default stops at a million.
    png_set_user_limits(read.png, 1u << 24, 1u << 24);
    // Checksums are not enforced: a picture whose encoder wrote them wrong
    // keeps loading. Lengths and structure are still checked.
    png_set_crc_action(read.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(read.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_read_info(read.png, read.info);
    const png_uint_32 width = png_get_image_width(read.png, read.info);
    const png_uint_32 height = png_get_image_height(read.png, read.info);
    if (auto fits = check_pixels_text(width, height); !fits) {
        read.error = fits.error();
        return false;
    }
    const int color_type = png_get_color_type(read.png, read.info);
    const bool deep = png_get_bit_depth(read.png, read.info) == 16;
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(read.png);
    if (color_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(read.png);
    const bool transparency = png_get_valid(read.png, read.info, PNG_INFO_tRNS) != 0;
    if (transparency) png_set_tRNS_to_alpha(read.png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(read.png);
    if ((color_type & PNG_COLOR_MASK_ALPHA) == 0 && !transparency)
        png_set_add_alpha(read.png, 0xffff, PNG_FILLER_AFTER);
    if (deep && std::endian::native == std::endian::little) png_set_swap(read.png);
    png_set_interlace_handling(read.png);
    png_read_update_info(read.png, read.info);
    const std::size_t stride = std::size_t{width} * 4 * (deep ? 2 : 1);
    if (png_get_rowbytes(read.png, read.info) != stride) png_error(read.png, "unexpected PNG row size");
    read.image = blank_image(width, height, deep ? Sample::U16 : Sample::U8);
    read.rows.resize(height);
    for (std::size_t y = 0; y < height; ++y)
        read.rows[y] = reinterpret_cast<png_bytep>(read.image.data.data() + y * stride);
    png_read_image(read.png, read.rows.data());
    // Up to IEND: a file cut after its pixels is still cut.
    png_read_end(read.png, nullptr);
    return true;
}

// ---- JPEG

struct JpegRead {
    struct Errors {
        jpeg_error_mgr manager;  // first: libjpeg hands back its address
        std::jmp_buf jump;
        std::string* text;
    };
    std::span<const std::byte> bytes;
    jpeg_decompress_struct info{};
    Errors errors{};
    jpeg_progress_mgr progress{};
    bool created = false;
    std::string error;
    DecodedImage image;
    std::vector<JSAMPROW> rows;

    explicit JpegRead(std::span<const std::byte> b) : bytes(b) { errors.text = &error; }
    JpegRead(const JpegRead&) = delete;
    JpegRead& operator=(const JpegRead&) = delete;
    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto& errors = *reinterpret_cast<JpegRead::Errors*>(info->err);
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    if (errors.text->empty()) *errors.text = text;
    std::longjmp(errors.jump, 1);
}

// libjpeg only warns about damaged entropy data and decodes on with gaps
// filled; a damaged file fails instead. Stray bytes between segments are
// skipped.
void jpeg_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace output
    switch (info->err->msg_code) {
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_JPEG_EOF:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL: jpeg_fail(info);
        default: ++info->err->num_warnings;
    }
}

// Each scan of a progressive file passes over every coefficient: a small
// file of thousands of scans would hold the engine's loop for minutes.
constexpr int kMaxJpegScans = 500;

void jpeg_count_scans(j_common_ptr info) {
    auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number <= kMaxJpegScans) return;
    auto& errors = *reinterpret_cast<JpegRead::Errors*>(info->err);
    *errors.text = fmt::format("JPEG of more than {} scans", kMaxJpegScans);
    std::longjmp(errors.jump, 1);
}

// x · y / 255, rounded.
std::uint8_t multiply_8x8(std::uint8_t x, std::uint8_t y) {
    const unsigned t = unsigned{x} * y + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

bool run_jpeg(JpegRead& read) {
    if (setjmp(read.errors.jump)) return false;
    jpeg_create_decompress(&read.info);
    read.created = true;
    jpeg_mem_src(&read.info, reinterpret_cast<const unsigned char*>(read.bytes.data()),
                 static_cast<unsigned long>(read.bytes.size()));
    read.progress.progress_monitor = &jpeg_count_scans;
    read.info.progress = &read.progress;
    jpeg_read_header(&read.info, TRUE);
    if (auto fits = check_pixels_text(read.info.image_width, read.info.image_height); !fits) {
        read.error = fits.error();
        return false;
    }
    // Components named R, G and B hold RGB whatever the other markers say.
    const jpeg_component_info* c = read.info.comp_info;
    if (read.info.num_components == 3 && c[0].component_id == 'R' && c[1].component_id == 'G' &&
        c[2].component_id == 'B')
        read.info.jpeg_color_space = JCS_RGB;
    const bool cmyk = read.info.jpeg_color_space == JCS_CMYK || read.info.jpeg_color_space == JCS_YCCK;
    read.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&read.info);
    const std::uint32_t width = read.info.output_width, height = read.info.output_height;
    read.image = blank_image(width, height, Sample::U8);
    read.rows.resize(height);
    for (std::size_t y = 0; y < height; ++y)
        read.rows[y] = reinterpret_cast<JSAMPROW>(read.image.data.data() + y * std::size_t{width} * 4);
    while (read.info.output_scanline < height)
        jpeg_read_scanlines(&read.info, read.rows.data() + read.info.output_scanline,
                            height - read.info.output_scanline);
    jpeg_finish_decompress(&read.info);
    if (cmyk) {
        // Adobe's inverted CMYK (and YCCK turned into it) scaled by K.
        auto* p = reinterpret_cast<std::uint8_t*>(read.image.data.data());
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i, p += 4) {
            const std::uint8_t k = p[3];
            p[0] = multiply_8x8(p[0], k);
            p[1] = multiply_8x8(p[1], k);
            p[2] = multiply_8x8(p[2], k);
            p[3] = 255;
        }
    }
    return true;
}

// ---- GIF

struct GifRead {
    MemoryReader reader;
    GifFileType* gif = nullptr;

    explicit GifRead(std::span<const std::byte> bytes) : reader{bytes} {}
    GifRead(const GifRead&) = delete;
    GifRead& operator=(const GifRead&) = delete;
    ~GifRead() {
        if (gif) DGifCloseFile(gif, nullptr);
    }
};

int gif_read_memory(GifFileType* gif, GifByteType* out, int size) {
    if (size <= 0) return 0;
    return static_cast<int>(static_cast<GifRead*>(gif->UserData)->reader.read(out, static_cast<std::size_t>(size)));
}

std::unexpected<std::string> gif_failure(int code) {
    const char* text = GifErrorString(code);
    return failure(text ? text : "GIF data cannot be decoded");
}

// The transparent index of a graphic control extension, or -1; nothing for
// an extension of another size, which changes nothing.
std::optional<int> gif_transparent_index(const GifByteType* block) {
    if (block[0] != 4) return std::nullopt;
    return block[1] & 1 ? int{block[4]} : -1;
}

// The first picture on its screen: the screen starts transparent; where the
// picture does not reach, the background colour of the global table when
// its index is above 0.
Decoded decode_gif_picture(GifFileType* gif, int transparent) {
    const GifImageDesc& desc = gif->Image;
    if (desc.Left < 0 || desc.Top < 0 || desc.Width < 0 || desc.Height < 0 || desc.Left + desc.Width > gif->SWidth ||
        desc.Top + desc.Height > gif->SHeight)
        return failure("GIF picture outside its screen");
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!colours) return failure("GIF without a colour table");
    DecodedImage out =
        blank_image(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), Sample::U8);
    auto* pixels = reinterpret_cast<std::uint8_t*>(out.data.data());
    const std::size_t stride = std::size_t{out.width} * 4;
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    auto read_row = [&](int y) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
        std::uint8_t* p = pixels + std::size_t(desc.Top + y) * stride + std::size_t(desc.Left) * 4;
        for (const GifPixelType index : line) {
            if (index < colours->ColorCount && index != transparent) {
                const GifColorType& c = colours->Colors[index];
                p[0] = c.Red;
                p[1] = c.Green;
                p[2] = c.Blue;
                p[3] = 255;
            }
            p += 4;
        }
        return true;
    };
    if (desc.Interlace) {
        static constexpr int kPasses[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
        for (const auto& [first, step] : kPasses)
            for (int y = first; y < desc.Height; y += step)
                if (!read_row(y)) return gif_failure(gif->Error);
    } else {
        for (int y = 0; y < desc.Height; ++y)
            if (!read_row(y)) return gif_failure(gif->Error);
    }
    if (gif->SBackGroundColor > 0) {
        GifColorType background{0, 0, 0};
        if (gif->SColorMap && gif->SBackGroundColor < gif->SColorMap->ColorCount)
            background = gif->SColorMap->Colors[gif->SBackGroundColor];
        for (int y = 0; y < gif->SHeight; ++y) {
            for (int x = 0; x < gif->SWidth; ++x) {
                if (x >= desc.Left && x < desc.Left + desc.Width && y >= desc.Top && y < desc.Top + desc.Height)
                    continue;
                std::uint8_t* p = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
                p[0] = background.Red;
                p[1] = background.Green;
                p[2] = background.Blue;
                p[3] = 255;
            }
        }
    }
    return out;
}

}  // namespace

Decoded decode_png(std::span<const std::byte> bytes) {
    PngRead read(bytes);
    read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, &png_fail, &png_ignore_warning);
    if (!read.png) return failure("PNG decoder cannot start");
    read.info = png_create_info_struct(read.png);
    if (!read.info) return failure("PNG decoder cannot start");
    if (!run_png(read)) return std::unexpected(std::move(read.error));
    return std::move(read.image);
}

Decoded decode_jpeg(std::span<const std::byte> bytes) {
    // libjpeg reads a cut file to its end and fills the rest in grey.
    if (!jpeg_complete(bytes)) return failure("JPEG data ends early");
    JpegRead read(bytes);
    read.info.err = jpeg_std_error(&read.errors.manager);
    read.errors.manager.error_exit = &jpeg_fail;
    read.errors.manager.emit_message = &jpeg_message;
    if (!run_jpeg(read)) return std::unexpected(std::move(read.error));
    return std::move(read.image);
}

Decoded decode_gif(std::span<const std::byte> bytes) {
    if (!gif_first_frame_complete(bytes)) return failure("GIF data ends early");
    GifRead read(bytes);
    int error = 0;
    read.gif = DGifOpen(&read, &gif_read_memory, &error);
    if (!read.gif) return gif_failure(error);
    if (auto fits = check_pixels_text(read.gif->SWidth, read.gif->SHeight); !fits) return std::unexpected(fits.error());
    // The last graphic control extension before the picture rules it.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(read.gif, &type) == GIF_ERROR) return gif_failure(read.gif->Error);
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(read.gif) == GIF_ERROR) return gif_failure(read.gif->Error);
            return decode_gif_picture(read.gif, transparent);
        }
        if (type != EXTENSION_RECORD_TYPE) return failure("GIF without a picture");
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(read.gif, &code, &block) == GIF_ERROR) return gif_failure(read.gif->Error);
        if (code == GRAPHICS_EXT_FUNC_CODE && block)
            if (auto index = gif_transparent_index(block)) transparent = *index;
        while (block)
            if (DGifGetExtensionNext(read.gif, &block) == GIF_ERROR) return gif_failure(read.gif->Error);
    }
}

Decoded decode_webp(std::span<const std::byte> bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int width = 0, height = 0;
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return failure("invalid WebP header");
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    DecodedImage out = blank_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), Sample::U8);
    if (!WebPDecodeRGBAInto(data, bytes.size(), reinterpret_cast<std::uint8_t*>(out.data.data()), out.data.size(),
                            width * 4))
        return failure("WebP data cannot be decoded");
    return out;
}

}  // namespace graphics_engine::assets::decoders

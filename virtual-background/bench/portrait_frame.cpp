/*
 * Decodes a JPEG photograph from disk with libjpeg and scales it into an opaque RGBA frame of the
 * requested size, centred on black. The decoder yields tightly packed RGB rows, which the frame
 * builder then samples bilinearly. A failed open or a libjpeg error fills `error` and comes back
 * as nullopt, so the scaling only runs on a complete picture.
 */
#include "portrait_frame.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>

namespace virtual_background::bench {

namespace {

struct PortraitJpegFailure {
    // Must stay the first member: the error callback gets only a pointer to this manager and casts
    // it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void portrait_jpeg_failed(j_common_ptr info) {
    auto* failure = reinterpret_cast<PortraitJpegFailure*>(info->err);
    info->err->format_message(info, failure->message);
    // libjpeg requires that its error_exit does not return, so control goes back to the setjmp in
    // the reader.
    std::longjmp(failure->jump, 1);
}

struct PortraitPixels {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

std::optional<PortraitPixels> read_portrait_jpeg(const char* path, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), std::fclose);
    if (!file) {
        error = std::string("the portrait photograph (python-matplotlib-data) is not installed: ") + path;
        return std::nullopt;
    }
    jpeg_decompress_struct info{};
    PortraitJpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    // Replaced after jpeg_std_error, which fills in the defaults; the default error_exit ends the
    // process.
    failure.manager.error_exit = portrait_jpeg_failed;
    PortraitPixels image;
    // Armed before the first decompressor call, since any of them may raise an error.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        error = std::string("the portrait photograph cannot be read: ") + failure.message;
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file.get());
    jpeg_read_header(&info, TRUE);
    // Set between header and start: reading the header picks a default colour space, and starting
    // fixes the output format.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.pixels.resize(std::size_t{image.width} * image.height * 3);
    while (info.output_scanline < info.output_height) {
        // output_scanline advances as rows are read, so it both ends the loop and picks the row's
        // place.
        JSAMPROW row = &image.pixels[std::size_t{info.output_scanline} * image.width * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> portrait_frame(std::uint32_t width, std::uint32_t height, std::string& error) {
    auto photo = read_portrait_jpeg(kPortraitPhotograph, error);
    if (!photo) return std::nullopt;
    // Fitted whole, centred: bars left and right for a portrait photograph.
    const double scale =
        std::min(static_cast<double>(width) / photo->width, static_cast<double>(height) / photo->height);
    const auto fit_w = static_cast<std::uint32_t>(std::lround(photo->width * scale));
    const auto fit_h = static_cast<std::uint32_t>(std::lround(photo->height * scale));
    // A 600 × 800 photograph in 1920 × 1080 gets scale min(3.2, 1.35) = 1.35, fits as 810 × 1080,
    // and leaves left = 555, top = 0.
    const std::uint32_t left = (width - fit_w) / 2, top = (height - fit_h) / 2;
    std::vector<std::uint8_t> frame(std::size_t{width} * height * 4, 0);
    for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
    const auto sample = [&](std::int64_t x, std::int64_t y, int c) {
        // Coordinates are signed because a neighbour may lie at -1; clamping repeats the edge
        // pixel there.
        x = std::clamp<std::int64_t>(x, 0, photo->width - 1);
        y = std::clamp<std::int64_t>(y, 0, photo->height - 1);
        return static_cast<double>(photo->pixels[(static_cast<std::size_t>(y) * photo->width + x) * 3 + c]);
    };
    // Bilinear, centre to centre, as videoscale's default does.
    for (std::uint32_t y = 0; y < fit_h; ++y) {
        // At scale 2, row 0 maps to -0.25, so y0 = -1 and fy = 0.75, with both neighbours clamped
        // to row 0.
        const double sy = (y + 0.5) / scale - 0.5;
        const auto y0 = static_cast<std::int64_t>(std::floor(sy));
        const double fy = sy - y0;
        for (std::uint32_t x = 0; x < fit_w; ++x) {
            const double sx = (x + 0.5) / scale - 0.5;
            const auto x0 = static_cast<std::int64_t>(std::floor(sx));
            const double fx = sx - x0;
            auto* out = &frame[(std::size_t{top + y} * width + left + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const double v = (sample(x0, y0, c) * (1 - fx) + sample(x0 + 1, y0, c) * fx) * (1 - fy) +
                                 (sample(x0, y0 + 1, c) * (1 - fx) + sample(x0 + 1, y0 + 1, c) * fx) * fy;
                out[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    return frame;
}

}  // namespace virtual_background::bench

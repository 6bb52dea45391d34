// Decoding a 1920 × 1080 PNG, JPEG, GIF and WebP to 8-bit RGBA through the
// asset decoder (signature, completeness and size checks, the move into an
// `ImageAsset`), beside the floor in the same run: the format's library
// called bare on the same bytes (libpng's simplified reader, libjpeg with
// its default error handling, giflib's whole-file read and a palette
// lookup, libwebp's allocating decoder). Each iteration runs both,
// alternating, so that both see the same machine state. Counters:
// milliseconds per decode of each, minimum and median, and their ratios.
// Both decode on the calling thread alone, so the times are that thread's
// CPU time: a machine busy with other work stretches the wall clock of
// either side unevenly.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "bench_support/paired_samples.hpp"
#include "graphics_engine/assets/image_decode.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/image_fixtures.hpp"

namespace {

namespace images = test_support::images;
namespace assets = graphics_engine::assets;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

images::Rgba photo_rgb() {
    const auto rgba = images::photo_like(kWidth, kHeight);
    images::Rgba rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return rgb;
}

// `floor` decodes the bytes to RGBA and hands back the pixels' first byte,
// so that nothing of it is optimised away.
using Floor = std::function<std::uint8_t(const images::Bytes&)>;

void decode_beside_floor(benchmark::State& state, const images::Bytes& bytes, const Floor& floor) {
    // Without the decoder's debug line per decode (microseconds, but it would
    // fill the report).
    shared_lib::logging::set_filter("info");
    bench_support::PairedSamples samples("decode_ms", "floor_ms");
    for (auto _ : state) {
        const double t0 = thread_cpu_ms();
        auto image = assets::load_image_from_bytes(bytes);
        if (!image) {
            state.SkipWithError(image.error().display().c_str());
            return;
        }
        auto rgba = assets::to_rgba8(std::move(*image));
        benchmark::DoNotOptimize(rgba.pixels.data());
        const double t1 = thread_cpu_ms();
        benchmark::DoNotOptimize(floor(bytes));
        const double t2 = thread_cpu_ms();
        samples.add(t1 - t0, t2 - t1);
    }
    samples.report(state);
}

std::uint8_t png_floor(const images::Bytes& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
    return pixels[0];
}

std::uint8_t jpeg_floor(const images::Bytes& bytes) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    std::vector<std::uint8_t> pixels(std::size_t{info.output_width} * info.output_height * 4);
    std::vector<JSAMPROW> rows(info.output_height);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = pixels.data() + y * info.output_width * 4;
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return pixels[0];
}

std::uint8_t gif_floor(const images::Bytes& bytes) {
    struct Reader {
        const images::Bytes* bytes;
        std::size_t at = 0;
    } reader{&bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(
        &reader,
        [](GifFileType* g, GifByteType* out, int size) {
            auto& r = *static_cast<Reader*>(g->UserData);
            const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), r.bytes->size() - r.at);
            std::memcpy(out, r.bytes->data() + r.at, n);
            r.at += n;
            return static_cast<int>(n);
        },
        &error);
    DGifSlurp(gif);
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* colours = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    const std::size_t count = std::size_t(frame.ImageDesc.Width) * std::size_t(frame.ImageDesc.Height);
    std::vector<std::uint8_t> pixels(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const GifColorType& c = colours->Colors[frame.RasterBits[i]];
        pixels[i * 4] = c.Red;
        pixels[i * 4 + 1] = c.Green;
        pixels[i * 4 + 2] = c.Blue;
        pixels[i * 4 + 3] = 255;
    }
    DGifCloseFile(gif, &error);
    return pixels[0];
}

std::uint8_t webp_floor(const images::Bytes& bytes) {
    int width = 0, height = 0;
    std::uint8_t* pixels =
        WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &width, &height);
    const std::uint8_t first = pixels[0];
    WebPFree(pixels);
    return first;
}

void BM_DecodePng1080p(benchmark::State& state) {
    static const images::Bytes png = images::png(kWidth, kHeight, 4, images::photo_like(kWidth, kHeight));
    decode_beside_floor(state, png, png_floor);
}
BENCHMARK(BM_DecodePng1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeJpeg1080p(benchmark::State& state) {
    static const images::Bytes jpeg = images::jpeg(kWidth, kHeight, 3, photo_rgb(), 90);
    decode_beside_floor(state, jpeg, jpeg_floor);
}
BENCHMARK(BM_DecodeJpeg1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The photograph in 256 colours: 3 bits of red, 3 of green, 2 of blue.
void BM_DecodeGif1080p(benchmark::State& state) {
    static const images::Bytes gif = [] {
        std::vector<GifColorType> colours;
        for (int i = 0; i < 256; ++i)
            colours.push_back({static_cast<GifByteType>((i >> 5) * 255 / 7),
                               static_cast<GifByteType>((i >> 2 & 7) * 255 / 7),
                               static_cast<GifByteType>((i & 3) * 255 / 3)});
        const auto rgba = images::photo_like(kWidth, kHeight);
        images::GifFrame frame{.width = kWidth, .height = kHeight};
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            frame.indices.push_back(
                static_cast<std::uint8_t>((rgba[i] >> 5) << 5 | (rgba[i + 1] >> 5) << 2 | rgba[i + 2] >> 6));
        return images::gif_of(kWidth, kHeight, colours, 0, {frame});
    }();
    decode_beside_floor(state, gif, gif_floor);
}
BENCHMARK(BM_DecodeGif1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeWebP1080p(benchmark::State& state) {
    static const images::Bytes webp = images::webp_lossy(kWidth, kHeight, images::photo_like(kWidth, kHeight), 90);
    decode_beside_floor(state, webp, webp_floor);
}
BENCHMARK(BM_DecodeWebP1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

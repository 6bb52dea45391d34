// TIFF through libtiff and OpenEXR through its own library, both reading
// from memory.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <tiffio.h>

#include <fmt/format.h>

#include "assets/decoders.hpp"

namespace graphics_engine::assets::decoders {

namespace {

// Stands in for a file in libtiff's client interface. The same object is passed both as the I/O
// handle and as the user data of the message handlers, so read position and first error live
// together for one decode.
struct MemoryTiff {
    std::span<const std::byte> bytes;
    toff_t position = 0;
    std::string error;

    // Copies what is left when less remains than was asked for: at position 96 of 100 bytes, a
    // request for 16 returns 4. A position at or past the end gives 0, and that test also keeps
    // the subtraction below from wrapping.
    static tmsize_t read(thandle_t self, void* out, tmsize_t size) {
        auto& m = *static_cast<MemoryTiff*>(self);
        if (size < 0 || m.position >= m.bytes.size()) return 0;
        const auto n = std::min<toff_t>(static_cast<toff_t>(size), m.bytes.size() - m.position);
        std::memcpy(out, m.bytes.data() + m.position, n);
        m.position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
    // A position past the end is accepted here and shows up as an empty read later. The offset is
    // unsigned, so a step backwards arrives as a wrapped value and the addition wraps it back: 100
    // plus a wrapped -4 gives 96.
    static toff_t seek(thandle_t self, toff_t offset, int whence) {
        auto& m = *static_cast<MemoryTiff*>(self);
        const toff_t base = whence == SEEK_CUR ? m.position : whence == SEEK_END ? m.bytes.size() : 0;
        m.position = base + offset;
        return m.position;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t self) { return static_cast<MemoryTiff*>(self)->bytes.size(); }
    // Returning 0 tells libtiff that the data cannot be mapped, so it fetches everything through
    // read.
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}

    // Collects libtiff's message as text instead of letting it be printed. Messages longer than
    // the buffer are cut by vsnprintf, which still ends them with a zero. Returning 1 keeps the
    // message from going on to the global handler.
    static int on_error(TIFF*, void* self, const char* module, const char* format, va_list args) {
        auto& m = *static_cast<MemoryTiff*>(self);
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        // The first message is kept and later ones are dropped, so the caller sees where the
        // trouble began.
        if (m.error.empty()) m.error = module ? fmt::format("{}: {}", module, text) : std::string(text);
        return 1;
    }
    static int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }  // not ours to print
};

// OpenEXR's input as a view of the bytes.
class MemoryStream final : public Imf::IStream {
public:
    // Holds a view and not a copy, so the bytes must outlive the stream.
    explicit MemoryStream(std::span<const std::byte> bytes) : Imf::IStream("memory"), bytes_(bytes) {}
    // Follows the IStream contract: a read that cannot be filled throws, and the result says
    // whether more bytes remain. A read that ends exactly at the last byte therefore succeeds and
    // returns false.
    bool read(char c[], int n) override {
        // The position is compared with the size before the subtraction, which would wrap to a
        // huge number after a seek past the end.
        if (n < 0 || position_ > bytes_.size() || bytes_.size() - position_ < static_cast<std::size_t>(n))
            throw std::runtime_error("image data ends early");
        std::memcpy(c, bytes_.data() + position_, static_cast<std::size_t>(n));
        position_ += static_cast<std::size_t>(n);
        return position_ < bytes_.size();
    }
    std::uint64_t tellg() override { return position_; }
    // No range check is made here; a position past the end makes the next read throw.
    void seekg(std::uint64_t position) override { position_ = position; }

private:
    std::span<const std::byte> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace

Decoded decode_tiff(std::span<const std::byte> bytes) {
    // Declared before the TIFF handle so that it is destroyed after it: TIFFClose still calls back
    // into this object.
    MemoryTiff memory{bytes};
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                             &TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &MemoryTiff::on_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &MemoryTiff::on_warning, &memory);
    // Strips and tiles of a damaged file may claim any size.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImagePixels * 8));
    // In the mode, r opens for reading and m turns off memory mapping. The handle may come back
    // null, and unique_ptr then skips TIFFClose.
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(
        TIFFClientOpenExt("memory", "rm", &memory, &MemoryTiff::read, &MemoryTiff::write, &MemoryTiff::seek,
                          &MemoryTiff::close, &MemoryTiff::size, &MemoryTiff::map, &MemoryTiff::unmap, options.get()),
        &TIFFClose);
    // Prefers libtiff's own message and uses the fallback when none was recorded.
    auto failed = [&](std::string_view fallback) {
        return std::unexpected(memory.error.empty() ? std::string(fallback) : memory.error);
    };
    if (!tiff) return failed("invalid TIFF file");
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        return failed("TIFF without a size");
    if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
    // One packed 32-bit pixel for each position, the layout that libtiff's RGBA reader fills.
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    // Asks for the top row first, since the reader's default origin is the bottom left. The last
    // argument makes it stop at the first error.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return failed("TIFF data cannot be decoded");
    // The read can report success although an error was recorded on the way; such an image is
    // refused as well.
    if (!memory.error.empty()) return std::unexpected(memory.error);
    // libtiff premultiplies an unassociated alpha; the rest of the program
    // works with straight alpha, as the file had it.
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    // Only a first extra sample marked as unassociated alpha calls for the division below. In
    // other files the values from libtiff are kept as they are.
    const bool straight = TIFFGetField(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 &&
                          extra[0] == EXTRASAMPLE_UNASSALPHA;
    DecodedImage out{width, height, DecodedImage::Sample::U8, {}};
    out.data = PixelBuffer::zeroed(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        const std::uint32_t p = raster[i];
        const std::uint32_t a = TIFFGetA(p);
        // Undoes the premultiplication with rounding: colour 64 at alpha 128 gives (16320 + 64) /
        // 128 = 128. Alpha 0 would divide by zero and alpha 255 changes nothing, so both skip it.
        // The limit of 255 catches a colour larger than its alpha, which would not fit in a byte.
        auto channel = [&](std::uint32_t c) {
            return std::byte(straight && a > 0 && a < 255 ? std::min<std::uint32_t>(255, (c * 255 + a / 2) / a) : c);
        };
        out.data[i * 4] = channel(TIFFGetR(p));
        out.data[i * 4 + 1] = channel(TIFFGetG(p));
        out.data[i * 4 + 2] = channel(TIFFGetB(p));
        out.data[i * 4 + 3] = std::byte(a);
    }
    return out;
}

// Reads through MemoryStream into half-float pixels and widens them to 32-bit floats. Failures
// inside OpenEXR or the stream arrive as exceptions and leave as error text, so none of those
// derived from std::exception passes to the caller.
Decoded decode_exr(std::span<const std::byte> bytes) {
    try {
        MemoryStream stream(bytes);
        Imf::RgbaInputFile file(stream);
        const Imath::Box2i window = file.dataWindow();
        // Both ends of the window are inclusive, so 0 to 1919 is 1920 pixels. Widening before the
        // subtraction keeps extreme coordinates from overflowing an int.
        const std::int64_t width = std::int64_t{window.max.x} - window.min.x + 1;
        const std::int64_t height = std::int64_t{window.max.y} - window.min.y + 1;
        if (auto fits = check_pixels_text(width, height); !fits) return std::unexpected(fits.error());
        std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width * height));
        // The frame buffer is addressed by data-window coordinates.
        const auto origin = reinterpret_cast<std::intptr_t>(pixels.data()) -
                            static_cast<std::intptr_t>((window.min.x + window.min.y * width) * sizeof(Imf::Rgba));
        // With a window that starts at (10, 20) and is 100 wide, the base lies 20 × 100 + 10 =
        // 2010 pixels before the buffer, so that pixel (10, 20) lands on element 0. Both strides
        // count pixels, not bytes.
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(origin), 1, static_cast<std::size_t>(width));
        file.readPixels(window.min.y, window.max.y);
        DecodedImage out{
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), DecodedImage::Sample::F32, {}};
        out.data = PixelBuffer::zeroed(pixels.size() * 16);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // The initialiser converts each half to float. Sixteen bytes, four floats, are then
            // copied into the byte buffer.
            const float rgba[4] = {pixels[i].r, pixels[i].g, pixels[i].b, pixels[i].a};
            std::memcpy(out.data.data() + i * 16, rgba, 16);
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace graphics_engine::assets::decoders

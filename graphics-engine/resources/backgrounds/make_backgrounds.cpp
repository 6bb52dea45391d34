// Draws the two replacement pictures the virtual background offers
// (image-bg-1.jpg: hills at dusk; image-bg-2.jpg: a wall with soft lights),
// 1920 × 1080, from nothing but this code: the same bytes on every run.
//
//     g++ -std=c++20 -O2 make_backgrounds.cpp -ljpeg -o make_backgrounds && ./make_backgrounds
//
// writes both files into the working folder.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Colour {
    double r, g, b;
};

Colour mix(Colour a, Colour b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

// Hills at dusk: a sky from deep blue to amber, a low sun with its glow, and
// three ridges that darken towards the front.
Colour dusk(int x, int y) {
    const double u = x / double(kWidth), v = y / double(kHeight);
    Colour c = mix(Colour{28, 42, 92}, Colour{250, 170, 92}, smoothstep(0.0, 0.62, v));
    const double sun = std::hypot(u - 0.68, (v - 0.50) * kHeight / kWidth);
    c = mix(c, Colour{255, 226, 160}, 0.55 * std::exp(-sun * 9.0));
    c = mix(c, Colour{255, 244, 214}, smoothstep(0.052, 0.046, sun));
    const std::array<Colour, 3> ridge{Colour{112, 78, 120}, Colour{70, 50, 92}, Colour{34, 28, 52}};
    for (int i = 0; i < 3; ++i) {
        const double base = 0.60 + 0.11 * i;
        const double top = base - 0.05 * std::sin(u * (5.0 + 2.3 * i) + 1.7 * i) - 0.03 * std::sin(u * 13.0 + i);
        c = mix(c, ridge[i], smoothstep(top - 0.002, top + 0.002, v));
    }
    return c;
}

// A warm wall with soft round lights of several colours.
Colour wall(int x, int y) {
    const double u = x / double(kWidth), v = y / double(kHeight);
    Colour c = mix(Colour{196, 180, 160}, Colour{120, 104, 92}, std::hypot(u - 0.35, v - 0.3));
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1u << 24);
    };
    const std::array<Colour, 4> lights{Colour{255, 214, 150}, Colour{150, 200, 255}, Colour{255, 170, 190},
                                       Colour{190, 255, 200}};
    for (int i = 0; i < 24; ++i) {
        const double cx = next() * kWidth, cy = next() * kHeight * 0.8, radius = 40.0 + next() * 110.0;
        const Colour light = lights[static_cast<std::size_t>(next() * 4.0) % 4];
        const double d = std::hypot(x - cx, y - cy);
        c = mix(c, light, 0.35 * smoothstep(radius, radius * 0.8, d));
    }
    return c;
}

bool write_jpeg(const char* path, const std::function<Colour(int, int)>& draw) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 88, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(kWidth * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const Colour c = draw(x, y);
            row[x * 3 + 0] = static_cast<JSAMPLE>(std::lround(std::clamp(c.r, 0.0, 255.0)));
            row[x * 3 + 1] = static_cast<JSAMPLE>(std::lround(std::clamp(c.g, 0.0, 255.0)));
            row[x * 3 + 2] = static_cast<JSAMPLE>(std::lround(std::clamp(c.b, 0.0, 255.0)));
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

}  // namespace

int main() {
    if (!write_jpeg("image-bg-1.jpg", dusk) || !write_jpeg("image-bg-2.jpg", wall)) {
        std::perror("make_backgrounds");
        return 1;
    }
    return 0;
}

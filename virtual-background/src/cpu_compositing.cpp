#include "virtual_background/cpu_compositing.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace virtual_background::cpu_compositing {

namespace {

std::uint32_t clamp_index(std::int64_t i, std::uint32_t size) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{size} - 1));
}

// The pixel of `size` source pixels whose centre lies nearest output pixel
// `i` of `out` (nearest neighbour, centre to centre).
std::uint32_t nearest(std::uint32_t i, std::uint32_t out, std::uint32_t size) {
    return std::min(static_cast<std::uint32_t>((std::uint64_t{2} * i + 1) * size / (std::uint64_t{2} * out)), size - 1);
}

// Where a linear sampler clamped to the edge reads a source of `size`
// pixels for output pixel `i` of `out`: the two pixels and the second's
// weight in 256ths.
struct Tap {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t weight = 0;
};

std::vector<Tap> linear_taps(std::uint32_t out, std::uint32_t size) {
    std::vector<Tap> taps(out);
    const double scale = static_cast<double>(size) / static_cast<double>(out);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double at = (static_cast<double>(i) + 0.5) * scale - 0.5;
        const double base = std::floor(at);
        auto weight = static_cast<std::uint32_t>(std::lround((at - base) * 256.0));
        auto first = static_cast<std::int64_t>(base);
        if (weight == 256) ++first, weight = 0;
        taps[i] = {clamp_index(first, size), clamp_index(first + 1, size), weight};
    }
    return taps;
}

// Min and max over a window of ±r, along rows then along columns.
void window_range(const std::vector<std::uint8_t>& v, std::uint32_t w, std::uint32_t h, int r,
                  std::vector<std::uint8_t>& row_low, std::vector<std::uint8_t>& row_high,
                  std::vector<std::uint8_t>& low, std::vector<std::uint8_t>& high) {
    const std::size_t n = std::size_t{w} * h;
    row_low.resize(n);
    row_high.resize(n);
    low.resize(n);
    high.resize(n);
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto* in = &v[std::size_t{y} * w];
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t lo = 255, hi = 0;
            for (int d = -r; d <= r; ++d) {
                const auto s = in[clamp_index(std::int64_t{x} + d, w)];
                lo = std::min(lo, s);
                hi = std::max(hi, s);
            }
            row_low[std::size_t{y} * w + x] = lo;
            row_high[std::size_t{y} * w + x] = hi;
        }
    }
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t lo = 255, hi = 0;
            for (int d = -r; d <= r; ++d) {
                const auto i = std::size_t{clamp_index(std::int64_t{y} + d, h)} * w + x;
                lo = std::min(lo, row_low[i]);
                hi = std::max(hi, row_high[i]);
            }
            low[std::size_t{y} * w + x] = lo;
            high[std::size_t{y} * w + x] = hi;
        }
}

// The shaders' gaussian(x, sigma) = exp(−x² ÷ 2 ÷ (4 sigma² + 1e-6)).
float gaussian(float x2, float sigma) { return std::exp(-0.5F * x2 / (sigma * sigma * 4.0F + 1.0e-6F)); }

// Rounded half up, as lround does for these non-negative values, without
// its call into the maths library: the blur makes hundreds of thousands.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 1.0F) * 255.0F + 0.5F); }

__attribute__((target_clones("avx2", "default"))) void add_row(const std::uint8_t* __restrict__ row,
                                                               std::uint16_t* __restrict__ sums, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
}

__attribute__((target_clones("avx2", "default"))) void multiply_add(const float* __restrict__ in, float a,
                                                                    float* __restrict__ out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] += a * in[i];
}

float smoothstep(float v) {
    const float t = std::clamp(v, 0.0F, 1.0F);
    return t * t * (3.0F - 2.0F * t);
}

}  // namespace

void MaskRefiner::refine(const WeightMap& raw, const FrameView& frame, float p, float q, WeightMap& out,
                         Coverage coverage) {
    const auto w = raw.width, h = raw.height;
    out.width = w;
    out.height = h;
    out.values.resize(std::size_t{w} * h);
    filtered_ = 0;
    if (w == 0 || h == 0 || frame.width == 0 || frame.height == 0) return;
    const int r = std::max(1, static_cast<int>(std::lround(p)));

    // The guide: the frame at the mask's size, each mask texel's centre.
    guide_.resize(std::size_t{w} * h * 3);
    const int red = frame.blue_first ? 2 : 0, blue = frame.blue_first ? 0 : 2;
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto* row = frame.pixels + std::size_t{nearest(y, h, frame.height)} * frame.stride;
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto* px = row + std::size_t{nearest(x, w, frame.width)} * 4;
            auto* g = &guide_[(std::size_t{y} * w + x) * 3];
            g[0] = px[red];
            g[1] = px[1];
            g[2] = px[blue];
        }
    }
    // The colour weight by squared distance of 8-bit RGB, in steps of 64
    // (1.5e-5 of the whole range): one table look-up a sample.
    if (q != colour_q_) {
        colour_weight_.resize(3 * 255 * 255 / 64 + 1);
        for (std::size_t i = 0; i < colour_weight_.size(); ++i)
            colour_weight_[i] = gaussian(static_cast<float>(i * 64) / (255.0F * 255.0F), q);
        colour_q_ = q;
    }
    // The spatial sigma is half the reach: the GPU refinement's p grid
    // cells, about half a mask texel each.
    const int side = 2 * r + 1;
    std::vector<float> spatial(static_cast<std::size_t>(side) * side);
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            spatial[static_cast<std::size_t>((dy + r) * side + dx + r)] =
                gaussian(static_cast<float>(dx * dx + dy * dy), p * 0.5F);
    std::array<std::uint8_t, 256> plain{};
    for (int v = 0; v < 256; ++v)
        plain[static_cast<std::size_t>(v)] = to_byte(smoothstep(static_cast<float>(v) / 255.0F));

    const bool band = coverage == Coverage::EdgeBand;
    if (band) window_range(raw.values, w, h, r, row_low_, row_high_, low_, high_);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            // Outside the band the window holds one value: the weighted
            // mean is that value.
            if (band && low_[i] == high_[i]) {
                out.values[i] = plain[raw.values[i]];
                continue;
            }
            ++filtered_;
            const auto* c = &guide_[i * 3];
            float weights = 0.0F, sum = 0.0F;
            for (int dy = -r; dy <= r; ++dy) {
                const std::size_t sy = std::size_t{clamp_index(std::int64_t{y} + dy, h)} * w;
                for (int dx = -r; dx <= r; ++dx) {
                    const std::size_t s = sy + clamp_index(std::int64_t{x} + dx, w);
                    const auto* g = &guide_[s * 3];
                    const int d0 = int{g[0]} - c[0], d1 = int{g[1]} - c[1], d2 = int{g[2]} - c[2];
                    const auto distance = static_cast<std::size_t>(d0 * d0 + d1 * d1 + d2 * d2);
                    const float weight =
                        spatial[static_cast<std::size_t>((dy + r) * side + dx + r)] * colour_weight_[distance >> 6];
                    weights += weight;
                    sum += weight * static_cast<float>(raw.values[s]);
                }
            }
            out.values[i] = to_byte(smoothstep(sum / 255.0F / (weights + 1.0e-6F)));
        }
}

void BackgroundBlur::blur(const FrameView& frame, const WeightMap& mask, Picture& out) {
    const auto fw = frame.width, fh = frame.height;
    const auto w = blur_size(fw), h = blur_size(fh);
    out.width = w;
    out.height = h;
    out.bgra.assign(std::size_t{w} * h * 4, 0);
    if (fw == 0 || fh == 0 || mask.width == 0 || mask.height == 0) return;
    const int red = frame.blue_first ? 2 : 0, blue = frame.blue_first ? 0 : 2;

    // Box average of each block, premultiplied by the block's background
    // weight (the mask at its centre).
    small_.assign(std::size_t{w} * h * 4, 0.0F);
    // Rows of a block are summed whole first (at most four, so 16 bits
    // hold the sums), then each block's columns.
    std::vector<std::uint16_t> sums(std::size_t{fw} * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const auto y0 = static_cast<std::uint32_t>(std::uint64_t{y} * fh / h);
        const auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * fh / h));
        std::fill(sums.begin(), sums.end(), std::uint16_t{0});
        for (auto sy = y0; sy < y1; ++sy)
            add_row(frame.pixels + std::size_t{sy} * frame.stride, sums.data(), sums.size());
        const auto* mask_row = &mask.values[std::size_t{nearest(y, h, mask.height)} * mask.width];
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto x0 = static_cast<std::uint32_t>(std::uint64_t{x} * fw / w);
            const auto x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * fw / w));
            std::array<std::uint32_t, 3> s{};
            for (auto sx = x0; sx < x1; ++sx) {
                s[0] += sums[std::size_t{sx} * 4 + static_cast<std::size_t>(blue)];
                s[1] += sums[std::size_t{sx} * 4 + 1];
                s[2] += sums[std::size_t{sx} * 4 + static_cast<std::size_t>(red)];
            }
            const float k = static_cast<float>(mask_row[nearest(x, w, mask.width)]) / 255.0F;
            const float scale = k / (255.0F * static_cast<float>((x1 - x0) * (y1 - y0)));
            float* d = &small_[(std::size_t{y} * w + x) * 4];
            for (std::size_t c = 0; c < 3; ++c) d[c] = static_cast<float>(s[c]) * scale;
            d[3] = k;
        }
    }

    // The GPU blur's reach: 25 ÷ height · 1.1 · 0.5 of the width along rows
    // (24 pixels of a 1920 × 1080 frame), 25 ÷ width · 1.1 · 0.5 of the
    // height down columns (8 pixels), here in blocks, with tent weights.
    const auto reach = [](double along, double across) {
        return std::max(1, static_cast<int>(std::lround(13.75 * along / across / kBlurDownscale)));
    };
    const int rx = reach(fw, fh), ry = reach(fh, fw);
    const auto tent = [](int radius) {
        std::vector<float> t(static_cast<std::size_t>(2 * radius + 1));
        for (int i = -radius; i <= radius; ++i)
            t[static_cast<std::size_t>(i + radius)] =
                1.0F - static_cast<float>(std::abs(i)) / static_cast<float>(radius + 1);
        return t;
    };
    const auto tx = tent(rx), ty = tent(ry);
    // Tap by tap over whole rows, so that each tap is one multiply-add over
    // a contiguous row: along rows through a copy padded with its edge
    // pixels, down columns row by row.
    const std::size_t row_floats = std::size_t{w} * 4;
    across_.assign(small_.size(), 0.0F);
    std::vector<float> padded((std::size_t{w} + 2 * static_cast<std::size_t>(rx)) * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const float* in = &small_[y * row_floats];
        for (std::size_t i = 0; i < padded.size() / 4; ++i) {
            const auto sx = clamp_index(static_cast<std::int64_t>(i) - rx, w);
            std::copy_n(in + std::size_t{sx} * 4, 4, &padded[i * 4]);
        }
        float* out_row = &across_[y * row_floats];
        for (int t = 0; t <= 2 * rx; ++t)
            multiply_add(padded.data() + static_cast<std::size_t>(t) * 4, tx[static_cast<std::size_t>(t)], out_row,
                         row_floats);
    }
    std::vector<float> column(row_floats);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::fill(column.begin(), column.end(), 0.0F);
        for (int t = -ry; t <= ry; ++t) {
            const auto sy = clamp_index(std::int64_t{y} + t, h);
            multiply_add(&across_[sy * row_floats], ty[static_cast<std::size_t>(t + ry)], column.data(), row_floats);
        }
        for (std::uint32_t x = 0; x < w; ++x) {
            const float* acc = &column[std::size_t{x} * 4];
            auto* d = &out.bgra[(std::size_t{y} * w + x) * 4];
            // A window with no background in it is black, as on the GPU.
            if (acc[3] > 1.0e-6F) {
                for (std::size_t c = 0; c < 3; ++c) d[c] = to_byte(acc[c] / acc[3]);
            }
            d[3] = 255;
        }
    }
}

namespace {

// One row of a weight map, or of a picture, resampled along the row by `taps`.
void widen_row(const std::uint8_t* in, const std::vector<Tap>& taps, std::uint8_t* row) {
    for (std::size_t x = 0; x < taps.size(); ++x) {
        const auto& t = taps[x];
        row[x] = static_cast<std::uint8_t>((in[t.first] * (256U - t.weight) + in[t.second] * t.weight + 128U) >> 8);
    }
}

void widen_pixel_row(const std::uint8_t* in, const std::vector<Tap>& taps, std::uint8_t* row) {
    // A pixel's four channels at once, two in each half of 32 bits:
    // a channel · 256 + 128 stays below 65536, so the halves never carry.
    constexpr std::uint32_t kEven = 0x00FF00FFU, kRound = 0x00800080U;
    for (std::size_t x = 0; x < taps.size(); ++x) {
        const auto& t = taps[x];
        std::uint32_t a = 0, b = 0;
        std::memcpy(&a, in + std::size_t{t.first} * 4, 4);
        std::memcpy(&b, in + std::size_t{t.second} * 4, 4);
        const std::uint32_t keep = 256U - t.weight;
        const std::uint32_t even = (((a & kEven) * keep + (b & kEven) * t.weight + kRound) >> 8) & kEven;
        const std::uint32_t odd = (((a >> 8) & kEven) * keep + ((b >> 8) & kEven) * t.weight + kRound) & ~kEven;
        const std::uint32_t mixed = even | odd;
        std::memcpy(row + x * 4, &mixed, 4);
    }
}

}  // namespace

void widen(const WeightMap& map, std::uint32_t width, WeightMap& out) {
    out.width = width;
    out.height = map.height;
    out.values.resize(std::size_t{width} * map.height);
    if (map.width == 0 || width == 0) return;
    const auto taps = linear_taps(width, map.width);
    for (std::uint32_t y = 0; y < map.height; ++y)
        widen_row(&map.values[std::size_t{y} * map.width], taps, &out.values[std::size_t{y} * width]);
}

void widen(const Picture& picture, std::uint32_t width, Picture& out) {
    out.width = width;
    out.height = picture.height;
    out.bgra.resize(std::size_t{width} * picture.height * 4);
    if (picture.width == 0 || width == 0) return;
    const auto taps = linear_taps(width, picture.width);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        widen_pixel_row(&picture.bgra[std::size_t{y} * picture.width * 4], taps, &out.bgra[std::size_t{y} * width * 4]);
}

namespace {

// v ÷ 255, rounded, for v up to 255 · 255: all in 16 bits, which the
// compiler can do eight or sixteen pixels' channels at a time.
inline std::uint16_t div255(std::uint16_t v) {
    const auto r = static_cast<std::uint16_t>(v + 128U);
    return static_cast<std::uint16_t>((r + (r >> 8)) >> 8);
}
// a · (256 − w) + b · w, ÷ 256, rounded: at most 65280 + 128.
inline std::uint16_t lerp256(std::uint8_t a, std::uint8_t b, std::uint16_t keep, std::uint16_t weight) {
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(a * keep + b * weight + 128U) >> 8);
}

// One row: the mask and the background between two rows of their widened
// forms, the camera over the background by the mask. Contiguous arrays
// and no branches, so that the compiler works on several pixels at once.
template <bool BlueFirst>
[[gnu::always_inline]] inline void blend_row(const std::uint8_t* __restrict__ camera,
                                             const std::uint8_t* __restrict__ mask0,
                                             const std::uint8_t* __restrict__ mask1, std::uint16_t mask_weight,
                                             const std::uint8_t* __restrict__ back0,
                                             const std::uint8_t* __restrict__ back1, std::uint16_t back_weight,
                                             std::uint8_t* __restrict__ out, std::size_t width) {
    constexpr std::uint32_t kRed = BlueFirst ? 2 : 0, kBlue = BlueFirst ? 0 : 2;
    const auto mask_keep = static_cast<std::uint16_t>(256U - mask_weight);
    const auto back_keep = static_cast<std::uint16_t>(256U - back_weight);
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint16_t m = lerp256(mask0[x], mask1[x], mask_keep, mask_weight);
        // The camera's share: its alpha where the mask says person.
        const std::uint16_t keep = div255(static_cast<std::uint16_t>(camera[x * 4 + 3] * (255U - m)));
        const auto other = static_cast<std::uint16_t>(255U - keep);
        const std::uint16_t b = lerp256(back0[x * 4], back1[x * 4], back_keep, back_weight);
        const std::uint16_t g = lerp256(back0[x * 4 + 1], back1[x * 4 + 1], back_keep, back_weight);
        const std::uint16_t r = lerp256(back0[x * 4 + 2], back1[x * 4 + 2], back_keep, back_weight);
        out[x * 4] =
            static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(camera[x * 4 + kBlue] * keep + b * other)));
        out[x * 4 + 1] =
            static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(camera[x * 4 + 1] * keep + g * other)));
        out[x * 4 + 2] =
            static_cast<std::uint8_t>(div255(static_cast<std::uint16_t>(camera[x * 4 + kRed] * keep + r * other)));
        out[x * 4 + 3] = 255;
    }
}

// The row loop once for AVX2, where the processor has it (twice the lanes
// of the baseline's SSE2), once for any x86-64.
#define QUILLMOOR_BLEND_ROW(name, blue_first)                                                                      \
    __attribute__((target_clones("avx2", "default"))) void name(                                                   \
        const std::uint8_t* __restrict__ camera, const std::uint8_t* __restrict__ mask0,                           \
        const std::uint8_t* __restrict__ mask1, std::uint16_t mask_weight, const std::uint8_t* __restrict__ back0, \
        const std::uint8_t* __restrict__ back1, std::uint16_t back_weight, std::uint8_t* __restrict__ out,         \
        std::size_t width) {                                                                                       \
        blend_row<blue_first>(camera, mask0, mask1, mask_weight, back0, back1, back_weight, out, width);           \
    }
QUILLMOOR_BLEND_ROW(blend_row_bgra, true)
QUILLMOOR_BLEND_ROW(blend_row_rgba, false)
#undef QUILLMOOR_BLEND_ROW

}  // namespace

void composite(const FrameView& camera, const WeightMap& mask, const Picture& background, std::span<std::uint8_t> out,
               RowHelpers* helpers) {
    const auto w = camera.width, h = camera.height;
    if (w == 0 || h == 0 || out.size() < std::size_t{w} * h * 4) return;
    if (mask.width == 0 || mask.height == 0 || background.width == 0 || background.height == 0) return;
    // What is not of the camera's width yet is widened here, row by row as
    // the rows are reached, on the threads that blend them: a widened row
    // is used while it is in the cache, and the widening is shared out.
    const auto mask_x = mask.width == w ? std::vector<Tap>{} : linear_taps(w, mask.width);
    const auto back_x = background.width == w ? std::vector<Tap>{} : linear_taps(w, background.width);
    const auto mask_y = linear_taps(h, mask.height), back_y = linear_taps(h, background.height);
    const auto rows = [&](std::uint32_t first, std::uint32_t end) {
        // The two rows an output row reads are one row or two neighbours:
        // a slot for even source rows and one for odd ones hold both.
        struct Slots {
            std::array<std::vector<std::uint8_t>, 2> rows;
            std::array<std::int64_t, 2> of{-1, -1};
        };
        Slots mask_rows, back_rows;
        for (auto& r : mask_rows.rows) r.resize(mask_x.empty() ? 0 : w);
        for (auto& r : back_rows.rows) r.resize(back_x.empty() ? 0 : std::size_t{w} * 4);
        const auto mask_row = [&](std::uint32_t sy) -> const std::uint8_t* {
            if (mask_x.empty()) return &mask.values[std::size_t{sy} * w];
            auto& slot = mask_rows.rows[sy & 1U];
            if (std::exchange(mask_rows.of[sy & 1U], sy) != sy)
                widen_row(&mask.values[std::size_t{sy} * mask.width], mask_x, slot.data());
            return slot.data();
        };
        const auto back_row = [&](std::uint32_t sy) -> const std::uint8_t* {
            if (back_x.empty()) return &background.bgra[std::size_t{sy} * w * 4];
            auto& slot = back_rows.rows[sy & 1U];
            if (std::exchange(back_rows.of[sy & 1U], sy) != sy)
                widen_pixel_row(&background.bgra[std::size_t{sy} * background.width * 4], back_x, slot.data());
            return slot.data();
        };
        for (std::uint32_t y = first; y < end; ++y) {
            const auto& my = mask_y[y];
            const auto& by = back_y[y];
            const auto* row = camera.pixels + std::size_t{y} * camera.stride;
            auto* target = out.data() + std::size_t{y} * w * 4;
            const auto* m0 = mask_row(my.first);
            const auto* m1 = mask_row(my.second);
            const auto* b0 = back_row(by.first);
            const auto* b1 = back_row(by.second);
            if (camera.blue_first) {
                blend_row_bgra(row, m0, m1, static_cast<std::uint16_t>(my.weight), b0, b1,
                               static_cast<std::uint16_t>(by.weight), target, w);
            } else {
                blend_row_rgba(row, m0, m1, static_cast<std::uint16_t>(my.weight), b0, b1,
                               static_cast<std::uint16_t>(by.weight), target, w);
            }
        }
    };
    // Rows are independent: the helpers take shares of them.
    if (helpers) {
        helpers->run(h, rows);
    } else {
        rows(0, h);
    }
}

struct RowHelpers::Shared {
    std::mutex mutex;
    std::condition_variable start;
    std::condition_variable done;
    // A pass: its number, its work and rows, the helpers still in it.
    std::uint64_t pass = 0;
    const std::function<void(std::uint32_t, std::uint32_t)>* work = nullptr;
    std::uint32_t rows = 0;
    std::uint32_t busy = 0;
    bool stopping = false;
    std::vector<std::thread> threads;

    std::uint32_t parts() const { return static_cast<std::uint32_t>(threads.size()) + 1; }

    void serve(std::uint32_t part) {
        std::uint64_t served = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            start.wait(lock, [&] { return stopping || pass != served; });
            if (stopping) return;
            served = pass;
            const auto* job = work;
            const std::uint64_t n = parts(), r = rows;
            lock.unlock();
            (*job)(static_cast<std::uint32_t>(r * part / n), static_cast<std::uint32_t>(r * (part + 1) / n));
            lock.lock();
            if (--busy == 0) done.notify_one();
        }
    }
};

RowHelpers::RowHelpers(int helpers) : shared_(std::make_unique<Shared>()) {
    const auto count = static_cast<std::uint32_t>(std::clamp(helpers, 0, 7));
    for (std::uint32_t part = 1; part <= count; ++part)
        shared_->threads.emplace_back([shared = shared_.get(), part] {
            // Named, so that its share of the processor can be told apart.
            pthread_setname_np(pthread_self(), "vb-composite");
            shared->serve(part);
        });
}

RowHelpers::RowHelpers(RowHelpers&&) noexcept = default;

RowHelpers::~RowHelpers() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->start.notify_all();
    for (auto& thread : shared_->threads) thread.join();
}

std::uint32_t RowHelpers::parts() const { return shared_->parts(); }

void RowHelpers::run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& work) {
    auto& s = *shared_;
    const std::uint64_t n = s.parts();
    if (n > 1) {
        std::lock_guard lock(s.mutex);
        s.work = &work;
        s.rows = rows;
        s.busy = static_cast<std::uint32_t>(n - 1);
        ++s.pass;
    }
    s.start.notify_all();
    work(0, static_cast<std::uint32_t>(std::uint64_t{rows} / n));
    if (n == 1) return;
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.busy == 0; });
    s.work = nullptr;
}

}  // namespace virtual_background::cpu_compositing

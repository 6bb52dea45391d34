#pragma once

// The virtual background's passes on the CPU, for a software renderer, on
// which every fragment of a render pass is shader code run on the CPU one
// texel fetch at a time (about 5 ns a fetch per thread here): the same work
// in plain loops over the frame in memory costs a tenth of that.
// - `MaskRefiner`: the network's mask refined against the camera frame at
//   the mask's own size (the joint bilateral of the GPU refinement, its
//   window p mask texels either side), computed only over the mask's edge
//   band: where the window holds one value the filter gives that value
//   back, so it is only worked out where the window's values differ.
// - `BackgroundBlur`: the frame box-averaged down to a quarter of its size
//   and blurred there where the mask says background (the person's pixels
//   weigh nothing, so they do not bleed into the wall), with the reach of
//   the GPU blur.
// - `composite`: the person over a background picture of any size by the
//   refined mask, mask and picture interpolated as the GPU sampler does
//   (linear, clamped to the edge), into the composite's BGRA bytes.
//
// Thread contract: an object is used by one thread at a time; `composite`
// is a pure function of its arguments (the helpers it shares rows with are
// done with them before it returns).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "virtual_background/nn/cpu_network.hpp"

namespace virtual_background::cpu_compositing {

using nn::cpu_network::FrameView;

// One byte a pixel: the background weight, 0 person, 255 background.
struct WeightMap {
    std::vector<std::uint8_t> values;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Four bytes a pixel, blue first, alpha last.
struct Picture {
    std::vector<std::uint8_t> bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The blur's picture is this many times smaller than the camera in each
// direction (at least one pixel).
inline constexpr std::uint32_t kBlurDownscale = 4;
inline std::uint32_t blur_size(std::uint32_t camera) {
    return camera / kBlurDownscale > 0 ? (camera + kBlurDownscale - 1) / kBlurDownscale : 1;
}

// Which mask pixels the refinement works out: the edge band (the program's
// choice) or every one (what the band must equal).
enum class Coverage { EdgeBand, Whole };

class MaskRefiner {
public:
    // `p` is the window's reach in mask texels (and twice the spatial
    // sigma), `q` the colour sigma on components of 0 to 1, as the GPU
    // refinement's constants. The result is `raw`'s size, smoothstepped.
    void refine(const WeightMap& raw, const FrameView& frame, float p, float q, WeightMap& out,
                Coverage coverage = Coverage::EdgeBand);
    // Mask pixels the last refine worked out with the whole filter.
    std::size_t filtered() const { return filtered_; }

private:
    std::vector<std::uint8_t> guide_;  // the frame at the mask's size, RGB
    std::vector<std::uint8_t> low_, high_, row_low_, row_high_;
    std::vector<float> colour_weight_;  // by squared RGB distance ÷ 64
    float colour_q_ = -1.0F;
    std::size_t filtered_ = 0;
};

class BackgroundBlur {
public:
    // `out` becomes blur_size(width) × blur_size(height).
    void blur(const FrameView& frame, const WeightMap& mask, Picture& out);

private:
    std::vector<float> small_, across_;  // (b, g, r, 1) · k, then blurred along rows
};

// `out` is `map` or `picture` resampled along its rows to `width` (linear,
// clamped to the edge), its rows kept: what `composite` then only
// interpolates between two rows, the cheap direction (a picture that many
// frames are put over is widened once).
void widen(const WeightMap& map, std::uint32_t width, WeightMap& out);
void widen(const Picture& picture, std::uint32_t width, Picture& out);

// Threads that share a pass's rows with the thread that runs it, started
// once and kept for every frame (a thread started for each frame costs its
// start and its stack every time, tens of microseconds on a busy machine).
// Used by one thread at a time; each helper sleeps between passes.
class RowHelpers {
public:
    // `helpers` threads beside the caller (0: the caller alone).
    explicit RowHelpers(int helpers);
    ~RowHelpers();
    // Moved, the threads go with their work; never assigned over running ones.
    RowHelpers(RowHelpers&&) noexcept;
    RowHelpers& operator=(RowHelpers&&) = delete;

    // `work(first, end)` over rows [0, rows) in `parts()` even shares, the
    // first on the calling thread; returns when every share is done.
    void run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& work);
    std::uint32_t parts() const;

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// `out` holds camera.width × camera.height BGRA pixels, opaque; where the
// camera is transparent the background shows. A mask or background of the
// camera's width (widened) costs only a blend a pixel; one of another width
// is widened here a row at a time as the blend reaches it, on the blend's
// threads, each row while it is still in the cache. `helpers` share the
// rows (none: the calling thread does them all).
void composite(const FrameView& camera, const WeightMap& mask, const Picture& background, std::span<std::uint8_t> out,
               RowHelpers* helpers = nullptr);

}  // namespace virtual_background::cpu_compositing

#pragma once

// The segmentation network on the CPU: the steps of a network description
// (graph.hpp) as oneDNN primitives, from the same layer description and
// parameter blob the GPU path loads. Primitives and their memory are built
// once per input size and run again for every frame; the parameters are
// reordered into the primitives' own layouts once, when that plan is made.
//
// Thread contract: a CpuNetwork is used by one thread at a time (the
// virtual background's worker); the number of threads its primitives use
// is fixed when it is made.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "virtual_background/nn/errors.hpp"
#include "virtual_background/nn/graph.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace virtual_background::nn::cpu_network {

// The normalisation of the camera frame into the network input, as the GPU
// input layer's: (component − mean) · scale, alpha taken as 1.
struct InputNormalisation {
    std::array<float, 4> mean{0.0F, 0.0F, 0.0F, 0.0F};
    std::array<float, 4> scale{1.0F, 1.0F, 1.0F, 1.0F};
};

// A camera frame in memory: rows of `stride` bytes, four bytes a pixel,
// red first (RGBA/RGBx) or blue first (BGRA/BGRx).
struct FrameView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool blue_first = false;
};

// The network input of `width` × `height` × 4 sampled from the frame by
// nearest neighbour (row floor(r · frame height ÷ height), column likewise),
// as the GPU input layer samples a camera texture.
void frame_to_input(const FrameView& frame, const InputNormalisation& normalisation, std::uint32_t width,
                    std::uint32_t height, std::span<float> out);

class CpuNetwork {
public:
    // `graph` must outlive the network. `type_code` 0 reads the blob as
    // binary32, 1 as binary16; the records' ranges are checked against the
    // blob and a layer the graph names must be among them. `threads` is 1
    // or more.
    static VbResult<CpuNetwork> create(const graph::Graph& graph,
                                       const std::vector<parameters::AnonymousLayerParameters>& layers,
                                       std::span<const std::byte> blob, std::uint32_t type_code, int threads);

    CpuNetwork(CpuNetwork&&) noexcept;
    CpuNetwork& operator=(CpuNetwork&&) noexcept;
    ~CpuNetwork();

    // Makes the primitives for an input of `height` × `width` × 4 (multiples
    // of 32) unless they are made for that size already.
    VbResult<void> prepare(std::uint32_t height, std::uint32_t width);
    // The input of the prepared size, to be filled before `run`.
    std::span<float> input();
    // One forward pass of the prepared plan: the background weight of every
    // mask pixel (the first channel of the network's scores), in rows of
    // `mask_width()`.
    VbResult<std::span<const float>> run();
    std::uint32_t mask_width() const;
    std::uint32_t mask_height() const;
    int threads() const;

private:
    struct Impl;
    explicit CpuNetwork(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace virtual_background::nn::cpu_network

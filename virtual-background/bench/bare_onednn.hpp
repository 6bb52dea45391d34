#pragma once

// The floor of the CPU path: the layers of a network description as bare
// oneDNN primitives in channels-last memory, built once before the timed
// loop and executed one after another, with nothing of ours around them.

#include <cstdint>
#include <memory>

#include "cpu_reference.hpp"
#include "virtual_background/nn/graph.hpp"

namespace virtual_background::bench {

class BareOneDnn {
public:
    BareOneDnn(const nn::graph::Graph& graph, const testing::CpuParameters& parameters, std::uint32_t size);
    BareOneDnn(BareOneDnn&&) noexcept;
    ~BareOneDnn();
    // One pass over the primitives.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace virtual_background::bench

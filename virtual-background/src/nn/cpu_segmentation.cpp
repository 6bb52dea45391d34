#include "virtual_background/nn/cpu_segmentation.hpp"

#include <algorithm>
#include <cmath>

namespace virtual_background::nn::cpu_segmentation {

Path choose_path(std::string_view gl_renderer, std::string_view setting) {
    if (setting == "cpu") return Path::Cpu;
    if (setting == "gpu") return Path::Gpu;
    for (std::string_view software : {"llvmpipe", "softpipe", "swrast"}) {
        if (gl_renderer.find(software) != std::string_view::npos) return Path::Cpu;
    }
    return Path::Gpu;
}

std::string_view path_name(Path path) { return path == Path::Cpu ? "cpu" : "gpu"; }

CpuSegmentation::CpuSegmentation(cpu_network::CpuNetwork network, cpu_network::InputNormalisation normalisation,
                                 std::uint32_t input_width, std::uint32_t input_height)
    : network_(std::move(network)),
      normalisation_(normalisation),
      input_width_(input_width),
      input_height_(input_height) {}

VbResult<std::unique_ptr<CpuSegmentation>> CpuSegmentation::start(cpu_network::CpuNetwork network,
                                                                  cpu_network::InputNormalisation normalisation,
                                                                  std::uint32_t input_width,
                                                                  std::uint32_t input_height) {
    if (auto prepared = network.prepare(input_height, input_width); !prepared) {
        return VbUnexpected(prepared.error());
    }
    std::unique_ptr<CpuSegmentation> made(
        new CpuSegmentation(std::move(network), normalisation, input_width, input_height));
    made->worker_ = std::thread([self = made.get()] { self->work(); });
    return made;
}

CpuSegmentation::~CpuSegmentation() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void CpuSegmentation::submit(const std::string& source, Frame frame) {
    {
        std::lock_guard lock(mutex_);
        auto taken = taken_.find(source);
        if (taken != taken_.end() && taken->second == frame.sequence) return;
        auto waiting = pending_.find(source);
        if (waiting != pending_.end() && waiting->second.sequence == frame.sequence) return;
        pending_.insert_or_assign(source, std::move(frame));
    }
    wake_.notify_one();
}

std::shared_ptr<const Mask> CpuSegmentation::latest(const std::string& source) const {
    std::lock_guard lock(mutex_);
    auto found = masks_.find(source);
    return found == masks_.end() ? nullptr : found->second;
}

void CpuSegmentation::forget(const std::string& source) {
    std::lock_guard lock(mutex_);
    pending_.erase(source);
    taken_.erase(source);
    masks_.erase(source);
}

std::optional<OrtelkitError> CpuSegmentation::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void CpuSegmentation::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        auto next = pending_.begin();
        const std::string source = next->first;
        Frame frame = std::move(next->second);
        pending_.erase(next);
        taken_.insert_or_assign(source, frame.sequence);
        lock.unlock();

        cpu_network::frame_to_input(frame.view, normalisation_, input_width_, input_height_, network_.input());
        frame.owner.reset();
        auto weights = network_.run();
        std::shared_ptr<Mask> mask;
        if (weights) {
            mask = std::make_shared<Mask>();
            mask->width = network_.mask_width();
            mask->height = network_.mask_height();
            mask->sequence = frame.sequence;
            mask->bytes.resize(weights->size() * 4);
            for (std::size_t i = 0; i < weights->size(); ++i) {
                const float v = std::clamp((*weights)[i], 0.0F, 1.0F);
                std::fill_n(&mask->bytes[i * 4], 4, static_cast<std::uint8_t>(std::lround(v * 255.0F)));
            }
        }

        lock.lock();
        if (mask) {
            // A source forgotten meanwhile keeps nothing.
            if (taken_.contains(source)) masks_.insert_or_assign(source, std::move(mask));
        } else {
            failure_ = weights.error();
        }
    }
}

}  // namespace virtual_background::nn::cpu_segmentation

// The segmentation network on the GPU beside its floor, the CPU reference of
// the network on one thread, in the same run: each iteration runs the floor
// and then the subject, so both see the same machine load.
// - BM_ForwardPass: one forward pass at the program's 512 × 512 input, from
//   a filled input tensor to the finished score tensor.
// - BM_WholePass1080p: everything a camera frame of 1920 × 1080 costs: the
//   input layer, the forward pass, the mask texture, the mask refinement,
//   the two blur passes and the blend, finished on the GPU.
// - BM_PortraitForwardPass, BM_PortraitWholePass1080p: the same with the
//   portrait network the program carries (256 × 256 input), beside the CPU
//   reference of that network. The whole pass's target is below 33 ms (30
//   frames a second) on 8 cores.
// Counters (milliseconds per frame): subject_ms_min / subject_ms_median,
// floor_ms_min / floor_ms_median, ratio_min and ratio_median (subject over
// floor; below 1 the GPU path is the faster).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "bench_support/paired_samples.hpp"
#include "bench_support/run.hpp"
#include "cpu_reference.hpp"
#include "virtual_background/fragment_shaders/compositing.hpp"
#include "virtual_background/nn/kernels/input_layer.hpp"
#include "virtual_background/nn/kernels/output_layer.hpp"
#include "virtual_background/nn/network.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace {

using namespace virtual_background;
namespace gpu = shared_lib::gpu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kInput = 512;

struct Rig {
    std::optional<gpu::Instance> instance;
    gpu::Device device;
    std::optional<ShaderResources> resources;
    BackgroundEffnetV1 network;
    BackgroundEffnetV1 portrait;
    testing::CpuParameters cpu;
    testing::CpuParameters portrait_cpu;
    testing::CpuTensor cpu_input;
    testing::CpuTensor portrait_input;
    std::vector<std::byte> input_bytes;
    std::vector<std::byte> portrait_input_bytes;

    static std::optional<Rig> create(std::string& error) {
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        Rig rig;
        auto instance = gpu::Instance::create();
        if (!instance) return error = instance.error().message(), std::nullopt;
        rig.instance.emplace(std::move(*instance));
        auto adapter = rig.instance->request_adapter();
        if (!adapter) return error = adapter.error().message(), std::nullopt;
        auto device = adapter->request_device({.label = "bench", .required_features = adapter->features()});
        if (!device) return error = device.error().message(), std::nullopt;
        rig.device = *device;
        auto resources = ShaderResources::create(rig.device, gpu::TextureFormat::Bgra8Unorm);
        if (!resources) return error = resources.error().display(), std::nullopt;
        rig.resources.emplace(std::move(*resources));
        const auto blob = testing::generated_parameter_blob(11);
        const auto bytes = std::as_bytes(std::span(blob));
        auto network = BackgroundEffnetV1::create(rig.device, rig.resources->queue, bytes, false);
        if (!network) return error = network.error().display(), std::nullopt;
        rig.network = std::move(*network);
        rig.cpu = testing::cpu_parameters(blob);
        auto portrait = nn::portrait_network::create(rig.device, rig.resources->queue, false);
        if (!portrait) return error = portrait.error().display(), std::nullopt;
        rig.portrait = std::move(*portrait);
        auto layers = nn::parameters::parse_layer_parameters(nn::portrait_network::layer_description());
        if (!layers) return error = "portrait layer description", std::nullopt;
        const auto portrait_bytes = nn::portrait_network::parameter_blob();
        std::vector<float> portrait_blob(portrait_bytes.size() / 4);
        std::memcpy(portrait_blob.data(), portrait_bytes.data(), portrait_blob.size() * 4);
        rig.portrait_cpu = testing::cpu_parameters(*layers, portrait_blob);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-1.0F, 1.0F);
        rig.cpu_input = {{kInput, kInput, 4}, std::vector<float>(std::size_t{kInput} * kInput * 4)};
        for (auto& v : rig.cpu_input.data) v = d(rng);
        rig.portrait_input = {{256, 256, 4}, std::vector<float>(std::size_t{256} * 256 * 4)};
        for (auto& v : rig.portrait_input.data) v = (d(rng) + 1.0F) / 2.0F;
        const auto portrait_input = std::as_bytes(std::span(rig.portrait_input.data));
        rig.portrait_input_bytes.assign(portrait_input.begin(), portrait_input.end());
        const auto input = std::as_bytes(std::span(rig.cpu_input.data));
        rig.input_bytes.assign(input.begin(), input.end());
        return rig;
    }

    double floor_ms() const {
        const auto start = Clock::now();
        auto scores = testing::forward(cpu, cpu_input, TensorDataType::F32);
        benchmark::DoNotOptimize(scores.data.data());
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    double portrait_floor_ms() const {
        const auto start = Clock::now();
        auto weights = testing::portrait_forward(portrait_cpu, portrait_input, TensorDataType::F32);
        benchmark::DoNotOptimize(weights.data.data());
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
};

struct Pairs {
    bench_support::PairedSamples samples{"subject_ms", "floor_ms"};

    void add(benchmark::State& state, double subject_ms, double floor_ms) {
        state.SetIterationTime(subject_ms / 1e3);
        samples.add(subject_ms, floor_ms);
    }
    void report(benchmark::State& state) const { samples.report(state); }
};

std::optional<Rig>& rig(benchmark::State& state) {
    static std::string error;
    static std::optional<Rig> shared = Rig::create(error);
    if (!shared) state.SkipWithError(("no GPU rig: " + error).c_str());
    return shared;
}

void forward_pass(benchmark::State& state, Rig& rig, const BackgroundEffnetV1& net,
                  const std::vector<std::byte>& input_bytes, const std::function<double()>& floor_ms) {
    auto& resources = *rig.resources;
    Pairs pairs;
    for (auto _ : state) {
        const double floor = floor_ms();
        const auto start = Clock::now();
        const std::array<std::uint32_t, 3> shape{net.input_height, net.input_width, 4};
        auto input = resources.create_tensor(shape, TensorDataType::F32);
        if (!input || !resources.queue.write_buffer((*input)->buffer, 0, input_bytes)) {
            state.SkipWithError("input tensor");
            return;
        }
        auto scores = nn::network::forward(net, resources, *input);
        if (!scores || !resources.queue.wait_idle()) {
            state.SkipWithError(scores ? "wait" : scores.error().display().c_str());
            return;
        }
        resources.dispose_tensor(*scores);
        pairs.add(state, std::chrono::duration<double, std::milli>(Clock::now() - start).count(), floor);
    }
    pairs.report(state);
}

void BM_ForwardPass(benchmark::State& state) {
    auto& r = rig(state);
    if (!r) return;
    forward_pass(state, *r, r->network, r->input_bytes, [&] { return r->floor_ms(); });
}
BENCHMARK(BM_ForwardPass)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PortraitForwardPass(benchmark::State& state) {
    auto& r = rig(state);
    if (!r) return;
    forward_pass(state, *r, r->portrait, r->portrait_input_bytes, [&] { return r->portrait_floor_ms(); });
}
BENCHMARK(BM_PortraitForwardPass)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

void whole_pass_1080p(benchmark::State& state, Rig& rig, const BackgroundEffnetV1& net,
                      const std::function<double()>& floor_ms) {
    auto& resources = *rig.resources;
    auto& device = rig.device;
    auto texture = [&](std::uint32_t w, std::uint32_t h, gpu::TextureFormat format, gpu::TextureUsage usage) {
        return device.create_texture({.label = "bench", .size = {w, h, 1}, .format = format, .usage = usage});
    };
    const auto target_usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
    auto camera = texture(1920, 1080, gpu::TextureFormat::Rgba8Unorm,
                          gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst);
    auto bilateral = texture(512, 512, gpu::TextureFormat::Bgra8Unorm, target_usage);
    auto blur_x = texture(1920, 1080, gpu::TextureFormat::Bgra8Unorm, target_usage);
    auto blur_y = texture(1920, 1080, gpu::TextureFormat::Bgra8Unorm, target_usage);
    auto composite = texture(1920, 1080, gpu::TextureFormat::Bgra8Unorm, target_usage);
    auto sampler =
        device.create_sampler({.mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
    if (!camera || !bilateral || !blur_x || !blur_y || !composite || !sampler) {
        state.SkipWithError("textures");
        return;
    }
    std::vector<std::uint8_t> frame(1920 * 1080 * 4);
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    (void)resources.queue.write_texture({.texture = *camera}, std::as_bytes(std::span(frame)), {}, {1920, 1080, 1});

    const nn::kernels::input_layer::InputLayerOptions options{net.input_height, net.input_width, net.input_mean,
                                                              net.input_scale, net.data_type()};
    Pairs pairs;
    for (auto _ : state) {
        const double floor = floor_ms();
        const auto start = Clock::now();
        auto input = nn::kernels::input_layer::input_layer(resources, *camera, options);
        auto scores = input ? nn::network::forward(net, resources, *input) : input;
        if (!scores) {
            state.SkipWithError(scores.error().display().c_str());
            return;
        }
        auto mask = nn::kernels::output_layer::output_layer(resources, *scores, net.output_texture);
        resources.dispose_tensor(*scores);
        bool ok = mask &&
                  fragment_shaders::bilateral_on_mask(resources, *camera, net.output_texture, *bilateral, *sampler,
                                                      net.bilateral_p, net.bilateral_q, net.bilateral_r) &&
                  fragment_shaders::masked_blur_2d(resources, *camera, *bilateral, *blur_x, *blur_y, *sampler) &&
                  fragment_shaders::blend_2d(resources, *camera, *bilateral, *blur_y, *composite, *sampler) &&
                  resources.queue.wait_idle();
        if (!ok) {
            state.SkipWithError("a pass failed");
            return;
        }
        pairs.add(state, std::chrono::duration<double, std::milli>(Clock::now() - start).count(), floor);
    }
    pairs.report(state);
}
void BM_WholePass1080p(benchmark::State& state) {
    auto& r = rig(state);
    if (!r) return;
    whole_pass_1080p(state, *r, r->network, [&] { return r->floor_ms(); });
}
BENCHMARK(BM_WholePass1080p)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_PortraitWholePass1080p(benchmark::State& state) {
    auto& r = rig(state);
    if (!r) return;
    whole_pass_1080p(state, *r, r->portrait, [&] { return r->portrait_floor_ms(); });
}
BENCHMARK(BM_PortraitWholePass1080p)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

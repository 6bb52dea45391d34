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
// - BM_PortraitCpuForwardPass/threads: the portrait network on the CPU path
//   (oneDNN, cpu_network.hpp) from a filled input to the mask, beside the
//   same layers as bare oneDNN primitives built before the loop; target
//   at most 1.5 times the floor. Beside BM_PortraitForwardPass, the GPU
//   path of the same network.
// - BM_PortraitCpuWholePass1080p/threads: the CPU path as the program runs
//   it on a software renderer: on the worker, a 1920 × 1080 camera frame in
//   memory scaled to the network input, the CPU forward pass, the mask
//   refined over its edge band, the frame blurred behind the person at a
//   quarter of its size and the frame put over the blurred one
//   (FrameSegmenter); on the render thread, the raw mask and the composite
//   uploaded, finished; beside the bare forward pass. Target below 33 ms.
// - BM_PortraitCpuWholePass1080pStages/threads: the same pass with every
//   stage finished and timed on its own, so the whole's time can be laid
//   at the stage that spends it: scale_ms (frame to the network's input),
//   network_ms, refine_ms (edge band), blur_ms (quarter size), upload_ms
//   (the raw mask), composite_ms (on kCompositeThreads threads, the mask
//   and the blurred frame widened row by row in it), composite_upload_ms,
//   each as _min and _median; subject_ms is their sum, beside the bare
//   forward pass. In the same iterations, what the stages replace or
//   bound: refine_whole_ms (the refinement over every mask pixel), the
//   composite on one thread (composite_one_thread_ms), the composite
//   after widening the mask and the blurred frame whole
//   (widen_then_composite_ms, as it was made before), and the GPU passes
//   on the same inputs, gpu_refine_ms (512 × 512), gpu_blur_ms (two passes
//   at a quarter size) and gpu_blend_ms (1920 × 1080). The frame is the
//   portrait stand-in's picture, so the mask has a person's edge:
//   band_share is the part of the mask the band covered, and
//   refine_band_ns_per_texel the refinement's time per band texel.
// Counters (milliseconds per frame): subject_ms_min / subject_ms_median,
// floor_ms_min / floor_ms_median, ratio_min and ratio_median (subject over
// floor; below 1 the GPU path is the faster).

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "bare_onednn.hpp"
#include "bench_support/paired_samples.hpp"
#include "bench_support/run.hpp"
#include "cpu_reference.hpp"
#include "portrait_frame.hpp"
#include "virtual_background/cpu_compositing.hpp"
#include "virtual_background/fragment_shaders/compositing.hpp"
#include "virtual_background/nn/cpu_network.hpp"
#include "virtual_background/nn/cpu_segmentation.hpp"
#include "virtual_background/nn/kernels/input_layer.hpp"
#include "virtual_background/nn/kernels/output_layer.hpp"
#include "virtual_background/nn/network.hpp"
#include "virtual_background/nn/portrait_network.hpp"

namespace {

using namespace virtual_background;
namespace gpu = shared_lib::gpu;
using Clock = std::chrono::steady_clock;

// The floor's primitives run on the OpenMP runtime of the calling thread,
// as the CPU path's do.
void omp_threads(int threads) { omp_set_num_threads(threads); }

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
    // The portrait stand-in's picture at 1920 × 1080 (empty, and why, when
    // the photograph cannot be read).
    std::vector<std::uint8_t> portrait_frame;
    std::string portrait_error;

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
        if (auto frame = bench::portrait_frame(1920, 1080, rig.portrait_error)) rig.portrait_frame = std::move(*frame);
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

// A 1920 × 1080 camera frame, in memory and as a texture, and the targets
// of the passes after the network: random (the GPU passes' cost does not
// depend on it), or the portrait stand-in's picture, whose mask has a
// person's edge for the CPU path's band to follow.
struct Frame1080p {
    std::vector<std::uint8_t> frame;
    gpu::Texture camera, mask, bilateral, blur_x, blur_y, composite;
    gpu::Sampler sampler;

    static std::optional<Frame1080p> create(Rig& rig, bool portrait = false) {
        auto& device = rig.device;
        auto texture = [&](std::uint32_t w, std::uint32_t h, gpu::TextureFormat format, gpu::TextureUsage usage) {
            return device.create_texture({.label = "bench", .size = {w, h, 1}, .format = format, .usage = usage});
        };
        const auto target_usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
        const auto upload_usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
        auto camera = texture(1920, 1080, gpu::TextureFormat::Rgba8Unorm, upload_usage);
        auto mask = texture(256, 256, gpu::TextureFormat::Rgba8Unorm, upload_usage);
        auto bilateral = texture(512, 512, gpu::TextureFormat::Bgra8Unorm, target_usage);
        // The program blurs at a quarter of the camera's size.
        auto blur_x = texture(480, 270, gpu::TextureFormat::Bgra8Unorm, target_usage);
        auto blur_y = texture(480, 270, gpu::TextureFormat::Bgra8Unorm, target_usage);
        auto composite = texture(1920, 1080, gpu::TextureFormat::Bgra8Unorm, target_usage | gpu::TextureUsage::CopyDst);
        auto sampler =
            device.create_sampler({.mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
        if (!camera || !mask || !bilateral || !blur_x || !blur_y || !composite || !sampler) return std::nullopt;
        Frame1080p f{std::vector<std::uint8_t>(1920 * 1080 * 4),
                     *camera,
                     *mask,
                     *bilateral,
                     *blur_x,
                     *blur_y,
                     *composite,
                     *sampler};
        if (portrait && rig.portrait_frame.size() == f.frame.size()) {
            f.frame = rig.portrait_frame;
        } else {
            std::mt19937 rng(3);
            for (auto& b : f.frame) b = static_cast<std::uint8_t>(rng());
        }
        (void)rig.resources->queue.write_texture({.texture = f.camera}, std::as_bytes(std::span(f.frame)), {},
                                                 {1920, 1080, 1});
        return f;
    }

    // The CPU path's composite of `frame` by the refined mask over the
    // blurred picture, uploaded as the composite.
    bool upload_composite(Rig& rig, std::vector<std::uint8_t>& pixels) {
        return rig.resources->queue
            .write_texture({.texture = composite}, std::as_bytes(std::span(pixels)),
                           {.bytes_per_row = 1920 * 4, .rows_per_image = 1080}, {1920, 1080, 1})
            .has_value();
    }
    bool upload_mask(Rig& rig, std::span<const std::uint8_t> bytes) {
        return rig.resources->queue.write_texture({.texture = mask}, std::as_bytes(bytes), {}, {256, 256, 1})
            .has_value();
    }
    nn::cpu_network::FrameView view() const { return {frame.data(), 1920, 1080, 1920 * 4, false}; }

    // The refinement of `raw`, the two blur passes and the blend, finished.
    bool composite_blurred(Rig& rig, const gpu::Texture& raw, const BackgroundEffnetV1& net) {
        auto& resources = *rig.resources;
        return fragment_shaders::bilateral_on_mask(resources, camera, raw, bilateral, sampler, net.bilateral_p,
                                                   net.bilateral_q, net.bilateral_r) &&
               fragment_shaders::masked_blur_2d(resources, camera, bilateral, blur_x, blur_y, sampler) &&
               fragment_shaders::blend_2d(resources, camera, bilateral, blur_y, composite, sampler) &&
               resources.queue.wait_idle();
    }
};

void whole_pass_1080p(benchmark::State& state, Rig& rig, const BackgroundEffnetV1& net,
                      const std::function<double()>& floor_ms) {
    auto& resources = *rig.resources;
    auto targets = Frame1080p::create(rig);
    if (!targets) {
        state.SkipWithError("textures");
        return;
    }
    const nn::kernels::input_layer::InputLayerOptions options{net.input_height, net.input_width, net.input_mean,
                                                              net.input_scale, net.data_type()};
    Pairs pairs;
    for (auto _ : state) {
        const double floor = floor_ms();
        const auto start = Clock::now();
        auto input = nn::kernels::input_layer::input_layer(resources, targets->camera, options);
        auto scores = input ? nn::network::forward(net, resources, *input) : input;
        if (!scores) {
            state.SkipWithError(scores.error().display().c_str());
            return;
        }
        auto mask = nn::kernels::output_layer::output_layer(resources, *scores, net.output_texture);
        resources.dispose_tensor(*scores);
        const bool ok = mask && targets->composite_blurred(rig, net.output_texture, net);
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

struct CpuRig {
    nn::cpu_network::CpuNetwork network;
    bench::BareOneDnn floor;
};

// The CPU path and its floor for state.range(0) threads, made outside the
// timed loop.
std::optional<CpuRig> cpu_rig(benchmark::State& state, Rig& rig) {
    const int threads = static_cast<int>(state.range(0));
    omp_threads(threads);
    auto layers = nn::parameters::parse_layer_parameters(nn::portrait_network::layer_description());
    auto network = nn::cpu_network::CpuNetwork::create(nn::graph::portrait(), *layers,
                                                       nn::portrait_network::parameter_blob(), 0, threads);
    if (!network || !network->prepare(256, 256)) {
        state.SkipWithError("CPU network");
        return std::nullopt;
    }
    std::copy(rig.portrait_input.data.begin(), rig.portrait_input.data.end(), network->input().begin());
    return CpuRig{std::move(*network), bench::BareOneDnn(nn::graph::portrait(), rig.portrait_cpu, 256)};
}

double timed_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU path's rig for state.range(0) threads; `subject` (false: it
// failed) is timed beside the bare floor in every iteration.
void cpu_pairs(benchmark::State& state, const std::function<std::function<bool()>(Rig&, CpuRig&)>& make_subject) {
    auto& r = rig(state);
    if (!r) return;
    auto cpu = cpu_rig(state, *r);
    if (!cpu) return;
    const auto subject = make_subject(*r, *cpu);
    if (!subject) return;
    Pairs pairs;
    for (auto _ : state) {
        const double floor = timed_ms([&] { cpu->floor.run(); });
        bool ok = true;
        const double subject_ms = timed_ms([&] { ok = subject(); });
        if (!ok) {
            state.SkipWithError("the CPU path failed");
            return;
        }
        pairs.add(state, subject_ms, floor);
    }
    pairs.report(state);
}

void BM_PortraitCpuForwardPass(benchmark::State& state) {
    cpu_pairs(state, [](Rig&, CpuRig& cpu) { return [&cpu] { return cpu.network.run().has_value(); }; });
}
BENCHMARK(BM_PortraitCpuForwardPass)->Arg(1)->Arg(2)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_PortraitCpuWholePass1080p(benchmark::State& state) {
    std::optional<Frame1080p> targets;
    std::optional<nn::cpu_segmentation::FrameSegmenter> segmenter;
    cpu_pairs(state, [&](Rig& r, CpuRig& cpu) -> std::function<bool()> {
        if (r.portrait_frame.empty()) {
            state.SkipWithError(r.portrait_error.c_str());
            return nullptr;
        }
        targets = Frame1080p::create(r, true);
        auto made = nn::cpu_segmentation::FrameSegmenter::create(std::move(cpu.network), {}, 256, 256,
                                                                 {r.portrait.bilateral_p, r.portrait.bilateral_q});
        if (!targets || !made) {
            state.SkipWithError("textures or segmenter");
            return nullptr;
        }
        segmenter.emplace(std::move(*made));
        return [&r, &targets, &segmenter, sequence = std::uint64_t{0}]() mutable {
            auto mask = segmenter->segment({targets->view(), nullptr, ++sequence, true});
            if (!mask) return false;
            return targets->upload_mask(r, (*mask)->bytes) && targets->upload_composite(r, (*mask)->composite.bgra) &&
                   r.resources->queue.wait_idle();
        };
    });
}
BENCHMARK(BM_PortraitCpuWholePass1080p)->Arg(1)->Arg(2)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

// Each stage is waited for before the next starts, which costs a few GPU
// round trips the unbroken pass does not make: the sum is an upper bound of
// BM_PortraitCpuWholePass1080p in the same run.
void BM_PortraitCpuWholePass1080pStages(benchmark::State& state) {
    auto& r = rig(state);
    if (!r) return;
    auto cpu = cpu_rig(state, *r);
    if (!cpu) return;
    if (r->portrait_frame.empty()) {
        state.SkipWithError(r->portrait_error.c_str());
        return;
    }
    auto targets = Frame1080p::create(*r, true);
    if (!targets) {
        state.SkipWithError("textures");
        return;
    }
    auto& resources = *r->resources;
    const auto& net = r->portrait;
    std::vector<std::uint8_t> mask_bytes(256 * 256 * 4);
    std::vector<std::uint8_t> pixels(std::size_t{1920} * 1080 * 4);
    cpu_compositing::WeightMap raw{std::vector<std::uint8_t>(256 * 256), 256, 256}, refined, whole, wide_refined;
    cpu_compositing::Picture blurred, wide_blurred;
    cpu_compositing::MaskRefiner refiner;
    cpu_compositing::BackgroundBlur blur;
    cpu_compositing::RowHelpers helpers(nn::cpu_segmentation::kCompositeThreads - 1);
    constexpr std::array<const char*, 7> kStages{"scale",  "network",   "refine",          "blur",
                                                 "upload", "composite", "composite_upload"};
    constexpr std::array<const char*, 6> kOthers{"refine_whole", "gpu_refine",           "gpu_blur",
                                                 "gpu_blend",    "composite_one_thread", "widen_then_composite"};
    std::array<std::vector<double>, kStages.size()> stage_ms;
    std::array<std::vector<double>, kOthers.size()> other_ms;
    std::vector<double> band_share;
    Pairs pairs;
    for (auto _ : state) {
        const double floor = timed_ms([&] { cpu->floor.run(); });
        std::array<double, kStages.size()> ms{};
        std::array<double, kOthers.size()> others{};
        bool ok = true;
        ms[0] = timed_ms([&] { nn::cpu_network::frame_to_input(targets->view(), {}, 256, 256, cpu->network.input()); });
        std::optional<std::span<const float>> weights;
        ms[1] = timed_ms([&] {
            auto run = cpu->network.run();
            if (run) weights = *run;
            ok = run.has_value();
        });
        if (!ok) {
            state.SkipWithError("the network failed");
            return;
        }
        for (std::size_t i = 0; i < weights->size(); ++i) {
            raw.values[i] = static_cast<std::uint8_t>(std::clamp((*weights)[i], 0.0F, 1.0F) * 255.0F + 0.5F);
            std::fill_n(&mask_bytes[i * 4], 4, raw.values[i]);
        }
        ms[2] = timed_ms([&] { refiner.refine(raw, targets->view(), net.bilateral_p, net.bilateral_q, refined); });
        band_share.push_back(static_cast<double>(refiner.filtered()) / static_cast<double>(raw.values.size()));
        ms[3] = timed_ms([&] { blur.blur(targets->view(), refined, blurred); });
        ms[4] = timed_ms([&] { ok = targets->upload_mask(*r, mask_bytes) && resources.queue.wait_idle(); });
        ms[5] = timed_ms([&] { cpu_compositing::composite(targets->view(), refined, blurred, pixels, &helpers); });
        others[4] = timed_ms([&] { cpu_compositing::composite(targets->view(), refined, blurred, pixels); });
        // The composite as it was made before its rows were widened in it:
        // the mask and the blurred frame widened whole first.
        others[5] = timed_ms([&] {
            cpu_compositing::widen(refined, 1920, wide_refined);
            cpu_compositing::widen(blurred, 1920, wide_blurred);
            cpu_compositing::composite(targets->view(), wide_refined, wide_blurred, pixels, &helpers);
        });
        ms[6] = timed_ms([&] { ok = ok && targets->upload_composite(*r, pixels) && resources.queue.wait_idle(); });
        others[0] = timed_ms([&] {
            refiner.refine(raw, targets->view(), net.bilateral_p, net.bilateral_q, whole,
                           cpu_compositing::Coverage::Whole);
        });
        others[1] = timed_ms([&] {
            ok = ok &&
                 fragment_shaders::bilateral_on_mask(resources, targets->camera, targets->mask, targets->bilateral,
                                                     targets->sampler, net.bilateral_p, net.bilateral_q,
                                                     net.bilateral_r) &&
                 resources.queue.wait_idle();
        });
        others[2] = timed_ms([&] {
            ok = ok &&
                 fragment_shaders::masked_blur_2d(resources, targets->camera, targets->bilateral, targets->blur_x,
                                                  targets->blur_y, targets->sampler) &&
                 resources.queue.wait_idle();
        });
        others[3] = timed_ms([&] {
            ok = ok &&
                 fragment_shaders::blend_2d(resources, targets->camera, targets->bilateral, targets->blur_y,
                                            targets->composite, targets->sampler) &&
                 resources.queue.wait_idle();
        });
        if (!ok) {
            state.SkipWithError("a stage failed");
            return;
        }
        double total = 0;
        for (std::size_t i = 0; i < ms.size(); ++i) {
            stage_ms[i].push_back(ms[i]);
            total += ms[i];
        }
        for (std::size_t i = 0; i < others.size(); ++i) other_ms[i].push_back(others[i]);
        pairs.add(state, total, floor);
    }
    pairs.report(state);
    const auto counters = [&](const char* stem, const std::vector<double>& values) {
        state.counters[std::string(stem) + "_ms_min"] = bench_support::min_of(values);
        state.counters[std::string(stem) + "_ms_median"] = bench_support::median_of(values);
    };
    for (std::size_t i = 0; i < kStages.size(); ++i) counters(kStages[i], stage_ms[i]);
    for (std::size_t i = 0; i < kOthers.size(); ++i) counters(kOthers[i], other_ms[i]);
    state.counters["band_share"] = bench_support::median_of(band_share);
    // The refinement's time per texel of the band (a texel outside it costs a look-up).
    const double band_texels = bench_support::median_of(band_share) * 256.0 * 256.0;
    if (band_texels > 0)
        state.counters["refine_band_ns_per_texel"] = bench_support::median_of(stage_ms[2]) * 1e6 / band_texels;
}
BENCHMARK(BM_PortraitCpuWholePass1080pStages)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv); }

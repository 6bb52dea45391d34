/*
 * Turns a blur radius into Gaussian weights, packs these into the texture fetches the shader
 * makes, and builds the pipelines and uniform buffers that use them. Weights come from
 * `for_radius` at full size or from `reduced` for a picture shrunk by a factor; `BlurTaps::of`
 * converts them, and the bytes of the taps are what the uniform buffers hold. `BlurTaps::copy`
 * instead describes the averaging fetches of the shrinking step. BlurUniformResource keeps a ring
 * of buffers, so a new radius does not overwrite the one written just before it.
 */
#include "graphics_engine/passes/blur.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "passes/blur.glsl.hpp"

namespace graphics_engine::passes::blur {

// NaN, infinities, zero and negatives become 0, which later means no blur; larger values stop at
// the cap. Infinity therefore turns the blur off rather than giving the largest one.
float clamp_radius(float radius) {
    if (!std::isfinite(radius) || !(radius > 0.0f)) return 0.0f;
    return radius > kMaxBlurRadius ? kMaxBlurRadius : radius;
}

// Truncates, so a radius of 0.9 has no taps and 9.7 has nine.
std::int32_t taps_of(float radius) { return static_cast<std::int32_t>(clamp_radius(radius)); }

// The larger threshold is tested first; in the other order a radius past both would be reduced by
// 2 instead of 4.
std::uint32_t reduction_for(float radius) {
    const float r = clamp_radius(radius);
    if (r >= kQuarterBlurRadius) return 4;
    if (r >= kReducedBlurRadius) return 2;
    return 1;
}

float copy_variance(std::uint32_t factor) {
    const auto f = static_cast<float>(factor);
    return (f * f - 1.0f) / 12.0f + f * f / 6.0f;
}

namespace {

// The Gaussian of standard deviation `sigma` over -taps..taps, normalised.
void fill_gaussian(BlurWeights& b, float sigma) {
    // The total covers both sides while the array stores one, so weights[0] plus twice the others
    // makes 1 and brightness is kept. Sigma must be above zero, as it is divided by; both callers
    // return early otherwise.
    float total = 0.0f;
    for (std::int32_t i = -b.taps; i <= b.taps; ++i) {
        const float x = static_cast<float>(i);
        total += std::exp(-(x * x) / (2.0f * sigma * sigma));
    }
    for (std::int32_t i = 0; i <= b.taps; ++i) {
        const float x = static_cast<float>(i);
        b.weights[static_cast<std::size_t>(i)] = std::exp(-(x * x) / (2.0f * sigma * sigma)) / total;
    }
}

}  // namespace

// The radius counts as three standard deviations: radius 9 gives sigma 3 and nine taps to each
// side. Below 1 there are no taps, and a centre weight of 1 leaves the picture unchanged.
BlurWeights BlurWeights::for_radius(float radius, float step) {
    BlurWeights b;
    b.step = step;
    const float r = clamp_radius(radius);
    b.taps = taps_of(r);
    if (b.taps <= 0) {
        b.taps = 0;
        b.weights[0] = 1.0f;
        return b;
    }
    // Summed from -n to n in single precision, as the filter was specified.
    fill_gaussian(b, r / 3.0f);
    return b;
}

// Variances of successive blurs add up, so what the resizing already spent is subtracted before
// the rest is scaled to the small picture. If the cap allows radius 30, sigma is 10; with factor 4
// and 3.917 spent, sqrt(96.08) / 4 = 2.45, which gives ceil(7.35) = 8 taps.
BlurWeights BlurWeights::reduced(float radius, std::uint32_t factor, float spent) {
    BlurWeights b;
    const float sigma = clamp_radius(radius) / 3.0f;
    const float variance = sigma * sigma - spent;
    const float reduced_sigma = variance > 0.0f ? std::sqrt(variance) / static_cast<float>(factor) : 0.0f;
    b.taps =
        std::min(static_cast<std::int32_t>(std::ceil(3.0f * reduced_sigma)), static_cast<std::int32_t>(kMaxBlurRadius));
    // When the resizing alone has blurred as much as was asked, or more, the result is a single
    // centre sample.
    if (!(reduced_sigma > 0.0f) || b.taps <= 0) {
        b.taps = 0;
        b.weights[0] = 1.0f;
        return b;
    }
    fill_gaussian(b, reduced_sigma);
    return b;
}

// Writes offset and weight alternately into one flat array: pair k sits at 2k and 2k + 1. The
// offsets are positive, and the centre is kept apart.
BlurTaps BlurTaps::of(const BlurWeights& weights) {
    BlurTaps t;
    t.centre = weights.weights[0];
    auto add = [&](float offset, float weight) {
        const auto k = static_cast<std::size_t>(t.count++);
        t.taps[2 * k] = offset;
        t.taps[2 * k + 1] = weight;
    };
    const std::int32_t n = weights.taps;
    // Two taps can share a fetch only when they are neighbouring texels, so any other step keeps
    // one fetch per tap.
    if (weights.step != 1.0f) {
        for (std::int32_t i = 1; i <= n; ++i)
            add(static_cast<float>(i) * weights.step, weights.weights[static_cast<std::size_t>(i)]);
        return t;
    }
    // Walks the taps in pairs; an odd last tap has no partner and is added alone. Nine taps become
    // five fetches.
    for (std::int32_t i = 1; i <= n; i += 2) {
        const float a = weights.weights[static_cast<std::size_t>(i)];
        if (i == n) {
            add(static_cast<float>(i), a);
            break;
        }
        const float b = weights.weights[static_cast<std::size_t>(i + 1)];
        // A linear fetch between two texels returns both in proportion to its position. Weights
        // 0.2 and 0.1 at texels 1 and 2 become one fetch at 1.333 with weight 0.3, which yields
        // 0.2 and 0.1 again.
        add(static_cast<float>(i) + b / (a + b), a + b);
    }
    return t;
}

// The centre weight is 0 because the fetches alone make up the average. Their weights sum to 1
// along one axis: factor 4 gives offsets -1 and 1 at 0.5 each, and factor 8 gives -3, -1, 1 and 3
// at 0.25 each.
BlurTaps BlurTaps::copy(std::uint32_t factor, std::array<float, 4> source) {
    BlurTaps t;
    t.source = source;
    t.centre = 0.0f;
    // The fetches lie at ±1, ±3, … texels from the block's centre, each
    // between two of its texels; a block of two is one fetch at its centre.
    const std::int32_t per_axis = std::max<std::int32_t>(static_cast<std::int32_t>(factor) / 2, 1);
    t.count = per_axis;
    for (std::int32_t k = 0; k < per_axis; ++k) {
        const auto i = static_cast<std::size_t>(k);
        t.taps[2 * i] = per_axis == 1 ? 0.0f : static_cast<float>(2 * k + 1 - per_axis);
        t.taps[2 * i + 1] = 1.0f / static_cast<float>(per_axis);
    }
    return t;
}

// One source serves the horizontal, vertical and copy passes; the entry point picks among them
// when a pipeline is made.
std::string blur_shader_source() { return std::string(vertex_prelude()) + std::string(glsl::kBlur); }

namespace {

// With no blend state the output replaces what the target held. The layout order of texture,
// uniform and projection is the same as in the node pipelines.
AppResult<gpu::RenderPipeline> blur_pipeline(std::string_view entry_point, const gpu::Device& device,
                                             gpu::TextureFormat format, const BindGroupLayouts& layouts,
                                             std::optional<gpu::BlendState> blend) {
    auto module = device.create_shader_module({.label = "blur.glsl", .glsl = blur_shader_source()});
    if (!module) return std::unexpected(module.error());
    auto layout =
        device.create_pipeline_layout({.label = "blur_pipeline_layout",
                                       .bind_group_layouts = {layouts.texture, layouts.uniform, layouts.projection}});
    if (!layout) return std::unexpected(layout.error());
    return device.create_render_pipeline(
        {.label = std::string(entry_point) + "_blur_render_pipeline",
         .layout = *layout,
         .vertex = {.module = *module, .entry_point = "vs_main", .buffers = {vertex_layout()}},
         .fragment = gpu::FragmentState{.module = *module,
                                        .entry_point = std::string(entry_point),
                                        .targets = {gpu::ColorTargetState{.format = format, .blend = blend}}}});
}

}  // namespace

AppResult<gpu::RenderPipeline> create_pipeline(std::string_view entry_point, const gpu::Device& device,
                                               gpu::TextureFormat format, const BindGroupLayouts& layouts) {
    return blur_pipeline(entry_point, device, format, layouts, std::nullopt);
}

AppResult<gpu::RenderPipeline> create_copy_pipeline(const gpu::Device& device, gpu::TextureFormat format,
                                                    const BindGroupLayouts& layouts) {
    return blur_pipeline("fs_copy", device, format, layouts, std::nullopt);
}

AppResult<EffectPipelines> EffectPipelines::create(const gpu::Device& device, gpu::TextureFormat format,
                                                   const BindGroupLayouts& blur_layouts) {
    auto horizontal = create_pipeline("fs_horizontal", device, format, blur_layouts);
    if (!horizontal) return std::unexpected(horizontal.error());
    auto vertical = create_pipeline("fs_vertical", device, format, blur_layouts);
    if (!vertical) return std::unexpected(vertical.error());
    auto copy = create_copy_pipeline(device, format, blur_layouts);
    if (!copy) return std::unexpected(copy.error());
    return EffectPipelines{std::move(*horizontal), std::move(*vertical), std::move(*copy)};
}

// Every slot starts with the same taps, so each is valid before any write. `last_` starts at the
// final slot, which makes the first write go to slot 0.
AppResult<BlurUniformResource> BlurUniformResource::create(const NodePath& path, const gpu::Device& device,
                                                           const BindGroupLayouts& layouts, float radius) {
    BlurUniformResource r;
    r.radius_ = clamp_radius(radius);
    const BlurTaps taps = BlurTaps::of(BlurWeights::for_radius(r.radius_));
    for (std::size_t i = 0; i < kSlots; ++i) {
        const std::string suffix = i == 0 ? path.text() : path.text() + "_" + std::to_string(i);
        auto buffer = device.create_buffer_init({.label = "blur_uniform_buffer_" + suffix,
                                                 .contents = taps.bytes(),
                                                 .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        if (!buffer) return std::unexpected(buffer.error());
        auto group = device.create_bind_group({.label = "blur_uniform_bind_group_" + suffix,
                                               .layout = layouts.uniform,
                                               .entries = {{.binding = 0, .resource = gpu::BufferBinding{*buffer}}}});
        if (!group) return std::unexpected(group.error());
        r.slots_[i] = {std::move(*buffer), std::move(*group)};
    }
    r.last_ = kSlots - 1;
    return r;
}

AppResult<void> BlurUniformResource::write_radius(float radius, const gpu::Queue& queue, float step) {
    return write_taps(radius, BlurTaps::of(BlurWeights::for_radius(clamp_radius(radius), step)), queue);
}

// Writes to the slot after the last one, so passes recorded with the previous kSlots - 1 slots
// keep their values; a further write reuses the oldest slot.
AppResult<void> BlurUniformResource::write_taps(float radius, const BlurTaps& taps, const gpu::Queue& queue) {
    radius_ = clamp_radius(radius);
    const std::size_t next = (last_ + 1) % kSlots;
    if (auto ok = queue.write_buffer(slots_[next].buffer, 0, taps.bytes()); !ok) return ok;
    // Advances only after a successful write, so a failed one leaves `last_` on a slot with
    // complete contents.
    last_ = next;
    return {};
}

// Replaces any entry the path already has, but only once the new one is complete; on failure the
// old entry stays. The path is moved last because `create` reads it for the labels.
AppResult<void> BlurResources::create_node_path_resources(NodePath path, const gpu::Device& device,
                                                          const BindGroupLayouts& layouts, float radius) {
    auto uniform = BlurUniformResource::create(path, device, layouts, radius);
    if (!uniform) return std::unexpected(uniform.error());
    uniforms.insert_or_assign(std::move(path), std::move(*uniform));
    return {};
}

}  // namespace graphics_engine::passes::blur

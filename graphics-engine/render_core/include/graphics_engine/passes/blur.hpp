#pragma once

// The node blur: a separable Gaussian filter run as a horizontal and a
// vertical pass between the two targets of an effect node's ping-pong pair,
// each over the part of the layer the blurred content can reach, with the
// filter's weights in a uniform block per effect node path.
//
// The weights are computed on the CPU once per radius rather than by every
// pixel (2n + 1 exponentials each): the Gaussian of standard deviation r / 3
// over the offsets -n..n (n = r truncated), normalised to a sum of 1.
//
// Threads: the graphics engine's loop thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphics_engine/passes/node_shader.hpp"
#include "shared_lib/studio/node/path.hpp"

namespace graphics_engine::passes::blur {

using shared_lib::studio::node::NodePath;

// The largest radius a pass filters with: 2 × 64 + 1 taps per texel.
inline constexpr float kMaxBlurRadius = 64.0f;

// A wide blur runs on a copy of the layer at a half or a quarter of its
// size: the copy's f × f means and the bilinear stretch back each spread the
// picture a little, so the blur there is the Gaussian whose spread, added to
// theirs, is the full-size filter's (`BlurWeights::reduced`), for 1/f² of
// the pixels. Its difference from the full-size filter shrinks as that
// Gaussian widens in the copy's texels, and is largest at a sharp edge of
// the layer that falls inside one of the copy's texels rather than between
// two: from `kReducedBlurRadius` on (2.5 texels of the half-size copy) it
// stays within 3 levels of 255 where the layer's edges fall between the
// copy's texels and within 8 wherever they fall, and from
// `kQuarterBlurRadius` on (4 texels of the quarter-size copy) within 5
// anywhere. Below it the full-size filter runs, which a copy could not
// follow within 3 levels.
inline constexpr float kReducedBlurRadius = 15.0f;
inline constexpr float kQuarterBlurRadius = 48.0f;

// 1, 2 or 4: the copy a blur of `radius` runs on.
std::uint32_t reduction_for(float radius);
// What a copy of 1/factor the size spreads the picture by, as a variance
// in the layer's pixels: its factor × factor means ((f² − 1) / 12) and
// the bilinear stretch back (f² / 6).
float copy_variance(std::uint32_t factor);

// The radius a pass filters with: a radius that is not finite or not above 0
// copies the source (0), one above the limit is held at the limit.
float clamp_radius(float radius);
// The texels a pass reaches on each side of a pixel: the clamped radius,
// truncated.
std::int32_t taps_of(float radius);

// The Gaussian of a pass: the weight of offset i (and -i) is weights[i] for
// i in 0..taps; the taps lie `step` texels of the source apart (1, or 2
// where a pass at half the size samples the full-size layer).
struct BlurWeights {
    std::array<float, 68> weights{};
    std::int32_t taps = 0;
    float step = 1.0f;
    std::array<std::int32_t, 2> padding{};

    // One tap of weight 1 for a radius that copies its source.
    static BlurWeights for_radius(float radius, float step = 1.0f);
    // The blur of `radius` on a copy of 1/factor the size, in the copy's
    // texels, with `spent` of its variance (layer pixels squared) already
    // spread by the copy: the Gaussian of standard deviation
    // √(σ² − spent) / factor, σ = radius / 3, to three deviations.
    static BlurWeights reduced(float radius, std::uint32_t factor, float spent);
    std::span<const std::byte> bytes() const { return std::as_bytes(std::span(this, 1)); }
};
static_assert(sizeof(BlurWeights) == 288);

// The block of a blur pass (group 1), std140: the centre texel weighs
// `centre`, and fetch k of `count` samples at ±taps[2k] source texels with
// weight taps[2k + 1], two fetches to a vec4. Where the taps are adjacent
// texels (step 1) two of them are one linear fetch between them, placed by
// their weights, which gives their weighted sum for half the fetches: the
// fetches are what a blur pass costs on a software renderer.
//
// `source` maps the target's texture coordinates onto the sampled
// texture's (scale xy, offset zw): the identity but for the pass that makes
// a reduced copy, whose target may reach past the layer's edges, where the
// layer's clamped edge texels are what the full-size filter sees too.
struct BlurTaps {
    static constexpr std::size_t kMaxFetches = 64;
    std::array<float, 2 * kMaxFetches> taps{};
    float centre = 1.0f;
    std::int32_t count = 0;
    std::array<std::int32_t, 2> padding{};
    std::array<float, 4> source{1.0f, 1.0f, 0.0f, 0.0f};

    static BlurTaps of(const BlurWeights& weights);
    // The copy pass of 1/factor the size: each texel the mean of its
    // factor × factor block of the layer, (factor / 2)² linear fetches
    // between the block's texels, `count` of them along each axis.
    static BlurTaps copy(std::uint32_t factor, std::array<float, 4> source);
    std::span<const std::byte> bytes() const { return std::as_bytes(std::span(this, 1)); }
};
static_assert(sizeof(BlurTaps) == 544);

// The shader's GLSL text (entry points vs_main, fs_horizontal, fs_vertical,
// fs_copy).
std::string blur_shader_source();

// `entry_point` + "_blur_render_pipeline" over the blur layouts. A pass
// draws one quad over a target cleared to transparency, so the pipeline
// has no depth state and its passes no depth target to clear, and writes
// its sums as they are (no blending): the layer holds colour premultiplied
// by its alpha, which a blur filters as it is; blended, each pass would
// scale the colour by its alpha once more and darken every soft pixel.
AppResult<gpu::RenderPipeline> create_pipeline(std::string_view entry_point, const gpu::Device& device,
                                               gpu::TextureFormat format, const BindGroupLayouts& layouts);

// The copy pass writes its means as they are (no blending), as the blur
// passes do.
AppResult<gpu::RenderPipeline> create_copy_pipeline(const gpu::Device& device, gpu::TextureFormat format,
                                                    const BindGroupLayouts& layouts);

struct EffectPipelines {
    gpu::RenderPipeline blur_horizontal;
    gpu::RenderPipeline blur_vertical;
    gpu::RenderPipeline copy;

    static AppResult<EffectPipelines> create(const gpu::Device& device, gpu::TextureFormat format,
                                             const BindGroupLayouts& blur_layouts);
};

// The blocks of one effect node path's passes. Each write goes to the next
// of `kSlots` buffers in turn, so that the passes of one frame (a copy, two
// per blur) each read a buffer of their own: rewriting a buffer that a
// recorded draw still reads makes a software renderer finish everything
// recorded so far first, once per pass.
class BlurUniformResource {
public:
    static constexpr std::size_t kSlots = 4;

    // "blur_uniform_buffer_" + path and "blur_uniform_bind_group_" + path,
    // each slot's label ending in its number (the first's in none).
    static AppResult<BlurUniformResource> create(const NodePath& path, const gpu::Device& device,
                                                 const BindGroupLayouts& layouts, float radius);
    // Stores the (clamped) radius and writes its weights with the taps
    // `step` texels apart into the next slot, which the next pass reads.
    AppResult<void> write_radius(float radius, const gpu::Queue& queue, float step = 1.0f);
    // Stores the radius and writes `taps` (a pass on a reduced copy).
    AppResult<void> write_taps(float radius, const BlurTaps& taps, const gpu::Queue& queue);

    float radius() const { return radius_; }
    // The slot written last.
    const gpu::BindGroup& bind_group() const { return slots_[last_].bind_group; }

private:
    struct Slot {
        gpu::Buffer buffer;
        gpu::BindGroup bind_group;
    };
    std::array<Slot, kSlots> slots_;
    std::size_t last_ = 0;
    float radius_ = 0.0f;
};

struct BlurResources {
    std::unordered_map<NodePath, BlurUniformResource> uniforms;

    // Replaces the path's uniform.
    AppResult<void> create_node_path_resources(NodePath path, const gpu::Device& device,
                                               const BindGroupLayouts& layouts, float radius);
};

}  // namespace graphics_engine::passes::blur

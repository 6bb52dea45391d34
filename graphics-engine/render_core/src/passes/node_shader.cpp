/*
 * Provides what is needed to draw nodes as textured quads: geometry, uniform blocks, projection,
 * depth, shader variants, and the pass that picks among them. Draw data is copied into a uniform
 * block and reaches the GPU on `upload`; the block's clip, corner and border settings form feature
 * bits, and a pipeline is built for each combination. NodePass chooses the pipeline for a block,
 * records the covered pixels, and may split one quad so that its plain inside runs the simpler
 * shader. PixelRect carries these areas, from drawing coordinates to the target's pixels where
 * scissors apply.
 */
#include "graphics_engine/passes/node_shader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graphics_engine/passes/text_batch.hpp"
#include "passes/node_shader.glsl.hpp"
#include "passes/vertex_prelude.glsl.hpp"

namespace graphics_engine::passes {

namespace {

// Reports failure through `status` and returns an empty buffer, so callers must check `status`
// before using the result.
gpu::Buffer make_uniform_buffer(const gpu::Device& device, const std::string& label, std::span<const std::byte> bytes,
                                AppResult<void>& status) {
    auto buffer = device.create_buffer_init(
        {.label = label, .contents = bytes, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    if (!buffer) {
        status = std::unexpected(buffer.error());
        return {};
    }
    return *buffer;
}

AppResult<gpu::BindGroup> buffer_bind_group(const gpu::Device& device, const std::string& label,
                                            const gpu::BindGroupLayout& layout, const gpu::Buffer& buffer) {
    return device.create_bind_group(
        {.label = label, .layout = layout, .entries = {{.binding = 0, .resource = gpu::BufferBinding{buffer}}}});
}

}  // namespace

// The offsets follow three floats of position (12 bytes) and two of texture coordinates (8 more,
// so 20). They must change together with Vertex; the blur pipelines use this layout too.
gpu::VertexBufferLayout vertex_layout() {
    return {.array_stride = sizeof(Vertex),
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{gpu::VertexFormat::Float32x3, 0, 0},
                           {gpu::VertexFormat::Float32x2, 12, 1},
                           {gpu::VertexFormat::Float32x3, 20, 2}}};
}

// The corners run (0, h), (w, h), (0, 0), (w, 0), the order `quad_indices` relies on.
std::array<Vertex, 4> quad_vertices(float w, float h, glm::vec3 color) {
    return {Vertex{{0.0f, h, 0.0f}, {0.0f, 1.0f}, color}, Vertex{{w, h, 0.0f}, {1.0f, 1.0f}, color},
            Vertex{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f}, color}, Vertex{{w, 0.0f, 0.0f}, {1.0f, 0.0f}, color}};
}

// Gives each group of four vertices two triangles sharing the edge between its second and third.
// Eight vertices give 0 1 2 1 3 2 and 4 5 6 5 7 6; a remainder under four gets no indices.
std::vector<std::uint32_t> quad_indices(std::size_t vertex_count) {
    std::vector<std::uint32_t> indices;
    indices.reserve(vertex_count / 4 * 6);
    for (std::uint32_t b = 0; b + 4 <= vertex_count; b += 4)
        for (std::uint32_t i : {0U, 1U, 2U, 1U, 3U, 2U}) indices.push_back(b + i);
    return indices;
}

AppResult<BindGroupLayouts> BindGroupLayouts::create(const gpu::Device& device, std::string_view prefix) {
    using gpu::BindGroupLayoutEntry;
    using gpu::ShaderStage;
    const std::string p(prefix);
    auto texture =
        device.create_bind_group_layout({.label = p + "texture_bind_group_layout",
                                         .entries = {BindGroupLayoutEntry::texture(0, ShaderStage::Fragment),
                                                     BindGroupLayoutEntry::sampler(1, ShaderStage::Fragment)}});
    if (!texture) return std::unexpected(texture.error());
    // Uniform and projection layouts are made alike on purpose: ProjectionResource builds its bind
    // group from the uniform layout, so a change to one must be made to both.
    auto buffer_layout = [&](const std::string& label) {
        return device.create_bind_group_layout(
            {.label = label,
             .entries = {BindGroupLayoutEntry::uniform_buffer(0, ShaderStage::Vertex | ShaderStage::Fragment)}});
    };
    auto uniform = buffer_layout(p + "uniform_bind_group_layout");
    if (!uniform) return std::unexpected(uniform.error());
    auto projection = buffer_layout(p + "projection_bind_group_layout");
    if (!projection) return std::unexpected(projection.error());
    return BindGroupLayouts{std::move(*texture), std::move(*uniform), std::move(*projection)};
}

// A parent rectangle reaching to the float limits holds any finite point, so clipping against it
// cuts nothing. The corners go round in order: top left, bottom left, bottom right, top right.
DrawData DrawData::plain() {
    constexpr float m = std::numeric_limits<float>::max();
    DrawData d;
    d.parent_rect = {glm::vec2{-m, -m}, glm::vec2{-m, m}, glm::vec2{m, m}, glm::vec2{m, -m}};
    return d;
}

// Keeps a CPU copy of the block next to the buffer, which starts with the same bytes.
AppResult<UniformResource> UniformResource::create(const Uniforms& uniforms, std::string_view label,
                                                   const gpu::Device& device, const BindGroupLayouts& layouts) {
    UniformResource r;
    r.uniforms = uniforms;
    AppResult<void> status;
    r.buffer_ = make_uniform_buffer(device, "uniform_buffer_" + std::string(label), uniforms.bytes(), status);
    if (!status) return std::unexpected(status.error());
    auto group = buffer_bind_group(device, "uniform_bind_group_" + std::string(label), layouts.uniform, r.buffer_);
    if (!group) return std::unexpected(group.error());
    r.bind_group_ = std::move(*group);
    return r;
}

// Changes only the CPU copy; the GPU sees it after `upload`. The block's size is not touched here.
void UniformResource::set_draw_data(const DrawData& data, float depth) {
    uniforms.crop = data.crop;
    uniforms.crop_mode = {data.crop_mode, data.premultiplied ? 1U : 0U, 0U, 0U};
    uniforms.transform = data.transform;
    // glm matrices are indexed by column, so this is the z translation. It must follow the
    // transform's assignment, which would otherwise overwrite the depth.
    uniforms.transform[3][2] = depth;
    uniforms.alpha = data.alpha;
    uniforms.border_width = data.border_width;
    uniforms.border_color = data.border_color;
    uniforms.corner_radius = data.corner_radius;
    uniforms.overflow = data.clip ? 1U : 0U;
    // Widened to four components with w = 1, so the corners can be multiplied by a matrix as
    // points.
    for (std::size_t i = 0; i < 4; ++i) uniforms.parent_rect[i] = glm::vec4(data.parent_rect[i], 0.0f, 1.0f);
}

AppResult<void> UniformResource::upload(const gpu::Queue& queue) const {
    return queue.write_buffer(buffer_, 0, uniforms.bytes());
}

// Maps pixels with y pointing down to clip space with y pointing up. At 1920x1080, x = 960 becomes
// 0, y = 0 becomes 1 and y = 1080 becomes -1, while z passes through unchanged. Both sizes are
// divisors and must not be zero.
glm::mat4 projection_matrix(std::uint32_t width, std::uint32_t height) {
    glm::mat4 m(0.0f);
    m[0][0] = 2.0f / static_cast<float>(width);
    m[1][1] = 2.0f / (0.0f - static_cast<float>(height));
    m[2][2] = 1.0f;
    m[3][0] = -1.0f;
    m[3][1] = 1.0f;
    m[3][3] = 1.0f;
    return m;
}

AppResult<ProjectionResource> ProjectionResource::create(std::uint32_t width, std::uint32_t height,
                                                         const gpu::Device& device, const BindGroupLayouts& layouts) {
    ProjectionResource r;
    const glm::mat4 m = projection_matrix(width, height);
    AppResult<void> status;
    r.buffer_ = make_uniform_buffer(device, "uniform_buffer_projection", std::as_bytes(std::span(&m, 1)), status);
    if (!status) return std::unexpected(status.error());
    auto group = buffer_bind_group(device, "uniform_bind_group_projection", layouts.uniform, r.buffer_);
    if (!group) return std::unexpected(group.error());
    r.bind_group_ = std::move(*group);
    return r;
}

// Rewrites the existing buffer, so the bind group made in `create` stays valid after a resize.
AppResult<void> ProjectionResource::set_size(std::uint32_t width, std::uint32_t height, const gpu::Queue& queue) const {
    const glm::mat4 m = projection_matrix(width, height);
    return queue.write_buffer(buffer_, 0, std::as_bytes(std::span(&m, 1)));
}

AppResult<gpu::TextureView> create_depth_texture(std::string_view label, const gpu::Device& device, std::uint32_t width,
                                                 std::uint32_t height) {
    // A side of zero is raised to 1, since a texture cannot have an empty side.
    auto texture = device.create_texture({.label = std::string(label),
                                          .size = {std::max(width, 1U), std::max(height, 1U), 1},
                                          .format = gpu::TextureFormat::Depth32Float,
                                          .usage = gpu::TextureUsage::RenderAttachment,
                                          .view_formats = {gpu::TextureFormat::Depth32Float}});
    if (!texture) return std::unexpected(texture.error());
    return texture->create_view();
}

std::string_view vertex_prelude() { return glsl::kVertexPrelude; }

// The defines are put first because the preprocessor must have seen them before it reaches the
// code they switch. Clip and border together, for example, give QM_CLIP and QM_BORDER without
// QM_CORNERS.
std::string node_shader_source(std::uint32_t features, bool opaque) {
    std::string defines = opaque ? "#define QM_OPAQUE 1\n" : "";
    if ((features & kNodeClip) != 0) defines += "#define QM_CLIP 1\n";
    if ((features & kNodeCorners) != 0) defines += "#define QM_CORNERS 1\n";
    if ((features & kNodeBorder) != 0) defines += "#define QM_BORDER 1\n";
    return defines + std::string(glsl::kVertexPrelude) + std::string(glsl::kNodeShader);
}

// With Less, a smaller depth wins, and a fragment at exactly the stored depth is rejected, so the
// first one drawn there stays.
gpu::DepthStencilState depth_state() {
    return {.format = gpu::TextureFormat::Depth32Float,
            .depth_write_enabled = true,
            .depth_compare = gpu::CompareFunction::Less};
}

namespace {

// Names the variant for debugging; clip with border reads "Render Pipeline (clip, border)".
std::string node_pipeline_label(std::uint32_t features) {
    if (features == kAllNodeFeatures) return "Render Pipeline";
    if (features == 0) return "Plain Render Pipeline";
    std::string names;
    for (const auto& [bit, name] :
         {std::pair{kNodeClip, "clip"}, std::pair{kNodeCorners, "corners"}, std::pair{kNodeBorder, "border"}})
        if ((features & bit) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
    return "Render Pipeline (" + names + ")";
}

}  // namespace

namespace {

// Without a tested depth the pipeline has no depth state, so it belongs in passes that have no
// depth attachment.
AppResult<gpu::RenderPipeline> make_node_pipeline(const gpu::Device& device, const BindGroupLayouts& layouts,
                                                  gpu::TextureFormat format, std::uint32_t features, DepthTarget depth,
                                                  bool blended, const std::string& label) {
    // Unblended, the plain variant draws only opaque pictures at full opacity.
    auto module = device.create_shader_module(
        {.label = "Shader Module", .glsl = node_shader_source(features, !blended && features == 0)});
    if (!module) return std::unexpected(module.error());
    auto layout =
        device.create_pipeline_layout({.label = "Render Pipeline Layout",
                                       .bind_group_layouts = {layouts.texture, layouts.uniform, layouts.projection}});
    if (!layout) return std::unexpected(layout.error());
    return device.create_render_pipeline(
        {.label = label,
         .layout = *layout,
         .vertex = {.module = *module, .entry_point = "vs_main", .buffers = {vertex_layout()}},
         .depth_stencil = depth == DepthTarget::Tested ? std::optional(depth_state()) : std::nullopt,
         .fragment = gpu::FragmentState{
             .module = *module,
             .entry_point = "fs_main",
             .targets = {gpu::ColorTargetState{
                 .format = format,
                 .blend = blended ? std::optional(gpu::BlendState::alpha_blending()) : std::nullopt}}}});
}

}  // namespace

AppResult<gpu::RenderPipeline> create_node_pipeline(const gpu::Device& device, const BindGroupLayouts& layouts,
                                                    gpu::TextureFormat format, std::uint32_t features,
                                                    DepthTarget depth) {
    // Drops unknown bits so that the shader source and the label describe the same variant.
    features &= kAllNodeFeatures;
    return make_node_pipeline(device, layouts, format, features, depth, true, node_pipeline_label(features));
}

// One nonzero corner is enough to need the corner code. The resulting bits are also the index
// under which `NodePipelines::create` stores the matching variant.
std::uint32_t node_features(const Uniforms& u) {
    std::uint32_t features = 0;
    if (u.overflow != 0) features |= kNodeClip;
    if (u.corner_radius != glm::vec4(0.0f)) features |= kNodeCorners;
    if (u.border_width != 0) features |= kNodeBorder;
    return features;
}

bool needs_node_shader(const Uniforms& u) { return node_features(u) != 0; }

// One failure gives up the whole set, so a returned set has every variant, the opaque pipeline and
// the text pipeline.
AppResult<NodePipelines> NodePipelines::create(const gpu::Device& device, const BindGroupLayouts& layouts,
                                               gpu::TextureFormat format, DepthTarget depth) {
    NodePipelines pipelines;
    for (std::uint32_t features = 0; features < kNodeVariants; ++features) {
        auto made = create_node_pipeline(device, layouts, format, features, depth);
        if (!made) return std::unexpected(made.error());
        pipelines.variants[features] = std::move(*made);
    }
    // Only this combination, no features and no blending, compiles the shader with QM_OPAQUE.
    auto opaque = make_node_pipeline(device, layouts, format, 0, depth, false, "Opaque Render Pipeline");
    if (!opaque) return std::unexpected(opaque.error());
    pipelines.opaque = std::move(*opaque);
    auto text = text_batch::TextPipeline::create(device, layouts, format, depth);
    if (!text) return std::unexpected(text.error());
    // Held by shared pointer, so copies of the set share one text pipeline.
    pipelines.text = std::make_shared<const text_batch::TextPipeline>(std::move(*text));
    return pipelines;
}

// Uses one pipeline for every feature combination. The opaque one stays unset, which is why
// `NodePass::use` tests for it before choosing it.
NodePipelines NodePipelines::only(const gpu::RenderPipeline& pipeline) {
    NodePipelines pipelines;
    pipelines.variants.fill(pipeline);
    return pipelines;
}

// An empty rectangle must stay empty: growing 0, 0, 0, 0 by 2 would otherwise produce a 4x4 area.
PixelRect PixelRect::grown(std::int32_t dx, std::int32_t dy) const {
    if (empty()) return *this;
    return {x0 - dx, y0 - dy, x1 + dx, y1 + dy};
}

PixelRect PixelRect::clipped(std::uint32_t width, std::uint32_t height) const {
    // Capped before the cast, because an unsigned size above the int range could turn negative and
    // give the clamps below a reversed range.
    const auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(width, 1U << 30));
    const auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(height, 1U << 30));
    // In a 100x100 target, -5, 10, 50, 2000 becomes 0, 10, 50, 100. A rectangle wholly outside
    // collapses onto an edge and is returned as the default one.
    PixelRect r{std::clamp(x0, 0, w), std::clamp(y0, 0, h), std::clamp(x1, 0, w), std::clamp(y1, 0, h)};
    return r.empty() ? PixelRect{} : r;
}

// The result is the smallest box around both, so it can include pixels that neither covers. Empty
// inputs are skipped so that their coordinates do not stretch it.
PixelRect PixelRect::joined(const PixelRect& other) const {
    if (empty()) return other;
    if (other.empty()) return *this;
    return {std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1), std::max(y1, other.y1)};
}

PixelRect PixelRect::translated(std::int32_t dx, std::int32_t dy) const {
    if (empty()) return *this;
    return {x0 + dx, y0 + dy, x1 + dx, y1 + dy};
}

// The near edges round down and the far ones up, so no partly covered pixel is lost: 3, 3, 8, 8 at
// scale 0.5 becomes 1, 1, 4, 4. The identity case returns early and avoids a trip through float,
// which cannot hold every large int. The scale must not be negative, or the edges would swap.
PixelRect PixelRect::mapped(glm::vec2 origin, glm::vec2 scale) const {
    if (empty() || (origin == glm::vec2(0.0f) && scale == glm::vec2(1.0f))) return *this;
    // Scissors at the far edges stay within an int.
    constexpr float kFar = static_cast<float>(1 << 30);
    auto at = [&](float v) { return static_cast<std::int32_t>(std::clamp(v, -kFar, kFar)); };
    return {at(std::floor(origin.x + static_cast<float>(x0) * scale.x)),
            at(std::floor(origin.y + static_cast<float>(y0) * scale.y)),
            at(std::ceil(origin.x + static_cast<float>(x1) * scale.x)),
            at(std::ceil(origin.y + static_cast<float>(y1) * scale.y))};
}

// `bounds` holds left, top, right and bottom. All four corners are transformed because under
// rotation any of them can be the outermost; there is no perspective divide.
PixelRect covered_pixels(const glm::mat4& transform, const glm::vec4& bounds) {
    // Far enough out to cover any target, near enough to stay an int.
    constexpr float kFar = static_cast<float>(1 << 30);
    constexpr PixelRect kEverywhere{-(1 << 30), -(1 << 30), 1 << 30, 1 << 30};
    glm::vec2 lo(std::numeric_limits<float>::max());
    glm::vec2 hi(std::numeric_limits<float>::lowest());
    for (const glm::vec2 corner : {glm::vec2(bounds.x, bounds.y), glm::vec2(bounds.z, bounds.y),
                                   glm::vec2(bounds.x, bounds.w), glm::vec2(bounds.z, bounds.w)}) {
        const glm::vec4 p = transform * glm::vec4(corner, 0.0f, 1.0f);
        lo = glm::min(lo, glm::vec2(p));
        hi = glm::max(hi, glm::vec2(p));
    }
    // A NaN or infinite corner cannot be turned into an int meaningfully, so the quad counts as
    // covering everything.
    if (!(std::isfinite(lo.x) && std::isfinite(lo.y) && std::isfinite(hi.x) && std::isfinite(hi.y))) return kEverywhere;
    auto to_int = [&](float v) { return static_cast<std::int32_t>(std::clamp(v, -kFar, kFar)); };
    // One pixel of margin is added after rounding outwards: a quad from (10.4, 20) to (50.6, 40)
    // gives 9, 19, 52, 41.
    return {to_int(std::floor(lo.x)) - 1, to_int(std::floor(lo.y)) - 1, to_int(std::ceil(hi.x)) + 1,
            to_int(std::ceil(hi.y)) + 1};
}

// Tracks coverage only if `drawn` was given a value beforehand; otherwise the draw costs no extra
// work.
void NodePass::note_drawn(const glm::mat4& transform, const glm::vec4& bounds) {
    if (drawn) drawn = drawn->joined(covered_pixels(transform, bounds));
}

// Takes drawing coordinates; `scissor_target` takes target pixels. Clipping here matters because
// the latter casts to unsigned, where a negative edge would become huge.
void NodePass::scissor(const PixelRect& rect) { scissor_target(rect.mapped(origin_, scale_).clipped(width_, height_)); }

void NodePass::scissor_target(const PixelRect& r) {
    pass.set_scissor_rect(static_cast<std::uint32_t>(r.x0), static_cast<std::uint32_t>(r.y0),
                          static_cast<std::uint32_t>(r.x1 - r.x0), static_cast<std::uint32_t>(r.y1 - r.y0));
    // While this is set `draw` does not split quads, since its split ends by removing the scissor
    // and would lose the caller's.
    scissored_ = true;
}

// Goes back to the whole target, not to an earlier scissor; scissors do not nest.
void NodePass::unscissor() {
    pass.set_scissor_rect(0, 0, width_, height_);
    scissored_ = false;
}

namespace {

// The smoothing width of the node shader's edges (SMOOTH_BORDER_WIDTH).
constexpr float kSmoothEdge = 4.0f;

// The target pixels of a quad spanning `bounds` whose every pixel the
// node shader draws as the plain sample: farther from each side than the
// largest corner radius, the border and its smoothing. Empty when the
// block's placement is not a plain axis-aligned box of its size.
PixelRect edge_free_inside(const Uniforms& u, const glm::vec4& bounds) {
    const glm::mat4& t = u.transform;
    // Nonzero off-diagonal terms would mean rotation or skew, and the tests on row 3 rule out
    // perspective. The scales must be positive so that `lo` really is the near corner.
    const bool box = t[0][1] == 0.0f && t[1][0] == 0.0f && t[0][3] == 0.0f && t[1][3] == 0.0f && t[3][3] == 1.0f &&
                     t[0][0] > 0.0f && t[1][1] > 0.0f;
    // The shader measures the edges on the block's size; a fitted or
    // filled crop moves them.
    if (!box || u.crop_mode[0] != kUserCropMode || bounds != glm::vec4(0.0f, 0.0f, u.size.x, u.size.y)) return {};
    const glm::vec4 lo = t * glm::vec4(bounds.x, bounds.y, 0.0f, 1.0f);
    const glm::vec4 hi = t * glm::vec4(bounds.z, bounds.w, 0.0f, 1.0f);
    const float side = std::min(hi.x - lo.x, hi.y - lo.y);
    const float radius = std::max({u.corner_radius.x, u.corner_radius.y, u.corner_radius.z, u.corner_radius.w});
    // The corner radius is a fraction of the shorter side. For a 400x200 quad at the origin with
    // radius 0.1 and border 6, the corners need 20 and the border 6 + 4 = 10, so the band is 20 +
    // 1 = 21.
    const float band = std::max({side * radius, static_cast<float>(u.border_width) + kSmoothEdge, kSmoothEdge}) + 1.0f;
    if (!std::isfinite(band) || !std::isfinite(lo.x) || !std::isfinite(hi.x) || !std::isfinite(lo.y) ||
        !std::isfinite(hi.y))
        return {};
    constexpr float kFar = static_cast<float>(1 << 30);
    auto to_int = [&](float v) { return static_cast<std::int32_t>(std::clamp(v, -kFar, kFar)); };
    // Rounds inwards, the opposite of `covered_pixels`, so a doubtful pixel goes to the full
    // shader. The quad above leaves 21, 21, 379, 179.
    const PixelRect inside{to_int(std::ceil(lo.x + band)), to_int(std::ceil(lo.y + band)),
                           to_int(std::floor(hi.x - band)), to_int(std::floor(hi.y - band))};
    return inside.empty() ? PixelRect{} : inside;
}

}  // namespace

// Draws a quad with corners or a border as four edge bands in its own pipeline and a middle in the
// plain one. Where the conditions fail or no middle is left, one ordinary draw does it all.
void NodePass::draw(const Uniforms& uniforms, const glm::vec4& bounds, std::uint32_t index_count, bool single_quad) {
    // Must come first: the split test below reads `current_`, which this sets.
    use(uniforms);
    note_drawn(uniforms.transform, bounds);
    const std::uint32_t features = node_features(uniforms);
    // Clipped blocks are left out because the parent's edge may cross the middle, where the plain
    // shader would ignore it.
    const bool splittable = single_quad && index_count == 6 && !scissored_ && scale_ == glm::vec2(1.0f) &&
                            features != 0 && (features & kNodeClip) == 0 && current_ != &pipelines_.opaque;
    // In the target's pixels, where the scissors go.
    const PixelRect inside =
        splittable ? edge_free_inside(uniforms, bounds).mapped(origin_, scale_).clipped(width_, height_) : PixelRect{};
    if (inside.empty()) {
        pass.draw_indexed(index_count);
        return;
    }
    // For the 400x200 example in a larger target this is 0, 0, 401, 201: the margin is cut at the
    // target's near edges and kept at the far ones.
    const PixelRect all = covered_pixels(uniforms.transform, bounds).mapped(origin_, scale_).clipped(width_, height_);
    // Top and bottom take the full width, left and right only the height between them: 0, 0, 401,
    // 21, then 0, 179, 401, 201, then 0, 21, 21, 179 and 379, 21, 401, 179. Nothing overlaps, so a
    // translucent pixel is blended once.
    for (const PixelRect& band :
         {PixelRect{all.x0, all.y0, all.x1, inside.y0}, PixelRect{all.x0, inside.y1, all.x1, all.y1},
          PixelRect{all.x0, inside.y0, inside.x0, inside.y1}, PixelRect{inside.x1, inside.y0, all.x1, inside.y1}}) {
        if (band.empty()) continue;
        scissor_target(band);
        pass.draw_indexed(index_count);
    }
    pass.set_pipeline(pipelines_.plain());
    // Recorded along with the switch; otherwise the next `use` would believe the block's pipeline
    // is still set and skip setting it.
    current_ = &pipelines_.plain();
    scissor_target(inside);
    pass.draw_indexed(index_count);
    // Right only because the split starts without a scissor, so the whole target is the state to
    // return to.
    unscissor();
}

// The opaque pipeline is chosen by the block's address, not its contents, so a copy of the marked
// block is drawn with the blended variant.
void NodePass::use(const Uniforms& uniforms) {
    const gpu::RenderPipeline* wanted =
        &uniforms == opaque_block && pipelines_.opaque ? &pipelines_.opaque : &pipelines_.for_block(uniforms);
    // Skips a repeated switch by comparing pointers, so code that sets a pipeline directly on
    // `pass` must update `current_` too.
    if (wanted == current_) return;
    pass.set_pipeline(*wanted);
    current_ = wanted;
}

}  // namespace graphics_engine::passes

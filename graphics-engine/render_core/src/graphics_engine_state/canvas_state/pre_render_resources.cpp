/*
 * Keeps off-screen render targets for nested scenes and for nodes with effects, and composites
 * them back as textured quads. Creation registers an entry under its scene id or node path, the
 * fit methods give it textures of the size its content needs, a render pass fills them, and the
 * draw methods sample them. The quads share one vertex buffer of the output's size, so smaller
 * targets are reached through transforms, viewports and scissors. A depth counter runs through the
 * draws and is lowered as they go. A resize remakes the scene targets and empties the effect ones,
 * which must be fitted again before use.
 */
#include "graphics_engine/graphics_engine_state/canvas_state/pre_render_resources.hpp"

#include <glm/gtc/matrix_transform.hpp>

#include "shared_lib/logging/log.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources {

namespace {

// The radius is expected as a fraction of 1080, as create_scene_resources divides it, while the
// size is in output pixels.
passes::Uniforms target_uniforms(std::uint32_t width, std::uint32_t height, glm::vec4 corner_radius) {
    passes::Uniforms u;
    u.size = {static_cast<float>(width), static_cast<float>(height)};
    u.corner_radius = corner_radius;
    return u;
}

// Rounds up to a whole step, then caps at the output, so the result need not be a multiple of the
// step. Were the step 64, 65 would become 128, and 990 in an output of 1000 would become 1024 and
// then 1000. Needs that differ by a few pixels mostly share one size, which lets the fit methods
// keep their textures.
std::int32_t rounded_side(std::int32_t needed, std::int32_t output) {
    return std::min(output, (needed + kTargetStep - 1) / kTargetStep * kTargetStep);
}

// The start of a side of `side` pixels holding [lo, hi) of an output `output` wide.
std::int32_t placed_start(std::int32_t lo, std::int32_t side, std::int32_t output) {
    // Clearing the lowest bit moves an odd start one pixel back, 7 to 6, and this is done only
    // when the output's side is even.
    const bool even = output % 2 == 0;
    const std::int32_t start = even ? lo & ~1 : lo;
    // Pulls the start back when the rounded side would run past the output's far edge. The outer
    // max keeps it at zero or above when the low bound is negative.
    return std::max(0, std::min(start, output - side));
}

}  // namespace

// Finds a target rectangle that holds the needed pixels and stays inside the output. With a step
// of 8 and an output 100 wide, a need of 7 to 17 asks for 11 pixels, gets 16 and is placed at 6 to
// 22. A need of 91 to 99 also gets 16, but its start of 90 is pulled back to 84 so that it ends at
// 100. The needed rectangle is expected to lie within the output, as the side is capped there.
passes::PixelRect placement_for(const passes::PixelRect& needed, std::uint32_t width, std::uint32_t height) {
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    // One more pixel than needed, for the corner moved to an even pixel.
    const std::int32_t side_x = rounded_side(needed.width() + 1, w);
    const std::int32_t side_y = rounded_side(needed.height() + 1, h);
    const std::int32_t x = placed_start(needed.x0, side_x, w);
    const std::int32_t y = placed_start(needed.y0, side_y, h);
    return {x, y, x + side_x, y + side_y};
}

// The format and device are kept because effect targets, fitted scene targets and depth textures
// are made later, on demand, by methods that are not handed them.
AppResult<PreRenderResources> PreRenderResources::create(std::uint32_t width, std::uint32_t height,
                                                         gpu::TextureFormat format, const gpu::Device& device) {
    PreRenderResources r;
    r.format_ = format;
    r.device_ = device;
    if (auto ok = r.make_quad(width, height, device); !ok) return std::unexpected(ok.error());
    // The indices don't depend on the output size, so this buffer is made once, while make_quad
    // replaces the vertices on each resize.
    const auto indices = passes::quad_indices(4);
    auto ib = device.create_buffer_init({.label = "pre_rendered_index_buffer",
                                         .contents = std::as_bytes(std::span(indices)),
                                         .usage = gpu::BufferUsage::Index});
    if (!ib) return std::unexpected(ib.error());
    r.index_buffer_ = std::move(*ib);
    return r;
}

// The new buffer is made before any member changes, so a failure leaves the old quad and its size
// in agreement.
AppResult<void> PreRenderResources::make_quad(std::uint32_t width, std::uint32_t height, const gpu::Device& device) {
    const auto quad = passes::quad_vertices(static_cast<float>(width), static_cast<float>(height));
    auto vb = device.create_buffer_init({.label = "pre_rendered_vertex_buffer",
                                         .contents = std::as_bytes(std::span(quad)),
                                         .usage = gpu::BufferUsage::Vertex});
    if (!vb) return std::unexpected(vb.error());
    vertex_buffer_ = std::move(*vb);
    // This view has the old output size. depth_for makes the next one when a pass first asks for
    // the full size.
    depth_view_.reset();
    width_ = width;
    height_ = height;
    // Has to follow the two assignments above, since the shown size is clamped against them.
    set_shown_size(width, height);
    return {};
}

// Limits the shown size to between 1 and the output's side: in an output 1920 wide, 3000 becomes
// 1920 and 0 becomes 1. The inner max keeps the upper bound from falling below the lower one for
// an output of zero, which std::clamp does not allow. fit_scene_target uses the result as its cap.
void PreRenderResources::set_shown_size(std::uint32_t width, std::uint32_t height) {
    shown_width_ = std::clamp(width, 1u, std::max(width_, 1u));
    shown_height_ = std::clamp(height, 1u, std::max(height_, 1u));
}

// The texture is keyed by scene and the uniform by node, so two nodes showing one scene share its
// pixels but keep their own transform and corners. Existing entries are left as they are: calling
// again with another size or radius doesn't update them.
AppResult<void> PreRenderResources::create_scene_resources(const std::string& scene_id, const std::string& node_id,
                                                           const shared_lib::studio::node::GraphicsNodeData& graphics,
                                                           std::uint32_t width, std::uint32_t height,
                                                           const gpu::Device& device, const BindGroupLayouts& layouts) {
    if (!texture_layout_) texture_layout_ = layouts.texture;
    if (!scene_textures.contains(scene_id)) {
        auto target = RenderTextureResource::create("scene_texture_" + scene_id + "_" + node_id, width, height, format_,
                                                    device, layouts.texture);
        if (!target) return std::unexpected(target.error());
        scene_textures.emplace(scene_id, std::move(*target));
    }
    if (!scene_uniforms.contains(node_id)) {
        // Without a corner radius the corners stay square. A radius of 54 becomes 0.05, a share of
        // the 1080 reference height. The order runs clockwise from the top left.
        glm::vec4 radius(0.0f);
        if (const auto& c = graphics.corner_radius)
            radius = glm::vec4(c->top_left, c->top_right, c->bottom_right, c->bottom_left) / 1080.0f;
        auto uniform = UniformResource::create(target_uniforms(width, height, radius),
                                               "scene_uniform_" + scene_id + "_" + node_id, device, layouts);
        if (!uniform) return std::unexpected(uniform.error());
        scene_uniforms.emplace(node_id, std::move(*uniform));
    }
    return {};
}

AppResult<void> PreRenderResources::create_effects_resources(const NodePath& path, const std::string& node_id,
                                                             std::uint32_t width, std::uint32_t height,
                                                             const gpu::Device& device,
                                                             const BindGroupLayouts& layouts) {
    // Its targets come with the first pre-render, at the size of what it holds.
    if (!texture_layout_) texture_layout_ = layouts.texture;
    // The entry holds only its id for now, so begin_node_render_pass gives no pass for it until
    // fit_effects_target has run.
    if (!effects_textures.contains(path))
        effects_textures.emplace(path, EffectsTextureResource{.id = "effects_texture_" + path.text()});
    if (!effects_uniforms.contains(path)) {
        auto uniform = UniformResource::create(target_uniforms(width, height, glm::vec4(0.0f)),
                                               "effects_uniform_" + path.text(), device, layouts);
        if (!uniform) return std::unexpected(uniform.error());
        effects_uniforms.emplace(path, std::move(*uniform));
    }
    // One node id can stand at several paths. This index lets remove_effects_resources find them
    // all from the id alone.
    node_paths_by_id[node_id].insert(path);
    return {};
}

// Makes the pair of textures match the placed rectangle's size. An unknown path is logged and
// still counts as success, so the caller can go on with other nodes.
AppResult<void> PreRenderResources::fit_effects_target(const NodePath& path, const passes::PixelRect& placed) {
    auto it = effects_textures.find(path);
    if (it == effects_textures.end()) {
        report_missing("Missing node effects texture " + path.text());
        return {};
    }
    auto& pair = it->second;
    // Only the size decides whether the textures can stay. Content that merely moved gets the new
    // corner, which the viewport and the composite read from here.
    if (pair.has_targets() && pair.placed.width() == placed.width() && pair.placed.height() == placed.height()) {
        pair.placed = placed;
        return {};
    }
    if (!device_ || !texture_layout_)
        return std::unexpected(shared_lib::errors::application::create_graphics_error(
            shared_lib::errors::ErrorCode::Error, "Effect targets made before their layout", pair.id));
    auto fresh = EffectsTextureResource::create(pair.id, static_cast<std::uint32_t>(placed.width()),
                                                static_cast<std::uint32_t>(placed.height()), format_, *device_,
                                                *texture_layout_);
    if (!fresh) return std::unexpected(fresh.error());
    // Replaces the whole entry, not just its textures, so the placement has to be written after
    // it.
    pair = std::move(*fresh);
    pair.placed = placed;
    return {};
}

// Fits the smaller pair, whose sides are the placed sides divided by the factor with the remainder
// dropped: 130 by 4 gives 32. The factor must not be zero.
AppResult<void> PreRenderResources::fit_reduced_targets(const NodePath& path, const passes::PixelRect& placed,
                                                        std::uint32_t factor) {
    auto it = effects_textures.find(path);
    if (it == effects_textures.end()) {
        report_missing("Missing node effects texture " + path.text());
        return {};
    }
    auto& pair = it->second;
    const auto side_x = static_cast<std::uint32_t>(placed.width()) / factor;
    const auto side_y = static_cast<std::uint32_t>(placed.height()) / factor;
    // Written before the size test, because textures that are kept may still stand for another
    // rectangle or factor than last time.
    pair.reduced_placed = placed;
    pair.reduction = factor;
    if (pair.reduced[0].texture()) {
        const auto size = pair.reduced[0].texture().size();
        if (size.width == side_x && size.height == side_y) return {};
    }
    if (!device_ || !texture_layout_)
        return std::unexpected(shared_lib::errors::application::create_graphics_error(
            shared_lib::errors::ErrorCode::Error, "Effect targets made before their layout", pair.id));
    for (std::size_t i = 0; i < 2; ++i) {
        auto target = RenderTextureResource::create(pair.id + (i == 0 ? "_reduced_ping" : "_reduced_pong"), side_x,
                                                    side_y, format_, *device_, *texture_layout_);
        if (!target) return std::unexpected(target.error());
        pair.reduced[i] = std::move(*target);
    }
    return {};
}

// Sizes a scene's target to what is shown of it, rounded up and capped at the shown size. An
// unknown scene is passed over without a log entry. A new texture starts without the old one's
// pixels, so the fit belongs before the scene is rendered.
AppResult<void> PreRenderResources::fit_scene_target(const std::string& scene_id, std::uint32_t width,
                                                     std::uint32_t height) {
    auto it = scene_textures.find(scene_id);
    if (it == scene_textures.end()) return {};
    const auto side_x = static_cast<std::uint32_t>(rounded_side(
        static_cast<std::int32_t>(std::clamp(width, 1u, shown_width_)), static_cast<std::int32_t>(shown_width_)));
    const auto side_y = static_cast<std::uint32_t>(rounded_side(
        static_cast<std::int32_t>(std::clamp(height, 1u, shown_height_)), static_cast<std::int32_t>(shown_height_)));
    const auto size = it->second.texture().size();
    if (size.width == side_x && size.height == side_y) return {};
    if (!texture_layout_)
        return std::unexpected(shared_lib::errors::application::create_graphics_error(
            shared_lib::errors::ErrorCode::Error, "Scene targets made before their layout", scene_id));
    auto fresh = RenderTextureResource::create(it->second.id(), side_x, side_y, format_, *device_, *texture_layout_);
    if (!fresh) return std::unexpected(fresh.error());
    it->second = std::move(*fresh);
    return {};
}

// Hands out a depth view of exactly the asked size. The full output size has a view of its own,
// kept until the quad is remade, while other sizes are cached and can be dropped by
// release_unused_depth.
AppResult<gpu::TextureView> PreRenderResources::depth_for(std::uint32_t width, std::uint32_t height) {
    if (width == width_ && height == height_ && !depth_view_ && device_) {
        auto depth = passes::create_depth_texture("pre_render_depth_texture", *device_, width, height);
        if (!depth) return std::unexpected(depth.error());
        depth_view_ = std::move(*depth);
    }
    if (width == width_ && height == height_ && depth_view_) return *depth_view_;
    // Width fills the upper 32 bits and height the lower, so 2 by 3 and 3 by 2 get different keys
    // and no two sizes share one.
    const std::uint64_t key = (std::uint64_t{width} << 32) | height;
    auto it = sized_depth_.find(key);
    if (it == sized_depth_.end()) {
        if (!device_)
            return std::unexpected(shared_lib::errors::application::create_graphics_error(
                shared_lib::errors::ErrorCode::Error, "Depth targets made before the device"));
        auto depth = passes::create_depth_texture("pre_render_depth_texture", *device_, width, height);
        if (!depth) return std::unexpected(depth.error());
        it = sized_depth_.emplace(key, SizedDepth{std::move(*depth)}).first;
    }
    // Set on cache hits as well as on new entries, so that a size still in use survives the next
    // release.
    it->second.used = true;
    return it->second.view;
}

// Drops the sizes depth_for wasn't asked for since the last call. Clearing the flags must come
// second: done first, it would make every entry look unused.
void PreRenderResources::release_unused_depth() {
    std::erase_if(sized_depth_, [](const auto& entry) { return !entry.second.used; });
    for (auto& [key, depth] : sized_depth_) depth.used = false;
}

// Uniforms are left alone here, as they belong to nodes and not to the scene.
void PreRenderResources::remove_scene_resources(std::string_view scene_id) {
    scene_textures.erase(std::string(scene_id));
    scene_contents.erase(std::string(scene_id));
}

// Drops the targets and uniforms at each path of the node and returns those paths, so the caller
// can release what it keeps by path itself. An unknown id gives an empty set.
std::unordered_set<NodePath> PreRenderResources::remove_effects_resources(std::string_view node_id) {
    auto it = node_paths_by_id.find(std::string(node_id));
    if (it == node_paths_by_id.end()) return {};
    // Moved out first, since erasing the map entry destroys the set inside it.
    auto paths = std::move(it->second);
    node_paths_by_id.erase(it);
    for (const auto& path : paths) {
        effects_textures.erase(path);
        effects_uniforms.erase(path);
    }
    return paths;
}

AppResult<void> PreRenderResources::resize(std::uint32_t width, std::uint32_t height, const gpu::Device& device,
                                           const gpu::Queue& queue, const BindGroupLayouts& layouts) {
    // Comes first because it sets the new output size and drops the full-size depth view.
    if (auto ok = make_quad(width, height, device); !ok) return ok;
    for (auto& [id, target] : scene_textures) {
        // Scene targets go back to the full output size here, and fit_scene_target can shrink them
        // again later.
        auto fresh = RenderTextureResource::create(target.id(), width, height, format_, device, layouts.texture);
        if (!fresh) return std::unexpected(fresh.error());
        target = std::move(*fresh);
    }
    // Only the id survives. The temporary copies it before the assignment overwrites the entry.
    for (auto& [path, pair] : effects_textures) pair = EffectsTextureResource{.id = pair.id};
    sized_depth_.clear();
    const glm::vec2 size(static_cast<float>(width), static_cast<float>(height));
    for (auto& [id, uniform] : scene_uniforms) {
        // Only the size changes. The corner radius is a fraction of 1080, not a count of output
        // pixels, so it stays as it is.
        uniform.uniforms.size = size;
        if (auto ok = uniform.upload(queue); !ok) return ok;
    }
    for (auto& [path, uniform] : effects_uniforms) {
        uniform.uniforms.size = size;
        if (auto ok = uniform.upload(queue); !ok) return ok;
    }
    return {};
}

// Logs each distinct message once for the life of this object, since a missing entry would
// otherwise be reported on every draw.
void PreRenderResources::report_missing(const std::string& message) {
    if (reported_.insert(message).second) shared_lib::logging::error(kLogTarget, "{}", message);
}

// Opens a pass on the texture of the pair that is not current, while draw_pre_rendered_effect
// samples the current one by default, so a pass doesn't read what it writes. No pass is returned
// when the entry, its targets or a depth view is lacking, and the caller must then skip the node.
std::optional<gpu::RenderPass> PreRenderResources::begin_node_render_pass(const NodePath& path,
                                                                          gpu::CommandEncoder& encoder) {
    auto it = effects_textures.find(path);
    if (it == effects_textures.end()) {
        report_missing("Missing node effects texture " + path.text());
        return std::nullopt;
    }
    auto& pair = it->second;
    if (!pair.has_targets()) return std::nullopt;
    auto depth =
        depth_for(static_cast<std::uint32_t>(pair.placed.width()), static_cast<std::uint32_t>(pair.placed.height()));
    if (!depth) {
        report_missing("No depth target for " + path.text() + ": " + depth.error().message());
        return std::nullopt;
    }
    auto pass = pair.textures[1 - pair.current].begin_render_pass(encoder, *depth);
    // Output pixels land on the target's own, from its corner on.
    pass.set_viewport(static_cast<float>(-pair.placed.x0), static_cast<float>(-pair.placed.y0),
                      static_cast<float>(width_), static_cast<float>(height_), 0.0f, 1.0f);
    return pass;
}

// Draws two triangles from the shared quad. The counter is lowered after the draw, so the next one
// gets a depth of its own. The pipeline must already be set on the pass.
void PreRenderResources::draw_quad(const gpu::BindGroup& texture, const gpu::BindGroup& uniform, DepthCounter& counter,
                                   gpu::RenderPass& pass) {
    pass.set_bind_group(1, uniform);
    pass.set_bind_group(0, texture);
    pass.set_vertex_buffer(0, vertex_buffer_);
    pass.set_index_buffer(index_buffer_, gpu::IndexFormat::Uint32);
    pass.draw_indexed(6);
    counter.lower(passes::texture::kQuadDepth);
}

void PreRenderResources::draw_pre_rendered_texture(const DrawData& data, const RenderTextureResource& target,
                                                   UniformResource& uniform, DepthCounter& counter, NodePass& pass,
                                                   const gpu::Queue& queue, std::optional<glm::vec4> content) {
    // Takes the counter's depth before draw_quad lowers it, and must precede the upload and the
    // uses below, which read the values set here.
    uniform.set_draw_data(data, counter.depth());
    if (!uniform.upload(queue)) return;
    pass.use(uniform.uniforms);
    // Without content bounds the whole quad is noted as drawn.
    pass.note_drawn(uniform.uniforms.transform,
                    content.value_or(glm::vec4(0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_))));
    draw_quad(target.bind_group(), uniform.bind_group(), counter, pass.pass);
}

// Gives the part of the quad that can hold anything, in quad pixels. No value means the bounds
// can't be told and the whole quad must be drawn, while an all-zero rectangle means the scene drew
// nothing.
std::optional<glm::vec4> PreRenderResources::scene_content_bounds(const std::string& scene_id,
                                                                  const DrawData& data) const {
    // A border lies along the quad's edges, and a crop or a fit moves the
    // target's texels about the quad: the whole quad is drawn then.
    const bool uncropped = data.crop_mode == passes::kUserCropMode && data.crop == glm::vec4(0.0f);
    if (!uncropped || data.border_width != 0) return std::nullopt;
    const auto kept = scene_contents.find(scene_id);
    const auto target = scene_textures.find(scene_id);
    if (kept == scene_contents.end() || target == scene_textures.end() || !target->second.texture())
        return std::nullopt;
    const passes::PixelRect& drawn = kept->second.drawn;
    if (drawn.empty()) return glm::vec4(0.0f);
    // The texels the draws wrote, one more on each side for the linear
    // fetch between two of them, back in the quad's pixels.
    const auto size = target->second.texture().size();
    // Texels per output pixel, as the target may be smaller than the output. For an output 1920
    // wide and a target of 480 this is 0.25. Drawn pixels 101 to 203 then become texels 25 to 51,
    // widened to 24 to 52, which is 96 to 208 back in quad pixels.
    const float sx = static_cast<float>(size.width) / static_cast<float>(width_);
    const float sy = static_cast<float>(size.height) / static_cast<float>(height_);
    const glm::vec4 texels(
        std::floor(static_cast<float>(drawn.x0) * sx) - 1.0f, std::floor(static_cast<float>(drawn.y0) * sy) - 1.0f,
        std::ceil(static_cast<float>(drawn.x1) * sx) + 1.0f, std::ceil(static_cast<float>(drawn.y1) * sy) + 1.0f);
    return glm::clamp(texels / glm::vec4(sx, sy, sx, sy), glm::vec4(0.0f),
                      glm::vec4(static_cast<float>(width_), static_cast<float>(height_), static_cast<float>(width_),
                                static_cast<float>(height_)));
}

void PreRenderResources::draw_pre_rendered_scene(const std::string& scene_id, const std::string& node_id,
                                                 const DrawData& data, DepthCounter& counter, NodePass& pass,
                                                 const gpu::Queue& queue, bool trimmed) {
    auto target = scene_textures.find(scene_id);
    if (target == scene_textures.end()) return report_missing("Missing scene texture " + scene_id);
    auto uniform = scene_uniforms.find(node_id);
    if (uniform == scene_uniforms.end()) return report_missing("Missing scene uniform " + scene_id);
    // The target holds the scene's reference space at the output size: its
    // quad is scaled back to the reference space the node's matrix expects.
    DrawData placed = data;
    // The scale stands on the right, so it acts on the quad's corners first and the node's matrix
    // sees reference coordinates.
    placed.transform = data.transform * target_to_reference();
    // The scene's draws were blended into transparent black.
    placed.premultiplied = true;
    // Beyond what the scene's draws touched its target is transparent, and
    // drawing it there would change nothing: on a software renderer a
    // scene shown small with little in it costs its content, not its area.
    const auto content = scene_content_bounds(scene_id, data);
    // The depth step is taken even though nothing is drawn, so later draws get the same depths
    // whether or not this scene is empty.
    if (content && (content->z <= content->x || content->w <= content->y))
        return counter.lower(passes::texture::kQuadDepth);
    if (!content || !trimmed)
        return draw_pre_rendered_texture(placed, target->second, uniform->second, counter, pass, queue, content);
    // The scissor clips to the content's place after the transform. It has to be lifted after the
    // draw, or it would clip whatever the pass draws next.
    pass.scissor(passes::covered_pixels(placed.transform, *content));
    draw_pre_rendered_texture(placed, target->second, uniform->second, counter, pass, queue, content);
    pass.unscissor();
}

// Uses the same matrix product as draw_pre_rendered_scene, but takes the whole quad, so the answer
// ignores how little the scene may contain.
passes::PixelRect PreRenderResources::scene_covered_pixels(const DrawData& data) const {
    return passes::covered_pixels(data.transform * target_to_reference(),
                                  glm::vec4(0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_)));
}

// Scales output pixels to the 1920 by 1080 reference space. An output 960 wide gets a factor of 2,
// so its right edge at 960 lands on 1920. Both sides must be nonzero.
glm::mat4 PreRenderResources::target_to_reference() const {
    return glm::scale(glm::mat4(1.0f),
                      glm::vec3(1920.0f / static_cast<float>(width_), 1080.0f / static_cast<float>(height_), 1.0f));
}

// Binds only the texture group and the quad. Anything else the pipeline reads must be set on the
// pass beforehand, and no depth counter is involved.
void PreRenderResources::draw_scene_inspector_preview_texture(const std::string& scene_id, gpu::RenderPass& pass) {
    auto target = scene_textures.find(scene_id);
    if (target == scene_textures.end()) return report_missing("Missing scene texture " + scene_id);
    pass.set_bind_group(0, target->second.bind_group());
    pass.set_vertex_buffer(0, vertex_buffer_);
    pass.set_index_buffer(index_buffer_, gpu::IndexFormat::Uint32);
    pass.draw_indexed(6);
}

void PreRenderResources::draw_pre_rendered_node(const NodePath& path, DepthCounter& counter, NodePass& pass,
                                                const gpu::Queue& queue) {
    auto pair = effects_textures.find(path);
    if (pair == effects_textures.end()) return report_missing("Missing node effects texture " + path.text());
    auto uniform = effects_uniforms.find(path);
    if (uniform == effects_uniforms.end()) return report_missing("Missing node effects uniform: " + path.text());
    // The layer already holds the node at its place: composited
    // untransformed, and only where it can hold anything, since the rest of
    // it is transparent and would leave the target as it is.
    const auto& layer = pair->second;
    if (!layer.has_targets() || layer.region.empty()) return counter.lower(passes::texture::kQuadDepth);
    // The quad (the output's size) shrunk onto the rectangle the targets cover.
    const passes::PixelRect& covers = layer.layer_placed();
    DrawData placed = DrawData::plain();
    // The node's draw was blended into transparent black, and the blurs
    // filter that as it is.
    placed.premultiplied = true;
    // Read from right to left: shrink the quad to the covered size, move it to its corner, then
    // apply the layer's scale. With an output 1920 wide, a rectangle from 256 to 512 and a scale
    // of 2, the quad's right edge goes from 1920 to 256, then 512, then 1024.
    placed.transform =
        glm::scale(glm::mat4(1.0f), glm::vec3(layer.scale, layer.scale, 1.0f)) *
        glm::translate(glm::mat4(1.0f), glm::vec3(static_cast<float>(covers.x0), static_cast<float>(covers.y0), 0.0f)) *
        glm::scale(glm::mat4(1.0f), glm::vec3(static_cast<float>(covers.width()) / static_cast<float>(width_),
                                              static_cast<float>(covers.height()) / static_cast<float>(height_), 1.0f));
    // The region is in the layer's unscaled pixels, so it takes the same scale as the quad to clip
    // the right place.
    pass.scissor(layer.region.mapped(glm::vec2(0.0f), glm::vec2(layer.scale)));
    draw_pre_rendered_texture(placed, layer.layer(), uniform->second, counter, pass, queue);
    pass.unscissor();
}

// Draws one blur step into a pass the caller has opened. With taps given, the uniform is written
// from them and the radius, otherwise from the radius alone. If that write fails, nothing is drawn
// and the counter stays put.
void PreRenderResources::draw_pre_rendered_effect(const NodePath& path, DepthCounter& counter, gpu::RenderPass& pass,
                                                  const gpu::Queue& queue, passes::blur::BlurResources& blur,
                                                  float radius, const RenderTextureResource* source,
                                                  const passes::blur::BlurTaps* taps) {
    auto pair = effects_textures.find(path);
    if (pair == effects_textures.end()) return report_missing("Missing node effects texture " + path.text());
    auto uniform = blur.uniforms.find(path);
    if (uniform == blur.uniforms.end()) return report_missing("Missing node blur uniform: " + path.text());
    if (!(taps ? uniform->second.write_taps(radius, *taps, queue) : uniform->second.write_radius(radius, queue)))
        return;
    // A given source replaces the pair's current texture as input. It must not be the texture the
    // pass is writing to.
    const auto& sampled = source ? *source : pair->second.textures[pair->second.current];
    draw_quad(sampled.bind_group(), uniform->second.bind_group(), counter, pass);
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources

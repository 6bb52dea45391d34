#include "graphics_engine/graphics_engine_state/canvas_state/pre_render_resources.hpp"

#include <glm/gtc/matrix_transform.hpp>

#include "shared_lib/logging/log.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources {

namespace {

passes::Uniforms target_uniforms(std::uint32_t width, std::uint32_t height, glm::vec4 corner_radius) {
    passes::Uniforms u;
    u.size = {static_cast<float>(width), static_cast<float>(height)};
    u.corner_radius = corner_radius;
    return u;
}

}  // namespace

AppResult<PreRenderResources> PreRenderResources::create(std::uint32_t width, std::uint32_t height,
                                                         gpu::TextureFormat format, const gpu::Device& device) {
    PreRenderResources r;
    r.format_ = format;
    if (auto ok = r.make_quad(width, height, device); !ok) return std::unexpected(ok.error());
    const auto indices = passes::quad_indices(4);
    auto ib = device.create_buffer_init({.label = "pre_rendered_index_buffer",
                                         .contents = std::as_bytes(std::span(indices)),
                                         .usage = gpu::BufferUsage::Index});
    if (!ib) return std::unexpected(ib.error());
    r.index_buffer_ = std::move(*ib);
    return r;
}

AppResult<void> PreRenderResources::make_quad(std::uint32_t width, std::uint32_t height, const gpu::Device& device) {
    const auto quad = passes::quad_vertices(static_cast<float>(width), static_cast<float>(height));
    auto vb = device.create_buffer_init({.label = "pre_rendered_vertex_buffer",
                                         .contents = std::as_bytes(std::span(quad)),
                                         .usage = gpu::BufferUsage::Vertex});
    if (!vb) return std::unexpected(vb.error());
    auto depth = passes::create_depth_texture("pre_render_depth_texture", device, width, height);
    if (!depth) return std::unexpected(depth.error());
    vertex_buffer_ = std::move(*vb);
    depth_view_ = std::move(*depth);
    width_ = width;
    height_ = height;
    return {};
}

AppResult<void> PreRenderResources::create_scene_resources(const std::string& scene_id, const std::string& node_id,
                                                           const shared_lib::studio::node::GraphicsNodeData& graphics,
                                                           std::uint32_t width, std::uint32_t height,
                                                           const gpu::Device& device, const BindGroupLayouts& layouts) {
    if (!scene_textures.contains(scene_id)) {
        auto target = RenderTextureResource::create("scene_texture_" + scene_id + "_" + node_id, width, height, format_,
                                                    device, layouts.texture);
        if (!target) return std::unexpected(target.error());
        scene_textures.emplace(scene_id, std::move(*target));
    }
    if (!scene_uniforms.contains(node_id)) {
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
    if (!effects_textures.contains(path)) {
        auto pair = EffectsTextureResource::create("effects_texture_" + path.text(), width, height, format_, device,
                                                   layouts.texture);
        if (!pair) return std::unexpected(pair.error());
        effects_textures.emplace(path, std::move(*pair));
    }
    if (!effects_uniforms.contains(path)) {
        auto uniform = UniformResource::create(target_uniforms(width, height, glm::vec4(0.0f)),
                                               "effects_uniform_" + path.text(), device, layouts);
        if (!uniform) return std::unexpected(uniform.error());
        effects_uniforms.emplace(path, std::move(*uniform));
    }
    node_paths_by_id[node_id].insert(path);
    return {};
}

void PreRenderResources::remove_scene_resources(std::string_view scene_id) {
    scene_textures.erase(std::string(scene_id));
}

std::unordered_set<NodePath> PreRenderResources::remove_effects_resources(std::string_view node_id) {
    auto it = node_paths_by_id.find(std::string(node_id));
    if (it == node_paths_by_id.end()) return {};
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
    if (auto ok = make_quad(width, height, device); !ok) return ok;
    for (auto& [id, target] : scene_textures) {
        auto fresh = RenderTextureResource::create(target.id(), width, height, format_, device, layouts.texture);
        if (!fresh) return std::unexpected(fresh.error());
        target = std::move(*fresh);
    }
    for (auto& [path, pair] : effects_textures) {
        auto fresh = EffectsTextureResource::create(pair.id, width, height, format_, device, layouts.texture);
        if (!fresh) return std::unexpected(fresh.error());
        pair = std::move(*fresh);
    }
    const glm::vec2 size(static_cast<float>(width), static_cast<float>(height));
    for (auto& [id, uniform] : scene_uniforms) {
        uniform.uniforms.size = size;
        if (auto ok = uniform.upload(queue); !ok) return ok;
    }
    for (auto& [path, uniform] : effects_uniforms) {
        uniform.uniforms.size = size;
        if (auto ok = uniform.upload(queue); !ok) return ok;
    }
    return {};
}

void PreRenderResources::report_missing(const std::string& message) {
    if (reported_.insert(message).second) shared_lib::logging::error(kLogTarget, "{}", message);
}

std::optional<gpu::RenderPass> PreRenderResources::begin_node_render_pass(const NodePath& path,
                                                                          gpu::CommandEncoder& encoder) {
    auto it = effects_textures.find(path);
    if (it == effects_textures.end()) {
        report_missing("Missing node effects texture " + path.text());
        return std::nullopt;
    }
    return it->second.textures[1 - it->second.current].begin_render_pass(encoder, depth_view_);
}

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
                                                   const gpu::Queue& queue) {
    uniform.set_draw_data(data, counter.depth());
    if (!uniform.upload(queue)) return;
    pass.use(uniform.uniforms);
    pass.note_drawn(uniform.uniforms.transform,
                    glm::vec4(0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_)));
    draw_quad(target.bind_group(), uniform.bind_group(), counter, pass.pass);
}

void PreRenderResources::draw_pre_rendered_scene(const std::string& scene_id, const std::string& node_id,
                                                 const DrawData& data, DepthCounter& counter, NodePass& pass,
                                                 const gpu::Queue& queue) {
    auto target = scene_textures.find(scene_id);
    if (target == scene_textures.end()) return report_missing("Missing scene texture " + scene_id);
    auto uniform = scene_uniforms.find(node_id);
    if (uniform == scene_uniforms.end()) return report_missing("Missing scene uniform " + scene_id);
    // The target holds the scene's reference space at the output size: its
    // quad is scaled back to the reference space the node's matrix expects.
    DrawData placed = data;
    placed.transform = data.transform * target_to_reference();
    draw_pre_rendered_texture(placed, target->second, uniform->second, counter, pass, queue);
}

glm::mat4 PreRenderResources::target_to_reference() const {
    return glm::scale(glm::mat4(1.0f),
                      glm::vec3(1920.0f / static_cast<float>(width_), 1080.0f / static_cast<float>(height_), 1.0f));
}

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
    if (layer.region.empty()) return counter.lower(passes::texture::kQuadDepth);
    pass.scissor(layer.region);
    draw_pre_rendered_texture(DrawData::plain(), layer.layer(), uniform->second, counter, pass, queue);
    pass.unscissor();
}

void PreRenderResources::draw_pre_rendered_effect(const NodePath& path, DepthCounter& counter, gpu::RenderPass& pass,
                                                  const gpu::Queue& queue, passes::blur::BlurResources& blur,
                                                  float radius, const RenderTextureResource* source, float step) {
    auto pair = effects_textures.find(path);
    if (pair == effects_textures.end()) return report_missing("Missing node effects texture " + path.text());
    auto uniform = blur.uniforms.find(path);
    if (uniform == blur.uniforms.end()) return report_missing("Missing node blur uniform: " + path.text());
    if (!uniform->second.write_radius(radius, queue, step)) return;
    const auto& sampled = source ? *source : pair->second.textures[pair->second.current];
    draw_quad(sampled.bind_group(), uniform->second.bind_group(), counter, pass);
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state::pre_render_resources

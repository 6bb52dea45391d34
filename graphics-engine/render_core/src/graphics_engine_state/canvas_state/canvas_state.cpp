#include "graphics_engine/graphics_engine_state/canvas_state/canvas_state.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <unordered_set>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/graph/iter.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state {

namespace studio = shared_lib::studio;
namespace source = studio::source;
using animation::NodeTransitions;
using studio::node::NodePath;

namespace {

using RenderItem = studio::graph::IterNode<animation::AccumulatorExt>;

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The path text without its last `levels` segments.
std::string_view ancestor(std::string_view path, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) {
        const auto cut = path.rfind('/');
        if (cut == std::string_view::npos) return {};
        path = path.substr(0, cut);
    }
    return path;
}

NodePath joined(const NodePath& base, const NodePath& relative) {
    NodePath path = base;
    std::string_view rest = relative.text();
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '/' before each id
        const auto cut = rest.find('/');
        path = path.append_node(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
    }
    return path;
}

// A render walk from `root` that hands every item its draw data. The parent
// clip of an item is its parent's clip, which lies where the node that made
// it was placed: a node that hides its overflow clips in its parent's space,
// and one that does not hands on the clip it was given, in the space that
// clip was in. So the clip of a name tag's text, inside the tag's box, is the
// camera's, in the space of the camera's parent. The root's clip lies in
// `parent_space`.
template <typename F>
void walk(const StudioState& studio, std::string_view root, const DrawRecord& start, const NodeTransitions& transitions,
          const glm::mat4& parent_space, F&& visit) {
    auto items = studio::graph::render_walk<animation::AccumulatorExt, NodeTransitions, studio::state::Theme>(
        studio.graph, root, start, transitions, &studio.settings.theme, studio.absent_owner());
    // By path: the node's accumulated transform, and the space its own clip lies in.
    std::unordered_map<std::string, glm::mat4> spaces;
    std::unordered_map<std::string, glm::mat4> clip_spaces;
    for (auto& item : items) {
        const NodePath path = item.path();
        const std::size_t depth = depth_of(path.text());
        glm::mat4 clip_space = parent_space;
        glm::mat4 placed_in = start.transform;
        if (depth >= 2) {
            const std::string parent(ancestor(path.text(), 1));
            if (auto it = clip_spaces.find(parent); it != clip_spaces.end()) clip_space = it->second;
            if (auto it = spaces.find(parent); it != spaces.end()) placed_in = it->second;
        }
        spaces.insert_or_assign(path.text(), item.accumulator.transform);
        clip_spaces.insert_or_assign(path.text(), item.accumulator.ext.overflow_hidden ? placed_in : clip_space);
        visit(item, path, to_draw_data(item.accumulator, clip_space), clip_space);
    }
}

bool shows_virtual_background(const source::Source& s) {
    const auto* d = s.as<source::DevicesSource>();
    return d && d->video && d->virtual_background;
}

bool has_effects(const studio::node::Node& n) { return n.graphics && !n.graphics->effects.empty(); }

// A 64-bit mix (splitmix64's finaliser): digests of unordered parts are sums
// of mixed terms, so that the order of a map does not count.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) { return mix(a ^ mix(b)); }

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint64_t float_digest(std::uint64_t d, std::span<const float> values) {
    for (const float v : values) d = mix(d, std::bit_cast<std::uint32_t>(v));
    return d;
}

std::uint64_t region_digest(const passes::PixelRect& r) {
    std::uint64_t d = 0;
    for (const std::int32_t v : {r.x0, r.y0, r.x1, r.y1}) d = mix(d, static_cast<std::uint32_t>(v));
    return d;
}

// Every field the node shader's block takes from the draw data.
std::uint64_t draw_data_digest(const DrawData& data) {
    std::uint64_t d = float_digest(0, std::span(&data.transform[0][0], 16));
    d = float_digest(d, std::array{data.alpha, data.crop.x, data.crop.y, data.crop.z, data.crop.w, data.border_color.x,
                                   data.border_color.y, data.border_color.z});
    d = float_digest(d, std::span(&data.corner_radius[0], 4));
    for (const auto& corner : data.parent_rect) d = float_digest(d, std::array{corner.x, corner.y});
    return mix(mix(mix(mix(d, data.crop_mode), data.border_width), data.clip ? 1 : 0), data.premultiplied ? 1 : 0);
}

}  // namespace

std::uint64_t CanvasRenderer::scene_contents(std::span<const SceneDraw> draws) const {
    const auto& pre = pre_render_resources->resources;
    std::uint64_t d = mix(draws.size());
    auto version_of = [](const gpu::Texture& texture) { return texture ? texture.content_version() : 0; };
    for (const auto& draw : draws) {
        const auto& s = *draw.source;
        d = mix(mix(d, text_hash(draw.path.text())), draw_data_digest(draw.data));
        // What each kind of draw samples: an effect layer or a nested
        // scene's target as they are now (both are drawn before this
        // scene is), or the source's texture and quads.
        if (has_effects(*draw.node)) {
            const auto pair = pre.effects_textures.find(draw.path);
            d = mix(d, pair == pre.effects_textures.end() || !pair->second.has_targets()
                           ? 1
                           : mix(version_of(pair->second.layer().texture()), region_digest(pair->second.region)));
            continue;
        }
        if (s.kind() == source::SourceKind::Scene) {
            const auto target = pre.scene_textures.find(s.id());
            d = mix(d, target == pre.scene_textures.end() ? 2 : version_of(target->second.texture()));
            continue;
        }
        const auto* texture = resources.get_texture(s.id());
        const auto size = s.size();
        d = mix(d, resources::has_picture(s) ? 3 : 4);
        d = mix(d, size ? (std::uint64_t{size->first} << 32) | size->second : 5);
        d = mix(d, resources.uniforms.contains(draw.path) ? 6 : 7);
        if (texture)
            d = mix(mix(mix(d, version_of(texture->texture())), texture->quads_version()),
                    (std::uint64_t{texture->width()} << 32) | texture->height());
    }
    return d;
}

DrawRecord root_record(std::uint32_t width, std::uint32_t height) {
    DrawRecord r;
    r.transform = glm::scale(
        glm::mat4(1.0f), glm::vec3(static_cast<float>(width) / 1920.0f, static_cast<float>(height) / 1080.0f, 1.0f));
    return r;
}

DrawData to_draw_data(const DrawRecord& r, const glm::mat4& clip_space) {
    DrawData d;
    d.transform = r.transform;
    d.alpha = r.ext.alpha;
    std::visit(
        [&](const auto& crop) {
            using T = std::decay_t<decltype(crop)>;
            if constexpr (std::is_same_v<T, studio::node::CropFit>)
                d.crop_mode = passes::kFitCropMode;
            else if constexpr (std::is_same_v<T, studio::node::CropFill>)
                d.crop_mode = passes::kFillCropMode;
            else if constexpr (std::is_same_v<T, studio::node::UserCrop>)
                d.crop = {crop.left, crop.right, crop.top, crop.bottom};
            else if constexpr (std::is_same_v<T, studio::node::RectCrop>) {
                d.crop_mode = passes::kRectCropMode;
                d.crop = {crop.x, crop.y, crop.width, crop.height};
            }
        },
        r.ext.crop);
    if (r.ext.border) {
        d.border_width = r.ext.border->width;
        d.border_color = {r.ext.border->color[0], r.ext.border->color[1], r.ext.border->color[2]};
    }
    if (r.ext.corner_radius) {
        const auto& c = *r.ext.corner_radius;
        d.corner_radius = {c[0], c[1], c[2], c[3]};
    }
    d.clip = r.ext.clipped;
    for (std::size_t i = 0; i < 4; ++i) {
        const glm::vec2 p = r.ext.parent_clip[i];
        // The unbounded plane stays unbounded whatever the scale.
        const bool unbounded = std::fabs(p.x) == std::numeric_limits<float>::max();
        const glm::vec4 q = unbounded ? glm::vec4(p, 0.0f, 1.0f) : clip_space * glm::vec4(p, 0.0f, 1.0f);
        d.parent_rect[i] = glm::vec2(q);
    }
    return d;
}

animation::Rect clamped_viewport(const animation::Rect& rect, std::uint32_t surface_width,
                                 std::uint32_t surface_height) {
    const double sw = surface_width;
    const double sh = surface_height;
    const double x = std::clamp(rect.x, 0.0, std::max(sw - 1.0, 0.0));
    const double y = std::clamp(rect.y, 0.0, std::max(sh - 1.0, 0.0));
    return {x, y, std::clamp(rect.width, 1.0, std::max(sw - x, 1.0)),
            std::clamp(rect.height, 1.0, std::max(sh - y, 1.0))};
}

void set_viewport(const animation::Rect& rect, gpu::RenderPass& pass, std::uint32_t surface_width,
                  std::uint32_t surface_height) {
    const auto v = clamped_viewport(rect, surface_width, surface_height);
    pass.set_viewport(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.width),
                      static_cast<float>(v.height), 0.0f, 1.0f);
}

void CanvasRenderer::draw_walk(const StudioState& studio, std::string_view root, const DrawRecord& start,
                               DepthCounter& counter, NodePass& pass, const gpu::Queue& queue) {
    walk(studio, root, start, animation_composer.node_transitions, start.transform,
         [&](const RenderItem& item, const NodePath& path, const DrawData& data, const glm::mat4&) {
             const auto& node = *item.node;
             const auto& s = *item.source;
             if (!node.graphics) return;
             if (pre_render_resources) {
                 auto& pre = pre_render_resources->resources;
                 if (has_effects(node) || s.kind() == source::SourceKind::Scene)
                     resources.text_batches.flush(pass, queue);
                 if (has_effects(node)) return pre.draw_pre_rendered_node(path, counter, pass, queue);
                 if (s.kind() == source::SourceKind::Scene)
                     return pre.draw_pre_rendered_scene(s.id(), node.id, data, counter, pass, queue);
             }
             // A camera with a virtual background shows its composite once a
             // pass has made one, and the camera as it is until then.
             const passes::texture::TextureResource* composite =
                 virtual_background && shows_virtual_background(s) ? virtual_background->composite(s.id()) : nullptr;
             resources.draw_next(
                 path, s, data, counter, pass, queue, composite,
                 composite ? virtual_background->composited_from(s.id()) : passes::texture::FramesRead::AsTexture);
         });
}

namespace {

// The lower-thirds page is laid out for the whole programme: its uniform's
// transform stretches it over the w × h target, whatever the target's size
// (the recorder's resolution, a smaller canvas).
void place_lower_third(Resources& resources, std::uint32_t width, std::uint32_t height) {
    const auto* texture = resources.get_texture("lower-third");
    auto uniform = resources.uniforms.find(NodePath::root_node("lower-third"));
    if (!texture || texture->width() == 0 || texture->height() == 0 || uniform == resources.uniforms.end()) return;
    uniform->second.uniforms.transform = glm::scale(
        glm::mat4(1.0f), glm::vec3(static_cast<float>(width) / static_cast<float>(texture->width()),
                                   static_cast<float>(height) / static_cast<float>(texture->height()), 1.0f));
}

}  // namespace

// Drawn where `place_lower_third` put it for this target.
void CanvasRenderer::draw_lower_third(const StudioState& studio, DepthCounter& counter, NodePass& pass,
                                      const gpu::Queue& queue) {
    const auto props = studio.lower_third_props();
    if (!props.comment && !props.banner && !props.ticker) return;
    const auto* texture = resources.get_texture("lower-third");
    if (!texture) return;
    texture->mark_shown();
    auto uniform = resources.uniforms.find(NodePath::root_node("lower-third"));
    if (uniform == resources.uniforms.end()) return;
    auto& u = uniform->second;
    DrawData data = DrawData::plain();
    data.transform = u.uniforms.transform;
    u.set_draw_data(data, counter.depth());
    if (!u.upload(queue)) return;
    texture->draw(pass, u);
    counter.lower(texture->depth());
}

DrawRecord CanvasRenderer::outgoing_record(const StudioState& studio, std::uint32_t width, std::uint32_t height,
                                           bool* running) const {
    DrawRecord start = root_record(width, height);
    if (running) *running = false;
    const auto* s = outgoing_scene ? studio.graph.source_opt(*outgoing_scene) : nullptr;
    if (!s) return start;
    auto t = animation_composer.scene_transitions.find(*outgoing_scene);
    if (t == animation_composer.scene_transitions.end()) return start;
    if (running)
        *running = t->second.last_progress < 1.0f &&
                   !std::holds_alternative<studio::state::AnimationInfiniteScroll>(t->second.animation_type);
    start.x = 0.0f;
    start.y = 0.0f;
    animation::apply(t->second, *s, start);
    // A moved or scaled scene moves everything in it.
    start.transform = start.transform * studio::node::node_transform(1920, 1080, studio::node::CropStretch{}, start.x,
                                                                     start.y, 0.0f, start.scale_x, start.scale_y);
    return start;
}

void CanvasRenderer::draw(const StudioState& studio, NodePass& pass, const gpu::Queue& queue, std::uint32_t width,
                          std::uint32_t height) {
    DepthCounter counter;
    resources.text_batches.begin(width, height);
    draw_walk(studio, studio.settings.active_scene_id, root_record(width, height), counter, pass, queue);

    if (outgoing_scene) {
        const std::string scene = *outgoing_scene;
        if (!studio.graph.source_opt(scene)) {
            outgoing_scene.reset();
        } else {
            bool running = false;
            const DrawRecord start = outgoing_record(studio, width, height, &running);
            draw_walk(studio, scene, start, counter, pass, queue);
            if (!running) {
                animation_composer.remove_scene_transition(scene);
                outgoing_scene.reset();
            }
        }
    }
    resources.text_batches.flush(pass, queue);
    place_lower_third(resources, width, height);
    draw_lower_third(studio, counter, pass, queue);
    counter.report();
}

namespace {

// Whether a quad spanning `bounds` under `transform` covers every pixel
// centre of a w × h target: an axis-aligned, affine placement over it all.
bool covers_target(const glm::mat4& t, const glm::vec4& bounds, std::uint32_t width, std::uint32_t height) {
    const bool axis_aligned = t[0][1] == 0.0f && t[1][0] == 0.0f && t[0][3] == 0.0f && t[1][3] == 0.0f &&
                              t[3][3] == 1.0f && t[0][0] > 0.0f && t[1][1] > 0.0f;
    if (!axis_aligned) return false;
    const glm::vec4 lo = t * glm::vec4(bounds.x, bounds.y, 0.0f, 1.0f);
    const glm::vec4 hi = t * glm::vec4(bounds.z, bounds.w, 0.0f, 1.0f);
    return lo.x <= 0.0f && lo.y <= 0.0f && hi.x >= static_cast<float>(width) && hi.y >= static_cast<float>(height);
}

}  // namespace

const passes::Uniforms* CanvasRenderer::opaque_cover(const StudioState& studio, std::uint32_t width,
                                                     std::uint32_t height) const {
    const DrawRecord start = root_record(width, height);
    const passes::Uniforms* cover = nullptr;
    bool decided = false;
    // The same walk and the same choices as `draw_walk` and `draw_texture`,
    // up to the first node that draws anything.
    walk(studio, studio.settings.active_scene_id, start, animation_composer.node_transitions, start.transform,
         [&](const RenderItem& item, const NodePath& path, const DrawData& data, const glm::mat4&) {
             const auto& node = *item.node;
             const auto& s = *item.source;
             if (decided || !node.graphics) return;
             if (pre_render_resources && (has_effects(node) || s.kind() == source::SourceKind::Scene)) {
                 decided = true;
                 return;
             }
             if (!resources::has_picture(s) || !(data.alpha > 0.0f)) return;
             decided = true;
             if (s.kind() == source::SourceKind::Text) return;
             if (virtual_background && shows_virtual_background(s)) return;
             const auto* texture = resources.get_texture(s.id());
             const auto size = s.size();
             if (!texture || !size || !texture->opaque() || !texture->has_plain_quad()) return;
             if (s.kind() == source::SourceKind::Devices &&
                 (texture->width() != size->first || texture->height() != size->second))
                 return;
             const bool plain = !data.clip && data.corner_radius == glm::vec4(0.0f) && data.border_width == 0 &&
                                data.crop_mode == passes::kUserCropMode && data.crop == glm::vec4(0.0f);
             if (!plain || !(data.alpha >= 1.0f) || !covers_target(data.transform, texture->bounds(), width, height))
                 return;
             if (auto uniform = resources.uniforms.find(path); uniform != resources.uniforms.end())
                 cover = &uniform->second.uniforms;
         });
    return cover;
}

void CanvasRenderer::prepare_text_picture(const source::Source& s, const DrawData& data, gpu::CommandEncoder& encoder,
                                          const passes::text_batch::TextPipeline& pipeline) {
    if (s.kind() != source::SourceKind::Text || !passes::text_batch::needs_picture(data)) return;
    const auto* text = resources.get_texture(s.id());
    auto size = s.size();
    if (text && size) resources.text_batches.prepare_picture(*text, size->first, size->second, pipeline, encoder);
}

void CanvasRenderer::prepare_text_pictures(const StudioState& studio, gpu::CommandEncoder& encoder,
                                           const passes::text_batch::TextPipeline& pipeline, std::uint32_t width,
                                           std::uint32_t height) {
    const DrawRecord start = root_record(width, height);
    auto prepare = [&](std::string_view root) {
        walk(studio, root, start, animation_composer.node_transitions, start.transform,
             [&](const RenderItem& item, const NodePath&, const DrawData& data, const glm::mat4&) {
                 if (item.node->graphics) prepare_text_picture(*item.source, data, encoder, pipeline);
             });
    };
    prepare(studio.settings.active_scene_id);
    if (outgoing_scene) prepare(*outgoing_scene);
}

void CanvasRenderer::pre_render_effect_nodes(const StudioState& studio, std::string_view root, const DrawRecord& start,
                                             gpu::CommandEncoder& encoder, const gpu::Queue& queue,
                                             const PrePassPipelines& pipelines, std::uint32_t width,
                                             std::uint32_t height, std::pair<std::uint32_t, std::uint32_t> shown) {
    if (!pre_render_resources) return;
    auto& pre = pre_render_resources->resources;
    const auto [shown_width, shown_height] = shown;
    // Blur radii are texels of the output: a space drawn smaller than the
    // output blurs as many fewer.
    const float space = static_cast<float>(width) / static_cast<float>(pre.output_size().first);
    walk(studio, root, start, animation_composer.node_transitions, start.transform,
         [&](const RenderItem& item, const NodePath& path, const DrawData& data, const glm::mat4& clip_space) {
             const auto& node = *item.node;
             if (!has_effects(node)) return;
             std::vector<float> radii;
             for (const auto& effect : node.graphics->effects) {
                 const auto& blur = std::get<studio::node::BlurEffect>(effect);
                 if (blur.active) radii.push_back(blur.radius * space);
             }
             const bool is_scene = item.source->kind() == source::SourceKind::Scene;
             // The node and its subtree at their final places; scene and
             // effect nodes below it are drawn as plain sources, if at all.
             struct Draw {
                 NodePath path;
                 const source::Source* source;
                 DrawData data;
             };
             std::vector<Draw> draws;
             passes::PixelRect covered;
             auto take = [&](NodePath p, const source::Source& s, const DrawData& d) {
                 if (!resources::has_picture(s) || !(d.alpha > 0.0f)) return;
                 if (const auto* texture = resources.get_texture(s.id()))
                     covered = covered.joined(passes::covered_pixels(d.transform, texture->bounds()));
                 draws.push_back({std::move(p), &s, d});
             };
             if (is_scene) {
                 covered = pre.scene_covered_pixels(data);
             } else {
                 take(path, *item.source, data);
                 walk(studio, node.source_id, item.accumulator, animation_composer.node_transitions, clip_space,
                      [&](const RenderItem& inner, const NodePath& relative, const DrawData& d, const glm::mat4&) {
                          if (inner.node->graphics) take(joined(path, relative), *inner.source, d);
                      });
             }
             // Wide blurs run on a reduced copy of the layer.
             std::uint32_t factor = radii.empty() ? 1 : passes::blur::reduction_for(radii.front());
             for (const float r : radii) factor = std::min(factor, passes::blur::reduction_for(r));
             // As far as the passes can spread the content: each blur's taps,
             // and on a copy its texel's block and stretch besides.
             std::int32_t spread = 0;
             for (const float r : radii)
                 spread += passes::blur::taps_of(r) + 2 + 3 * static_cast<std::int32_t>(factor - 1);
             const passes::PixelRect needed = covered.grown(spread + 2, spread + 2).clipped(shown_width, shown_height);
             auto& pair = pre.effects_textures.at(path);
             pair.reduced_layer = false;
             if (needed.empty()) {
                 pair.region = {};
                 return;
             }
             if (auto fitted = pre.fit_effects_target(
                     path, pre_render_resources::placement_for(needed, shown_width, shown_height));
                 !fitted) {
                 shared_lib::logging::error(pre_render_resources::kLogTarget, "Effect layer {}: {}", path.text(),
                                            fitted.error().message());
                 pair.region = {};
                 return;
             }
             pair.scale = 1.0f / space;
             auto content_pass = pre.begin_node_render_pass(path, encoder);
             if (!content_pass) return;
             // The viewport puts the output's pixels on the target from the
             // target's corner on; the scissors of a node drawn in parts
             // (rounded, bordered) follow them there.
             NodePass pass(*content_pass, pipelines.node, static_cast<std::uint32_t>(pair.placed.width()),
                           static_cast<std::uint32_t>(pair.placed.height()));
             pass.place(glm::vec2(static_cast<float>(-pair.placed.x0), static_cast<float>(-pair.placed.y0)),
                        glm::vec2(1.0f));
             pass.drawn = passes::PixelRect{};
             content_pass->set_bind_group(2, pipelines.projection);
             DepthCounter content;
             if (is_scene) {
                 // The pass's viewport moves the output onto the layer's
                 // target: a scissor in output pixels would land elsewhere.
                 pre.draw_pre_rendered_scene(item.source->id(), node.id, data, content, pass, queue, false);
             } else {
                 for (const auto& d : draws)
                     if (auto used = resources.draw_texture(d.path, *d.source, d.data, pass, content.depth(), queue))
                         content.lower(*used);
             }
             content_pass->end();
             content.report();

             if (factor > 1) {
                 blur_reduced(path, pair, radii, factor,
                              pass.drawn->clipped(shown_width, shown_height).grown(spread, spread), encoder, queue,
                              pipelines, shown);
                 return;
             }
             // Each blur pass filters only the pixels the content can reach
             // through the passes so far: beyond them every tap samples
             // transparency, also where the target's edge repeats its texels.
             // The passes work in the targets' own pixels.
             const passes::PixelRect placed = pair.placed;
             const auto side_x = static_cast<std::uint32_t>(placed.width());
             const auto side_y = static_cast<std::uint32_t>(placed.height());
             passes::PixelRect reach = pass.drawn->clipped(shown_width, shown_height)
                                           .translated(-placed.x0, -placed.y0)
                                           .clipped(side_x, side_y);
             for (const float radius : radii) {
                 const std::int32_t taps = passes::blur::taps_of(radius);
                 for (const bool horizontal : {true, false}) {
                     reach = (horizontal ? reach.grown(taps, 0) : reach.grown(0, taps)).clipped(side_x, side_y);
                     const std::size_t target = pair.current;
                     pair.current = 1 - target;
                     record_blur_pass({path, pair.textures[target], nullptr, nullptr},
                                      horizontal ? pipelines.effects.blur_horizontal : pipelines.effects.blur_vertical,
                                      radius, reach, encoder, queue, pipelines);
                 }
             }
             pair.region = reach.translated(placed.x0, placed.y0);
         });
}

void CanvasRenderer::record_blur_pass(const BlurPass& blur_pass, const gpu::RenderPipeline& pipeline, float radius,
                                      const passes::PixelRect& reach, gpu::CommandEncoder& encoder,
                                      const gpu::Queue& queue, const PrePassPipelines& pipelines) {
    // The target is cleared also when nothing reaches it.
    auto pass = blur_pass.target.begin_render_pass(encoder);
    if (reach.empty()) return pass.end();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(2, pipelines.projection);
    pass.set_scissor_rect(static_cast<std::uint32_t>(reach.x0), static_cast<std::uint32_t>(reach.y0),
                          static_cast<std::uint32_t>(reach.x1 - reach.x0),
                          static_cast<std::uint32_t>(reach.y1 - reach.y0));
    DepthCounter counter;
    pre_render_resources->resources.draw_pre_rendered_effect(
        blur_pass.path, counter, pass, queue, pre_render_resources->blur, radius, blur_pass.source, blur_pass.taps);
    pass.end();
    counter.report();
}

void CanvasRenderer::blur_reduced(const NodePath& path, passes::texture::EffectsTextureResource& pair,
                                  std::span<const float> radii, std::uint32_t factor, passes::PixelRect wanted,
                                  gpu::CommandEncoder& encoder, const gpu::Queue& queue,
                                  const PrePassPipelines& pipelines, std::pair<std::uint32_t, std::uint32_t> shown) {
    namespace blur = passes::blur;
    if (wanted.empty()) {
        pair.region = {};
        return;
    }
    using pre_render_resources::kTargetStep;
    auto& pre = pre_render_resources->resources;
    // The reduced targets hold the content and as far as the blurs spread
    // it, also past the output's edges: there the copy samples the layer's
    // clamped edge texels, the output's own edge pixels, which is what the
    // full-size filter repeats there. A blur of the copy's own edge would
    // repeat a mean of them instead. Their corner lies on multiples of the
    // factor and their sides are rounded up to `kTargetStep`.
    const auto f = static_cast<std::int32_t>(factor);
    auto floor_to = [](std::int32_t v, std::int32_t m) { return (v >= 0 ? v : v - (m - 1)) / m * m; };
    auto ceil_to = [&](std::int32_t v, std::int32_t m) { return floor_to(v + m - 1, m); };
    const std::int32_t x0 = floor_to(wanted.x0, f);
    const std::int32_t y0 = floor_to(wanted.y0, f);
    const passes::PixelRect placed{x0, y0, x0 + ceil_to(wanted.x1 - x0, kTargetStep),
                                   y0 + ceil_to(wanted.y1 - y0, kTargetStep)};
    if (auto fitted = pre.fit_reduced_targets(path, placed, factor); !fitted) {
        shared_lib::logging::error(pre_render_resources::kLogTarget, "Effect layer {}: {}", path.text(),
                                   fitted.error().message());
        pair.region = {};
        return;
    }
    if (!pair.reduced[0].texture()) {
        pair.region = {};
        return;
    }
    const gpu::Extent3d size = pair.reduced[0].texture().size();
    const passes::PixelRect whole{0, 0, static_cast<std::int32_t>(size.width), static_cast<std::int32_t>(size.height)};
    // The copy: the reduced targets' corners in the layer's texture coordinates.
    const passes::PixelRect& layer = pair.placed;
    const auto layer_w = static_cast<float>(layer.width());
    const auto layer_h = static_cast<float>(layer.height());
    const auto copy = blur::BlurTaps::copy(
        factor,
        {static_cast<float>(placed.width()) / layer_w, static_cast<float>(placed.height()) / layer_h,
         static_cast<float>(placed.x0 - layer.x0) / layer_w, static_cast<float>(placed.y0 - layer.y0) / layer_h});
    record_blur_pass({path, pair.reduced[0], &pair.layer(), &copy}, pipelines.effects.copy, radii.front(), whole,
                     encoder, queue, pipelines);
    // The copy spread the picture already: the first blurs spread it that much less.
    float spent = blur::copy_variance(factor);
    std::size_t target = 1;
    for (const float radius : radii) {
        const float sigma = blur::clamp_radius(radius) / 3.0f;
        const float used = std::min(spent, sigma * sigma);
        spent -= used;
        const auto taps = blur::BlurTaps::of(blur::BlurWeights::reduced(radius, factor, used));
        for (const bool horizontal : {true, false}) {
            record_blur_pass({path, pair.reduced[target], &pair.reduced[1 - target], &taps},
                             horizontal ? pipelines.effects.blur_horizontal : pipelines.effects.blur_vertical, radius,
                             whole, encoder, queue, pipelines);
            target = 1 - target;
        }
    }
    pair.reduced_layer = true;
    pair.reduced_current = 1 - target;
    pair.region = placed.clipped(shown.first, shown.second);
}

void CanvasRenderer::pre_render(const StudioState& studio, std::string_view root, gpu::CommandEncoder& encoder,
                                const gpu::Queue& queue, const PrePassPipelines& pipelines, std::uint32_t width,
                                std::uint32_t height) {
    if (!pre_render_resources) return;
    // What the canvas draws: the root and, while a transition plays it, the
    // scene it is leaving, in front, where the transition puts it.
    const DrawRecord start = root_record(width, height);
    std::vector<std::pair<std::string_view, DrawRecord>> roots{{root, start}};
    if (outgoing_scene && *outgoing_scene != root && studio.graph.source_opt(*outgoing_scene))
        roots.emplace_back(*outgoing_scene, outgoing_record(studio, width, height));
    // Every nested scene below them, each kept at its last place in walk
    // order: a scene placed inside another is found after it, so rendering
    // from the back renders it first. The walk does not enter a scene that
    // contains itself, and scenes nested too deep are left out.
    std::vector<std::string> scenes;
    for (const auto& [from, record] : roots)
        for (const auto& item : studio::graph::iterate_from_source(studio.graph, from)) {
            if (item.source->kind() != source::SourceKind::Scene) continue;
            if (depth_of(item.path().text()) > kMaxSceneNesting) continue;
            std::erase(scenes, item.source->id());
            scenes.push_back(item.source->id());
        }
    auto& pre = pre_render_resources->resources;
    // The largest size each scene is shown at, in the pixels of the output
    // or of the scene it is placed in (which may itself be shown smaller: a
    // bound, never too few pixels). A cropped placement enlarges part of the
    // scene, which then keeps the output's resolution.
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> shown;
    // With `scenes_at_shown_scale`, each scene's share of the output's
    // pixels it is shown at (1: drawn at the output's resolution): the
    // scenes placed in it are shown that much smaller, and its effect
    // layers are rendered at that scale.
    std::unordered_map<std::string, float> scale_of;
    auto measure = [&](std::string_view in, const DrawRecord& from, float scale) {
        walk(studio, in, from, animation_composer.node_transitions, from.transform,
             [&](const RenderItem& item, const NodePath&, const DrawData& data, const glm::mat4&) {
                 if (!item.node->graphics || item.source->kind() != source::SourceKind::Scene) return;
                 const bool uncropped = data.crop_mode == passes::kUserCropMode && data.crop == glm::vec4(0.0f);
                 const passes::PixelRect c = pre.scene_covered_pixels(data);
                 const auto w = uncropped ? static_cast<std::uint32_t>(std::max(c.width(), 1)) : width;
                 const auto h = uncropped ? static_cast<std::uint32_t>(std::max(c.height(), 1)) : height;
                 auto& size = shown[item.source->id()];
                 size = {std::max(size.first, static_cast<std::uint32_t>(std::ceil(static_cast<float>(w) * scale))),
                         std::max(size.second, static_cast<std::uint32_t>(std::ceil(static_cast<float>(h) * scale)))};
             });
    };
    for (const auto& [from, record] : roots) measure(from, record, 1.0f);
    // A scene is found after every scene that places it: its size is
    // whole when its turn comes.
    for (const auto& scene : scenes) {
        float scale = 1.0f;
        if (auto size = shown.find(scene); pre.scenes_at_shown_scale && size != shown.end())
            scale = std::clamp(std::max(static_cast<float>(size->second.first) / static_cast<float>(width),
                                        static_cast<float>(size->second.second) / static_cast<float>(height)),
                               1.0f / static_cast<float>(std::min(width, height)), 1.0f);
        scale_of[scene] = scale;
        measure(scene, start, scale);
    }
    for (auto scene = scenes.rbegin(); scene != scenes.rend(); ++scene) {
        // The scene's own space at the scale it is shown at, all of it shown.
        const float scale = scale_of[*scene];
        const auto space_width = static_cast<std::uint32_t>(std::ceil(static_cast<float>(width) * scale));
        const auto space_height = static_cast<std::uint32_t>(std::ceil(static_cast<float>(height) * scale));
        pre_render_effect_nodes(studio, *scene, root_record(space_width, space_height), encoder, queue, pipelines,
                                space_width, space_height, {space_width, space_height});
        if (auto size = shown.find(*scene); size != shown.end())
            if (auto fitted = pre.fit_scene_target(*scene, size->second.first, size->second.second); !fitted)
                shared_lib::logging::error(pre_render_resources::kLogTarget, "Scene target {}: {}", *scene,
                                           fitted.error().message());
        auto target = pre.scene_textures.find(*scene);
        if (target == pre.scene_textures.end()) continue;
        std::vector<SceneDraw> draws;
        walk(studio, *scene, start, animation_composer.node_transitions, start.transform,
             [&](const RenderItem& item, const NodePath& path, const DrawData& data, const glm::mat4&) {
                 if (item.node->graphics) draws.push_back({path, item.node, item.source, data});
             });
        // A scene whose every draw is as it was when its target was last
        // drawn, and whose target nobody wrote since, holds its picture
        // already: its sources are still shown, but nothing is drawn.
        const std::uint64_t contents = scene_contents(draws);
        auto& kept = pre.scene_contents[*scene];
        if (kept.contents == contents && kept.target_version == target->second.texture().content_version()) {
            for (const auto& d : draws)
                if (const auto* texture = resources.get_texture(d.source->id())) texture->mark_shown();
            continue;
        }
        // Before the scene's pass: a text the node shader crops, rounds or
        // borders is drawn from its picture, as where the active scene
        // places it.
        if (const auto* text_pipeline = pipelines.node.text.get())
            for (const auto& d : draws) prepare_text_picture(*d.source, d.data, encoder, *text_pipeline);
        const auto size = target->second.texture().size();
        auto depth = pre.depth_for(size.width, size.height);
        if (!depth) {
            shared_lib::logging::error(pre_render_resources::kLogTarget, "Scene target {}: {}", *scene,
                                       depth.error().message());
            continue;
        }
        // The output's pixels shrunk onto the target by its viewport (the
        // whole target): the scene is drawn at the size it is shown at.
        auto scene_pass = target->second.begin_render_pass(encoder, *depth);
        NodePass pass(scene_pass, pipelines.node, size.width, size.height,
                      glm::vec2(static_cast<float>(size.width) / static_cast<float>(width),
                                static_cast<float>(size.height) / static_cast<float>(height)));
        scene_pass.set_bind_group(2, pipelines.projection);
        pass.drawn = passes::PixelRect{};
        DepthCounter counter;
        for (const auto& d : draws) {
            const auto& s = *d.source;
            if (has_effects(*d.node)) {
                pre.draw_pre_rendered_node(d.path, counter, pass, queue);
                continue;
            }
            if (s.kind() == source::SourceKind::Scene) {
                pre.draw_pre_rendered_scene(s.id(), d.node->id, d.data, counter, pass, queue);
                continue;
            }
            if (!resources::has_picture(s) || !(d.data.alpha > 0.0f)) continue;
            if (auto used = resources.draw_texture(d.path, s, d.data, pass, counter.depth(), queue))
                counter.lower(*used);
        }
        counter.report();
        scene_pass.end();
        kept = {contents, target->second.texture().content_version(), pass.drawn->clipped(width, height)};
        ++pre.scene_passes;
    }
    for (const auto& [from, record] : roots)
        pre_render_effect_nodes(studio, from, record, encoder, queue, pipelines, width, height, pre.shown_size());
    pre.release_unused_depth();
}

bool CanvasRenderer::animate(const StudioState& studio, std::chrono::nanoseconds elapsed) {
    bool running = false;
    auto advance_below = [&](std::string_view root) {
        for (const auto& item : studio::graph::iterate_from_source(studio.graph, root))
            if (item.node->graphics)
                running = animation_composer.advance_node_transitions(item.node->id, elapsed) || running;
    };
    if (outgoing_scene) {
        running = animation_composer.advance_scene_transition(*outgoing_scene, elapsed) || running;
        advance_below(*outgoing_scene);
    }
    running = animation_composer.advance_scene_transition(studio.settings.active_scene_id, elapsed) || running;
    advance_below(studio.settings.active_scene_id);
    if (const auto* comment = studio.active_comment()) advance_below(comment->id);
    return running;
}

void CanvasRenderer::remove_node_resources_by_id(std::string_view node_id) {
    resources.remove_node_uniforms(node_id);
    animation_composer.node_transitions.erase(std::string(node_id));
    if (pre_render_resources) {
        pre_render_resources->resources.scene_uniforms.erase(std::string(node_id));
        for (const auto& path : pre_render_resources->resources.remove_effects_resources(node_id))
            pre_render_resources->blur.uniforms.erase(path);
    }
}

AppResult<void> CanvasRenderer::create_node_resources(const StudioState& studio, const gpu::Device& device,
                                                      const passes::BindGroupLayouts& layouts, std::uint32_t width,
                                                      std::uint32_t height) {
    std::vector<std::string> roots{studio.settings.active_scene_id};
    studio.graph.for_each_source([&](const source::Source& s) {
        if (s.kind() == source::SourceKind::Scene && s.id() != roots[0]) roots.push_back(s.id());
    });
    for (const auto& root : roots) {
        for (const auto& item : studio::graph::iterate_from_source(studio.graph, root)) {
            const NodePath path = item.path();
            if (!resources.uniforms.contains(path)) {
                auto uniform = passes::UniformResource::create({}, path.text(), device, layouts);
                if (!uniform) return std::unexpected(uniform.error());
                resources.insert_uniform(item.node->id, path, std::move(*uniform));
            }
            const auto& graphics = item.node->graphics;
            if (!pre_render_resources || !graphics) continue;
            auto& pre = *pre_render_resources;
            if (item.source->kind() == source::SourceKind::Scene)
                if (auto ok = pre.resources.create_scene_resources(item.source->id(), item.node->id, *graphics, width,
                                                                   height, device, layouts);
                    !ok)
                    return ok;
            if (graphics->effects.empty()) continue;
            if (auto ok = pre.resources.create_effects_resources(path, item.node->id, width, height, device, layouts);
                !ok)
                return ok;
            for (const auto& effect : graphics->effects)
                if (auto ok = pre.blur.create_node_path_resources(path, device, layouts,
                                                                  std::get<studio::node::BlurEffect>(effect).radius);
                    !ok)
                    return ok;
        }
    }
    return {};
}

CanvasState::CanvasState(CanvasKey key, std::shared_ptr<const StudioState> studio,
                         std::optional<PreRenderResources> pre_render)
    : key(std::move(key)), studio(std::move(studio)) {
    if (pre_render) renderer.pre_render_resources = PreRender{std::move(*pre_render), {}};
}

void CanvasState::prepare_text_pictures(gpu::CommandEncoder& encoder, const passes::text_batch::TextPipeline& pipeline,
                                        std::uint32_t width, std::uint32_t height) {
    if (studio) renderer.prepare_text_pictures(*studio, encoder, pipeline, width, height);
}

void CanvasState::draw(NodePass& pass, const gpu::Queue& queue, std::uint32_t width, std::uint32_t height) {
    ++draws;
    if (studio) renderer.draw(*studio, pass, queue, width, height);
}

namespace {

std::uint64_t rect_digest(const animation::Rect& r) {
    std::uint64_t d = 0;
    for (double v : {r.x, r.y, r.width, r.height}) d = mix(d, std::bit_cast<std::uint64_t>(v));
    return d;
}

std::uint64_t transition_digest(std::uint64_t key, const animation::Transition& t) {
    return mix(mix(key, std::bit_cast<std::uint32_t>(t.last_progress)), t.duration);
}

}  // namespace

std::uint64_t input_digest(const CanvasState& canvas, std::uint64_t changes) {
    std::uint64_t d = mix(changes, reinterpret_cast<std::uintptr_t>(canvas.studio.get()));
    std::uint64_t textures = 0;
    for (const auto& [id, texture] : canvas.renderer.resources.textures) {
        // New pixels of a video texture the canvas neither draws nor reads in
        // memory (a camera off air whose frames go on to the other
        // participants) change nothing the canvas shows; a camera's new
        // frame read in memory alone (its texture takes none behind its
        // composite) is a change too.
        const auto& demand = texture.demand();
        const bool unseen = demand && !demand->drawn();
        const auto newest = !unseen && texture.cpu_frames() ? texture.cpu_frames()->latest() : std::nullopt;
        const std::uint64_t in_memory = newest ? newest->sequence : 0;
        const std::uint64_t content = unseen ? 0 : texture.texture().content_version();
        textures += mix(text_hash(id), mix(mix(content, texture.quads_version()), in_memory));
    }
    d = mix(d, textures);
    const auto& composer = canvas.renderer.animation_composer;
    std::uint64_t transitions = 0;
    for (const auto& [id, t] : composer.scene_transitions) transitions += transition_digest(text_hash(id), t);
    for (const auto& [id, list] : composer.node_transitions)
        for (std::size_t i = 0; i < list.size(); ++i) transitions += transition_digest(mix(text_hash(id), i), list[i]);
    d = mix(d, transitions);
    d = mix(d, canvas.renderer.outgoing_scene ? mix(text_hash(*canvas.renderer.outgoing_scene)) : 0);
    d = mix(d, rect_digest(canvas.transformer.current_transform()));
    d = mix(d, rect_digest(canvas.transformer.target_transform()));
    d = mix(d, canvas.preview_mode);
    if (const auto& preview = canvas.inspector_preview)
        d = mix(mix(d, text_hash(preview->node_id)), rect_digest(preview->rect));
    return d;
}

animation::Rect CanvasState::viewport(std::uint32_t surface_width, std::uint32_t surface_height) const {
    return clamped_viewport(transformer.current_transform(), surface_width, surface_height);
}

void CanvasState::update_viewport(gpu::RenderPass& pass, std::uint32_t surface_width,
                                  std::uint32_t surface_height) const {
    set_viewport(transformer.current_transform(), pass, surface_width, surface_height);
}

bool CanvasState::animate(std::chrono::nanoseconds elapsed) {
    const bool running = studio && renderer.animate(*studio, elapsed);
    return running || transformer.moving();
}

void CanvasState::draw_inspector_preview(NodePass& pass, const gpu::Queue& queue, const gpu::Device& device,
                                         const passes::BindGroupLayouts& layouts, std::uint32_t output_width,
                                         std::uint32_t output_height, std::uint32_t surface_width,
                                         std::uint32_t surface_height) {
    if (!inspector_preview || !studio) return;
    auto& preview = *inspector_preview;
    set_viewport(preview.rect, pass.pass, surface_width, surface_height);
    const auto* n = studio->graph.node_opt(preview.node_id);
    const auto* s = n ? studio->graph.source_opt(n->source_id) : nullptr;
    if (!s) return;
    const bool media = s->kind() == source::SourceKind::Devices || s->kind() == source::SourceKind::File;
    if (media && !resources::has_picture(*s)) return;
    auto size = s->size();
    if (!size) return;
    const float w = static_cast<float>(size->first);
    const float h = static_cast<float>(size->second);
    if (!preview.uniform) {
        passes::Uniforms initial;
        initial.size = {w, h};
        auto made = passes::UniformResource::create(initial, "inspector_uniform", device, layouts);
        if (!made) return;
        preview.uniform = std::move(*made);
    }
    // Into the 1920 × 1080 area: text fits inside it with its aspect kept,
    // centred, so that a line of a few words reads in the small box;
    // everything else is stretched over the area.
    float sx = 1920.0f / w;
    float sy = 1080.0f / h;
    glm::vec2 offset(0.0f);
    if (s->kind() == source::SourceKind::Text) {
        sx = std::min(sx, sy);
        sy = sx;
        offset = glm::vec2(1920.0f - sx * w, 1080.0f - sy * h) * 0.5f;
    }
    DrawData data = DrawData::plain();
    data.crop_mode = passes::kFitCropMode;
    data.transform = root_record(output_width, output_height).transform *
                     studio::node::node_transform(size->first, size->second, studio::node::CropFit{}, offset.x,
                                                  offset.y, 0.0f, sx, sy);
    const bool scene = s->kind() == source::SourceKind::Scene;
    auto& pre = renderer.pre_render_resources;
    if (scene && pre) {
        data.transform = data.transform * pre->resources.target_to_reference();
        data.premultiplied = true;
    }
    auto& uniform = *preview.uniform;
    uniform.uniforms.size = scene && pre ? glm::vec2(output_width, output_height) : glm::vec2(w, h);
    if (scene) {
        if (!pre) return;
        // In front of the main canvas's quad, which it is drawn over.
        uniform.set_draw_data(data, 0.0f);
        if (!uniform.upload(queue)) return;
        pass.pass.set_bind_group(1, uniform.bind_group());
        pass.use(uniform.uniforms);
        pre->resources.draw_scene_inspector_preview_texture(s->id(), pass.pass);
        return;
    }
    const auto* texture = renderer.resources.get_texture(s->id());
    if (texture) texture->mark_shown();
    if (!texture) {
        if (!std::exchange(preview.reported_missing, true))
            shared_lib::logging::error(resources::kLogTarget, "Texture not found for source: {}", s->id());
        return;
    }
    if (s->kind() == source::SourceKind::Devices &&
        (texture->width() != size->first || texture->height() != size->second))
        return;
    // A text's glyphs lie one behind the other over its depth: all of them
    // in front of the main canvas's quad, none before the nearest plane
    // (at depth 0 every glyph but the first was cut away).
    uniform.set_draw_data(data, texture->depth());
    if (!uniform.upload(queue)) return;
    texture->draw(pass, uniform);
}

AppResult<void> CanvasState::fit_preview_pre_render(const gpu::Device& device, gpu::TextureFormat format,
                                                    const passes::BindGroupLayouts& layouts) {
    const auto fitted = pre_render_studio_.lock();
    if (!studio || (fitted && fitted == studio)) return {};
    bool needed = false;
    for (const auto& item : studio::graph::iterate_from_source(studio->graph, studio->settings.active_scene_id))
        if (item.node->graphics && (item.source->kind() == source::SourceKind::Scene || has_effects(*item.node))) {
            needed = true;
            break;
        }
    // Made afresh for a new snapshot: nothing of what left it stays.
    auto& pre = renderer.pre_render_resources;
    pre.reset();
    pre_render_studio_.reset();
    if (!needed) {
        pre_render_studio_ = studio;
        return {};
    }
    auto made_pre = PreRenderResources::create(kReferenceWidth, kReferenceHeight, format, device);
    if (!made_pre) return std::unexpected(made_pre.error());
    pre = PreRender{std::move(*made_pre), {}};
    pre->resources.scenes_at_shown_scale = true;
    std::pair<std::uint32_t, std::uint32_t> shown{kReferenceWidth, kReferenceHeight};
    if (const auto* scene = studio->graph.source_opt(studio->settings.active_scene_id))
        if (auto size = scene->size()) shown = *size;
    pre->resources.set_shown_size(shown.first, shown.second);
    if (auto made = renderer.create_node_resources(*studio, device, layouts, kReferenceWidth, kReferenceHeight); !made)
        return made;
    pre_render_studio_ = studio;
    return {};
}

void CanvasState::pre_render(gpu::CommandEncoder& encoder, const gpu::Queue& queue, const PrePassPipelines& pipelines,
                             std::uint32_t width, std::uint32_t height) {
    if (studio)
        renderer.pre_render(*studio, studio->settings.active_scene_id, encoder, queue, pipelines, width, height);
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state

/*
 * Keeps the textures and uniform blocks a canvas draws with, and draws one source at a time from
 * them. Textures are found by source id and uniforms by node path, while paths_by_node ties a node
 * id to the text of each path the node is reached by. Drawing enters at draw_next, which either
 * collects a text into text_batches or flushes the batch and goes through draw_texture. The depth
 * counter is lowered by what a draw used, so the order of calls decides what lies in front. A
 * failed lookup while drawing is logged through warn_once, so it does not fill the log each frame.
 */
#include "graphics_engine/graphics_engine_state/canvas_state/resources.hpp"

#include "shared_lib/logging/log.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state {

// Depth is counted down as pictures are drawn, so a value below zero means the layers used more
// than the range holds. A value of exactly zero is still accepted.
void DepthCounter::report() const {
    if (value < 0.0f) shared_lib::logging::error(kDepthCounterLogTarget, "Depth limit reached! {}", value);
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state

namespace graphics_engine::graphics_engine_state::canvas_state::resources {

using shared_lib::ErrorCode;
using shared_lib::errors::application::create_graphics_error;
namespace source = shared_lib::studio::source;

// Scenes, comments and other kinds not listed have no picture of their own and give false. With
// muted_counts a device source only needs a video part; without it the video must also be unmuted
// and the device free of errors.
bool has_picture(const Source& s, bool muted_counts) {
    switch (s.kind()) {
        case source::SourceKind::Browser:
        case source::SourceKind::Image:
        case source::SourceKind::Screen:
        case source::SourceKind::Shape:
        case source::SourceKind::Text: return true;
        case source::SourceKind::Devices: {
            const auto& d = *s.as<source::DevicesSource>();
            if (!d.video) return false;
            if (muted_counts) return true;
            return !d.video->mute && !d.error;
        }
        case source::SourceKind::File: return s.as<source::FileSource>()->video.has_value();
        default: return false;
    }
}

void Resources::insert_texture(std::string source_id, TextureResource texture) {
    // Done before the id is moved from on the next line.
    warned_.erase(source_id);
    textures.insert_or_assign(std::move(source_id), std::move(texture));
}

void Resources::insert_uniform(const std::string& node_id, NodePath path, UniformResource uniform) {
    // Keeps the rule that a stored uniform's path text is listed under its node: the other methods
    // find a node's uniforms through this set. The text is taken before the path is moved into the
    // map.
    paths_by_node[node_id].insert(path.text());
    warned_.erase(path.text());
    uniforms.insert_or_assign(std::move(path), std::move(uniform));
}

std::optional<TextureResource> Resources::remove_texture(std::string_view source_id) {
    auto it = textures.find(std::string(source_id));
    if (it == textures.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's entry; the caller then owns the
    // texture.
    TextureResource r = std::move(it->second);
    textures.erase(it);
    return r;
}

// The set holds only path texts, not the map's keys, so each text is matched by a scan over the
// uniforms. Removing a node that has no entry does nothing.
void Resources::remove_node_uniforms(std::string_view node_id) {
    auto it = paths_by_node.find(std::string(node_id));
    if (it == paths_by_node.end()) return;
    for (const auto& text : it->second) {
        std::erase_if(uniforms, [&](const auto& entry) { return entry.first.text() == text; });
        warned_.erase(text);
    }
    // Erased last, because the loop above reads the set through this iterator.
    paths_by_node.erase(it);
}

// The quiet lookup: a miss is a null pointer, not an error. The result points into the map and
// must not be kept past the removal of that texture.
const TextureResource* Resources::get_texture(std::string_view source_id) const {
    if (textures.empty()) return nullptr;
    auto it = textures.find(std::string(source_id));
    return it == textures.end() ? nullptr : &it->second;
}

AppResult<const TextureResource*> Resources::texture(std::string_view source_id) const {
    if (const auto* t = get_texture(source_id)) return t;
    return std::unexpected(create_graphics_error(ErrorCode::NotFound, "Texture not found", std::string(source_id)));
}

AppResult<UniformResource*> Resources::uniform_mut(const NodePath& path) {
    auto it = uniforms.find(path);
    if (it == uniforms.end())
        return std::unexpected(create_graphics_error(ErrorCode::NotFound, "Uniform mut not found", path.text()));
    return &it->second;
}

// For callers to whom one path of the node is as good as another: the first match in the map's own
// order is returned. A node whose listed paths have no uniform ends in the same error as an
// unknown node.
AppResult<const UniformResource*> Resources::any_uniform(std::string_view node_id) const {
    if (auto set = paths_by_node.find(std::string(node_id)); set != paths_by_node.end()) {
        for (const auto& uniform : uniforms)
            if (set->second.contains(uniform.first.text())) return &uniform.second;
    }
    return std::unexpected(create_graphics_error(ErrorCode::NotFound, "Any uniform not found", std::string(node_id)));
}

AppResult<void> Resources::update_node_uniforms(std::string_view node_id, const Source& s) {
    // Muted video counts here, so the blocks of a muted camera still follow its size. A source
    // without a picture succeeds with nothing changed.
    if (!has_picture(s, true)) return {};
    auto size = s.size();
    if (!size) return std::unexpected(size.error());
    auto set = paths_by_node.find(std::string(node_id));
    if (set == paths_by_node.end())
        return std::unexpected(
            create_graphics_error(ErrorCode::NotFound, "Node paths not found", std::string(node_id)));
    for (auto& [path, uniform] : uniforms) {
        if (!set->second.contains(path.text())) continue;
        uniform.uniforms.size = {static_cast<float>(size->first), static_cast<float>(size->second)};
    }
    // A listed path without a uniform is logged and does not fail the call; the blocks that were
    // found already have the new size.
    for (const auto& text : set->second) {
        const bool found =
            std::any_of(uniforms.begin(), uniforms.end(), [&](const auto& e) { return e.first.text() == text; });
        if (!found) shared_lib::logging::error(kLogTarget, "Uniform not found for node path: {}", text);
    }
    return {};
}

void Resources::warn_once(const std::string& key, std::string_view message) {
    if (warned_.insert(key).second) shared_lib::logging::warn(kLogTarget, "{}", message);
}

void Resources::draw_next(const NodePath& path, const Source& s, const DrawData& data, DepthCounter& counter,
                          NodePass& pass, const gpu::Queue& queue, const TextureResource* replacement,
                          passes::texture::FramesRead own_read) {
    // The comparison is negated so that an alpha that is not a number is left out too. Nothing
    // drawn here means no depth is used.
    if (!has_picture(s) || !(data.alpha > 0.0f)) return;
    // Only a text drawn from its own texture can be batched. A replacement is an ordinary picture
    // and goes the way of the others.
    if (s.kind() == source::SourceKind::Text && !replacement && pass.text_pipeline()) {
        const TextureResource* text = get_texture(s.id());
        auto size = s.size();
        if (text && size && text->atlas()) {
            UniformResource* u = prepare_uniform(path, data, counter.depth(), *size);
            if (!u) return;
            // Asked after prepare_uniform, because the answer depends on the values just set. A
            // text that cannot be batched falls through to draw_texture.
            if (passes::text_batch::batchable(*text, u->uniforms)) {
                // A text without quads draws nothing, as on its own.
                if (!text->vertices().empty()) text_batches.add(pass, queue, *text, u->uniforms);
                counter.lower(text->depth());
                return;
            }
        }
    }
    // Texts waiting in the batch come before this picture in drawing order, so they must go into
    // the pass first; otherwise they would be drawn after it.
    text_batches.flush(pass, queue);
    // On an error the counter stays where it was, so the next source is drawn at the same depth.
    if (auto used = draw_texture(path, s, data, pass, counter.depth(), queue, replacement, own_read))
        counter.lower(*used);
}

// Sets the size, the draw data and the depth in the stored block but uploads nothing. draw_texture
// uploads it afterwards, while the batch is handed the values directly.
UniformResource* Resources::prepare_uniform(const NodePath& path, const DrawData& data, float depth,
                                            std::pair<std::uint32_t, std::uint32_t> size) {
    // Looked up without building an error: a miss would otherwise be logged
    // every frame.
    auto uniform = uniforms.find(path);
    if (uniform == uniforms.end()) {
        warn_once(path.text(), "Uniform not found for node path: " + path.text());
        return nullptr;
    }
    UniformResource& u = uniform->second;
    u.uniforms.size = {static_cast<float>(size.first), static_cast<float>(size.second)};
    u.set_draw_data(data, depth);
    return &u;
}

// Returns the depth the picture used. Zero means that nothing was drawn, which covers a missing
// texture, stale camera frames and a missing uniform.
AppResult<float> Resources::draw_texture(const NodePath& path, const Source& s, const DrawData& data, NodePass& pass,
                                         float depth, const gpu::Queue& queue, const TextureResource* replacement,
                                         passes::texture::FramesRead own_read) {
    auto size = s.size();
    if (!size) return std::unexpected(size.error());
    const TextureResource* own = get_texture(s.id());
    // Asked for even when a stale size or a replacement keeps it off the
    // target: its next frames are what will be drawn, from its texture or,
    // for a replacement made of its frames in memory, from there.
    if (own) own->mark_read(replacement ? own_read : passes::texture::FramesRead::AsTexture);
    const TextureResource* texture = replacement ? replacement : own;
    if (!texture) {
        warn_once(path.text(), "Cannot draw texture for source " + s.id() + ", not found");
        return 0.0f;
    }
    // A camera's frames at another size than the source reports are stale.
    if (s.kind() == source::SourceKind::Devices &&
        (texture->width() != size->first || texture->height() != size->second))
        return 0.0f;
    UniformResource* u = prepare_uniform(path, data, depth, *size);
    if (!u) return 0.0f;
    if (auto uploaded = u->upload(queue); !uploaded) return std::unexpected(uploaded.error());
    // A cropped, rounded or bordered text is one quad of its picture.
    if (!(s.kind() == source::SourceKind::Text && !replacement && text_batches.draw_picture(pass, *texture, *u)))
        texture->draw(pass, *u);
    return texture->depth();
}

}  // namespace graphics_engine::graphics_engine_state::canvas_state::resources

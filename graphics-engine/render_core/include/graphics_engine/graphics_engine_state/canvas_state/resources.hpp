#pragma once

// The GPU store of one canvas: a texture per source it shows and a uniform
// block per node path that draws one, and the draw of one node from them.
// A source shown by two nodes has one texture and two uniforms.
//
// A missing texture or uniform hides the node for the frame; the miss is
// logged once per node path, not every frame.
//
// Threads: the graphics engine's loop thread.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "graphics_engine/graphics_engine_state/canvas_state/depth_counter.hpp"
#include "graphics_engine/passes/text_batch.hpp"
#include "graphics_engine/passes/texture.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "shared_lib/studio/node/path.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace graphics_engine::graphics_engine_state::canvas_state::resources {

inline constexpr std::string_view kLogTarget = "graphics_engine::graphics_engine_state::canvas_state::resources";

namespace gpu = shared_lib::gpu;
using passes::DrawData;
using passes::NodePass;
using passes::UniformResource;
using passes::texture::TextureResource;
using shared_lib::AppResult;
using shared_lib::studio::node::NodePath;
using shared_lib::studio::source::Source;

// Whether a source shows a picture: browser, image, screen, shape and text
// always; a camera with an unmuted video track and no error; a file with a
// video track. `muted_counts`: a muted camera still counts.
bool has_picture(const Source& source, bool muted_counts = false);

class Resources {
public:
    std::unordered_map<std::string, TextureResource> textures;
    std::unordered_map<NodePath, UniformResource> uniforms;
    std::unordered_map<std::string, std::unordered_set<std::string>> paths_by_node;

    // Replaces the source's texture.
    void insert_texture(std::string source_id, TextureResource texture);
    void insert_uniform(const std::string& node_id, NodePath path, UniformResource uniform);
    std::optional<TextureResource> remove_texture(std::string_view source_id);
    // Removes every uniform recorded for the node.
    void remove_node_uniforms(std::string_view node_id);

    const TextureResource* get_texture(std::string_view source_id) const;
    // NotFound "Texture not found" / "Uniform mut not found" / "Any uniform not found".
    AppResult<const TextureResource*> texture(std::string_view source_id) const;
    AppResult<UniformResource*> uniform_mut(const NodePath& path);
    AppResult<const UniformResource*> any_uniform(std::string_view node_id) const;
    // Refits the size of the node's uniforms to its source ("Node paths not
    // found" when the node has none).
    AppResult<void> update_node_uniforms(std::string_view node_id, const Source& source);

    // The canvas's runs of text nodes, each drawn at once (text_batch.hpp).
    passes::text_batch::TextBatches text_batches;

    // Draws the node when its source has a picture and its alpha is above 0,
    // at the counter's depth, and lowers the counter by what it used. A
    // text that can be drawn with the texts before it joins their batch,
    // which `text_batches.flush` draws; anything else draws that batch
    // first. `own_read`: how the source's own frames were taken to make
    // `replacement` (a composite of them), which its texture source is told.
    void draw_next(const NodePath& path, const Source& source, const DrawData& data, DepthCounter& counter,
                   NodePass& pass, const gpu::Queue& queue, const TextureResource* replacement = nullptr,
                   passes::texture::FramesRead own_read = passes::texture::FramesRead::AsTexture);
    // One node at `depth`: the depth extent it used (0 when nothing was drawn).
    AppResult<float> draw_texture(const NodePath& path, const Source& source, const DrawData& data, NodePass& pass,
                                  float depth, const gpu::Queue& queue, const TextureResource* replacement = nullptr,
                                  passes::texture::FramesRead own_read = passes::texture::FramesRead::AsTexture);

private:
    // The node's uniform filled for a draw at `depth` of a source of `size`; null
    // (logged once) when the node has none.
    UniformResource* prepare_uniform(const NodePath& path, const DrawData& data, float depth,
                                     std::pair<std::uint32_t, std::uint32_t> size);
    // Logs a miss the first time it happens for `key`.
    void warn_once(const std::string& key, std::string_view message);
    std::unordered_set<std::string> warned_;
};

}  // namespace graphics_engine::graphics_engine_state::canvas_state::resources

#pragma once

// The engine's text brush: builds text sections as quads of the node
// shader's `Vertex` over the brush's shared glyph atlas, logs how long each
// build took and turns build failures into graphics errors, and keeps each
// atlas page in use as one GPU texture that new glyphs are written into in
// place. One brush serves a run, kept in a `BrushSlot` that every user
// shares.
//
// Threads: the graphics engine's loop, one call at a time; the slot's lock
// may be awaited on any executor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graphics_engine/passes/node_shader.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "text_renderer/brush.hpp"

namespace graphics_engine::passes::glyphon_brush {

struct BuiltSection {
    std::string id;
    // Four per glyph, in pixels from the top-left of the drawn text; shared
    // with the brush's section until it is built again.
    std::shared_ptr<const std::vector<text_renderer::GlyphVertex>> glyph_vertices;
    // The atlas page the quads sample.
    std::shared_ptr<const text_renderer::AtlasPage> atlas;
    // RGBA8, sprite_size.width × sprite_size.height: the page's pixels.
    std::shared_ptr<const std::vector<std::byte>> sprite;
    text_renderer::PixelSize size;
    text_renderer::PixelSize sprite_size;
    // Equal for equal quads of one section.
    std::uint64_t revision = 0;

    // The quads as the node shader's vertices.
    std::vector<Vertex> vertices() const;
};

// One page of the glyph atlas on the GPU: its rgba8unorm texture and the
// bind group every text drawing from the page binds.
struct AtlasTexture {
    std::uint64_t page_id = 0;
    gpu::Texture texture;
    gpu::BindGroup bind_group;
};

class GlyphonBrush {
public:
    // Loads the installed fonts.
    GlyphonBrush() = default;
    // With an atlas of `atlas_budget` bytes (text_renderer::Brush).
    explicit GlyphonBrush(std::size_t atlas_budget)
        : brush_(text_renderer::Brush::kSectionCapacity, text_renderer::GlyphCache::kDefaultCapacity, atlas_budget) {}

    // "build_section error: " + the build failure's text, code Error.
    AppResult<BuiltSection> build_section(std::optional<std::string> key, std::string_view text, float font_size,
                                          std::array<float, 4> color,
                                          std::optional<text_renderer::FontQuery> font_query,
                                          std::optional<text_renderer::Bounds> bounds, std::uint32_t max_atlas_size);

    // The GPU texture of `page` holding every glyph painted into it so far:
    // made (and filled) the first time the page is drawn from, then given
    // the glyphs painted since, written into it in place. It lives while a
    // holder keeps it. One device serves a brush.
    AppResult<std::shared_ptr<const AtlasTexture>> atlas_texture(const text_renderer::AtlasPage& page,
                                                                 const gpu::Device& device, const gpu::Queue& queue,
                                                                 const gpu::BindGroupLayout& layout);

    text_renderer::Brush& brush() { return brush_; }
    const text_renderer::Brush& brush() const { return brush_; }
    // Writes of glyph pixels into atlas textures since creation (a page's
    // first fill included), and the texels they wrote.
    std::uint64_t atlas_writes() const { return atlas_writes_; }
    std::uint64_t atlas_texels_written() const { return atlas_texels_written_; }

private:
    struct UploadedPage {
        std::weak_ptr<const AtlasTexture> texture;
        // How many of the page's painted rectangles the texture holds.
        std::size_t painted = 0;
    };
    text_renderer::Brush brush_;
    std::unordered_map<std::uint64_t, UploadedPage> pages_;
    std::uint64_t atlas_writes_ = 0;
    std::uint64_t atlas_texels_written_ = 0;
};

// Exclusive use of the slot's brush while it lives.
class BrushGuard {
public:
    explicit BrushGuard(shared_lib::async::WriteGuard<std::optional<GlyphonBrush>> guard) : guard_(std::move(guard)) {}
    GlyphonBrush& operator*() const { return **guard_; }
    GlyphonBrush* operator->() const { return &**guard_; }

private:
    shared_lib::async::WriteGuard<std::optional<GlyphonBrush>> guard_;
};

// The run's one brush behind an async lock, empty until first used: loading
// the installed fonts takes long enough that a run without text should not
// pay for it. Shared by the engine's text answers, the textures of text
// sources and whoever else lays out text.
class BrushSlot {
public:
    // Waits for every other user, then builds the brush when the slot is
    // still empty.
    boost::asio::awaitable<BrushGuard> get_brush_mut();
    // Whether the brush has been built; false while someone holds it.
    bool is_built();

private:
    shared_lib::async::RwLock<std::optional<GlyphonBrush>> slot_;
};

}  // namespace graphics_engine::passes::glyphon_brush

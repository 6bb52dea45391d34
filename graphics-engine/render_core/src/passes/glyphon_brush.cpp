/*
 * Wraps the text brush for the renderer: it builds sections of glyph vertices, keeps the glyph
 * atlas pages uploaded as textures, and guards the one brush behind an asynchronous lock. A built
 * section refers to an atlas page, and `atlas_texture` turns such a page into a texture with its
 * bind group, writing only what was painted since the last upload. The cache holds these textures
 * weakly, so they live as long as their users keep them.
 */
#include "graphics_engine/passes/glyphon_brush.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "graphics_engine/passes/texture.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"

namespace graphics_engine::passes::glyphon_brush {

using shared_lib::errors::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

// Changing the size of one vertex type alone stops the build here; `vertices` copies between the
// two field by field and must follow such a change.
static_assert(sizeof(text_renderer::GlyphVertex) == sizeof(Vertex));

AppResult<BuiltSection> GlyphonBrush::build_section(std::optional<std::string> key, std::string_view text,
                                                    float font_size, std::array<float, 4> color,
                                                    std::optional<text_renderer::FontQuery> font_query,
                                                    std::optional<text_renderer::Bounds> bounds,
                                                    std::uint32_t max_atlas_size) {
    // The time is logged only for a successful build; a failure returns an error carrying the
    // brush's own reason.
    const auto started = std::chrono::steady_clock::now();
    auto built = brush_.inner_build_section(std::move(key), text, font_size, color, std::move(font_query), bounds,
                                            max_atlas_size);
    if (!built)
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, "build_section error: " + std::string(text_renderer::to_string(built.error()))));
    shared_lib::logging::debug(text_renderer::kBrushLogTarget, "build_section in {}, {}",
                               shared_lib::utils::duration::duration_text(std::chrono::steady_clock::now() - started),
                               built->info);
    // The larger parts are moved out of the result, so `built` must not be read for them
    // afterwards.
    return BuiltSection{.id = std::move(built->data.id),
                        .glyph_vertices = std::move(built->data.vertices),
                        .atlas = std::move(built->data.atlas),
                        .sprite = std::move(built->data.sprite),
                        .size = built->data.size,
                        .sprite_size = built->data.sprite_size,
                        .revision = built->data.revision};
}

// A section without glyph vertices gives an empty list, not an error.
std::vector<Vertex> BuiltSection::vertices() const {
    std::vector<Vertex> out;
    if (!glyph_vertices) return out;
    out.reserve(glyph_vertices->size());
    for (const auto& v : *glyph_vertices)
        out.push_back({.position = {v.position[0], v.position[1], v.position[2]},
                       .tex_coords = {v.tex_coords[0], v.tex_coords[1]},
                       .color = {v.color[0], v.color[1], v.color[2]}});
    return out;
}

// Returns shared ownership to the caller; once the last holder lets go, the next call for the page
// uploads it whole again.
AppResult<std::shared_ptr<const AtlasTexture>> GlyphonBrush::atlas_texture(const text_renderer::AtlasPage& page,
                                                                           const gpu::Device& device,
                                                                           const gpu::Queue& queue,
                                                                           const gpu::BindGroupLayout& layout) {
    const auto& painted = page.painted();
    // An unknown page gets an empty entry whose weak pointer cannot be locked, so it takes the
    // full upload below. The reference is used until the end, which is why the sweep of expired
    // entries skips this page.
    auto& uploaded = pages_[page.id()];
    if (auto texture = uploaded.texture.lock()) {
        // Only the counts are compared, so this relies on the painted list growing at its end and
        // its earlier entries staying as they were.
        if (uploaded.painted == painted.size()) return texture;
        // The glyphs painted since the last write: one write of the
        // rectangle around them (shelves fill row by row, so it is narrow).
        std::uint32_t left = page.side(), top = page.side(), right = 0, bottom = 0;
        // The bounds start inverted, so the first glyph sets them. Glyphs of 8x12 at (10, 20) and
        // 6x16 at (30, 20) give left 10, top 20, right 36, bottom 36: a write of 26 by 16 texels.
        for (auto it = painted.begin() + static_cast<std::ptrdiff_t>(uploaded.painted); it != painted.end(); ++it) {
            left = std::min(left, it->x);
            top = std::min(top, it->y);
            right = std::max(right, it->x + it->width);
            bottom = std::max(bottom, it->y + it->height);
        }
        const std::uint32_t side = page.side();
        // The source is the whole page: the offset finds the rectangle's first texel and the row
        // stride skips the rest of each page row. With a side of 1024, (10, 20) starts at byte (20
        // * 1024 + 10) * 4 = 81960.
        if (auto written = queue.write_texture({.texture = texture->texture, .origin = {left, top, 0}}, page.pixels(),
                                               {.offset = (std::uint64_t{top} * side + left) * 4,
                                                .bytes_per_row = side * 4,
                                                .rows_per_image = bottom - top},
                                               {right - left, bottom - top, 1});
            !written)
            return std::unexpected(written.error());
        // Set only after the write succeeded, so a failed write leaves the same glyphs to be sent
        // next time.
        uploaded.painted = painted.size();
        ++atlas_writes_;
        atlas_texels_written_ += std::uint64_t{right - left} * (bottom - top);
        return texture;
    }
    // Pages nobody draws from any more have let their textures go.
    std::erase_if(pages_,
                  [&](const auto& entry) { return entry.first != page.id() && entry.second.texture.expired(); });
    const std::string id = "glyph_atlas_" + std::to_string(page.id());
    auto texture = texture::create_texture_for_data(id, page.pixels(), page.side(), page.side(), device, queue);
    if (!texture) return std::unexpected(texture.error());
    auto sampler = texture::create_sampler(device);
    if (!sampler) return std::unexpected(sampler.error());
    auto group = texture::create_bind_group(id, texture->create_view(), *sampler, device, layout);
    if (!group) return std::unexpected(group.error());
    auto made = std::make_shared<const AtlasTexture>(
        AtlasTexture{.page_id = page.id(), .texture = std::move(*texture), .bind_group = std::move(*group)});
    // The painted count is recorded with the texture because the full upload already contains
    // those glyphs.
    uploaded = {.texture = made, .painted = painted.size()};
    ++atlas_writes_;
    atlas_texels_written_ += std::uint64_t{page.side()} * page.side();
    return made;
}

// Waits for the exclusive lock and builds the brush on first use. The lock moves into the returned
// guard, so other callers wait until that guard is destroyed.
boost::asio::awaitable<BrushGuard> BrushSlot::get_brush_mut() {
    auto guard = co_await slot_.write();
    if (!guard->has_value()) guard->emplace();
    co_return BrushGuard(std::move(guard));
}

// Does not wait: if the lock cannot be had at once the answer is false, so false does not prove
// that the brush is missing.
bool BrushSlot::is_built() {
    auto guard = slot_.try_read();
    return guard && (*guard)->has_value();
}

}  // namespace graphics_engine::passes::glyphon_brush

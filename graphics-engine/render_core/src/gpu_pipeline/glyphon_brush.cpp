/*
 * Builds text sections through the wrapped brush, converts their vertices to this pipeline's own
 * type, and guards a shared brush that is created on first use. A caller awaits get_brush_mut for
 * exclusive access and then builds sections through the guard. The brush lives in a lockable
 * optional, which is_built can look at without waiting.
 */
#include "graphics_engine/gpu_pipeline/glyphon_brush.hpp"

#include <chrono>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"

namespace graphics_engine::gpu_pipeline::glyphon_brush {

using shared_lib::errors::ErrorCode;
using shared_lib::errors::application::create_graphics_error;

// Catches a change in size of either vertex type at compile time. It does not compare member
// order, which the field by field copy in build_section handles.
static_assert(sizeof(text_renderer::GlyphVertex) == sizeof(Vertex));

AppResult<BuiltSection> GlyphonBrush::build_section(std::optional<std::string> key, std::string_view text,
                                                    float font_size, std::array<float, 4> color,
                                                    std::optional<text_renderer::FontQuery> font_query,
                                                    std::optional<text_renderer::Bounds> bounds,
                                                    std::uint32_t max_atlas_size) {
    const auto started = std::chrono::steady_clock::now();
    auto built = brush_.inner_build_section(std::move(key), text, font_size, color, std::move(font_query), bounds,
                                            max_atlas_size);
    if (!built)
        return std::unexpected(create_graphics_error(
            ErrorCode::Error, "build_section error: " + std::string(text_renderer::to_string(built.error()))));
    // Logged before the moves below, and only for successful builds.
    shared_lib::logging::debug(text_renderer::kBrushLogTarget, "build_section in {}, {}",
                               shared_lib::utils::duration::duration_text(std::chrono::steady_clock::now() - started),
                               built->info);
    // The id and sprite are moved out of the result, while its vertices stay behind to be
    // converted in the loop.
    BuiltSection out{.id = std::move(built->data.id),
                     .sprite = std::move(built->data.sprite),
                     .size = built->data.size,
                     .sprite_size = built->data.sprite_size};
    out.vertices.reserve(built->data.vertices.size());
    for (const auto& v : built->data.vertices)
        out.vertices.push_back({.position = {v.position[0], v.position[1], v.position[2]},
                                .tex_coords = {v.tex_coords[0], v.tex_coords[1]},
                                .color = {v.color[0], v.color[1], v.color[2]}});
    return out;
}

boost::asio::awaitable<BrushGuard> BrushSlot::get_brush_mut() {
    // The write lock makes the empty check and the creation one step, so two callers cannot both
    // create the brush. The lock then moves into the returned guard.
    auto guard = co_await slot_.write();
    if (!guard->has_value()) guard->emplace();
    co_return BrushGuard(std::move(guard));
}

// Never waits for the lock. False therefore means either that no brush exists yet or that the lock
// could not be taken just now.
bool BrushSlot::is_built() {
    auto guard = slot_.try_read();
    return guard && (*guard)->has_value();
}

}  // namespace graphics_engine::gpu_pipeline::glyphon_brush

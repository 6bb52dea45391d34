// The engine's answers about text, each with the run's one brush held for
// the whole answer.

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "graphics_engine/graphics_engine_state/text_measurement.hpp"

namespace graphics_engine::graphics_engine_state {

// The texture limit is looked up before the brush is asked for, so a failed lookup returns at once
// instead of queueing behind other text work. The limit then goes down with the message's fields.
boost::asio::awaitable<AppResult<messages::SectionSize>> GraphicsEngineState::calculate_unbounded_text_size(
    const messages::CalculateUnboundedTextSize& message) {
    // Without a device nothing is laid out, so the brush is not built either.
    auto max = max_texture_dimension_2d();
    if (!max) co_return std::unexpected(max.error());
    // The first call to get here builds the brush. The guard is a local of the coroutine, so the
    // exclusive hold lasts until the result is computed; `message` is a reference read after this
    // wait, so the caller must keep it alive until then.
    auto guard = co_await brush->get_brush_mut();
    co_return text_measurement::calculate_unbounded_text_size(*guard, *max,
                                                              {.font_size = message.font_size,
                                                               .text_color = message.text_color,
                                                               .key = message.section_key,
                                                               .font = message.font,
                                                               .text = message.text});
}

// Takes the same steps in the same order as the unbounded variant, but passes a box width and
// height where that one passes a font size.
boost::asio::awaitable<AppResult<messages::SectionSize>> GraphicsEngineState::calculate_adaptive_text_size(
    const messages::CalculateAdaptiveTextSize& message) {
    auto max = max_texture_dimension_2d();
    if (!max) co_return std::unexpected(max.error());
    auto guard = co_await brush->get_brush_mut();
    co_return text_measurement::calculate_adaptive_text_size(*guard, *max,
                                                             {.text_color = message.text_color,
                                                              .box_width = message.box_width,
                                                              .box_height = message.box_height,
                                                              .key = message.section_key,
                                                              .font = message.font,
                                                              .text = message.text});
}

// No texture limit is needed to list fonts, so this answers even when there is no device. `locale`
// is read after the wait and must outlive it.
boost::asio::awaitable<std::vector<messages::FontFamily>> GraphicsEngineState::get_system_fonts(
    const std::string& locale) {
    auto guard = co_await brush->get_brush_mut();
    co_return text_measurement::get_system_fonts(*guard, locale);
}

// Has no error path of its own: an empty optional is passed on as it comes from the brush.
boost::asio::awaitable<std::optional<messages::FontQuery>> GraphicsEngineState::sanitize_font_query(
    const messages::FontQuery& query) {
    // The measurement takes the brush as const, yet the exclusive guard is used because this call
    // also builds a missing brush.
    auto guard = co_await brush->get_brush_mut();
    co_return text_measurement::sanitize_font_query(*guard, query);
}

}  // namespace graphics_engine::graphics_engine_state

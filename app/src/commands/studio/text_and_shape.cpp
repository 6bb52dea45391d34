#include "app/commands/studio/text_and_shape.hpp"

#include "app/app_state.hpp"
#include "app/commands/studio/args_and_answer.hpp"
#include "app/studio_edit/engines.hpp"
#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace asio = boost::asio;
namespace change = shared_lib::studio::state::change;
namespace src = shared_lib::studio::source;
using shared_lib::utils::rand::random_id;

namespace {

// What a text is measured with.
struct TextLayout {
    std::string text;
    std::array<float, 4> color{};
    shared_lib::fonts::FontQuery font_query;
    float font_size = 0.0f;
};

asio::awaitable<AppResult<TextLayout>> text_layout(AppState& state, const std::string& id) {
    auto studio = co_await state.studio_state->read();
    auto text = studio->graph.text(id);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return TextLayout{.text = (*text)->text,
                         .color = (*text)->font_color,
                         .font_query = (*text)->font_query,
                         .font_size = (*text)->font_size};
}

// The edit is sent and published once the source's texture has been rebuilt.
asio::awaitable<Reply> edit_and_redraw(Call& call, const std::string& id, StudioEdit& edit) {
    auto& state = *call.state;
    EngineStep engine = [&] { return engines::update_source_resources(state, id); };
    auto done = co_await edit_then_engine(call.app, state, false, edit, engine);
    co_return answer(done);
}

// Measures `layout` as the engine will lay it out, then makes the edit
// `store` gives for the measured box (width, height).
template <typename Store>
asio::awaitable<Reply> measure_and_store(Call& call, const std::string& id, TextLayout layout, Store& store) {
    auto measured = co_await engines::calculate_unbounded_text_size(*call.state, std::move(layout.text), layout.color,
                                                                    std::move(layout.font_query), layout.font_size);
    if (!measured) co_return Reply::error(measured.error());
    StudioEdit edit = store(measured->width, measured->height);
    co_return co_await edit_and_redraw(call, id, edit);
}

}  // namespace

asio::awaitable<Reply> set_source_name(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "name");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& name = std::get<1>(*args);
    const std::string key = random_id();
    StudioEdit edit = checked_edit(change::SetSourceName{.id = id, .key = key, .name = name},
                                   [&](StudioState& studio) { return studio.graph.set_source_name(id, key, name); });
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::ReleaseThenSend, edit);
    co_return answer(done);
}

asio::awaitable<Reply> set_text_text(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "text");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& text = std::get<1>(*args);
    // Before the engine lays it out: the layout is what a long text costs.
    if (auto capped = src::check_text_caps(text, 0.0f, id); !capped) co_return Reply::error(capped.error());
    const std::string key = random_id();
    auto layout = co_await text_layout(*call.state, id);
    if (!layout) co_return Reply::error(layout.error());
    layout->text = text;
    auto store = [&](std::uint32_t width, std::uint32_t height) {
        return checked_edit(change::SetTextText{.id = id, .key = key, .text = text, .width = width, .height = height},
                            [&, width, height](StudioState& studio) {
                                return studio.graph.set_text_text(id, key, text, width, height);
                            });
    };
    co_return co_await measure_and_store(call, id, std::move(*layout), store);
}

asio::awaitable<Reply> set_text_font_size(Call& call) {
    auto args = read_args<std::string, float>(call, "id", "fontSize");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& font_size = std::get<1>(*args);
    if (auto capped = src::check_text_caps({}, font_size, id); !capped) co_return Reply::error(capped.error());
    const std::string key = random_id();
    auto layout = co_await text_layout(*call.state, id);
    if (!layout) co_return Reply::error(layout.error());
    layout->font_size = font_size;
    auto store = [&](std::uint32_t width, std::uint32_t height) {
        return checked_edit(
            change::SetTextFontSize{.id = id, .key = key, .font_size = font_size, .width = width, .height = height},
            [&, width, height](StudioState& studio) {
                return studio.graph.set_text_font_size(id, key, font_size, width, height);
            });
    };
    co_return co_await measure_and_store(call, id, std::move(*layout), store);
}

asio::awaitable<Reply> set_text_font_color(Call& call) {
    auto args = read_args<std::string, std::array<float, 4>>(call, "id", "fontColor");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& color = std::get<1>(*args);
    const std::string key = random_id();
    StudioEdit edit =
        checked_edit(change::SetTextFontColor{.id = id, .key = key, .font_color = color},
                     [&](StudioState& studio) { return studio.graph.set_text_font_color(id, key, color); });
    co_return co_await edit_and_redraw(call, id, edit);
}

asio::awaitable<Reply> set_shape_type(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "shapeType");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& type_name = std::get<1>(*args);
    const std::string key = random_id();
    src::ShapeType type{};
    if (type_name == "circle") {
        type = src::ShapeType::Circle;
    } else if (type_name == "rectangle") {
        type = src::ShapeType::Rectangle;
    } else {
        co_return Reply::error(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::InvalidType,
                                                                                     "Invalid shape type"));
    }
    StudioEdit edit = checked_edit(change::SetShapeType{.id = id, .key = key, .shape_type = type},
                                   [&](StudioState& studio) { return studio.graph.set_shape_type(id, key, type); });
    co_return co_await edit_and_redraw(call, id, edit);
}

}  // namespace app::commands::studio

/*
 * Carries out the commands that add and change text and shape sources and that rename a source. A
 * handler parses its arguments first and answers straight away if that fails. New sources go to
 * add_source. A change becomes a StudioEdit, made by checked_edit from a change message and a
 * function that does the same to the local graph, both with the same id and key. Text edits that
 * affect the layout are measured by the engine first, so the box is stored along with them, and
 * edits of what is drawn end in edit_and_redraw.
 */
#include "app/commands/studio/text_and_shape.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/studio_edit/engines.hpp"
#include "commands/studio/new_source.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace {

// Given to all four corners when a circle is added, in place of the radius in the arguments.
constexpr float kCircleCornerRadius = 540.0f;

// Builds the JSON entry for a colour member by hand. The member pointer is a template argument, so
// the two lambdas capture nothing. They cast the untyped record back to the class that owns
// Member, so an entry belongs only in the record spec of that class.
template <auto Member>
json::FieldEntry colour_field(std::string_view key) {
    using Traits = json::detail::MemberTraits<decltype(Member)>;
    using C = typename Traits::Class;
    json::FieldEntry entry;
    entry.key = key;
    entry.read = [](const json::ReadContext& ctx, json::Value v, void* record) {
        // The expected length is fixed in this wording, so the helper suits four-component colours
        // only.
        return json::read_f32_array(ctx, v, static_cast<C*>(record)->*Member, "an array of length 4");
    };
    entry.write = [](json::Writer& w, const void* record) {
        w.begin_array();
        for (float f : static_cast<const C*>(record)->*Member) w.f32(f);
        w.end_array();
    };
    return entry;
}

struct AddTextSourceArgs {
    std::string text;
    float font_size = 0.0f;
    std::array<float, 4> font_color{};
};
// The type_identity parameter carries no data; it only selects the overload for this argument
// type.
const json::RecordSpec<AddTextSourceArgs>& json_record(std::type_identity<AddTextSourceArgs>) {
    using R = AddTextSourceArgs;
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid.
    static const json::RecordSpec<R> spec{"AddTextSourceArgs",
                                          {json::field<&R::text>("text"), json::field<&R::font_size>("fontSize"),
                                           colour_field<&R::font_color>("fontColor")}};
    return spec;
}

struct AddShapeSourceArgs {
    src::ShapeType shape_type{};
    std::array<float, 4> color{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Zero means a rectangle without rounding. The value is ignored for a circle.
    std::uint32_t corner_radius = 0;
};
const json::RecordSpec<AddShapeSourceArgs>& json_record(std::type_identity<AddShapeSourceArgs>) {
    using R = AddShapeSourceArgs;
    static const json::RecordSpec<R> spec{
        "AddShapeSourceArgs",
        {json::field<&R::shape_type>("shapeType"), colour_field<&R::color>("color"), json::field<&R::width>("width"),
         json::field<&R::height>("height"), json::field<&R::corner_radius>("cornerRadius")}};
    return spec;
}

// What a text is measured with.
struct TextLayout {
    std::string text;
    std::array<float, 4> color{};
    shared_lib::fonts::FontQuery font_query;
    float font_size = 0.0f;
};

// Copies the stored text and its style out of the graph, so the result holds no reference into the
// studio state and can be used after the read handle is gone. The setters then overwrite the one
// value they change and measure the rest as stored.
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
    // Captures id and state by reference. That holds because this coroutine stays suspended on
    // edit_then_engine, and its caller on this coroutine, until the step has run.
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
    // No edit exists yet at this point, so a failed measurement leaves the stored text and its box
    // as they were.
    if (!measured) co_return Reply::error(measured.error());
    // The edit may refer to locals of the handler that supplied store; they stay alive because the
    // handler is still awaiting this call.
    StudioEdit edit = store(measured->width, measured->height);
    co_return co_await edit_and_redraw(call, id, edit);
}

}  // namespace

// Renames through edit_studio and not edit_and_redraw, so a new name asks for no texture rebuild.
asio::awaitable<Reply> set_source_name(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "name");
    // Argument errors are answered as text, while failures of the later steps go through
    // Reply::error.
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& name = std::get<1>(*args);
    // Drawn once, outside the lambda, so that the change message and the local graph get the same
    // key.
    const std::string key = random_id();
    StudioEdit edit = checked_edit(change::SetSourceName{.id = id, .key = key, .name = name},
                                   [&](StudioState& studio) { return studio.graph.set_source_name(id, key, name); });
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::ReleaseThenSend, edit);
    co_return answer(done);
}

// Picks the theme's font, lets the engine resolve it, measures the text with it and only then
// builds the source. A failure at one of these steps returns before anything is added.
asio::awaitable<Reply> add_text_source(Call& call) {
    auto args = call.arg<AddTextSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    // The source has no id yet, hence nullopt. The check comes before the engine is asked to do
    // any work.
    if (auto capped = src::check_text_caps(args->text, args->font_size, std::nullopt); !capped)
        co_return Reply::error(capped.error());
    auto& state = *call.state;
    shared_lib::fonts::FontQuery wanted;
    {
        // The inner block ends the read handle's life before the engine calls below are awaited,
        // so the studio state isn't held across them.
        auto studio = co_await state.studio_state->read();
        wanted.family_name = studio->settings.theme.font_name;
    }
    auto resolved = co_await engines::sanitize_font_query(state, std::move(wanted));
    if (!resolved) co_return Reply::error(resolved.error());
    // The engine can succeed without naming a font; a default FontQuery is used then, both for
    // measuring and for the stored source.
    shared_lib::fonts::FontQuery query = resolved->value_or(shared_lib::fonts::FontQuery{});
    // The text and the query are copied because measuring consumes its arguments, and the
    // originals are still needed for the source below.
    std::string measured_text = args->text;
    const auto colour = args->font_color;
    const float font_size = args->font_size;
    shared_lib::fonts::FontQuery measured_query = query;
    auto measured = co_await engines::calculate_unbounded_text_size(state, std::move(measured_text), colour,
                                                                    std::move(measured_query), font_size);
    if (!measured) co_return Reply::error(measured.error());
    // The id is the section id the engine measured under, not a fresh random one, and the font
    // size is also the one the engine returned. Taking either from elsewhere would part the source
    // from its measurement.
    src::TextSource text{.id = measured->section_id,
                         .key = random_id(),
                         .name = "Text",
                         .text = std::move(args->text),
                         .font_query = std::move(query),
                         .font_size = measured->font_size,
                         .font_color = args->font_color,
                         .width = measured->width,
                         .height = measured->height};
    NewSource added{.source = std::move(text),
                    .find_layout = false,
                    .fit = Fit::CentreOnly,
                    .content = {measured->width, measured->height}};
    co_return co_await add_source(call, std::move(added));
}

// Replaces the text and, in the same edit, the width and height measured for it.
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
    // Only the text is swapped; colour, font and size stay as stored, so the box fits the new text
    // in its present style.
    layout->text = text;
    auto store = [&](std::uint32_t width, std::uint32_t height) {
        // width and height are parameters of store and end when it returns, so the inner lambda
        // copies them. The id, key and text live in the handler's frame and can be captured by
        // reference.
        return checked_edit(change::SetTextText{.id = id, .key = key, .text = text, .width = width, .height = height},
                            [&, width, height](StudioState& studio) {
                                return studio.graph.set_text_text(id, key, text, width, height);
                            });
    };
    co_return co_await measure_and_store(call, id, std::move(*layout), store);
}

// Follows the same path as set_text_text with the roles exchanged: the text is kept and the size
// is new, and the box is measured again because it depends on both.
asio::awaitable<Reply> set_text_font_size(Call& call) {
    auto args = read_args<std::string, float>(call, "id", "fontSize");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& font_size = std::get<1>(*args);
    // Only the size is new here, so no text is passed to the check.
    if (auto capped = src::check_text_caps({}, font_size, id); !capped) co_return Reply::error(capped.error());
    const std::string key = random_id();
    auto layout = co_await text_layout(*call.state, id);
    if (!layout) co_return Reply::error(layout.error());
    layout->font_size = font_size;
    auto store = [&](std::uint32_t width, std::uint32_t height) {
        return checked_edit(
            change::SetTextFontSize{.id = id, .key = key, .font_size = font_size, .width = width, .height = height},
            [&, width, height](StudioState& studio) {
                // As in set_text_text, the box is captured by value because it must outlast the
                // call to store.
                return studio.graph.set_text_font_size(id, key, font_size, width, height);
            });
    };
    co_return co_await measure_and_store(call, id, std::move(*layout), store);
}

// The colour edit carries no width or height, so nothing is measured, but the texture still has to
// be rebuilt to show it.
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

// Normalises the requested size and corners by shape type before the source is built.
asio::awaitable<Reply> add_shape_source(Call& call) {
    auto args = call.arg<AddShapeSourceArgs>("args");
    if (!args) co_return Reply::text(args.error());
    const bool circle = args->shape_type == src::ShapeType::Circle;
    // Clearing the lowest bit rounds a circle's width down to an even number, and the height is
    // then taken from it. A circle asked for as 301 by 200 becomes 300 by 300, and a width of 1
    // becomes 0. Rectangles keep both values.
    const std::uint32_t width = circle ? args->width & ~std::uint32_t{1} : args->width;
    const std::uint32_t height = circle ? width : args->height;
    // Stays empty for a rectangle with radius 0, so that source is added without a corner radius.
    std::optional<CornerRadius> corners;
    if (circle) {
        corners = CornerRadius{kCircleCornerRadius, kCircleCornerRadius, kCircleCornerRadius, kCircleCornerRadius};
    } else if (args->corner_radius > 0) {
        const auto r = static_cast<float>(args->corner_radius);
        corners = CornerRadius{r, r, r, r};
    }
    // Nothing is measured for a shape, so its id is made here, unlike that of a text source.
    src::ShapeSource shape{.id = random_id(),
                           .key = random_id(),
                           .name = circle ? "Circle" : "Rectangle",
                           .color = args->color,
                           .width = width,
                           .height = height,
                           .shape_type = args->shape_type};
    NewSource added{.source = std::move(shape),
                    .find_layout = false,
                    .fit = Fit::InsideParent,
                    .content = {width, height},
                    .corner_radius = corners};
    co_return co_await add_source(call, std::move(added));
}

// Changes the type alone: the edit carries no size or corner radius, and the rounding done for a
// new circle isn't repeated here.
asio::awaitable<Reply> set_shape_type(Call& call) {
    auto args = read_args<std::string, std::string>(call, "id", "shapeType");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& type_name = std::get<1>(*args);
    const std::string key = random_id();
    src::ShapeType type{};
    // The match is exact and case-sensitive, so "Circle" is refused. An unknown name returns
    // before an edit is built.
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

CommandSlice text_and_shape_commands() {
    // Static, so the table outlives the call and a slice that views it stays valid. The strings
    // are the names the commands are called by.
    static constexpr std::array kCommands{
        task("set_source_name", &set_source_name),
        task("add_text_source", &add_text_source),
        task("set_text_text", &set_text_text),
        task("set_text_font_size", &set_text_font_size),
        task("set_text_font_color", &set_text_font_color),
        task("add_shape_source", &add_shape_source),
        task("set_shape_type", &set_shape_type),
    };
    return kCommands;
}

}  // namespace app::commands::studio

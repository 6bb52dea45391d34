/*
 * Changes how a node is placed and drawn: its position, rotation, scale, opacity, crop, outline
 * and effects. Most commands wrap the graph edit in a `StudioEdit` that also yields the change to
 * send, and leave locking, publishing and sending to `edit_studio`. Those whose result the
 * graphics engine must follow before the change goes out add an `EngineStep` and use
 * `edit_then_engine`. Resizing text is the exception: its last call turns the scale into a new
 * font size, with its own locking in `finish_text_scale`.
 */
#include "app/commands/studio/node_properties.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/engines.hpp"
#include "commands/studio/prelude.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {

namespace node = shared_lib::studio::node;

namespace {

// The node's placement as the studio now holds it.
AppResult<StateChange> transform_change(const StudioState& studio, const std::string& id, const std::string& key) {
    // Called inside an edit, after the graph was written, so it reads the new values. The whole
    // placement is sent rather than the one value asked for: scaling about an origin, for
    // instance, can leave the node at another x and y than before.
    auto found = studio.graph.graphics_node(id);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto& g = *found->second;
    return build_change(change::SetNodeTransform{
        .id = id, .key = key, .x = g.x, .y = g.y, .rotation = g.rotation, .scale_x = g.scale_x, .scale_y = g.scale_y});
}

// A text node's source, when the node shows one.
struct TextShown {
    // Copied out of the graph, since it is used after the read hold has ended.
    std::string source_id;
    // The size before the resize, which the final horizontal scale is multiplied with.
    float font_size = 0.0f;
};

asio::awaitable<AppResult<std::optional<TextShown>>> text_shown_by(AppState& state, const std::string& node_id) {
    // There are three outcomes: an error when the node or its source is not found, an empty
    // optional when the node shows something other than text, and otherwise the text's id and
    // size.
    auto studio = co_await state.studio_state->read();
    auto node = studio->graph.node(node_id);
    if (!node) co_return std::unexpected(std::move(node.error()));
    auto source = studio->graph.source((*node)->source_id);
    if (!source) co_return std::unexpected(std::move(source.error()));
    const auto* text = (*source)->as<shared_lib::studio::source::TextSource>();
    if (!text) co_return std::optional<TextShown>{};
    co_return TextShown{.source_id = text->id, .font_size = text->font_size};
}

// The last call of a text node's resize: its horizontal scale becomes the
// font size, the box takes the measured size of the text and the node goes
// back to scale 1 about its position.
asio::awaitable<AppResult<void>> finish_text_scale(const AppHandle& app, AppState& state, const std::string& node_id,
                                                   const TextShown& shown, float scale_x) {
    std::string key = random_id();
    // The scale counts from the size the text had before the resize, as the earlier calls leave
    // the font size alone. At size 40, calls with 1.2 and 1.4 and a last one with 1.5 give 60; the
    // steps are not multiplied together. The vertical scale plays no part.
    const float font_size = shown.font_size * scale_x;
    // Two finite floats can still overflow to infinity when multiplied, so the product is checked
    // and not just the factor.
    if (!std::isfinite(font_size)) {
        co_return std::unexpected(shared_lib::errors::application::create_graph_error(
            shared_lib::ErrorCode::InvalidType, "Non-finite value for `fontSize`", shown.source_id));
    }
    // Takes a copy of the text under a short read hold, because measuring is awaited and must not
    // keep the studio locked.
    shared_lib::studio::source::TextSource text;
    {
        auto studio = co_await state.studio_state->read();
        auto found = studio->graph.text(shown.source_id);
        if (!found) co_return std::unexpected(std::move(found.error()));
        text = **found;
    }
    // Measures at the new font size, not at the one stored in the copy. The text and the font
    // query are moved out, so `text` is not to be used after this.
    auto measured = co_await engines::calculate_unbounded_text_size(state, std::move(text.text), text.font_color,
                                                                    std::move(text.font_query), font_size);
    if (!measured) co_return std::unexpected(std::move(measured.error()));
    // Both are filled under the write hold and used after it, once the engine is done.
    StateChange sent;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        auto& graph = studio->graph;
        // Looked up afresh under the write hold, as the node may have been moved or removed while
        // the text was being measured.
        auto placed = graph.graphics_node(node_id);
        if (!placed) co_return std::unexpected(std::move(placed.error()));
        const float x = placed->second->x;
        const float y = placed->second->y;
        // Carries the position, the font size and the box in one change, so the other participants
        // never see the new font size combined with the old scale.
        auto built = build_change(change::SetTextNodeScale{.node_id = node_id,
                                                           .source_id = shown.source_id,
                                                           .key = key,
                                                           .x = x,
                                                           .y = y,
                                                           .font_size = font_size,
                                                           .width = measured->width,
                                                           .height = measured->height});
        if (!built) co_return std::unexpected(std::move(built.error()));
        // Both looked up before either is written, so a failure changes nothing.
        if (auto found = graph.text(shown.source_id); !found) co_return std::unexpected(std::move(found.error()));
        // The scale has to return to 1 because the font size now contains it. Left at 1.5, text
        // that grew from 40 to 60 would be drawn as if it were 90. Passing the node's own x and y
        // as the origin scales it about its position.
        if (auto scaled = graph.set_node_scale(node_id, key, x, y, 1.0f, 1.0f); !scaled) co_return scaled;
        (void)graph.set_text_font_size(shown.source_id, key, font_size, measured->width, measured->height);
        sent = std::move(*built);
        // Fixes the place of this change among the edits while the write hold lasts, although it
        // is sent only after the engine call.
        ticket.emplace(reserve_change(state, studio));
        // Publishing only reads, so the hold is turned into a shared one. Releasing it and locking
        // again would let another edit in before the event.
        auto shared = std::move(studio).downgrade();
        emit_studio_state(app, *shared);
    }
    std::string source_id = shown.source_id;
    // Awaited without a hold. The change goes out only when the source's resources have been
    // rebuilt at the new size; a failure is returned instead.
    auto rebuilt = co_await engines::update_source_resources(state, std::move(source_id));
    if (!rebuilt) co_return rebuilt;
    std::move(*ticket).send(std::move(sent));
    co_return AppResult<void>{};
}

}  // namespace

asio::awaitable<Reply> set_node_position(Call& call) {
    auto args = read_args<std::string, float, float, bool>(call, "id", "x", "y", "finished");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& x = std::get<1>(*args);
    const auto& y = std::get<2>(*args);
    const auto& finished = std::get<3>(*args);
    const std::string key = random_id();
    // Captures by reference, which is sound because `args` and `key` live in this coroutine until
    // `edit_studio` has been awaited. The edit must not be stored for later use.
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        if (auto ok = studio.graph.set_node_position(id, key, x, y); !ok) return std::unexpected(ok.error());
        return transform_change(studio, id, key);
    };
    // `finished` decides whether this edit is published. A drag of thirty moves edits the graph
    // thirty times, but is published once if only its last call sets the flag.
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::Downgrade, edit, finished);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_transform(Call& call) {
    // The arguments are matched by name and position: scale comes before rotation here, and the
    // `std::get` indices below must follow the same order.
    auto args =
        read_args<std::string, float, float, float, float, float>(call, "id", "x", "y", "scaleX", "scaleY", "rotation");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& x = std::get<1>(*args);
    const auto& y = std::get<2>(*args);
    const auto& scale_x = std::get<3>(*args);
    const auto& scale_y = std::get<4>(*args);
    const auto& rotation = std::get<5>(*args);
    const std::string key = random_id();
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        if (auto ok = studio.graph.set_node_transform(id, key, x, y, scale_x, scale_y, rotation); !ok)
            return std::unexpected(ok.error());
        return transform_change(studio, id, key);
    };
    // There is no `finished` argument, so a transform is a complete edit in itself and takes the
    // default of `edit_studio`.
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::Downgrade, edit);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_rotation(Call& call) {
    auto args = read_args<std::string, float, bool>(call, "id", "rotation", "finished");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& rotation = std::get<1>(*args);
    const auto& finished = std::get<2>(*args);
    const std::string key = random_id();
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        if (auto ok = studio.graph.set_node_rotation(id, key, rotation); !ok) return std::unexpected(ok.error());
        return transform_change(studio, id, key);
    };
    // The lock pattern differs from that of the position, transform and scale commands, so take
    // care when copying one of these handlers.
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::Hold, edit, finished);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_scale(Call& call) {
    auto args = read_args<std::string, float, float, float, float, bool>(call, "id", "originX", "originY", "scaleX",
                                                                         "scaleY", "finished");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& origin_x = std::get<1>(*args);
    const auto& origin_y = std::get<2>(*args);
    const auto& scale_x = std::get<3>(*args);
    const auto& scale_y = std::get<4>(*args);
    const auto& finished = std::get<5>(*args);
    auto& state = *call.state;
    // Asked before the edit, since text is finished in a way of its own. The read hold is gone by
    // the time the edit takes its lock.
    auto text = co_await text_shown_by(state, id);
    if (!text) co_return Reply::error(text.error());
    // `*text` tells whether the node shows text, `**text` is its description. The origin and the
    // vertical scale are left out on purpose of the last call: the node is rescaled about its own
    // position.
    if (*text && finished) co_return answer(co_await finish_text_scale(call.app, state, id, **text, scale_x));
    const std::string key = random_id();
    // Until the last call a text node is scaled like any other, and never published.
    const bool publish = finished && !*text;
    // Shared by ordinary nodes on every call and by text nodes until their last one, which has
    // returned above.
    StudioEdit edit = [&](StudioState& studio) -> AppResult<StateChange> {
        if (auto ok = studio.graph.set_node_scale(id, key, origin_x, origin_y, scale_x, scale_y); !ok)
            return std::unexpected(ok.error());
        return transform_change(studio, id, key);
    };
    auto done = co_await edit_studio(call.app, state, LockPattern::Downgrade, edit, publish);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_alpha(Call& call) {
    auto args = read_args<std::string, float>(call, "id", "alpha");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& alpha = std::get<1>(*args);
    const std::string key = random_id();
    // The change is made up from the arguments alone, so it can be given to `checked_edit`
    // ready-made. The placement commands cannot do this, as theirs is read back from the graph
    // after the edit.
    StudioEdit edit = checked_edit(change::SetNodeAlpha{.id = id, .key = key, .alpha = alpha},
                                   [&](StudioState& studio) { return studio.graph.set_node_alpha(id, key, alpha); });
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::ReleaseThenSend, edit);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_lock_aspect_ratio(Call& call) {
    auto args = read_args<std::string, bool>(call, "id", "lockAspectRatio");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& lock = std::get<1>(*args);
    const std::string key = random_id();
    StudioEdit edit =
        checked_edit(change::SetNodeLockAspectRatio{.id = id, .key = key, .lock_aspect_ratio = lock},
                     [&](StudioState& studio) { return studio.graph.set_node_lock_aspect_ratio(id, key, lock); });
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::ReleaseThenSend, edit);
    co_return answer(done);
}

// A border or corner radii (none removes them): published with the edit,
// sent once the engine has brought the node's uniforms up to date.
// `change_of` and `apply` take the node id, the key and the value.
template <typename Value, typename ChangeOf, typename Apply>
asio::awaitable<Reply> set_node_outline(Call& call, std::string_view member, ChangeOf change_of, Apply apply) {
    // The value is optional in the request, and an empty one is passed on like any other, so
    // removal takes the same path as setting.
    auto args = read_args<std::string, std::optional<Value>>(call, "id", member);
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& value = std::get<1>(*args);
    const std::string key = random_id();
    auto& state = *call.state;
    // `change_of` runs right here, while `apply` is called later with the graph that is being
    // edited.
    StudioEdit edit = checked_edit(change_of(id, key, value),
                                   [&](StudioState& studio) { return apply(studio.graph, id, key, value); });
    // Only wraps the call: the uniforms are updated when `edit_then_engine` runs the step, after
    // the edit, so that they are made from the new outline.
    EngineStep engine = [&] { return engines::update_node_uniforms(state, id); };
    auto done = co_await edit_then_engine(call.app, state, true, edit, engine);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_border(Call& call) {
    // The value parameter is generic because it arrives as an optional border, not as a plain one.
    const auto change_of = [](const std::string& id, const std::string& key, const auto& border) {
        return change::SetNodeBorder{.id = id, .key = key, .border = border};
    };
    const auto apply = [](auto& graph, const std::string& id, const std::string& key, const auto& border) {
        return graph.set_node_border(id, key, border);
    };
    // The template argument selects the type that is parsed; the string names the request member
    // that holds it.
    co_return co_await set_node_outline<node::GraphicsNodeBorder>(call, "border", change_of, apply);
}

asio::awaitable<Reply> set_node_corner_radius(Call& call) {
    const auto change_of = [](const std::string& id, const std::string& key, const auto& radius) {
        return change::SetNodeCornerRadius{.id = id, .key = key, .corner_radius = radius};
    };
    const auto apply = [](auto& graph, const std::string& id, const std::string& key, const auto& radius) {
        return graph.set_node_corner_radius(id, key, radius);
    };
    // Has to agree with the two lambdas: they must build the change and call the setter for this
    // same value type.
    co_return co_await set_node_outline<node::CornerRadius>(call, "cornerRadius", change_of, apply);
}

asio::awaitable<Reply> set_node_crop(Call& call) {
    auto args = read_args<std::string, node::Crop>(call, "id", "crop");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& crop = std::get<1>(*args);
    const std::string key = random_id();
    // The crop is copied into the change and also captured for the graph, so both get the same
    // rectangle.
    StudioEdit edit = checked_edit(change::SetNodeCrop{.id = id, .key = key, .crop = crop},
                                   [&](StudioState& studio) { return studio.graph.set_node_crop(id, key, crop); });
    // Unlike the outline commands, this one uses `edit_studio`: the change does not wait for the
    // engine. The engine is told afterwards, and only if the edit succeeded.
    auto done = co_await edit_studio(call.app, *call.state, LockPattern::HoldSendFirst, edit);
    // The render core draws the node from its uniforms: they follow the cut.
    // Not awaited, so a crop never waits on (or fails with) the engine.
    if (done) engines::graphics_update_node_uniforms(*call.state, id);
    co_return answer(done);
}

asio::awaitable<Reply> set_node_effects(Call& call) {
    auto args = read_args<std::string, std::vector<node::GraphicsEffect>>(call, "id", "effects");
    if (!args) co_return Reply::text(args.error());
    const auto& id = std::get<0>(*args);
    const auto& effects = std::get<1>(*args);
    const std::string key = random_id();
    auto& state = *call.state;
    // Written by the edit and read by the engine step, so it is declared outside both. It is still
    // empty until the edit has run.
    std::vector<node::GraphicsEffect> previous;
    StudioEdit edit = checked_edit(change::SetNodeEffects{.id = id, .key = key, .effects = effects},
                                   [&](StudioState& studio) -> AppResult<void> {
                                       // The setter hands back the effects it replaced. This is
                                       // the only point where the old list can be had, as the
                                       // graph already holds the new one.
                                       auto replaced = studio.graph.set_node_effects(id, key, effects);
                                       if (!replaced) return std::unexpected(std::move(replaced.error()));
                                       previous = std::move(*replaced);
                                       return {};
                                   });
    // Gets both lists, the new and the replaced one. `previous` is captured by reference, so the
    // step sees what the edit put there and not the empty list of this moment.
    EngineStep engine = [&] { return engines::update_node_effects(state, id, effects, previous); };
    auto done = co_await edit_then_engine(call.app, state, false, edit, engine);
    co_return answer(done);
}

CommandSlice node_properties_commands() {
    // A handler is reachable only through its entry here, so a new command needs both.
    static constexpr std::array kCommands{
        task("set_node_position", &set_node_position),
        task("set_node_transform", &set_node_transform),
        task("set_node_rotation", &set_node_rotation),
        task("set_node_scale", &set_node_scale),
        task("set_node_alpha", &set_node_alpha),
        task("set_node_lock_aspect_ratio", &set_node_lock_aspect_ratio),
        task("set_node_crop", &set_node_crop),
        // Sent once the graphics engine has followed them.
        task("set_node_border", &set_node_border),
        task("set_node_corner_radius", &set_node_corner_radius),
        task("set_node_effects", &set_node_effects),
    };
    return kCommands;
}

}  // namespace app::commands::studio

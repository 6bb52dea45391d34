/*
 * Changes how things in the studio look: the font of a text, the colour of a shape, a source's
 * virtual background and the theme. Arguments are read through the JSON forms defined here, and
 * the message for the other participants is built before the studio is edited, so a change that
 * cannot be sent is refused early. Text and shape edits share one helper that stores, rebuilds and
 * then publishes, while a virtual background is sent and emitted while the studio lock is held.
 * The theme is stored by sync_theme, which also rebuilds the overlays that depend on it, and is
 * sent afterwards.
 */
#include "app/commands/studio/appearance.hpp"

#include <array>

#include "app/app_host/app_host.hpp"
#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/studio_edit/engines.hpp"
#include "app/studio_edit/utils.hpp"
#include "commands/studio/prelude.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utils/rand.hpp"

namespace app::commands::studio {
namespace {

// The "color" argument: exactly four numbers.
struct ShapeColor {
    std::array<float, 4> rgba{};
};

// A backdrop as the command takes it: by its stored name, or by the name of
// the key that removes it ("green_backdrop", "blue_backdrop"). Either way
// the studio stores and sends the stored name, which peers read.
struct BackdropArg {
    shared_lib::studio::source::BackDrop colour{};
};
// The order matters. Both halves list green before blue, so the index modulo 2 gives the colour,
// and the stored names come first because write indexes the array with the colour itself.
constexpr std::array<std::string_view, 4> kBackdropArgNames{"GreenScreen", "BlueScreen", "green_backdrop",
                                                            "blue_backdrop"};

}  // namespace
}  // namespace app::commands::studio

template <>
struct shared_lib::json::Codec<app::commands::studio::BackdropArg> {
    static ReadStatus read(const ReadContext& ctx, Value v, app::commands::studio::BackdropArg& out) {
        // For example, "blue_backdrop" has index 3 and 3 % 2 is 1, the same colour as "BlueScreen"
        // at index 1. A name outside the list is returned as a read error.
        auto index = read_enum_index(ctx, v, app::commands::studio::kBackdropArgNames);
        if (!index) return std::unexpected(std::move(index.error()));
        out.colour = static_cast<shared_lib::studio::source::BackDrop>(*index % 2);
        return {};
    }
    static void write(Writer& w, app::commands::studio::BackdropArg v) {
        // The colour is 0 or 1 after a read, so only the first two names are ever written for it:
        // an argument read as "green_backdrop" comes out as "GreenScreen".
        w.string(app::commands::studio::kBackdropArgNames[static_cast<std::size_t>(v.colour)]);
    }
};

template <>
struct shared_lib::json::Codec<app::commands::studio::ShapeColor> {
    // Only reading is defined, as a colour in this form is just an argument. The text at the end
    // describes the expected shape for the error message.
    static ReadStatus read(const ReadContext& ctx, Value v, app::commands::studio::ShapeColor& out) {
        return read_f32_array(ctx, v, out.rgba, "an array of length 4");
    }
};

namespace app::commands::studio {
namespace {

// The image variant as the page sends it. It differs from the stored form in its backdrop type,
// which also accepts the key names; backdrop and sensitivity may be left out.
struct ImageArg {
    std::string path;
    std::optional<BackdropArg> backdrop;
    std::optional<std::uint32_t> sensitivity;
};

// The parameter carries no data and only selects the overload for this type. The specification is
// static because callers keep a reference to it.
const shared_lib::json::RecordSpec<ImageArg>& json_record(std::type_identity<ImageArg>) {
    using shared_lib::json::field;
    static const shared_lib::json::RecordSpec<ImageArg> spec{
        "Image",
        {field<&ImageArg::path>("path"), field<&ImageArg::backdrop>("backdrop"),
         field<&ImageArg::sensitivity>("sensitivity")}};
    return spec;
}

using VirtualBackgroundArg = std::variant<shared_lib::studio::source::VirtualBackgroundBlur, ImageArg>;

const shared_lib::json::UnionSpec<VirtualBackgroundArg>& json_union(std::type_identity<VirtualBackgroundArg>) {
    using V = VirtualBackgroundArg;
    // Blur is a bare variant without fields, while Image carries the record above. The names are
    // what the page has to send.
    static const shared_lib::json::UnionSpec<V> spec{
        "VirtualBackgroundData",
        {shared_lib::json::unit_variant<V, shared_lib::studio::source::VirtualBackgroundBlur>("Blur"),
         shared_lib::json::struct_variant<V, ImageArg>("Image", "Image")}};
    return spec;
}

// Unwraps the backdrop argument into the plain colour that the studio stores. A missing backdrop
// or sensitivity stays empty instead of getting a default, since an empty backdrop has its own
// meaning in set_virtual_background.
shared_lib::studio::source::VirtualBackgroundData stored_form(const VirtualBackgroundArg& arg) {
    namespace src = shared_lib::studio::source;
    if (const auto* image = std::get_if<ImageArg>(&arg)) {
        return src::VirtualBackgroundImage{
            image->path, image->backdrop ? std::optional(image->backdrop->colour) : std::nullopt, image->sensitivity};
    }
    return src::VirtualBackgroundBlur{};
}

}  // namespace
}  // namespace app::commands::studio

namespace app::commands::studio {

using shared_lib::fonts::FontQuery;
using shared_lib::studio::state::Theme;

namespace {

// Stores the edit, has the graphics engine build the source's texture anew
// from it, then sends the change and publishes the studio. A failed rebuild
// answers its error and leaves the edit stored but unpublished.
template <typename Edit>
asio::awaitable<Reply> store_rebuild_publish(Call& call, const std::string& id, StateChange change, Edit edit) {
    auto& state = *call.state;
    // Declared outside the locked block because it is reserved under the lock but used only after
    // the rebuild.
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        // A refused edit returns before a ticket is reserved, so nothing is rebuilt or sent for
        // it.
        if (auto stored = edit(studio->graph); !stored) co_return Reply::error(stored.error());
        // Reserving the ticket under the lock gives this change its place among the others in the
        // order of the edits, even if a later edit finishes its rebuild first.
        ticket.emplace(reserve_change(state, studio));
    }
    // The lock is already released here, so other studio edits can go on while the engine rebuilds
    // the texture.
    auto rebuilt = state.graphics_engine->update_source_resources(id);
    if (auto done = co_await rebuilt.receive(); !done) co_return Reply::error(done.error());
    std::move(*ticket).send(std::move(change));
    co_await publish(call.app, state);
    co_return Reply::null();
}

}  // namespace

asio::awaitable<Reply> set_text_font_query(Call& call) {
    auto args = read_args<std::string, FontQuery>(call, "id", "fontQuery");
    if (!args) co_return Reply::text(args.error());
    auto& [id, requested] = *args;
    auto& state = *call.state;
    // The same key goes into the local edit and into the message, so this studio and the other
    // participants record the change under one key.
    std::string key = random_id();

    // Two failures are told apart: an error means that the check itself failed, while an empty
    // result means that the query cannot be turned into a usable one.
    auto sanitized = co_await engines::sanitize_font_query(state, requested);
    if (!sanitized) co_return Reply::error(sanitized.error());
    if (!*sanitized) {
        shared_lib::logging::warn(kLogTarget, "Invalid font query, cannot be sanitized {}",
                                  requested.debug_form().compact());
        co_return Reply::error(create_generic_error(ErrorCode::InvalidType, "The requested font query is invalid", id));
    }
    const FontQuery query = std::move(**sanitized);

    std::string text;
    std::array<float, 4> color{};
    float font_size = 0.0f;
    {
        // The lock is held only to copy what measuring needs. The measuring waits on an engine,
        // and holding the lock through it would block every edit.
        auto studio = co_await state.studio_state->read();
        auto source = studio->graph.text(id);
        if (!source) co_return Reply::error(source.error());
        text = (*source)->text;
        color = (*source)->font_color;
        font_size = (*source)->font_size;
    }
    // Measures with the sanitised query, not the requested one, so that the size belongs to the
    // font that is stored.
    auto measured = co_await engines::calculate_unbounded_text_size(state, std::move(text), color, query, font_size);
    if (!measured) co_return Reply::error(measured.error());

    // The measured size travels with the font, so the message holds the same width and height as
    // the local edit.
    auto built = build_change(change::SetTextFontQuery{
        .id = id, .key = key, .font_query = query, .width = measured->width, .height = measured->height});
    if (!built) co_return Reply::error(built.error());
    // A source removed while the text was measured is not written.
    co_return co_await store_rebuild_publish(call, id, std::move(*built), [&](SourceGraph& graph) {
        // The captures by reference stay valid because this coroutine is suspended, with its
        // locals intact, until the helper has finished.
        return graph.set_text_font_query(id, key, query, measured->width, measured->height);
    });
}

asio::awaitable<Reply> set_shape_color(Call& call) {
    auto args = read_args<std::string, ShapeColor>(call, "id", "color");
    if (!args) co_return Reply::text(args.error());
    auto& [id, color] = *args;
    auto& state = *call.state;
    std::string key = random_id();

    // Built before the helper runs, so a colour that cannot be sent is refused with the studio
    // unchanged. Unlike the font, a colour needs no measuring.
    auto built = build_change(change::SetShapeColor{.id = id, .key = key, .color = color.rgba});
    if (!built) co_return Reply::error(built.error());
    co_return co_await store_rebuild_publish(
        call, id, std::move(*built), [&](SourceGraph& graph) { return graph.set_shape_color(id, key, color.rgba); });
}

asio::awaitable<Reply> set_virtual_background(Call& call) {
    auto args = read_args<std::string, std::optional<VirtualBackgroundArg>>(call, "sourceId", "virtualBackgroundData");
    if (!args) co_return Reply::text(args.error());
    auto& [id, arg] = *args;
    // A null argument gives an empty background, which is stored and sent like any other value and
    // so removes the current one.
    const std::optional<src::VirtualBackgroundData> background = arg ? std::optional(stored_form(*arg)) : std::nullopt;
    auto& state = *call.state;
    std::string key = random_id();

    auto built =
        build_change(change::SetVirtualBackground{.key = key, .source_id = id, .virtual_background_data = background});
    if (!built) co_return Reply::error(built.error());
    {
        // The change leaves and the event is emitted before any other edit
        // can come between them and this one.
        auto studio = co_await state.studio_state->write();
        // The key comes before the source id here, the reverse of the text and shape setters. Both
        // are strings, so the compiler would not notice a swap.
        if (auto stored = studio->graph.set_virtual_background(key, id, background); !stored) {
            co_return Reply::error(stored.error());
        }
        send_change(state, studio, std::move(*built));
        emit_studio_state(call.app, *studio);
    }
    const auto* image = background ? std::get_if<src::VirtualBackgroundImage>(&*background) : nullptr;
    if (image) {
        // The image is loaded only after the lock is released, when the edit has already been
        // stored and sent. A failed load is answered as an error but does not undo the edit.
        auto loaded = state.graphics_engine->set_virtual_background_image(id, image->path);
        if (auto done = co_await loaded.receive(); !done) co_return Reply::error(done.error());
    }
    // Blur and an image without a backdrop need the segmentation network;
    // without one the user is told why nothing changes (the key of a
    // backdrop runs without it).
    if (background && !(image && image->backdrop)) {
        // Blur and an image without a backdrop get here. An image with a backdrop skips the check,
        // and so does removing the background.
        auto checked = state.graphics_engine->check_segmentation();
        if (auto done = co_await checked.receive(); !done) co_return Reply::error(done.error());
    }
    co_return Reply::null();
}

asio::awaitable<Reply> set_theme(Call& call) {
    auto theme = call.arg<Theme>("theme");
    if (!theme) co_return Reply::text(theme.error());
    auto& state = *call.state;
    // A theme peers could not read is refused while nothing has changed.
    if (auto readable = build_change(change::SetTheme{.theme = *theme}); !readable) {
        // The message built for this check is thrown away. The one that is sent is built later
        // from the stored settings.
        co_return Reply::error(readable.error());
    }
    // Must run before the lock below is taken, because it takes the studio lock itself and would
    // otherwise wait for its own caller. It also consumes the argument, so the theme is read from
    // the studio from here on.
    if (auto synced = co_await utils::sync_theme(call.app, state, std::move(*theme)); !synced) {
        co_return Reply::error(synced.error());
    }
    std::string settings;
    {
        // The change, the event and the reply show the same settings, which
        // may already be those of a later edit: the change then takes its
        // place after that edit's.
        auto held = co_await state.studio_state->write();
        // If another theme was stored while the overlays were being rebuilt, this picks up that
        // newer one, so the older theme is not sent after it.
        auto sent = build_change(change::SetTheme{.theme = held->settings.theme});
        if (!sent) co_return Reply::error(sent.error());
        send_change(state, held, std::move(*sent));
        // The event and the reply only read, so the write guard is turned into a read guard for
        // them. held is moved from and must not be used below.
        auto studio = std::move(held).downgrade();
        emit_studio_state(call.app, *studio);
        auto text = shared_lib::json::to_text(studio->settings);
        if (!text) co_return Reply::error(text.error());
        settings = std::move(*text);
    }
    co_return Reply::value(std::move(settings));
}

CommandSlice appearance_commands() {
    static constexpr std::array kCommands{
        task("set_text_font_query", &set_text_font_query),
        task("set_shape_color", &set_shape_color),
        task("set_virtual_background", &set_virtual_background),
        task("set_theme", &set_theme),
    };
    return kCommands;
}

}  // namespace app::commands::studio

namespace app::studio_edit::utils {

namespace asio = boost::asio;
using shared_lib::studio::state::Theme;

namespace {

// Lists the theme fields that call for new avatars. A change of font alone gives false and leaves
// them as they are; a further field that avatars come to depend on has to be added here.
bool renews_avatars(const Theme& before, const Theme& after) {
    return before.primary_color != after.primary_color || before.corner_radius != after.corner_radius ||
           before.border.enabled != after.border.enabled || before.border.width != after.border.width ||
           before.border.color != after.border.color;
}

// The primary colour appears in both checks, so changing it renews avatars and names, while a new
// font renews only the names.
bool renews_display_names(const Theme& before, const Theme& after) {
    return before.primary_color != after.primary_color || before.font_name != after.font_name;
}

}  // namespace

asio::awaitable<AppResult<void>> sync_theme(const AppHandle& app, AppState& state, Theme theme) {
    Theme before;
    {
        auto studio = co_await state.studio_state->write();
        // Stores the new theme and returns the old one in a single step under the lock. The theme
        // is copied in, not moved, because the comparisons below still need it.
        before = std::exchange(studio->settings.theme, theme);
    }
    // The overlays are rebuilt by the same helpers that follow the other
    // participants' edits; each takes the studio lock itself.
    auto overlays = app_host::app_listener_host(app, state);
    if (renews_avatars(before, theme)) {
        auto rebuilt = co_await overlays->recreate_avatars(std::nullopt);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
        // Both transition sets stay empty, so the avatars are exchanged without transitions.
        NodeTransitions first;
        NodeTransitions second;
        // The rebuild reports what it added and removed, and the engines have to be given that
        // difference to match the new graph.
        auto synced = co_await sync_resources(state, rebuilt->diff, std::move(rebuilt->removed_sources),
                                              std::move(rebuilt->removed_nodes), std::move(first), std::move(second),
                                              EditOrigin::Own);
        if (!synced) co_return std::unexpected(std::move(synced.error()));
    }
    if (renews_display_names(before, theme)) {
        // Runs after the avatars are done, and only if they succeeded. Here just the error is
        // looked at: no difference is passed on to sync_resources.
        auto renamed = co_await overlays->recreate_display_names(std::nullopt);
        if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    }
    co_return AppResult<void>{};
}

}  // namespace app::studio_edit::utils

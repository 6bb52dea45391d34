/*
 * Answers the interface's commands for windows, system information and fonts. Window focus is
 * requested on the main thread, while managed windows and the font list are asked of the graphics
 * engine; both ways the handler suspends until an answer arrives on a channel. System information
 * needs no such round trip and is written straight from the state. The table at the end ties the
 * handlers to their command names.
 */
#include "app/commands/app_commands.hpp"

#include <array>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/settings/app_settings.hpp"
#include "app/system/system.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"
#include "webview/application.hpp"

namespace app::commands::windows {

namespace asio = boost::asio;
namespace json = shared_lib::json;
namespace gfx = graphics_engine::messages;
using shared_lib::AppResult;
using shared_lib::utils::sync::notify_channel;

namespace {

// Pause between the two focus requests of ensure_window_focus; a successful call takes at least
// this long.
constexpr std::chrono::milliseconds kRefocusDelay{50};

// The "config" argument: the fields in the interface's order, which is also
// the order of its positional form.
struct ManagedWindowArgs {
    bool center = false;
    std::string label;
    std::string url;
    bool scroll_y = false;
    bool scroll_x = false;
};
// The parameter carries no data: it selects the overload for this type. An unqualified call finds
// the function through the namespace of ManagedWindowArgs, so the two have to stay together.
const json::RecordSpec<ManagedWindowArgs>& json_record(std::type_identity<ManagedWindowArgs>) {
    using R = ManagedWindowArgs;
    // Built on the first call and then shared; the language makes that first initialisation happen
    // once even with concurrent callers. Reordering the fields would change which value a
    // positional argument lands in.
    static const json::RecordSpec<R> spec{
        "ManagedWindowConfig",
        {json::field<&R::center>("center"), json::field<&R::label>("label"), json::field<&R::url>("url"),
         json::field<&R::scroll_y>("scrollY"), json::field<&R::scroll_x>("scrollX")}};
    return spec;
}

gfx::ThemeMode engine_theme(app_settings::ThemeModeV1 mode) {
    switch (mode) {
        case app_settings::ThemeModeV1::Light: return gfx::ThemeMode::Light;
        case app_settings::ThemeModeV1::Dark: return gfx::ThemeMode::Dark;
        case app_settings::ThemeModeV1::System: return gfx::ThemeMode::System;
    }
    // Reached when the value matches no case. Leaving out a default label lets the compiler warn
    // when an enumerator is added and not handled.
    return gfx::ThemeMode::Dark;
}

// One window request on the main thread, where windows live; the task waits
// for its answer without holding a thread.
template <typename Request>
asio::awaitable<AppResult<void>> on_main_thread(const AppHandle& app, Request request) {
    auto [reply, answer] = notify_channel<void>();
    auto* application = app.application();
    // Through the shared pointer the sender can be moved from inside a lambda that is not mutable.
    // Copies of the lambda would share this one sender, so it is to be run once.
    auto slot = std::make_shared<shared_lib::utils::sync::NotifySender<void>>(std::move(reply));
    // Without an application the right-hand side is not evaluated, so nothing is posted. The
    // lambda keeps the raw pointer, which must still be valid when the main thread gets to it.
    const bool posted = application != nullptr && app.post([application, request = std::move(request), slot] {
        std::move(*slot).send(request(*application));
    });
    // Has to return here: with nothing posted, no one would send the answer awaited below.
    if (!posted) {
        co_return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::Error, "the program has no window system to take the request"));
    }
    co_return co_await answer.receive();
}

// Goes through the JSON writer instead of adding quotes by hand, so that escaping is left to the
// writer.
std::string string_json(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

}  // namespace

// Shows the window, focuses it, and focuses it again after a pause. The first step to fail ends
// the command with a message naming that step, and the later ones are not tried.
asio::awaitable<Reply> ensure_window_focus(Call& call) {
    // The calling window is named by the webview layer, not by the page; a
    // window that has gone since is refused by the layer's lookup.
    const std::string label = call.invocation.window_label;
    const auto show = [label](webview::Application& application) { return application.show_window(label); };
    // Used twice below: on_main_thread takes its request by value, so the first call leaves this
    // one intact. The label is captured by copy because the request runs on another thread.
    const auto focus = [label](webview::Application& application) { return application.focus_window(label); };
    if (auto shown = co_await on_main_thread(call.app, show); !shown) {
        co_return Reply::text("Failed to show window: " + shown.error().message());
    }
    if (auto focused = co_await on_main_thread(call.app, focus); !focused) {
        co_return Reply::text("Failed to focus window: " + focused.error().message());
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kRefocusDelay);
    co_await pause.async_wait(asio::use_awaitable);
    // Repeated even though the first focus succeeded; the null reply needs both to succeed.
    if (auto focused = co_await on_main_thread(call.app, focus); !focused) {
        co_return Reply::text("Failed to focus window (retry): " + focused.error().message());
    }
    co_return Reply::null();
}

asio::awaitable<Reply> create_managed_window(Call& call) {
    auto config = call.arg<ManagedWindowArgs>("config");
    // Unreadable arguments end the command before anything reaches the engine.
    if (!config) co_return Reply::text(config.error());
    auto& state = *call.state;
    // Read afresh: a mode stored a moment ago applies to this window.
    const auto theme = engine_theme(state.app_settings->theme_mode());
    // The sending half travels inside the message. The receiving half is handed to send(), which
    // returns the receiver to wait on, so answer itself is not used after that.
    auto [reply, answer] = notify_channel<std::string>();
    graphics_engine::GraphicsMessage message = gfx::CreateManagedWindow{.reply = std::move(reply),
                                                                        .theme = theme,
                                                                        .config = {.label = std::move(config->label),
                                                                                   .url = std::move(config->url),
                                                                                   .center = config->center,
                                                                                   .scroll_x = config->scroll_x,
                                                                                   .scroll_y = config->scroll_y}};
    auto receiver = state.graphics_engine->send(std::move(message), std::move(answer));
    auto id = co_await receiver.receive();
    if (!id) co_return Reply::error(id.error());
    co_return Reply::value(string_json(*id));
}

asio::awaitable<Reply> get_system_info(Call& call) {
    const auto& system = *call.state->system;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("locale");
    w.string(system.locale);
    w.key("targetOs");
    w.string(system::to_string(system.target_os));
    w.key("timezoneOffsetSecs");
    // Signed because time zones lie on both sides of UTC; an offset of two hours has a magnitude
    // of 7200.
    w.signed_integer(system.timezone_offset_secs);
    w.end_object();
    co_return Reply::value(std::move(out));
}

asio::awaitable<Reply> get_system_fonts(Call& call) {
    auto& state = *call.state;
    auto [reply, answer] = notify_channel<std::vector<gfx::FontFamily>>();
    graphics_engine::GraphicsMessage message =
        gfx::GetSystemFonts{.reply = std::move(reply), .locale = state.system->locale};
    auto receiver = state.graphics_engine->send(std::move(message), std::move(answer));
    auto families = co_await receiver.receive();
    if (!families) co_return Reply::error(families.error());
    // Turning the families into JSON can fail separately from the engine's answer, hence a second
    // check.
    auto text = json::to_text(*families);
    if (!text) co_return Reply::error(text.error());
    co_return Reply::value(std::move(*text));
}

// The array is static, so it lasts for the whole run and a slice referring to it stays valid after
// the return.
CommandSlice app_commands() {
    static constexpr std::array kCommands{
        task("ensure_window_focus", &ensure_window_focus, false),
        task("create_managed_window", &create_managed_window),
        task("get_system_info", &get_system_info),
        task("get_system_fonts", &get_system_fonts),
    };
    return kCommands;
}

}  // namespace app::commands::windows

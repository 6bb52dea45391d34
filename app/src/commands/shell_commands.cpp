/*
 * Handles the commands around the session: client ids, sign-in token, theme mode, window focus,
 * monitored audio sources, readiness and logout. Settings are changed by locking their model,
 * reading the record, editing that copy and storing it; only then does the window or the audio
 * engine hear of the change, so a failed store has no visible effect. Logout replaces the studio
 * in the shared state first and brings the engines in line with it afterwards.
 */
#include "app/commands/shell_commands.hpp"

#include <array>

#include "app/app_state.hpp"
#include "app/engines/media_bridges.hpp"
#include "app/multiplayer/manager.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "app/studio_edit/utils.hpp"
#include "app/studio_listener/join.hpp"
#include "audio_engine/audio_engine.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "webview/application.hpp"

namespace app::commands {

namespace asio = boost::asio;
namespace json = shared_lib::json;
using app_settings::ThemeModeV1;
using shared_lib::AppError;
using shared_lib::errors::application::create_generic_error;

namespace {

// Reply::value takes finished JSON, so plain text has to be quoted and escaped first. The three
// characters abc, for example, become five with their quotes.
std::string string_json(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

template <typename T>
Reply value_reply(const T& value) {
    auto text = json::to_text(value);
    if (!text) return Reply::error(text.error());
    return Reply::value(std::move(*text));
}

// Adds or removes one monitored source, stored before the engine is told.
// The refusal text of a bad argument, or the stored change.
std::expected<std::string, Reply> store_monitored(Call& call, bool add) {
    auto id = call.arg<std::string>("sourceId");
    if (!id) return std::unexpected(Reply::text(id.error()));
    auto& settings = *call.state->audio_engine_settings;
    // The lock is held until this function returns, so reading, changing and storing the record
    // form one step, and two changes at once cannot lose each other's id. It is released before
    // the caller starts to wait for the mixer.
    auto lock = settings.model().get_lock();
    if (!lock) return std::unexpected(Reply::error(lock.error()));
    auto record = (*lock)->get();
    if (!record) return std::unexpected(Reply::error(record.error()));
    // This refers into the local record, so an edit counts only once set_versioned has stored it.
    auto& ids = record->monitored_source_ids;
    // insert reports whether the id was new. Adding the same id twice therefore logs once, but the
    // record is stored both times and the mixer is told both times.
    if (add && ids.insert(*id).second) {
        shared_lib::logging::debug(audio_engine_settings::kLogTarget, "Added source ID to monitored list: {}", *id);
    }
    if (!add && ids.erase(*id) > 0) {
        shared_lib::logging::debug(audio_engine_settings::kLogTarget, "Removed source ID from monitored list: {}", *id);
    }
    if (auto stored = (*lock)->set_versioned(*record); !stored) return std::unexpected(Reply::error(stored.error()));
    return std::move(*id);
}

// The monitor mixer's answer to adding or removing the source.
asio::awaitable<Reply> tell_monitor_mixer(const AppState& state, std::string source_id, bool add) {
    namespace message = audio_engine::audio_engine_state::message;
    // Only one arm of the conditional below is evaluated, so the id and the reply half are moved
    // just once although both arms name them.
    auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
    auto request =
        add ? audio_engine::AudioMessage(message::AddSourceMonitor{std::move(source_id), std::move(reply)})
            : audio_engine::AudioMessage(message::RemoveSourceMonitor{std::move(source_id), std::move(reply)});
    auto answer = state.audio_engine->send<void>(std::move(request), std::move(receiver));
    auto done = co_await answer.receive();
    co_return done ? Reply::null() : Reply::error(done.error());
}

// A failed store ends the command before the mixer is asked. If the mixer fails afterwards, its
// error is the answer and the stored list keeps the change.
asio::awaitable<Reply> change_monitored(Call& call, bool add) {
    auto stored = store_monitored(call, add);
    if (!stored) co_return std::move(stored.error());
    const std::string source_id = std::move(*stored);
    co_return co_await tell_monitor_mixer(*call.state, source_id, add);
}

}  // namespace

Reply get_client_keys(Call& call) { return value_reply(call.state->session->client_ids()); }

Reply get_auth_token(Call& call) {
    // There are three outcomes: reading the token can fail, there may be no token, which is
    // answered with null, or there is one, which is answered as a JSON string.
    auto token = call.state->session->stored_auth_token();
    if (!token) return Reply::error(token.error());
    return *token ? Reply::value(string_json(**token)) : Reply::null();
}

Reply set_auth_token(Call& call) {
    auto token = call.arg<std::string>("token");
    if (!token) return Reply::text(token.error());
    if (auto stored = call.state->session->set_auth_token(std::move(*token)); !stored)
        return Reply::error(stored.error());
    return Reply::null();
}

Reply set_theme_mode(Call& call) {
    auto mode = call.arg<ThemeModeV1>("themeMode");
    if (!mode) return Reply::text(mode.error());
    {
        // The inner block ends the lock before the theme is applied, and every failure inside it
        // returns before the window changes.
        auto lock = call.state->app_settings->model().get_lock();
        if (!lock) return Reply::error(lock.error());
        auto record = (*lock)->get();
        if (!record) return Reply::error(record.error());
        record->theme_mode = *mode;
        if (auto stored = (*lock)->set_versioned(*record); !stored) return Reply::error(stored.error());
    }
    apply_theme(call.app, *mode);
    return Reply::null();
}

Reply bring_window_to_front(Call& call) {
    // This row is registered as not reading the state, so call.state is null here and only the app
    // handle may be used. The window focused is the one the command came from.
    auto* application = call.app.application();
    if (!application) return Reply::text("No window system to bring the window to the front");
    if (auto focused = application->focus_window(call.invocation.window_label); !focused) {
        return Reply::text(focused.error().message());
    }
    return Reply::null();
}

asio::awaitable<Reply> get_theme_mode(Call& call) {
    // The mode is answered by its text name as a JSON string, not as a number.
    co_return Reply::value(string_json(app_settings::to_string(call.state->app_settings->theme_mode())));
}

asio::awaitable<Reply> add_audio_source_monitor(Call& call) { co_return co_await change_monitored(call, true); }

asio::awaitable<Reply> remove_audio_source_monitor(Call& call) { co_return co_await change_monitored(call, false); }

asio::awaitable<Reply> get_monitored_audio_source_ids(Call& call) {
    auto ids = call.state->audio_engine_settings->get_monitor_source_ids();
    if (!ids) co_return Reply::error(ids.error());
    co_return value_reply(*ids);
}

// Success or refusal is the whole answer: null either way, nothing logged.
asio::awaitable<Reply> is_app_state_ready(Call& call) {
    // The handler asks the app for the state itself. If its row were marked as reading the state,
    // dispatch would answer a missing state with its own text before this body ran.
    co_return call.app.state() ? Reply::null() : Reply::refusal("null");
}

}  // namespace app::commands

namespace app::commands {

asio::awaitable<Reply> logout(Call& call) {
    auto& state = *call.state;
    // Off the shared studio first: nothing syncs into the fresh one after.
    state.multiplayer->close();
    // The WebRTC side ends with the session; while it cannot be reached the
    // user stays signed in with the studio as it was.
    auto stopped = co_await state.media_stream_manager->stop_webrtc_manager();
    if (!stopped) co_return Reply::error(stopped.error());
    co_await state.studio_listeners->clear();
    auto fresh = shared_lib::studio::state::StudioState::with_default_scene();
    // The list of what to show is taken from the fresh graph here because the graph is moved into
    // the shared state below.
    const auto shown = studio_edit::utils::StudioStateDiff::add(fresh.graph);
    shared_lib::studio::state::StudioState old_studio;
    {
        // The swap happens under one write lock, so no reader sees a studio that has been moved
        // from. The old one is kept outside the block, since its graph is still needed to release
        // resources after the lock is gone.
        auto studio = co_await state.studio_state->write();
        old_studio = std::move(*studio);
        *studio = std::move(fresh);
        // What was made on the old studio while no link had it stays with it;
        // what is made from now on goes to the next studio joined.
        state.multiplayer->forget_unshared();
    }
    // The engines let go of the old studio and take the new one; neither
    // stops the logout. Its images stay: the studio is left, not edited.
    shared_lib::studio::state::NodeTransitions none;
    // An empty set of transitions is passed, so the old graph goes without any. The call comes
    // after the swap, when the shared state already holds the new studio.
    auto released = co_await studio_edit::utils::remove_graph_resources(std::move(none), state, old_studio.graph,
                                                                        studio_edit::utils::EditOrigin::Other);
    if (!released) {
        shared_lib::logging::warn(kAppLogTarget, "Releasing the studio's resources failed: {}",
                                  released.error().message());
    }
    std::vector<shared_lib::studio::source::Source> no_sources;
    std::vector<shared_lib::studio::node::Node> no_nodes;
    shared_lib::studio::state::NodeTransitions first;
    shared_lib::studio::state::NodeTransitions second;
    // Nothing is listed as removed, because the old graph was dealt with above. The call carries
    // only the additions of the default scene.
    auto synced = co_await studio_edit::utils::sync_resources(state, shown, std::move(no_sources), std::move(no_nodes),
                                                              std::move(first), std::move(second),
                                                              studio_edit::utils::EditOrigin::Other);
    if (!synced) {
        shared_lib::logging::warn(kAppLogTarget, "Showing the new studio failed: {}", synced.error().message());
    }
    // The token is cleared last, so the early return above leaves the user signed in. A failure in
    // releasing or showing resources does not prevent this step, and the command's answer depends
    // on this step alone.
    auto cleared = state.session->set_auth_token(std::nullopt);
    co_return cleared ? Reply::null() : Reply::error(cleared.error());
}

// The two rows with a false flag must work before the app state exists, so their handlers do not
// touch call.state.
CommandSlice shell_commands() {
    static constexpr std::array kCommands{
        inline_command("get_client_keys", &get_client_keys),
        inline_command("get_auth_token", &get_auth_token),
        inline_command("set_auth_token", &set_auth_token),
        inline_command("set_theme_mode", &set_theme_mode),
        inline_command("bring_window_to_front", &bring_window_to_front, false),
        task("get_theme_mode", &get_theme_mode),
        task("add_audio_source_monitor", &add_audio_source_monitor),
        task("remove_audio_source_monitor", &remove_audio_source_monitor),
        task("get_monitored_audio_source_ids", &get_monitored_audio_source_ids),
        task("is_app_state_ready", &is_app_state_ready, false),
        task("logout", &logout),
    };
    return kCommands;
}

}  // namespace app::commands

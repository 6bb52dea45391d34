#include "app/commands/shell_commands.hpp"

#include "app/app_state.hpp"
#include "app/engines/media_bridges.hpp"
#include "app/multiplayer/manager.hpp"
#include "app/studio_listener/join.hpp"
#include "audio_engine/audio_engine.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/application.hpp"

namespace app::commands {

namespace asio = boost::asio;
namespace json = shared_lib::json;
using app_settings::ThemeModeV1;
using shared_lib::AppError;
using shared_lib::errors::application::create_generic_error;

namespace {

std::string string_json(std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.string(text);
    return out;
}

template <typename T>
Reply json_reply(const T& value) {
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
    auto lock = settings.model().get_lock();
    if (!lock) return std::unexpected(Reply::error(lock.error()));
    auto record = (*lock)->get();
    if (!record) return std::unexpected(Reply::error(record.error()));
    auto& ids = record->monitored_source_ids;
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
    auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
    auto request = add ? audio_engine::AudioMessage(message::AddSourceMonitor{std::move(source_id), std::move(reply)})
                       : audio_engine::AudioMessage(message::RemoveSourceMonitor{std::move(source_id), std::move(reply)});
    auto answer = state.audio_engine->send<void>(std::move(request), std::move(receiver));
    auto done = co_await answer.receive();
    co_return done ? Reply::null() : Reply::error(done.error());
}

asio::awaitable<Reply> change_monitored(Call& call, bool add) {
    auto stored = store_monitored(call, add);
    if (!stored) co_return std::move(stored.error());
    const std::string source_id = std::move(*stored);
    co_return co_await tell_monitor_mixer(*call.state, source_id, add);
}

// Takes the old studio's sources and nodes out of the engines and shows the
// new one. A failure is logged: the logout goes on.
asio::awaitable<void> release_studio(const AppState& state, engines::StudioSnapshot old_studio,
                                     engines::StudioSnapshot new_studio) {
    using Sources = std::vector<shared_lib::studio::source::Source>;
    auto removed = std::make_shared<Sources>();
    old_studio->graph.for_each_source([&](const auto& source) { removed->push_back(source); });
    const auto warn = [](std::string_view engine, const AppError& error) {
        shared_lib::logging::warn(kAppLogTarget, "Releasing the studio's resources in the {} failed: {}", engine,
                                  error.message());
    };

    auto graphics = co_await engines::sync_graphics(*state.graphics_engine, new_studio, old_studio);
    if (!graphics) warn("graphics engine", graphics.error());

    const std::shared_ptr<const Sources> none = std::make_shared<Sources>();
    const std::shared_ptr<const Sources> released = removed;
    auto monitored = state.audio_engine_settings->get_monitor_source_ids();
    auto monitored_ids =
        std::make_shared<const std::set<std::string>>(monitored ? std::move(*monitored) : std::set<std::string>{});
    auto audio_answer = state.audio_engine->sync_resources(none, released, monitored_ids);
    auto audio = co_await audio_answer.receive_within(engines::kEngineReplyLimit);
    if (!audio) warn("audio engine", audio.error());

    auto clients = std::make_shared<const std::vector<shared_lib::studio::state::Client>>();
    auto nodes = std::make_shared<const std::vector<shared_lib::studio::node::Node>>();
    auto source_ids = std::make_shared<const std::set<std::string>>();
    auto lower_thirds = new_studio->lower_third_props();
    auto media = co_await state.media_stream_manager->sync_resources(none, clients, nodes, source_ids, released,
                                                                     std::move(lower_thirds));
    if (!media) warn("media stream manager", media.error());
}

}  // namespace

Reply get_client_keys(Call& call) { return json_reply(call.state->session->client_ids()); }

Reply get_auth_token(Call& call) {
    auto token = call.state->session->stored_auth_token();
    if (!token) return Reply::error(token.error());
    return *token ? Reply::value(string_json(**token)) : Reply::null();
}

Reply set_auth_token(Call& call) {
    auto token = call.arg<std::string>("token");
    if (!token) return Reply::text(token.error());
    if (auto stored = call.state->session->set_auth_token(std::move(*token)); !stored) return Reply::error(stored.error());
    return Reply::null();
}

Reply set_theme_mode(Call& call) {
    auto mode = call.arg<ThemeModeV1>("themeMode");
    if (!mode) return Reply::text(mode.error());
    {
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
    auto* application = call.app.application();
    if (!application) return Reply::text("No window system to bring the window to the front");
    if (auto focused = application->focus_window(call.invocation.window_label); !focused) {
        return Reply::text(focused.error().message());
    }
    return Reply::null();
}

asio::awaitable<Reply> get_theme_mode(Call& call) {
    co_return Reply::value(string_json(app_settings::to_string(call.state->app_settings->theme_mode())));
}

asio::awaitable<Reply> add_audio_source_monitor(Call& call) { co_return co_await change_monitored(call, true); }

asio::awaitable<Reply> remove_audio_source_monitor(Call& call) { co_return co_await change_monitored(call, false); }

asio::awaitable<Reply> get_monitored_audio_source_ids(Call& call) {
    auto ids = call.state->audio_engine_settings->get_monitor_source_ids();
    if (!ids) co_return Reply::error(ids.error());
    co_return json_reply(*ids);
}

asio::awaitable<Reply> is_app_state_ready(Call& call) {
    co_return Reply::value(call.app.state() ? "true" : "false");
}

asio::awaitable<Reply> ensure_window_focus(Call& call) {
    auto* application = call.app.application();
    if (!application) co_return Reply::null();
    application->post([application, label = call.invocation.window_label] {
        if (auto focused = application->focus_window(label); !focused) {
            shared_lib::logging::warn("Quillmoor::utils", "Failed to set window focus: {}", focused.error().message());
        }
    });
    co_return Reply::null();
}

asio::awaitable<Reply> get_system_info(Call& call) {
    const auto& system = *call.state->system;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("targetOs");
    w.string(system::to_string(system.target_os));
    w.key("locale");
    w.string(system.locale);
    w.key("timezoneOffsetSecs");
    w.signed_integer(system.timezone_offset_secs);
    w.end_object();
    co_return Reply::value(std::move(out));
}

}  // namespace app::commands

namespace app::commands {

asio::awaitable<Reply> logout(Call& call) {
    const auto& state = *call.state;
    // Off the shared studio first: nothing syncs into the fresh one after.
    state.multiplayer->close();
    co_await state.studio_listeners->clear();
    auto fresh = shared_lib::studio::state::StudioState::with_default_scene();
    engines::StudioSnapshot old_studio;
    {
        auto studio = co_await state.studio_state->write();
        old_studio = std::make_shared<const shared_lib::studio::state::StudioState>(std::move(*studio));
        *studio = fresh;
    }
    const engines::StudioSnapshot new_studio = std::make_shared<const shared_lib::studio::state::StudioState>(fresh);
    co_await release_studio(state, old_studio, new_studio);
    auto cleared = state.session->set_auth_token(std::nullopt);
    co_return cleared ? Reply::null() : Reply::error(cleared.error());
}

}  // namespace app::commands

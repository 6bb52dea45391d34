#include "app/app_state.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/context/configuration.hpp"
#include "app/context/database.hpp"
#include "app/engines/media_bridges.hpp"
#include "app/multiplayer/sink.hpp"
#include "app/recordings.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "app/studio_listener/join.hpp"
#include "app/system/system.hpp"
#include "audio_engine/audio_engine.hpp"
#include "graphics_engine/assets/asset_manager.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "recorder/recorder.hpp"
#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/browser/page_host.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/tickable.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "webview/application.hpp"

namespace app {

namespace asio = boost::asio;
using shared_lib::AppResult;

namespace {

webview::Theme theme_of(app_settings::ThemeModeV1 mode) {
    switch (mode) {
        case app_settings::ThemeModeV1::Light: return webview::Theme::Light;
        case app_settings::ThemeModeV1::Dark: return webview::Theme::Dark;
        case app_settings::ThemeModeV1::System: return webview::Theme::System;
    }
    return webview::Theme::Dark;
}

// GStreamer starts on a thread of its own so that no runtime worker blocks;
// its outcome is logged by the start-up itself and does not stop the build.
asio::awaitable<void> start_gstreamer(std::filesystem::path config_dir) {
    auto [sender, receiver] = shared_lib::async::oneshot_channel<bool>();
    std::thread([sender = std::move(sender), config_dir = std::move(config_dir)]() mutable {
        const bool started = shared_lib::gst::init_gstreamer(config_dir).has_value();
        std::move(sender).send(started);
    }).detach();
    co_await receiver.receive();
}

// The media events for the web interface go to the program's event bus on
// the sender's own thread: nothing queues them on the way, so none is lost
// to a reader that falls behind, and a refused one reaches its sender (the
// device monitor announces a device again after a refusal).
class ProgramEventBus final : public shared_lib::media_stream::events::AppEventBus {
public:
    explicit ProgramEventBus(AppHandle app) : app_(std::move(app)) {}
    AppResult<void> emit(std::string_view name, std::string_view payload) override { return app_.emit(name, payload); }

private:
    AppHandle app_;
};

// Without a window the engine draws on a surface of its own.
AppResult<graphics_engine::GraphicsEngineOptions> headless_graphics(GraphicsSetup::StudioView studio) {
    auto instance = shared_lib::gpu::Instance::create();
    if (!instance) return std::unexpected(instance.error());
    auto surface = instance->create_headless_surface();
    return graphics_engine::GraphicsEngineOptions{
        .instance = std::move(*instance), .surface = std::move(surface), .studio = std::move(studio)};
}

// A device of the engine's share group for the manager's texture sources,
// owned by no thread (they make their own contexts from it).
AppResult<shared_lib::gpu::Device> share_device(const shared_lib::gpu::Instance& instance) {
    auto adapter = instance.request_adapter();
    if (!adapter) return std::unexpected(adapter.error());
    auto device = adapter->request_device({.label = "media-stream-manager"});
    if (!device) return std::unexpected(device.error());
    if (auto released = device->detach(); !released) return std::unexpected(released.error());
    return device;
}

// The run's image files under the data folder, reached on the service with
// the signed-in user's token. The provider holds the state weakly: the
// graphics engine that calls it is torn down with the state.
std::shared_ptr<graphics_engine::assets::AssetManager> asset_manager(const AppHandle& app,
                                                                     const std::shared_ptr<AppState>& state) {
    graphics_engine::assets::AuthTokenProvider token =
        [weak = std::weak_ptr<AppState>(state)]() -> AppResult<std::string> {
        auto held = weak.lock();
        if (!held || !held->session) {
            return std::unexpected(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error,
                                                                                         "Missing auth token"));
        }
        return held->session->auth_token();
    };
    graphics_engine::assets::ServiceSettings service{.base_url = app.service_url(),
                                                     .transport = {.ca_file = app.network().ca_file}};
    return std::make_shared<graphics_engine::assets::AssetManager>(app.dirs()->data / "assets", std::move(token),
                                                                   std::move(service));
}

// Builds the text brush (a scan of the installed fonts) off the build's
// path; whichever user of the brush comes first builds it.
asio::awaitable<void> set_up_brush(std::shared_ptr<graphics_engine::assets::AssetManager> assets) {
    co_await assets->initialize_brush();
}

// The WebRTC manager joins the media stream manager's loop with the command
// channel kept for it. It stays idle until a studio is joined; without a
// service address there is nobody to reach and it is left out.
asio::awaitable<void> add_webrtc_manager(const AppHandle& app, AppState& state) {
    namespace webrtc = shared_lib::webrtc;
    auto service = app.service();
    if (!service) {
        shared_lib::logging::error(kAppLogTarget, "WebRTC manager not started: {}", service.error().message());
        co_return;
    }
    auto commands = co_await state.media_stream_manager->take_webrtc_commands();
    if (!commands) co_return;
    const auto& ids = state.session->client_ids();
    webrtc::webrtc_manager::WebRTCManagerOptions options{.client_id = ids.client_id,
                                                         .client_id_private_key = ids.client_id_private_key,
                                                         .socket_config = webrtc::socket::sfu_config(*service),
                                                         .stun_host = app.stun_host(),
                                                         .emitter = state.media_stream_manager->emitter()};
    co_await state.media_stream_manager->register_tickable(std::make_unique<webrtc::WebRTCManagerTickable>(
        std::make_unique<webrtc::webrtc_manager::WebRTCManager>(std::move(options), std::move(*commands))));
}

// The build of the engines in their order; a failure leaves what was built
// in `state` for the caller to tear down.
asio::awaitable<AppResult<void>> build_engines(AppHandle app, std::shared_ptr<AppState> held, GraphicsSetup graphics) {
    AppState& state = *held;
    namespace manager = shared_lib::media_stream::manager;
    auto emitter =
        std::make_shared<shared_lib::media_stream::events::MediaStreamEmitter>(std::make_shared<ProgramEventBus>(app));

    // The engine's instance is made first: its share group is the manager's.
    GraphicsSetup::StudioView studio_view = state.studio_state;
    auto options = graphics.options ? graphics.options(studio_view) : headless_graphics(studio_view);
    if (!options) co_return std::unexpected(options.error());
    auto device = share_device(options->instance);
    if (!device) co_return std::unexpected(device.error());
    // Browser sources open in the page helper beside the program; without it
    // they are refused and everything else runs.
    std::shared_ptr<shared_lib::media_stream::builder::BrowserPageHost> pages =
        std::make_shared<shared_lib::media_stream::builder::UnavailableBrowserPages>();
    if (auto program = shared_lib::browser::process_manager::current_executable()) {
        if (auto host = shared_lib::browser::PageHost::beside_executable(*program)) pages = std::move(*host);
    }
    manager::MediaStreamManagerOptions manager_options{.client_id = state.session->client_ids().client_id,
                                                       .share_device = std::move(*device),
                                                       .pages = std::move(pages),
                                                       .emitter = emitter};
    auto made_manager = co_await manager::MediaStreamManager::create(std::move(manager_options));
    if (!made_manager) co_return std::unexpected(made_manager.error());
    state.media_stream_manager = std::move(*made_manager);
    co_await add_webrtc_manager(app, state);

    state.programme = std::make_shared<engines::ProgrammeStream>();
    options->media = engines::media_lookup(state.media_stream_manager);
    // A source that changes size by itself is drawn from a new texture,
    // which the studio listener announces there.
    options->media_events = emitter->internal_subscribe();
    state.assets = asset_manager(app, held);
    options->assets = state.assets;
    // The segmentation network's parameters are installed beside the settings.
    if (auto data = app.data_dir()) options->data_folder = *data;
    options->local_client_id = state.session->client_ids().client_id;
    options->announce_output = [programme = state.programme](const auto& announcement) {
        programme->announce(announcement);
    };
    options->output_frames = {.wanted = [programme = state.programme] { return programme->wants_frames(); },
                              .take = [programme = state.programme](const auto& frame) { programme->take(frame); }};
    options->texture_streams = emitter;
    auto made_graphics = graphics_engine::GraphicsEngine::start(std::move(*options));
    if (!made_graphics) co_return std::unexpected(made_graphics.error());
    state.graphics_engine = std::move(*made_graphics);
    if (graphics.started) graphics.started(state.graphics_engine);
    // The engine's canvas starts from an empty studio: it takes ours whole.
    engines::StudioSnapshot studio;
    {
        auto guard = co_await state.studio_state->read();
        studio = std::make_shared<const shared_lib::studio::state::StudioState>(*guard);
    }
    const engines::StudioSnapshot nothing_released;
    auto synced = co_await engines::sync_graphics(*state.graphics_engine, studio, nothing_released);
    if (!synced) co_return std::unexpected(synced.error());

    auto provider = std::make_shared<engines::ManagerAudioSources>(state.media_stream_manager);
    auto made_audio = co_await audio_engine::AudioEngine::create(provider, state.studio_state, emitter);
    if (!made_audio) co_return std::unexpected(made_audio.error());
    state.audio_engine = std::move(*made_audio);

    auto made_recorder = co_await recorder::Recorder::create(std::nullopt, recorder::default_audio_settings(),
                                                             recorder::default_video_settings(), emitter);
    if (!made_recorder) co_return std::unexpected(made_recorder.error());
    state.recorder = std::make_shared<AppState::RecorderSlot>(std::move(*made_recorder));
    co_return AppResult<void>{};
}

}  // namespace

void apply_theme(const AppHandle& app, app_settings::ThemeModeV1 mode) {
    if (auto* application = app.application()) {
        app.post([application, theme = theme_of(mode)] { application->set_theme(theme); });
    }
}

asio::awaitable<AppResult<std::shared_ptr<AppState>>> AppState::create(AppHandle app, GraphicsSetup graphics) {
    const auto started = std::chrono::steady_clock::now();
    if (!app.dirs()) co_return std::unexpected(app.dirs().error());
    const auto data_dir = app.data_dir();

    co_await start_gstreamer(app.dirs()->config);

    apply_theme(app, app_settings::AppSettings(data_dir).theme_mode());

    auto state = std::make_shared<AppState>();
    state->session = std::make_unique<session::Session>(session::session_store(data_dir, app.secret_backend()));
    state->studio_state =
        std::make_shared<StudioStateLock>(shared_lib::studio::state::StudioState::with_default_scene());
    if (auto built = co_await build_engines(app, state, std::move(graphics)); !built) {
        shared_lib::logging::error(kAppLogTarget, "Failed to build the engines: {}", built.error().message());
        state->destroy(app);
        co_return std::unexpected(built.error());
    }
    state->system = std::make_unique<system::System>(app);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, set_up_brush(state->assets), asio::detached);
    state->audio_engine_settings =
        std::make_unique<audio_engine_settings::AudioEngineSettings>(data_dir, state->session->client_ids());
    state->app_settings = std::make_unique<app_settings::AppSettings>(data_dir);
    state->multiplayer =
        std::make_shared<multiplayer::MultiplayerManager>(data_dir ? std::optional(*data_dir) : std::nullopt);
    state->multiplayer_sink = multiplayer::manager_sink(state->multiplayer);
    state->studio_listeners = std::make_shared<studio_listener::StudioListenerSlot>();

    shared_lib::logging::debug(kAppLogTarget, "App state initialized in {}",
                               shared_lib::gst::duration_text(std::chrono::steady_clock::now() - started));
    co_return state;
}

namespace {

// A coroutine lambda's captures live in the lambda, not in the frame its
// call makes: the frame takes the function as its parameter, so that a task
// still running past the limit keeps what it captured after the caller has
// returned and dropped its list.
asio::awaitable<void> run_owned(Teardown teardown) {
    auto task = teardown();
    co_await std::move(task);
}

}  // namespace

bool run_teardowns(const shared_lib::async::RuntimeHandle& runtime, std::vector<Teardown> teardowns,
                   std::chrono::nanoseconds limit) {
    struct Count {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
    };
    auto count = std::make_shared<Count>();
    count->left = teardowns.size();
    for (auto& teardown : teardowns) {
        asio::co_spawn(runtime->executor(), run_owned(std::move(teardown)), [count](std::exception_ptr failure) {
            if (failure) shared_lib::logging::error(kAppLogTarget, "A tear-down task failed");
            std::lock_guard lock(count->mutex);
            if (--count->left == 0) count->done.notify_all();
        });
    }
    std::unique_lock lock(count->mutex);
    return count->done.wait_for(lock, limit, [&] { return count->left == 0; });
}

AppState::AppState() : multiplayer_sink(multiplayer::not_connected_sink()) {}

AppState::~AppState() = default;

namespace {

// What listing a recording the tear-down finished takes; the session and the
// studio are read when it comes to that.
std::function<recordings::ListSettings()> recordings_list_settings(
    const AppHandle& app, std::shared_ptr<AppState> state, std::shared_ptr<std::optional<std::string>> joined_studio) {
    return [state = std::move(state), app, joined_studio = std::move(joined_studio)] {
        auto dirs = webview::plugins::AppDirs::for_identifier(context::kIdentifier);
        auto database = dirs
                            ? shared_lib::AppResult<webview::plugins::SqlOptions>(webview::plugins::program_sql_options(
                                  *dirs, {{std::string(context::kDatabase), context::database_migrations()}}))
                            : std::unexpected(std::move(dirs.error()));
        return recordings::ListSettings{
            .base_url = app.service_url(),
            .ca_file = app.network().ca_file,
            .auth_token = state->session ? state->session->auth_token()
                                         : std::unexpected(shared_lib::errors::application::create_generic_error(
                                               shared_lib::ErrorCode::Error, "Missing auth token")),
            .joined_studio = *joined_studio,
            .database = std::move(database),
        };
    };
}

}  // namespace

bool AppState::destroy(const AppHandle& app, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto time_left = [deadline] {
        return std::max(std::chrono::nanoseconds::zero(),
                        std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()));
    };
    bool ended = true;
    // Before anything waits: a join still waiting for the service holds the
    // listeners' slot (which the studio's read below waits for) until the
    // service answers or its own limit passes, and no join may start now.
    // Shutting the link down ends it at once.
    if (multiplayer) multiplayer->shut_down();
    // The studio a recording ended below belongs to, read before the
    // listeners let go of it.
    auto joined_studio = std::make_shared<std::optional<std::string>>();
    std::vector<Teardown> first;
    // The programme feed takes the graphics engine's frames: it stops
    // before the engine does (and before the recording ends, which then
    // ends on what it received).
    if (programme) {
        first.push_back([programme = programme]() -> asio::awaitable<void> {
            if (auto stopped = co_await programme->deactivate(); !stopped) {
                shared_lib::logging::warn(kAppLogTarget, "{}", stopped.error().message());
            }
        });
    }
    if (studio_listeners) {
        first.push_back([slot = studio_listeners, joined_studio]() -> asio::awaitable<void> {
            *joined_studio = co_await slot->studio_id();
        });
    }
    if (!first.empty()) ended = run_teardowns(app.runtime(), std::move(first), time_left());
    std::vector<Teardown> teardowns;
    if (studio_listeners) {
        teardowns.push_back([slot = studio_listeners]() -> asio::awaitable<void> { co_await slot->clear(); });
    }
    if (graphics_engine) {
        // Stopping waits for the tick in progress; it blocks its worker only.
        teardowns.push_back([engine = graphics_engine]() -> asio::awaitable<void> {
            engine->stop();
            shared_lib::logging::info("graphics_engine::graphics_engine", "Engine {} destroyed", engine->label());
            co_return;
        });
    }
    if (audio_engine) {
        teardowns.push_back([engine = audio_engine]() -> asio::awaitable<void> { co_await engine->destroy(); });
    }
    if (recorder) {
        // Ending the recording finalises its files; no page hears of them,
        // so the program lists them itself. Its encoders get half of the
        // time left to work through the frames they hold (a busy processor
        // puts the picture's seconds behind); then the files end with what
        // they have done, and the rest of the time finishes and lists them
        // and ends what comes after.
        const auto end_limit = time_left() / 2;
        teardowns.push_back([slot = recorder, end_limit,
                             list = recordings_list_settings(app, shared_from_this(),
                                                             joined_studio)]() mutable -> asio::awaitable<void> {
            std::vector<recorder::OutputDetails> completed;
            {
                auto current = co_await slot->write();
                if (!*current) co_return;
                auto ended = co_await (*current)->destroy(end_limit);
                if (!ended) {
                    shared_lib::logging::error(kAppLogTarget, "Error destroying recorder: {}", ended.error().display());
                    co_return;
                }
                completed = std::move(*ended);
            }
            co_await recordings::list_finished(list(), std::move(completed));
        });
    }
    // The refresh task lets go of its application handle once it has ended.
    // The task holds this state: past the time limit it may still run.
    if (system) {
        teardowns.push_back([self = shared_from_this()]() -> asio::awaitable<void> { co_await self->system->stop(); });
    }
    ended = run_teardowns(app.runtime(), std::move(teardowns), time_left()) && ended;
    // The media stream manager goes last: the engines above read its streams
    // until they have stopped. Its loop objects (the WebRTC peers) go with it.
    // Its runtime (the SFU client's) must have ended too: a worker of it
    // still running counts as a tear-down that did not end.
    if (media_stream_manager) {
        auto runtime_ended = std::make_shared<std::atomic<bool>>(false);
        std::vector<Teardown> last;
        last.push_back([manager = media_stream_manager, runtime_ended]() -> asio::awaitable<void> {
            runtime_ended->store(co_await manager->shutdown());
        });
        ended = run_teardowns(app.runtime(), std::move(last), time_left()) && runtime_ended->load() && ended;
    }
    if (!ended) {
        shared_lib::logging::error(kAppLogTarget, "Tear-down did not end within {}",
                                   shared_lib::gst::duration_text(limit));
    }
    return ended;
}

}  // namespace app

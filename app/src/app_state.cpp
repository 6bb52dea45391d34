#include "app/app_state.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"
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

}  // namespace

void apply_theme(const AppHandle& app, app_settings::ThemeModeV1 mode) {
    if (auto* application = app.application()) {
        app.post([application, theme = theme_of(mode)] { application->set_theme(theme); });
    }
}

asio::awaitable<AppResult<std::shared_ptr<AppState>>> AppState::create(AppHandle app) {
    const auto started = std::chrono::steady_clock::now();
    if (!app.dirs()) co_return std::unexpected(app.dirs().error());
    const auto data_dir = app.data_dir();

    co_await start_gstreamer(app.dirs()->config);

    apply_theme(app, app_settings::AppSettings(data_dir).theme_mode());

    auto state = std::make_shared<AppState>();
    state->session = std::make_unique<session::Session>(session::session_store(data_dir, app.secret_backend()));
    state->studio_state = std::make_shared<StudioStateLock>(shared_lib::studio::state::StudioState::with_default_scene());
    state->system = std::make_unique<system::System>(app);
    state->audio_engine_settings =
        std::make_unique<audio_engine_settings::AudioEngineSettings>(data_dir, state->session->client_ids());
    state->app_settings = std::make_unique<app_settings::AppSettings>(data_dir);

    shared_lib::logging::debug(kAppLogTarget, "App state initialized in {}",
                               shared_lib::gst::duration_text(std::chrono::steady_clock::now() - started));
    co_return state;
}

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
        asio::co_spawn(runtime->executor(), std::move(teardown)(), [count](std::exception_ptr failure) {
            if (failure) shared_lib::logging::error(kAppLogTarget, "A tear-down task failed");
            std::lock_guard lock(count->mutex);
            if (--count->left == 0) count->done.notify_all();
        });
    }
    std::unique_lock lock(count->mutex);
    return count->done.wait_for(lock, limit, [&] { return count->left == 0; });
}

void AppState::destroy(const AppHandle& app, std::chrono::nanoseconds limit) {
    std::vector<Teardown> teardowns;
    // The refresh task lets go of its application handle once it has ended.
    if (system) {
        teardowns.push_back([monitor = system.get()]() -> asio::awaitable<void> { co_await monitor->stop(); });
    }
    if (!run_teardowns(app.runtime(), std::move(teardowns), limit)) {
        shared_lib::logging::error(kAppLogTarget, "Tear-down did not end within {}", shared_lib::gst::duration_text(limit));
    }
}

}  // namespace app

#pragma once

// The one application-wide record that every command reads: the settings
// models, the session, the studio document and the system monitor, plus the
// engines that this build has. It is built once, by the start-up's state
// task, then managed through the `AppHandle`; `destroy` tears the engines
// down at exit within a time limit.
//
// Thread contract: the fields are fixed after `create`; the models carry
// their own mutexes and the studio state its async read-write lock, so any
// thread may use them.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/settings/app_settings.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "app/system/system.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app {

inline constexpr std::string_view kAppLogTarget = "Quillmoor::app";
inline constexpr std::chrono::seconds kTeardownLimit{5};

using Teardown = std::function<boost::asio::awaitable<void>()>;

// Runs the tear-downs at once on `runtime` and blocks the calling thread
// until all have ended (true) or `limit` has passed (false; those still
// running go on alone). A tear-down that throws counts as ended.
bool run_teardowns(const shared_lib::async::RuntimeHandle& runtime, std::vector<Teardown> teardowns,
                   std::chrono::nanoseconds limit);

// Applies a theme mode to every window (through the main thread).
void apply_theme(const AppHandle& app, app_settings::ThemeModeV1 mode);

class AppState {
public:
    using StudioStateLock = shared_lib::async::RwLock<shared_lib::studio::state::StudioState>;

    // Builds the record in order: GStreamer (its outcome is not awaited for
    // success), the theme applied, the session, the studio with its default
    // scene, the system monitor, the remaining models.
    static boost::asio::awaitable<shared_lib::AppResult<std::shared_ptr<AppState>>> create(AppHandle app);

    // Tears the engines down together on the app's runtime; returns when all
    // have ended or `limit` has passed, whichever is first (then logged).
    void destroy(const AppHandle& app, std::chrono::nanoseconds limit = kTeardownLimit);

    // Fields in their declared order; engines not in this build are absent.
    std::unique_ptr<app_settings::AppSettings> app_settings;
    std::unique_ptr<audio_engine_settings::AudioEngineSettings> audio_engine_settings;
    std::unique_ptr<session::Session> session;
    std::shared_ptr<StudioStateLock> studio_state;
    std::unique_ptr<system::System> system;
};

}  // namespace app

#pragma once

// The one application-wide record that every command reads: the settings
// models, the session, the studio document, the system monitor and the
// engines (media stream manager, graphics engine, audio engine, recorder).
// It is built once, by the start-up's state task, then managed through the
// `AppHandle`; `destroy` closes the multiplayer link and tears the engines
// down together at exit within a time limit.
//
// Thread contract: the fields are fixed after `create`; the models carry
// their own mutexes, the studio state, the recorder slot and the
// studio-listener slot their async read-write locks, and the engines' facades
// and the multiplayer manager may be used from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "shared_lib/async/rw_lock.hpp"

// The record names its parts only: whoever uses one includes its header.
namespace shared_lib::studio::state {
class StudioState;
}

namespace graphics_engine {
class GraphicsEngine;
struct GraphicsEngineOptions;
namespace assets {
class AssetManager;
}
}  // namespace graphics_engine
namespace audio_engine {
class AudioEngine;
}
namespace recorder {
class Recorder;
}
namespace shared_lib::media_stream::manager {
class MediaStreamManager;
}

namespace app::app_settings {
class AppSettings;
enum class ThemeModeV1;
}  // namespace app::app_settings
namespace app::audio_engine_settings {
class AudioEngineSettings;
}
namespace app::session {
class Session;
}
namespace app::system {
class System;
}
namespace app::multiplayer {
class MultiplayerSink;
}
namespace app::engines {
class ProgrammeStream;
}
namespace app::multiplayer {
class MultiplayerManager;
}
namespace app::studio_listener {
class StudioListenerSlot;
}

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

// Where the graphics engine draws. Both run on the state task's thread.
struct GraphicsSetup {
    using StudioView = std::shared_ptr<shared_lib::async::RLock<shared_lib::studio::state::StudioState>>;
    // The engine's options for its surface (the main window's, or a
    // headless surface when unset); the state adds the media and the
    // programme's announcements.
    std::function<shared_lib::AppResult<graphics_engine::GraphicsEngineOptions>(StudioView)> options;
    // Called once the engine runs (the main window follows its size).
    std::function<void(const std::shared_ptr<graphics_engine::GraphicsEngine>&)> started;
};

class AppState : public std::enable_shared_from_this<AppState> {
public:
    using StudioStateLock = shared_lib::async::RwLock<shared_lib::studio::state::StudioState>;
    using RecorderSlot = shared_lib::async::RwLock<std::unique_ptr<recorder::Recorder>>;

    // Builds the record in order: GStreamer (its outcome is not awaited for
    // success), the theme applied, the session, the studio with its default
    // scene, the media stream manager, the graphics engine, the audio
    // engine, the recorder, the system monitor, the remaining models, the
    // multiplayer manager and the empty studio-listener slot. The
    // first engine that fails ends the build, and what was built is torn
    // down again.
    static boost::asio::awaitable<shared_lib::AppResult<std::shared_ptr<AppState>>> create(AppHandle app,
                                                                                           GraphicsSetup graphics = {});
    AppState();
    ~AppState();

    // Shuts the multiplayer link down first (a join still waiting for the
    // service ends then, and none starts after), stops the programme feed,
    // then tears the engines down together on the
    // app's runtime, then the media stream manager whose streams they read
    // (and its runtime, on which the SFU client runs); returns true when all
    // have ended, false when `limit` passed first or a runtime's workers did
    // not end (then logged). What is still running then holds what it uses, but the
    // process must not run its exit-time destructors under it.
    bool destroy(const AppHandle& app, std::chrono::nanoseconds limit = kTeardownLimit);

    // Fields in their declared order.
    std::unique_ptr<app_settings::AppSettings> app_settings;
    std::unique_ptr<audio_engine_settings::AudioEngineSettings> audio_engine_settings;
    // The local copies of images, shared with the graphics engine.
    std::shared_ptr<graphics_engine::assets::AssetManager> assets;
    std::shared_ptr<audio_engine::AudioEngine> audio_engine;
    std::shared_ptr<graphics_engine::GraphicsEngine> graphics_engine;
    std::shared_ptr<shared_lib::media_stream::manager::MediaStreamManager> media_stream_manager;
    std::shared_ptr<multiplayer::MultiplayerManager> multiplayer;
    std::shared_ptr<RecorderSlot> recorder;
    // The programme picture (the graphics engine's output) as the recorder's
    // video feed; the recorder's status commands switch it on and off.
    std::shared_ptr<engines::ProgrammeStream> programme;
    std::unique_ptr<session::Session> session;
    // The listeners of the joined studio, if any; they start themselves on
    // this state (`app_host::join_studio`).
    std::shared_ptr<studio_listener::StudioListenerSlot> studio_listeners;
    std::shared_ptr<StudioStateLock> studio_state;
    std::unique_ptr<system::System> system;
    // Where studio edits hand their changes for the other participants (the
    // "not connected" sink until the multiplayer manager is built).
    std::shared_ptr<multiplayer::MultiplayerSink> multiplayer_sink;
};

}  // namespace app

#pragma once

// One off-screen page: the page behind one browser source. Its helper
// process renders it (process_manager.hpp); every frame is copied from the
// helper's shared memory into a GStreamer buffer and uploaded by the
// controller's texture source into GPU textures, which follow the page's
// size; its sound, when captured, goes into the controller's audio bridge
// (interleaved F32LE, 48 kHz, stereo, 1024 frames a buffer). A page that
// paints nothing new is not uploaded again: its last frame goes again to a
// texture made later and to textures shown again. While the renderer shows
// none of its textures the page keeps running but paints a frame a second
// at most; shown again, its newest frame goes to the textures at once and
// it paints at its full rate.
//
// Threads: every operation may be called from any thread. Frames and audio
// arrive on the page's reader thread. Lock order: the process lock, then the
// settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/browser/browser_settings.hpp"
#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"

namespace shared_lib::browser::browser_controller {

inline constexpr std::string_view kLogTarget = "shared_lib::browser::browser_controller";
// The log target of the frame and audio handling.
inline constexpr std::string_view kHandlersLogTarget = "shared_lib::browser::cef_impls";

// What a page needs besides its settings.
struct PageContext {
    std::filesystem::path helper;
    std::optional<std::filesystem::path> local_pages;
    async::RuntimeHandle runtime;
    // The renderer's device: the page's textures are made in its share group.
    gpu::Device share_with;
    std::shared_ptr<gst::video::bridge::TextureEventEmitter> emitter;
};

// The frame rate a page is painted at: the wanted rate, at least 60.
std::uint32_t page_framerate(std::uint32_t wanted);

class BrowserController {
public:
    // Checks the address, builds the texture source (playing from the start)
    // and, when audio is enabled, the audio bridge, starts the helper and
    // waits until it has made the page. Errors: "Page address not allowed",
    // "Failed to create browser" (the helper's reason as the cause),
    // "Failed to create BrowserController" (texture source or bridge).
    static AppResult<std::unique_ptr<BrowserController>> create(std::string id, BrowserSettings settings,
                                                                PageContext context);
    // Closes the page.
    ~BrowserController();
    BrowserController(const BrowserController&) = delete;
    BrowserController& operator=(const BrowserController&) = delete;

    const std::string& id() const;
    // The name of the page's texture source and audio bridge: "browser::" and
    // the identifier (the address may carry tokens, so it names nothing).
    const std::string& name() const;
    BrowserSettings settings() const;

    // A new address is checked, then loaded; a new size resizes the page and,
    // with its next frame, the textures; a changed `enable_audio` starts or
    // stops capturing its sound (the bridge is made on first use). A change
    // of the frame rate alone is ignored. A refused address changes nothing.
    AppResult<void> update_settings(BrowserSettings settings);
    // Runs the script in the page; while the page loads, once it has loaded
    // (a load replaces the document a script ran in). A script longer than
    // the page channel carries is refused; without a page it is dropped.
    AppResult<void> execute_javascript(std::string_view script);
    // Closes the page; later updates only change the settings.
    void close_browser();

    gst::video::bridge::GlTextureSource& texture_source();
    // A copy of the audio bridge, when the page's sound has been captured.
    std::optional<gst::audio::GenericAudioBridge> audio_bridge() const;

    // The helper's process id (-1 when none runs) and how many helpers have
    // been started for this page.
    int helper_pid() const;
    std::uint64_t helper_launches() const;
    // Frames taken from the helper, and waiting for the n-th one.
    std::uint64_t frames_received() const;
    bool wait_for_frames(std::uint64_t count, std::chrono::milliseconds limit) const;
    // Waits until the n-th helper has made its page.
    bool wait_for_page(std::uint64_t launches, std::chrono::milliseconds limit) const;

    // `BrowserController { id: "…", name: "…", settings: BrowserSettings { .. } }`
    debug::DebugForm debug_form() const;

    struct State;

private:
    explicit BrowserController(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace shared_lib::browser::browser_controller

namespace shared_lib::browser {
using browser_controller::BrowserController;
}

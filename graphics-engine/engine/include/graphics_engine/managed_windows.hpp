#pragma once

// The panel windows the web interface opens through the graphics engine: one
// per label, made on the application's main thread while the engine waits,
// kept until the application closes them. The engine state reaches them
// through the render core's `ManagedWindowHost`; the windows and their GPU
// handles are the windowing layer's.
//
// Threads: `create_managed_window` on the engine's loop, inside its drain.

#include <memory>
#include <string>
#include <unordered_map>

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "shared_lib/async/rw_lock.hpp"
#include "webview/application.hpp"
#include "windowing/window/managed_app_window.hpp"

namespace graphics_engine {

class ManagedWindows final : public graphics_engine_state::ManagedWindowHost {
public:
    // `app` must outlive the windows; their methods run on its main thread.
    explicit ManagedWindows(webview::Application& app) : app_(&app) {}

    boost::asio::awaitable<shared_lib::AppResult<std::string>> create_managed_window(
        messages::ThemeMode theme, const messages::ManagedWindowConfig& config,
        const graphics_engine_state::GraphicsEngineState& state) override;

private:
    webview::Application* app_;
    // By label.
    shared_lib::async::RwLock<
        std::unordered_map<std::string, std::unique_ptr<shared_lib::windowing::window::ManagedAppWindow>>>
        windows_;
};

}  // namespace graphics_engine

#pragma once

// The main engine window: the webview window of the web interface, with the
// graphics engine's frames under its page. The application shell's setup
// hook creates it once (`EngineWindow::create`, main thread) from the
// configuration's window entry of the same label, before any engine exists;
// the engine then draws into it (`engine_options`) and follows its size
// (`follow_size`).
//
// The frames reach the window as read-backs of the engine's surface, painted
// by GTK under the transparent page: the page's own pixels cover them, and
// they show wherever the page draws nothing.
//
// Threads: `create` on the main thread. The event bus and the frame sink
// may be used from any thread; the application must outlive the engine.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "graphics_engine/events.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "webview/application.hpp"
#include "webview/window_config.hpp"

namespace graphics_engine::window {

inline constexpr std::string_view kLogTarget = "graphics_engine::window";

struct EngineWindowConfig {
    std::string label = "main";
    // 0 light, 1 dark, 2 follow the system.
    std::uint8_t theme = 2;
};

// The webview layer's event bus as the engine's: page events of one window
// by label, engine events to every page.
class WebviewEvents final : public EventBus {
public:
    explicit WebviewEvents(webview::Application& app) : app_(app) {}
    shared_lib::AppResult<void> emit(std::string_view event, std::string_view payload) override;
    ListenerId listen(std::string event, std::string label, Handler handler) override;
    void unlisten(ListenerId id) override;

private:
    webview::Application& app_;
};

class EngineWindow {
public:
    // "Window config not found", "Failed to build window from config: …",
    // "Failed to set window theme: …" or "Failed to show window: …"; a
    // refused focus is only a warning.
    static shared_lib::AppResult<EngineWindow> create(webview::Application& app,
                                                      std::span<const webview::WindowConfig> entries,
                                                      EngineWindowConfig config);

    std::string label() const { return label_; }
    const std::shared_ptr<webview::RenderView>& render_view() const { return view_; }

    // The engine's options for this window: its label, the events of its
    // page, its frames to the render view, surface and output 1920 × 1080
    // until the window reports its size.
    AppResult<GraphicsEngineOptions> engine_options(StudioSource studio) const;
    // Each new size of the render view becomes the engine's window size.
    void follow_size(std::shared_ptr<GraphicsEngine> engine) const;

private:
    EngineWindow(webview::Application& app, std::string label, std::shared_ptr<webview::RenderView> view)
        : app_(&app), label_(std::move(label)), view_(std::move(view)) {}

    webview::Application* app_;
    std::string label_;
    std::shared_ptr<webview::RenderView> view_;
};

}  // namespace graphics_engine::window

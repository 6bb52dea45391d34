/*
 * Sets up the engine's main window and connects it to the graphics engine. create() opens the
 * configured window hidden, adds a render view, sets the theme and then asks for it to be shown.
 * engine_options() gives the engine a headless surface and a sink that passes finished frames to
 * that view, and follow_size() sends the view's size changes back to the engine. WebviewEvents
 * adapts the application's events to the engine's event bus.
 */
#include "graphics_engine/window/engine_window.hpp"

#include <algorithm>
#include <chrono>

#include "shared_lib/logging/log.hpp"

namespace graphics_engine::window {

namespace logging = shared_lib::logging;
using namespace shared_lib::errors;

shared_lib::AppResult<void> WebviewEvents::emit(std::string_view event, std::string_view payload) {
    return app_.emit(event, payload);
}

EventBus::ListenerId WebviewEvents::listen(std::string event, std::string label, Handler handler) {
    // The application's listener is not bound to a window, so events from other windows are
    // filtered out here by their source label. The handler gets just the payload.
    return app_.listen(std::move(event),
                       [label = std::move(label), handler = std::move(handler)](const webview::Event& e) {
                           if (e.source_label == label) handler(e.payload);
                       });
}

void WebviewEvents::unlisten(ListenerId id) { app_.unlisten(id); }

namespace {

// The limit handed to show_window_when_loaded(), 5 seconds.
constexpr std::chrono::milliseconds kShowWithoutPageAfter{5000};

// The message, then ": " and the framework's error, as start-up writes it.
AppError stop(std::string_view message, const AppError& cause) {
    // A failed theme change, for example, reads "Failed to set window theme: " followed by the
    // compact form of the cause.
    return application::create_graphics_error(ErrorCode::Error,
                                              fmt::format("{}: {}", message, cause.debug_form().compact()));
}

}  // namespace

shared_lib::AppResult<EngineWindow> EngineWindow::create(webview::Application& app,
                                                         std::span<const webview::WindowConfig> entries,
                                                         EngineWindowConfig config) {
    logging::info(kLogTarget, "Creating main window from config");
    const auto entry = std::ranges::find(entries, config.label, &webview::WindowConfig::label);
    if (entry == entries.end())
        return std::unexpected(application::create_graphics_error(ErrorCode::NotFound, "Window config not found"));
    // A copy, because the configured entries are const and visible must be overridden.
    webview::WindowConfig shown = *entry;
    // Shown once the theme is set and the frames are underneath.
    shown.visible = false;
    if (auto built = app.open_window(shown); !built)
        return std::unexpected(stop("Failed to build window from config", built.error()));
    // The view is attached by label, so the window has to be open by now.
    auto view = app.add_render_view(config.label);
    if (!view) return std::unexpected(stop("Failed to build window from config", view.error()));
    // 0 is light and 1 is dark; any other number follows the system.
    const auto theme = config.theme == 0   ? webview::Theme::Light
                       : config.theme == 1 ? webview::Theme::Dark
                                           : webview::Theme::System;
    if (auto themed = app.set_theme(config.label, theme); !themed)
        return std::unexpected(stop("Failed to set window theme", themed.error()));
    // Mapped with the page's own first paint (its loading screen is plain
    // markup) rather than as an empty window that the page paints seconds
    // later; a page that does not load in time still gets its window.
    if (auto shown_now = app.show_window_when_loaded(config.label, kShowWithoutPageAfter); !shown_now)
        return std::unexpected(stop("Failed to show window", shown_now.error()));
    return EngineWindow(app, config.label, std::move(*view));
}

AppResult<GraphicsEngineOptions> EngineWindow::engine_options(StudioSource studio) const {
    auto instance = shared_lib::gpu::Instance::create();
    if (!instance) return std::unexpected(instance.error());
    // Made while the local instance is still valid, as it is moved into the options below. No
    // window surface is needed, since frames reach the window as pixel bytes through frame_sink.
    auto surface = instance->create_headless_surface();
    return GraphicsEngineOptions{
        .label = label_,
        .instance = std::move(*instance),
        .surface = std::move(surface),
        .studio = std::move(studio),
        .events = std::make_shared<WebviewEvents>(*app_),
        .app = app_,
        .frame_sink = [view = view_](std::uint32_t width, std::uint32_t height,
                                     std::vector<std::byte> bgra) { view->present(width, height, std::move(bgra)); },
    };
}

// Passes size changes of the view on to the engine. The handler holds the engine weakly because
// the engine's options already hold the view through frame_sink; a strong pointer here could form
// a cycle that keeps both alive. Once the engine is gone a resize does nothing.
void EngineWindow::follow_size(std::shared_ptr<GraphicsEngine> engine) const {
    std::weak_ptr<GraphicsEngine> weak = engine;
    view_->on_resize([weak](std::uint32_t width, std::uint32_t height) {
        // The result is dropped on purpose, as a resize callback has no caller to report it to.
        if (auto engine = weak.lock()) (void)engine->set_window_size(width, height);
    });
}

}  // namespace graphics_engine::window

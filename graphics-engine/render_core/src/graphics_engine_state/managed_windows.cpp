// The panel windows the page opens through the engine: one per label, made on
// the application's main thread while the engine waits.

#include <algorithm>

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"

namespace graphics_engine::graphics_engine_state {

using namespace shared_lib::errors;

boost::asio::awaitable<AppResult<std::string>> GraphicsEngineState::create_managed_window(
    messages::ThemeMode theme, const messages::ManagedWindowConfig& config) {
    namespace windowing = shared_lib::windowing::window;
    // Held until the window is in the map: a second request for the label
    // waits and then finds it.
    auto windows = co_await managed_windows->write();
    if (auto open = windows->find(config.label); open != windows->end()) co_return open->second->id();
    auto gpu = gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    if (app == nullptr)
        co_return std::unexpected(application::create_graphics_error(
            ErrorCode::Error, "Failed to create managed window: the engine has no application", config.label));
    windowing::GpuHandles handles{.instance = std::make_shared<gpu::Instance>(gpu->instance),
                                  .adapter = std::make_shared<gpu::Adapter>(gpu->adapter),
                                  .device = std::make_shared<gpu::Device>(gpu->device)};
    const auto webview_theme = theme == messages::ThemeMode::Light  ? webview::Theme::Light
                               : theme == messages::ThemeMode::Dark ? webview::Theme::Dark
                                                                    : webview::Theme::System;
    // Windows belong to the application's main thread; the frame waits for
    // it there.
    auto [sender, receiver] = shared_lib::utils::sync::notify_channel<std::unique_ptr<windowing::ManagedAppWindow>>();
    auto* application = app;
    const bool posted = application->post([application, config, webview_theme, handles = std::move(handles),
                                           sender = std::make_shared<decltype(sender)>(std::move(sender))]() mutable {
        const auto labels = application->window_labels();
        std::optional<std::string> parent;
        if (std::ranges::find(labels, "main") != labels.end()) parent = "main";
        auto made = windowing::ManagedAppWindow::create(*application, std::move(parent), config, webview_theme,
                                                        std::move(handles));
        std::move(*sender).send(std::move(made));
    });
    if (!posted)
        co_return std::unexpected(application::create_graphics_error(
            ErrorCode::Error, "Failed to create managed window: the application is closing", config.label));
    auto made = co_await receiver.receive();
    if (!made) co_return std::unexpected(made.error());
    std::string id = (*made)->id();
    windows->insert_or_assign(config.label, std::move(*made));
    co_return id;
}

}  // namespace graphics_engine::graphics_engine_state

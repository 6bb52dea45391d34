/*
 * Opens a managed window for a label, or returns the id of the one already open. The coroutine
 * takes the write lock on the window map, gathers GPU handles and settings, and posts the creation
 * to the application's main thread. A channel carries the finished window or the error back, and
 * only a finished window enters the map, so a failed label can be tried again.
 */
#include "graphics_engine/managed_windows.hpp"

#include <algorithm>

namespace graphics_engine {

using namespace shared_lib::errors;
namespace messages = messages;
namespace gpu = shared_lib::gpu;
using shared_lib::AppResult;

boost::asio::awaitable<AppResult<std::string>> ManagedWindows::create_managed_window(
    messages::ThemeMode theme, const messages::ManagedWindowConfig& config,
    const graphics_engine_state::GraphicsEngineState& state) {
    namespace windowing = shared_lib::windowing::window;
    // Held until the window is in the map: a second request for the label
    // waits and then finds it.
    auto windows = co_await windows_.write();
    // The open window is returned as it is; the theme and config of this request are not applied
    // to it.
    if (auto open = windows->find(config.label); open != windows->end()) co_return open->second->id();
    auto gpu = state.gpu_resources_cloned();
    if (!gpu) co_return std::unexpected(gpu.error());
    // The local variable gpu does not hide the namespace here, because a name before :: is looked
    // up only among namespaces and types.
    windowing::GpuHandles handles{.instance = std::make_shared<gpu::Instance>(gpu->instance),
                                  .adapter = std::make_shared<gpu::Adapter>(gpu->adapter),
                                  .device = std::make_shared<gpu::Device>(gpu->device)};
    const auto webview_theme = theme == messages::ThemeMode::Light  ? webview::Theme::Light
                               : theme == messages::ThemeMode::Dark ? webview::Theme::Dark
                                                                    : webview::Theme::System;
    const windowing::ManagedWindowConfig window_config{.label = config.label,
                                                       .url = config.url,
                                                       .center = config.center,
                                                       .scroll_x = config.scroll_x,
                                                       .scroll_y = config.scroll_y};
    // Windows belong to the application's main thread; the frame waits for
    // it there.
    auto [sender, receiver] = shared_lib::utils::sync::notify_channel<std::unique_ptr<windowing::ManagedAppWindow>>();
    // A copy of the pointer lets the task run without capturing this.
    auto* application = app_;
    // Everything is captured by value or moved in, as the task runs on another thread. The
    // shared_ptr around the sender lets the closure be copied even if the sender cannot be.
    const bool posted = application->post([application, window_config, webview_theme, handles = std::move(handles),
                                           sender = std::make_shared<decltype(sender)>(std::move(sender))]() mutable {
        const auto labels = application->window_labels();
        std::optional<std::string> parent;
        // Without an open "main" window the new one is created with no parent.
        if (std::ranges::find(labels, "main") != labels.end()) parent = "main";
        auto made = windowing::ManagedAppWindow::create(*application, std::move(parent), window_config, webview_theme,
                                                        std::move(handles));
        std::move(*sender).send(std::move(made));
    });
    // A refused task never sends, so waiting on the receiver would be pointless.
    if (!posted)
        co_return std::unexpected(application::create_graphics_error(
            ErrorCode::Error, "Failed to create managed window: the application is closing", config.label));
    auto made = co_await receiver.receive();
    if (!made) co_return std::unexpected(made.error());
    std::string id = (*made)->id();
    // The id was read before this move, which leaves the local pointer empty.
    windows->insert_or_assign(config.label, std::move(*made));
    co_return id;
}

}  // namespace graphics_engine

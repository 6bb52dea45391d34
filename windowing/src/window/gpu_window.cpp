/*
 * Opens a bare child window, places it, makes a GPU surface on its X11 handle and ties their
 * lifetimes to one object. If a step fails once the window is open, creation closes it again and
 * wraps the cause in one error. Destruction runs in order: the attached pipeline stops, the
 * surface goes, and the closing of the window is posted to the event loop.
 */
#include "windowing/window/gpu_window.hpp"

#include "shared_lib/logging/log.hpp"
#include "windowing/native.hpp"
#include "windowing/window/managed_app_window.hpp"

namespace shared_lib::windowing::window::gpu_window {

using errors::ErrorCode;
using errors::application::create_generic_error;

AppResult<std::unique_ptr<GpuWindow>> GpuWindow::create(webview::Application& app, const std::string& parent,
                                                        std::string id, const GpuHandles& gpu,
                                                        const types::WindowTransform& placement) {
    // Both placement checks come before any window exists, so these returns have nothing to undo.
    if (!placement.position)
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get gpu window position", id));
    if (!placement.size)
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get gpu window size", id));
    std::optional<webview::Theme> theme;
    if (auto current = app.window_theme(parent)) theme = *current;
    // create_empty_window puts "window-" in front, so the id "cam" ends up as the label
    // "window-gpu_window-cam".
    ManagedWindowConfig config{.label = "gpu_window-" + id, .url = "", .center = false};
    auto window = create_empty_window(app, config, parent, theme);
    if (!window) return std::unexpected(window.error());
    const types::Placement placed{*window, placement};
    native::set_window_transform(app, std::span(&placed, 1));

    // Failures from here on leave through fail, because the window is already open. It reads id
    // and the window label by reference, so both are moved only in the last return.
    auto fail = [&](const AppError& cause) -> AppResult<std::unique_ptr<GpuWindow>> {
        (void)app.close_window(*window);
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create gpu surface", id, cause.as_cause()));
    };
    if (!gpu.instance) return fail(create_generic_error(ErrorCode::NotFound, "No GPU instance"));
    auto native_window = app.native_window(*window);
    if (!native_window) return fail(native_window.error());
    auto surface = gpu.instance->create_x11_surface(*native_window);
    if (!surface) return fail(surface.error());
    return std::unique_ptr<GpuWindow>(new GpuWindow(app, std::move(*window), std::move(id), std::move(*surface)));
}

GpuWindow::~GpuWindow() {
    if (pipeline_) {
        if (auto stopped = pipeline_->set_state(gst::pipeline::PipelineState::Null); !stopped)
            logging::log(kLogTarget, logging::Level::err, "Failed to set pipeline state to Null: {}",
                         stopped.error().display());
    }
    // The surface goes before its window.
    surface_.reset();
    // The label is copied because this object is gone by the time the event loop runs the lambda.
    // The application is captured by reference and must still be alive then.
    const bool posted = app_.post([&app = app_, label = window_] { (void)app.close_window(label); });
    if (posted) {
        logging::log(kLogTarget, logging::Level::debug, "GPU window closed successfully during drop: {}", id_);
    } else {
        auto error = create_generic_error(
            ErrorCode::Error, "Failed to close gpu window", id_,
            create_generic_error(ErrorCode::Disconnected, "The event loop takes no more messages").as_cause());
        logging::log(kLogTarget, logging::Level::err, "Failed to close GPU window during drop: {}", error.display());
    }
}

}  // namespace shared_lib::windowing::window::gpu_window

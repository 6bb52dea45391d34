#pragma once

// A GPU window: a bare, transparent native window attached to a managed
// window's host window and placed over an element of its page, carrying a GPU
// surface for the renderer to draw into and, at most, one media pipeline
// whose life ends with the window.
//
// Threads: made, used and dropped on the webview application's main thread.
// The surface is created here but not configured: the renderer configures it
// with its device, on its own thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gpu/device.hpp"
#include "shared_lib/gpu/surface.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "webview/application.hpp"
#include "windowing/window/types.hpp"

namespace shared_lib::windowing::window {

// The graphics engine's GPU objects, shared with the windows it opens.
struct GpuHandles {
    std::shared_ptr<gpu::Instance> instance;
    std::shared_ptr<gpu::Adapter> adapter;
    std::shared_ptr<gpu::Device> device;
};

}  // namespace shared_lib::windowing::window

namespace shared_lib::windowing::window::gpu_window {

inline constexpr std::string_view kLogTarget = "shared_lib::windowing::window::gpu_window";

class GpuWindow {
public:
    // Opens "window-gpu_window-<id>" over `parent` (a host window's label)
    // with the parent's theme, places it and makes its surface. Errors:
    // "Failed to get gpu window position" / "…size" (identifier `id`), those
    // of `create_empty_window`, and "Failed to create gpu surface" (the
    // window is closed again).
    static AppResult<std::unique_ptr<GpuWindow>> create(webview::Application& app, const std::string& parent,
                                                        std::string id, const GpuHandles& gpu,
                                                        const types::WindowTransform& placement);
    // Stops the pipeline, then asks the application to close the window.
    ~GpuWindow();
    GpuWindow(const GpuWindow&) = delete;
    GpuWindow& operator=(const GpuWindow&) = delete;

    const std::string& window() const { return window_; }
    const std::string& id() const { return id_; }
    gpu::Surface& surface() { return *surface_; }
    void set_pipeline(std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline) { pipeline_ = std::move(pipeline); }

private:
    GpuWindow(webview::Application& app, std::string window, std::string id, gpu::Surface surface)
        : app_(app), window_(std::move(window)), id_(std::move(id)), surface_(std::move(surface)) {}

    webview::Application& app_;
    std::string window_;
    std::string id_;
    std::optional<gpu::Surface> surface_;
    std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline_;
};

}  // namespace shared_lib::windowing::window::gpu_window

namespace shared_lib::windowing::window {
using gpu_window::GpuWindow;
}

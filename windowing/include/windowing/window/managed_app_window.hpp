#pragma once

// Managed app windows: panels of the web interface floating over the main
// window. A panel is a bare transparent host window ("window-<label>-ui")
// attached to its parent and, attached to the host, a transparent webview
// window ("wodal-<label>") showing a page of the interface. The main window's
// page drives the panel through events named by the panel's `id` (place,
// show, hide); the panel's page through "wodal-inbound-event" (show, hide,
// GPU surfaces, a reload's webviewReady). Every show and hide is announced
// to all pages as "wodal-outbound-event" {"wodalId", "visible"}; every "gpu"
// event is answered with "gpu-outbound-event" {"type": "gpuReady",
// "resourceId"}.
//
// A listener takes events only from the window it listens to (the parent
// for the control events, the panel's own page for the others), so one
// panel's page cannot drive another panel.
//
// Threads: the webview application's main thread: `create` and every
// listener (the application calls listeners there). `show` and `hide` may be
// called from any thread: off the main thread they are posted to it and not
// awaited. Nothing waits on another thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/record.hpp"
#include "webview/application.hpp"
#include "windowing/window/gpu_window.hpp"

namespace shared_lib::windowing::window {

inline constexpr std::string_view kLogTarget = "shared_lib::windowing::window";
inline constexpr std::string_view kInboundEvent = "wodal-inbound-event";
inline constexpr std::string_view kOutboundEvent = "wodal-outbound-event";
inline constexpr std::string_view kGpuOutboundEvent = "gpu-outbound-event";

struct ManagedWindowConfig {
    std::string label;
    // The application page the panel shows ("panel.html").
    std::string url;
    bool center = false;
    bool scroll_x = false;
    bool scroll_y = false;
    bool operator==(const ManagedWindowConfig&) const = default;
};
// {"label", "url", "center", "scrollX", "scrollY"}
const json::RecordSpec<ManagedWindowConfig>& json_record(std::type_identity<ManagedWindowConfig>);

// Opens the empty window "window-<config.label>" attached to `parent`: not
// resizable, undecorated, transparent, centred when asked. Errors (code
// Error, the new label as identifier, the framework's error as cause):
// "Failed to get parent window handle", "Failed to create empty window".
AppResult<std::string> create_empty_window(webview::Application& app, const ManagedWindowConfig& config,
                                           const std::string& parent, std::optional<webview::Theme> theme);

// The GPU windows of one panel by resource identifier.
struct GpuWindows {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<GpuWindow>, std::less<>> windows;
};

class ManagedAppWindow {
public:
    // `parent`: the label of the window the panel belongs to; "main" when
    // none is given. Errors as `create_empty_window`, then "Failed to get
    // parent window handle" (host gone), "Failed to create webview window"
    // and "Failed to get webview window handle", without identifier.
    static AppResult<std::unique_ptr<ManagedAppWindow>> create(webview::Application& app,
                                                               std::optional<std::string> parent,
                                                               ManagedWindowConfig config,
                                                               std::optional<webview::Theme> theme, GpuHandles gpu);
    // Releases only this value's handles: the windows and their listeners
    // stay for the life of the application.
    ~ManagedAppWindow() = default;

    // Shows (hides) every window of the list, logging each failure, then
    // announces it; always succeeds.
    static AppResult<void> show(webview::Application& app, const std::vector<std::string>& windows,
                                const std::string& wodal_id);
    static AppResult<void> hide(webview::Application& app, const std::vector<std::string>& windows);

    // A random version-4 UUID (36 characters); also the control event's name.
    const std::string& id() const { return id_; }
    const std::string& label() const { return config_.label; }
    const ManagedWindowConfig& config() const { return config_; }
    const std::string& parent_window() const { return parent_; }
    // The host and the webview window, by label.
    const std::string& window() const { return window_; }
    const std::string& webview_window() const { return webview_window_; }
    bool visible() const;
    std::optional<std::string> wodal_id() const;
    // The resource identifiers of the panel's GPU windows.
    std::vector<std::string> gpu_window_ids() const;

    struct Shared;

private:
    ManagedAppWindow() = default;
    std::string id_;
    ManagedWindowConfig config_;
    std::string parent_;
    std::string window_;
    std::string webview_window_;
    std::shared_ptr<Shared> shared_;
};

// A random version-4 UUID in hyphenated lower-case form.
std::string random_uuid_v4();

}  // namespace shared_lib::windowing::window

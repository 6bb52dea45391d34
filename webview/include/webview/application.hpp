#pragma once

// The webview layer's application: the GTK main loop on the main thread, a
// registry of labelled windows (each holding one webview, or none), the
// layer's own window commands, the loopback transport, the app URI scheme
// that serves the embedded web interface, IPC from pages to the program's
// command handler (checked against the access tables), and an event bus
// between pages and native listeners.
//
// Thread contract: create, run, the window methods and the destructor belong
// to the main thread (the thread that created the application). `post`,
// `quit`, `emit`, `emit_to`, `listen` and `unlisten` may be called from any
// thread.
// Native listeners and posted tasks run on the main thread. After
// destruction has begun, posting is refused and pending tasks are dropped,
// so threads that still post never wait on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"
#include "webview/assets/asset_request.hpp"
#include "webview/assets/embedded_assets.hpp"
#include "webview/ipc.hpp"
#include "webview/loopback.hpp"
#include "webview/plugin.hpp"
#include "webview/render_view.hpp"
#include "webview/window_config.hpp"
#include "webview/window_icon.hpp"

namespace webview {

inline constexpr std::string_view kLogTarget = "webview";

struct ApplicationOptions {
    // Both must outlive the application (they live in the start-up context).
    const assets::EmbeddedAssets* assets = nullptr;
    const acl::AccessTables* access = nullptr;
    assets::ServingPolicy serving;
    CommandHandler commands;
    LoopbackOptions loopback;
    // Registered in this order; two plugins may not share a name.
    PluginList plugins;
    // Shown by every window; must outlive the application when given.
    const WindowIcon* window_icon = nullptr;
};

// An event from a page: its name, its payload as JSON text, and the label
// of the window that sent it.
struct Event {
    std::string name;
    std::string payload;
    std::string source_label;
};

// What happened to a window. Sizes are physical pixels, width first.
struct WindowEvent {
    enum class Kind { Resized, CloseRequested, FocusChanged, Destroyed };
    Kind kind;
    std::string label;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool focused = false;
};

// The appearance windows take: forced light or dark, or the desktop's.
using ListenerId = std::uint64_t;
using Listener = std::function<void(const Event&)>;

class Application {
public:
    // Starts GTK on the calling thread; fails without a display, and when the
    // loopback transport is on but cannot listen.
    static shared_lib::AppResult<std::unique_ptr<Application>> create(ApplicationOptions options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Opens a window with a webview on `config.url` under the app scheme,
    // attached to `config.parent` when it names one.
    shared_lib::AppResult<void> open_window(const WindowConfig& config);
    // Opens a window without a webview (the "window-…" windows that hold a
    // managed window's native surfaces).
    shared_lib::AppResult<void> open_empty_window(const WindowConfig& config);
    shared_lib::AppResult<void> close_window(std::string_view label);

    // Either kind of window, by label ("Window `x` not found" otherwise).
    shared_lib::AppResult<void> show_window(std::string_view label);
    shared_lib::AppResult<void> hide_window(std::string_view label);
    shared_lib::AppResult<bool> is_window_visible(std::string_view label) const;
    // Main thread: shows a webview window and gives it the focus once its
    // page has finished its first load, so that it maps with the page's own
    // first paint instead of an empty window; after `limit` it is shown
    // whatever its page does. A window already loaded, or without a page, is
    // shown at once.
    shared_lib::AppResult<void> show_window_when_loaded(std::string_view label, std::chrono::milliseconds limit);
    // Moves and/or resizes a window; a position is relative to the parent's
    // origin for an attached window, to the screen's otherwise. Sides below 1
    // become 1.
    shared_lib::AppResult<void> place_window(std::string_view label, std::optional<std::pair<int, int>> position,
                                             std::optional<std::pair<int, int>> size);
    struct Geometry {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    // The position (screen) and size last requested of the window.
    shared_lib::AppResult<Geometry> window_geometry(std::string_view label) const;
    shared_lib::AppResult<std::optional<Theme>> window_theme(std::string_view label) const;
    shared_lib::AppResult<std::optional<std::string>> window_parent(std::string_view label) const;
    // The window's X11 window id (the window is realised first); an error on
    // other displays.
    shared_lib::AppResult<std::uint64_t> native_window(std::string_view label);
    // Whether the calling thread is the application's main thread.
    bool on_main_thread() const;
    // Loads any address in a window's webview (pages not ours get no IPC).
    shared_lib::AppResult<void> navigate(std::string_view label, std::string_view uri);
    std::vector<std::string> window_labels() const;
    // The appearance of the window with `label` (GTK 3 keeps one for the
    // whole application).
    shared_lib::AppResult<void> set_theme(std::string_view label, Theme theme);
    // Puts a render view under the window's page and makes the page's
    // background transparent; a second call gives the same view.
    shared_lib::AppResult<std::shared_ptr<RenderView>> add_render_view(std::string_view label);
    // The address of the page a window shows.
    shared_lib::AppResult<std::string> page_uri(std::string_view label) const;

    // Runs `body` as the body of an async function in a window's page; the
    // callback gets its awaited result as JSON text, on the main thread.
    void run_script(std::string_view label, std::string_view body,
                    std::function<void(shared_lib::AppResult<std::string>)> done);
    // Called on the main thread when a window's page has loaded.
    void on_page_loaded(std::function<void(std::string_view label, std::string_view uri)> callback);

    // Called on the main thread for every window's events. A close request
    // is never vetoed.
    void on_window_event(std::function<void(const WindowEvent&)> callback);
    // Main thread: a window takes the focus.
    shared_lib::AppResult<void> focus_window(std::string_view label);
    // Main thread: the appearance of every window, present and future.
    void set_theme(Theme theme);

    // Runs the main loop until `quit`.
    void run();
    void quit();
    // Queues `task` for the main thread; false once tear-down has begun.
    bool post(std::function<void()> task);

    // Native → pages: to every window, or to the window with `label`.
    // `payload` must be JSON text.
    shared_lib::AppResult<void> emit(std::string_view event, std::string_view payload);
    shared_lib::AppResult<void> emit_to(std::string_view label, std::string_view event, std::string_view payload);
    // Pages → native: called for each event of that name a page emits.
    ListenerId listen(std::string event, Listener listener);
    void unlisten(ListenerId id);

    // The loopback transport's port and token while it runs (loopback.hpp).
    std::optional<LoopbackEndpoint> loopback_endpoint() const;

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace webview

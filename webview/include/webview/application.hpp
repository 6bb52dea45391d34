#pragma once

// The webview layer's application: the GTK main loop on the main thread, a
// registry of labelled windows each holding one webview, the app URI scheme
// that serves the embedded web interface, IPC from pages to the program's
// command handler (checked against the access tables), and an event bus
// between pages and native listeners.
//
// Thread contract: create, run, the window methods and the destructor belong
// to the main thread (the thread that created the application). `post`,
// `quit`, `emit`, `emit_to`, `listen` and `unlisten` may be called from any
// thread. Native listeners and posted tasks run on the main thread. After
// destruction has begun, posting is refused and pending tasks are dropped,
// so threads that still post never wait on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
};

// A window's appearance: forced light or dark, or the system's.
enum class Theme { Light, Dark, System };

// An event from a page: its name, its payload as JSON text, and the label
// of the window that sent it.
struct Event {
    std::string name;
    std::string payload;
    std::string source_label;
};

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

    // Opens a window with a webview on `config.url` under the app scheme.
    shared_lib::AppResult<void> open_window(const WindowConfig& config);
    shared_lib::AppResult<void> close_window(std::string_view label);
    // Loads any address in a window's webview (pages not ours get no IPC).
    shared_lib::AppResult<void> navigate(std::string_view label, std::string_view uri);
    std::vector<std::string> window_labels() const;
    shared_lib::AppResult<void> set_theme(std::string_view label, Theme theme);
    shared_lib::AppResult<void> show_window(std::string_view label);
    shared_lib::AppResult<void> focus_window(std::string_view label);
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

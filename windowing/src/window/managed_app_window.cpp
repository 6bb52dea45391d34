/*
 * Builds a panel from two windows, an empty host over the parent and a page window over the host,
 * and drives it by events. Two listeners, one for the parent's page and one for the panel's own,
 * each parse a payload, drop it if its index is stale, and dispatch it to a Shared object. Shared
 * shows, hides and places the host, keeps the visible state and owns the GPU windows by resource
 * id. Changes of state are announced back to the pages as JSON events. Showing and hiding have to
 * run on the main thread, so calls from other threads are posted there.
 */
#include "windowing/window/managed_app_window.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <random>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/logging/log.hpp"
#include "windowing/native.hpp"
#include "windowing/window/events.hpp"

namespace shared_lib::windowing::window {

using errors::ErrorCode;
using errors::application::create_generic_error;
namespace logging = shared_lib::logging;
using namespace events;

// The table is a function-local static, built on the first call, so the returned reference stays
// valid for later callers. The JSON keys are camel case where the members are not: scroll_x is
// read from "scrollX".
const json::RecordSpec<ManagedWindowConfig>& json_record(std::type_identity<ManagedWindowConfig>) {
    static const json::RecordSpec<ManagedWindowConfig> spec{"ManagedWindowConfig",
                                                            {
                                                                json::field<&ManagedWindowConfig::label>("label"),
                                                                json::field<&ManagedWindowConfig::url>("url"),
                                                                json::field<&ManagedWindowConfig::center>("center"),
                                                                json::field<&ManagedWindowConfig::scroll_x>("scrollX"),
                                                                json::field<&ManagedWindowConfig::scroll_y>("scrollY"),
                                                            }};
    return spec;
}

std::string random_uuid_v4() {
    std::random_device entropy;
    std::array<std::uint8_t, 16> bytes{};
    // Each byte takes its own draw from the random device, and the cast keeps the low eight bits.
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(entropy());
    // The high half of byte 6 becomes the version digit 4 and the top two bits of byte 8 become
    // binary 10. A random 0xab in byte 6 turns into 0x4b; in byte 8, 0xff turns into 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go in front of bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping: 32
        // digits and 4 hyphens, 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

namespace {

webview::WindowConfig bare_window(std::string label, std::optional<std::string> parent,
                                  std::optional<webview::Theme> theme) {
    webview::WindowConfig window;
    // The title copies the label before the next line moves it away; in the other order the title
    // would be taken from a moved-from string.
    window.title = label;
    window.label = std::move(label);
    window.resizable = false;
    window.decorations = false;
    window.transparent = true;
    window.fullscreen = false;
    window.parent = std::move(parent);
    window.theme = theme;
    return window;
}

// Without an id the "wodalId" key is left out rather than sent as null, so hiding yields
// {"visible":false}. The id goes through the JSON library so that quotes and backslashes in it are
// escaped.
std::string outbound_payload(const std::optional<std::string>& wodal_id, bool visible) {
    std::string payload = "{";
    if (wodal_id) payload += "\"wodalId\":" + nlohmann::json(*wodal_id).dump() + ",";
    payload += std::string("\"visible\":") + (visible ? "true" : "false") + "}";
    return payload;
}

// A failed emit is logged and goes no further, so show and hide still report success when no page
// could be told.
void announce(webview::Application& app, const std::optional<std::string>& wodal_id, bool visible) {
    if (auto emitted = app.emit(kOutboundEvent, outbound_payload(wodal_id, visible)); !emitted)
        logging::log(kLogTarget, logging::Level::err, "Failed to emit show modal event: {}", emitted.error().display());
}

}  // namespace

// Returns the label the window was really opened under, with "window-" in front of config.label.
// Callers must use that label for later lookups, not the one they passed in.
AppResult<std::string> create_empty_window(webview::Application& app, const ManagedWindowConfig& config,
                                           const std::string& parent, std::optional<webview::Theme> theme) {
    std::string label = "window-" + config.label;
    // Asking for the parent's geometry is a probe for its existence. It gives a missing parent its
    // own error message before an attempt to open anything.
    if (auto handle = app.window_geometry(parent); !handle)
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get parent window handle", label,
                                                    handle.error().as_cause()));
    auto window = bare_window(label, parent, theme);
    window.center = config.center;
    if (auto opened = app.open_empty_window(window); !opened)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Failed to create empty window", label, opened.error().as_cause()));
    return label;
}

// Shows the given windows and announces the id. Off the main thread a success result means only
// that the request was passed on; failures in the posted run end up in the log.
AppResult<void> ManagedAppWindow::show(webview::Application& app, const std::vector<std::string>& windows,
                                       const std::string& wodal_id) {
    if (!app.on_main_thread()) {
        // GTK belongs to the main thread: the request is handed over, not awaited.
        app.post([&app, windows, wodal_id] { (void)show(app, windows, wodal_id); });
        return {};
    }
    // A window that fails to show does not stop the others, and the announcement goes out in
    // either case.
    for (const auto& window : windows) {
        if (auto shown = app.show_window(window); !shown)
            logging::log(kLogTarget, logging::Level::err, "Failed to show window: {}", shown.error().display());
    }
    announce(app, wodal_id, true);
    return {};
}

// Mirrors show, with the same handover to the main thread. The announcement carries no id.
AppResult<void> ManagedAppWindow::hide(webview::Application& app, const std::vector<std::string>& windows) {
    if (!app.on_main_thread()) {
        app.post([&app, windows] { (void)hide(app, windows); });
        return {};
    }
    for (const auto& window : windows) {
        if (auto hidden = app.hide_window(window); !hidden)
            logging::log(kLogTarget, logging::Level::err, "Failed to hide window: {}", hidden.error().display());
    }
    announce(app, std::nullopt, false);
    return {};
}

// What both listeners share with the panel.
struct ManagedAppWindow::Shared {
    webview::Application& app;
    std::string host;
    std::vector<std::string> windows;  // shown and hidden together: the host
    GpuHandles gpu;
    // Code that needs both locks takes visible_lock first and wodal_lock second, as set_state and
    // reannounce do. Keeping to that order rules out a deadlock between them.
    mutable std::shared_mutex visible_lock;
    bool visible = false;
    mutable std::shared_mutex wodal_lock;
    std::optional<std::string> wodal_id;
    std::shared_ptr<GpuWindows> gpu_windows = std::make_shared<GpuWindows>();

    // Both values change under both locks, so a reader holding both, such as reannounce, does not
    // see a new visibility with an old id.
    void set_state(bool now_visible, std::optional<std::string> id) {
        std::unique_lock visible_guard(visible_lock);
        std::unique_lock wodal_guard(wodal_lock);
        visible = now_visible;
        wodal_id = std::move(id);
    }

    // The name is qualified to reach the static ManagedAppWindow::show, which does the window work
    // and the announcement. The state is recorded afterwards, even if a single window could not be
    // shown.
    void show(const std::string& id) {
        if (auto shown = ManagedAppWindow::show(app, windows, id); !shown)
            logging::log(kLogTarget, logging::Level::err, "Failed to show window: {}", shown.error().display());
        set_state(true, id);
    }

    void hide() {
        if (auto hidden = ManagedAppWindow::hide(app, windows); !hidden)
            logging::log(kLogTarget, logging::Level::err, "Failed to hide window: {}", hidden.error().display());
        set_state(false, std::nullopt);
    }

    // Repeats the present state for a page that has just loaded and missed earlier announcements.
    // Holding the read locks during the call is possible because the static show and hide do not
    // take them.
    void reannounce() {
        std::shared_lock visible_guard(visible_lock);
        std::shared_lock wodal_guard(wodal_lock);
        if (visible && wodal_id) {
            (void)ManagedAppWindow::show(app, windows, *wodal_id);
        } else {
            (void)ManagedAppWindow::hide(app, windows);
        }
    }

    void place(const DomRect& rect) {
        std::vector<types::Placement> placements;
        // The rectangle is applied unchanged to each window, and the placements are handed over in
        // one call.
        for (const auto& window : windows) placements.emplace_back(window, types::to_window_transform(rect, false));
        native::set_window_transform(app, placements);
    }

    // Creates the window for a resource id on its first event and moves it on later ones. The
    // mutex is held throughout, so two events for one id cannot both find it absent and create it
    // twice.
    AppResult<void> on_gpu_surface(const GpuSurfaceEvent& event) {
        std::lock_guard lock(gpu_windows->mutex);
        auto& map = gpu_windows->windows;
        if (auto found = map.find(event.resource_id); found != map.end()) {
            const types::Placement placed{found->second->window(), types::to_window_transform(event.transform, true)};
            native::set_window_transform(app, std::span(&placed, 1));
            return {};
        }
        auto window =
            GpuWindow::create(app, host, event.resource_id, gpu, types::to_window_transform(event.transform, false));
        if (!window) return std::unexpected(window.error());
        // The map gains an entry only after creation has succeeded, so a failed id is tried afresh
        // on its next event.
        map.emplace(event.resource_id, std::move(*window));
        return {};
    }

    void on_gpu_destroy(const std::string& resource_id) {
        // Declared outside the locked block so that the GPU window is destroyed after the mutex is
        // released. Its destructor stops a pipeline, and other users of the map should not wait
        // for that.
        std::unique_ptr<GpuWindow> removed;
        {
            std::lock_guard lock(gpu_windows->mutex);
            auto found = gpu_windows->windows.find(resource_id);
            if (found == gpu_windows->windows.end()) return;
            removed = std::move(found->second);
            gpu_windows->windows.erase(found);
        }
    }

    void on_gpu(const GpuSurfaceEvent& event) {
        if (auto made = on_gpu_surface(event); !made)
            logging::log(kLogTarget, logging::Level::err, "Failed to create gpu window: {}", made.error().display());
        // The ready answer is sent whether or not the surface could be made, so a page waiting for
        // it is not left hanging.
        const std::string payload =
            "{\"type\":\"gpuReady\",\"resourceId\":" + nlohmann::json(event.resource_id).dump() + "}";
        if (auto emitted = app.emit(kGpuOutboundEvent, payload); !emitted)
            logging::log(kLogTarget, logging::Level::err, "Failed to emit gpu ready event: {}",
                         emitted.error().display());
    }
};

namespace {

enum class Listener { Control, Page };

// Reads, orders and dispatches the events of one listener.
class EventHandler {
public:
    EventHandler(std::shared_ptr<ManagedAppWindow::Shared> shared, Listener which)
        : shared_(std::move(shared)), which_(which) {}

    // Runs one event through parsing, the order check and dispatch. A payload that cannot be
    // parsed is logged and dropped before the index is touched, so it does not affect which
    // messages are accepted next.
    void operator()(const webview::Event& event) {
        auto parsed = deserialize(event.payload);
        if (!parsed) {
            const std::string indent(24, ' ');
            logging::log(kLogTarget, logging::Level::warn, "{}\n{}Error: {},\n{}Payload: {}",
                         which_ == Listener::Control ? "Failed to parse managed window message."
                                                     : "Failed to parse managed webview window message.",
                         indent, parsed.error().text(), indent, debug::DebugForm::str(event.payload).compact());
            return;
        }
        const std::int64_t index = event_index(*parsed);
        const std::int64_t last = last_index_->load();
        // Indexes must rise strictly: after 4, another 4 is dropped and 5 is taken. An index of -1
        // means the message carries none and skips the check.
        if (index != -1 && index <= last) {
            logging::log(kLogTarget, logging::Level::warn, "{}{} <= {}",
                         which_ == Listener::Control ? "Managed window even message index out of order: "
                                                     : "Managed webview window even message index out of order: ",
                         index, last);
            return;
        }
        // An unnumbered message stores -1, which restarts the count, so after webviewReady even
        // index 0 is accepted. A new listener starts at 0, so its first numbered message needs at
        // least 1.
        last_index_->store(index);
        // The variant picks the matching handle overload below. Some overloads ignore events meant
        // for the other listener, but by then the index has already been counted.
        std::visit([&](const auto& e) { handle(e); }, *parsed);
    }

private:
    bool page() const { return which_ == Listener::Page; }

    void handle(const GpuSurfaceEvent& e) {
        if (page()) shared_->on_gpu(e);
    }
    void handle(const GpuDestroyEvent& e) {
        if (page()) shared_->on_gpu_destroy(e.resource_id);
    }
    void handle(const GpuReadyEvent&) {}
    void handle(const ReadyEvent& e) {
        if (!page()) shared_->place(e.transform);
    }
    // Panels do not scroll their host.
    void handle(const ScrollEvent&) {}
    void handle(const WindowTransformEvent& e) {
        if (!page()) shared_->place(e.transform);
    }
    // Show and hide act from either listener, so both the parent's page and the panel's own page
    // can switch the panel.
    void handle(const ShowEvent& e) { shared_->show(e.wodal_id); }
    void handle(const HideEvent&) { shared_->hide(); }
    void handle(const WebviewReady&) {
        if (page()) shared_->reannounce();
    }

    std::shared_ptr<ManagedAppWindow::Shared> shared_;
    Listener which_;
    // Shared by the copies the application keeps of this listener.
    std::shared_ptr<std::atomic<std::int64_t>> last_index_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace

// With the label "settings" the host becomes "window-settings-ui" and the page window
// "wodal-settings". The host must be opened first, since the page window names it as its parent.
AppResult<std::unique_ptr<ManagedAppWindow>> ManagedAppWindow::create(webview::Application& app,
                                                                      std::optional<std::string> parent,
                                                                      ManagedWindowConfig config,
                                                                      std::optional<webview::Theme> theme,
                                                                      GpuHandles gpu) {
    std::unique_ptr<ManagedAppWindow> window(new ManagedAppWindow());
    window->parent_ = parent.value_or("main");
    window->id_ = random_uuid_v4();
    ManagedWindowConfig host_config = config;
    host_config.label += "-ui";
    auto host = create_empty_window(app, host_config, window->parent_, theme);
    if (!host) return std::unexpected(host.error());
    window->window_ = *host;

    const std::string webview_label = "wodal-" + config.label;
    if (!app.window_geometry(window->window_))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get parent window handle"));
    auto webview_config = bare_window(webview_label, window->window_, theme);
    webview_config.url = config.url;
    if (!app.open_window(webview_config))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to create webview window"));
    if (!app.window_geometry(webview_label))
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get webview window handle"));
    window->webview_window_ = webview_label;
    // config is moved only now because its label and url were still needed above.
    window->config_ = std::move(config);

    // Both listeners below get a copy of this pointer, so the shared state lives as long as either
    // of them, and they act on the same visibility and GPU windows.
    window->shared_ = std::shared_ptr<Shared>(
        new Shared{.app = app, .host = window->window_, .windows = {window->window_}, .gpu = std::move(gpu)});
    // Control events come from the parent's page, the others from the panel's own.
    app.listen(window->id_, [handler = EventHandler(window->shared_, Listener::Control),
                             source = window->parent_](const webview::Event& event) mutable {
        if (event.source_label == source) handler(event);
    });
    // This event name is the same for all panels, so the comparison of source labels is what keeps
    // one panel from acting on another's messages. Control events are named by the panel's random
    // id instead.
    app.listen(std::string(kInboundEvent), [handler = EventHandler(window->shared_, Listener::Page),
                                            source = webview_label](const webview::Event& event) mutable {
        if (event.source_label == source) handler(event);
    });
    const types::Placement initial{window->window_, types::WindowTransform{.flag = true}};
    native::set_window_transform(app, std::span(&initial, 1));
    return window;
}

// Visibility and id are read under separate locks, so calling visible and then wodal_id may
// straddle a change.
bool ManagedAppWindow::visible() const {
    std::shared_lock lock(shared_->visible_lock);
    return shared_->visible;
}

std::optional<std::string> ManagedAppWindow::wodal_id() const {
    std::shared_lock lock(shared_->wodal_lock);
    return shared_->wodal_id;
}

// Copies the ids under the mutex; the result is a snapshot that later events do not alter.
std::vector<std::string> ManagedAppWindow::gpu_window_ids() const {
    std::lock_guard lock(shared_->gpu_windows->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, window] : shared_->gpu_windows->windows) ids.push_back(id);
    return ids;
}

}  // namespace shared_lib::windowing::window

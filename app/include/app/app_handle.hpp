#pragma once

// The handle every part of the shell holds: the webview application (when
// there is one), the shared asynchronous runtime that runs commands and
// tasks, the program's folders, the settings that tests replace (secret
// backend, network check), and the registry where the application state is
// managed once it is built. Copies share one registry.
//
// Thread contract: every member may be called from any thread. `post` and
// `emit` reach the main thread through the webview layer's queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths.hpp"
#include "app/store/store.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/ws/config.hpp"

namespace webview {
class Application;
}

namespace app {

class AppState;

// The connectivity check of the system refresh task.
struct NetworkCheck {
    // Host (and port) of the trace endpoint; "https://<host>/cdn-cgi/trace".
    std::string host = "www.cloudflare.com";
    // Extra trust anchors (PEM) in place of the system store, for every
    // request to the service too.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds cpu_period{1000};
    std::chrono::milliseconds network_period{10000};
};

// "scheme://host[:port][/…]" as the build writes the service's address; the
// scheme and path are dropped (the link always uses TLS).
shared_lib::AppResult<shared_lib::ws::config::ServiceAddress> service_address(std::string_view url);

// The public STUN server every peer connection carries, as
// "stun://" + host + ":3478".
inline constexpr std::string_view kDefaultStunHost = "stun.cloudflare.com";

struct AppOptions {
    webview::Application* application = nullptr;
    shared_lib::async::RuntimeHandle runtime;
    shared_lib::AppResult<AppDirs> dirs = AppDirs{};
    store::SecretBackend secret_backend = store::SecretBackend::Automatic;
    NetworkCheck network;
    // The service's address; empty: the build's setting.
    std::string service_url;
    // The service the multiplayer link talks to; the build's address when unset.
    std::optional<shared_lib::ws::config::ServiceAddress> service;
    // The STUN server's host for every peer connection (port 3478 unless it
    // names one, "host:port"); none (tests on loopback) gives the peers no
    // STUN server.
    std::optional<std::string> stun_host = std::string(kDefaultStunHost);
    // Where events go when there is no webview application (tests).
    std::function<void(std::string_view event, std::string_view payload)> event_sink;
};

class AppHandle {
public:
    explicit AppHandle(AppOptions options);

    webview::Application* application() const;
    const shared_lib::async::RuntimeHandle& runtime() const;
    // Where IPC command tasks run: one strand of the runtime, so that the
    // commands of a page start, and queue on the studio's lock, in the order
    // they came (a drag sends its moves without waiting for each answer).
    // Empty without a runtime.
    boost::asio::any_io_executor command_executor() const;
    const shared_lib::AppResult<AppDirs>& dirs() const;
    store::DataDir data_dir() const;
    store::SecretBackend secret_backend() const;
    const NetworkCheck& network() const;
    // "http(s)://host[:port]", without a trailing "/".
    std::string service_url() const;
    // The service's address (always reached over TLS), or why the build's
    // address cannot be read.
    shared_lib::AppResult<shared_lib::ws::config::ServiceAddress> service() const;
    const std::optional<std::string>& stun_host() const;

    // To every window (payload is JSON text), then to the program's own
    // listeners of that event (on the calling thread).
    shared_lib::AppResult<void> emit(std::string_view event, std::string_view payload) const;
    // The program's own listeners of what it emits (the controller relays
    // the studio events). A listener must not block; ids start at 1.
    std::uint64_t listen(std::string event, std::function<void(std::string_view payload)> listener) const;
    void unlisten(std::uint64_t id) const;
    // Runs `task` on the main thread; false when no loop takes it.
    bool post(std::function<void()> task) const;

    // The managed state, or null before it is registered.
    std::shared_ptr<AppState> state() const;
    // A state is being built: `close_registry` waits for it to be handed
    // over, so that a state built while the exit begins is torn down too.
    void begin_build() const;
    // The build ended without a state.
    void end_build() const;
    // Registers the state once (and ends a build in progress); a second
    // one, or one that comes after `close_registry`, is refused (false).
    bool manage(std::shared_ptr<AppState> state) const;
    // At exit: no state is registered from now on; takes the registered one
    // out and gives it, after waiting up to `build_wait` for a build in
    // progress. `state()` answers null from then on: the state's own parts
    // hold handles, so a registry that kept it would keep it alive for good.
    std::shared_ptr<AppState> close_registry(std::chrono::nanoseconds build_wait = {}) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace app

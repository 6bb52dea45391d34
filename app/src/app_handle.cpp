/*
 * Gives the parts of the application one shared handle on the start-up options, the event bus and
 * the registered application state. Events go to the application, or without one to the configured
 * sink, and then to the listeners registered here. The state passes through a small life cycle: a
 * build is announced, ends with the state registered or given up, and closing the registry takes
 * the state out for good. One mutex guards the listeners and that life cycle, while the options
 * are set at construction and read without it.
 */
#include "app/app_handle.hpp"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "app/context/configuration.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/application.hpp"

namespace app {

struct AppHandle::Shared {
    AppOptions options;
    // Empty when the options bring no runtime; otherwise a strand, so handlers posted to it never
    // run at the same time.
    boost::asio::any_io_executor commands;
    mutable std::mutex mutex;
    // Signalled whenever `building` turns false; `close_registry` waits on it.
    std::condition_variable built;
    std::shared_ptr<AppState> state;
    bool building = false;
    // Never reset: once set, `manage` refuses every state.
    bool closed = false;
    // Ordered by id, so listeners of an event are called in the order they registered.
    std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string_view)>>> listeners;
    std::uint64_t next_listener = 0;
};

AppHandle::AppHandle(AppOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
    if (shared_->options.runtime) shared_->commands = boost::asio::make_strand(shared_->options.runtime->executor());
}

webview::Application* AppHandle::application() const { return shared_->options.application; }
const shared_lib::async::RuntimeHandle& AppHandle::runtime() const { return shared_->options.runtime; }
boost::asio::any_io_executor AppHandle::command_executor() const { return shared_->commands; }
const shared_lib::AppResult<AppDirs>& AppHandle::dirs() const { return shared_->options.dirs; }
store::SecretBackend AppHandle::secret_backend() const { return shared_->options.secret_backend; }
const NetworkCheck& AppHandle::network() const { return shared_->options.network; }

const std::optional<std::string>& AppHandle::stun_host() const { return shared_->options.stun_host; }

// A configured address made only of slashes counts as empty and falls back to the default.
std::string AppHandle::service_url() const {
    std::string_view url = shared_->options.service_url;
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url.empty() ? context::service_url() : url);
}

shared_lib::AppResult<shared_lib::ws::config::ServiceAddress> AppHandle::service() const {
    // An address given in the options is returned as it is, without the `ca_file` step below.
    if (shared_->options.service) return *shared_->options.service;
    auto address = service_address(service_url());
    // The anchors that are trusted for the service's REST calls are trusted
    // for its sockets too.
    if (address) address->ca_file = network().ca_file;
    return address;
}

shared_lib::AppResult<shared_lib::ws::config::ServiceAddress> service_address(std::string_view url) {
    const auto refuse = [url] {
        return std::unexpected(shared_lib::errors::application::create_generic_error(
            shared_lib::ErrorCode::Error, fmt::format("Cannot read the service address {}", url)));
    };
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    shared_lib::ws::config::ServiceAddress address;
    // "[::1]:3040" keeps its brackets: the host goes into addresses as it stands.
    const auto host_end = rest.starts_with('[') ? rest.find(']') : std::string_view::npos;
    if (rest.starts_with('[') && host_end == std::string_view::npos) return refuse();
    // In a bracketed host the search starts at the bracket's end, so the colons inside "[::1]" are
    // not taken for the port's.
    const auto colon = rest.find(':', host_end == std::string_view::npos ? 0 : host_end);
    address.host = std::string(rest.substr(0, colon));
    if (address.host.empty() || address.host.find('@') != std::string::npos) return refuse();
    if (colon != std::string_view::npos) {
        const auto digits = rest.substr(colon + 1);
        unsigned port = 0;
        const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // The digits must be read to their end: "80x", an empty port, 0 and 70000 are all refused.
        if (failed != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return refuse();
        address.port = static_cast<std::uint16_t>(port);
    }
    return address;
}

store::DataDir AppHandle::data_dir() const {
    if (!dirs()) return std::unexpected(dirs().error());
    return dirs()->data;
}

shared_lib::AppResult<void> AppHandle::emit(std::string_view event, std::string_view payload) const {
    if (auto* application = shared_->options.application) {
        // A failed send returns here, before the local listeners are told.
        if (auto sent = application->emit(event, payload); !sent) return sent;
    } else if (shared_->options.event_sink) {
        shared_->options.event_sink(event, payload);
    }
    // Copied under the lock and called after it, so a listener may itself call `listen`,
    // `unlisten` or `emit` without deadlock. One removed in between can still get this event.
    std::vector<std::function<void(std::string_view)>> matching;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, entry] : shared_->listeners)
            if (entry.first == event) matching.push_back(entry.second);
    }
    for (const auto& listener : matching) listener(payload);
    return {};
}

std::uint64_t AppHandle::listen(std::string event, std::function<void(std::string_view)> listener) const {
    std::lock_guard lock(shared_->mutex);
    // Ids start at 1.
    shared_->listeners.emplace(++shared_->next_listener, std::pair{std::move(event), std::move(listener)});
    return shared_->next_listener;
}

void AppHandle::unlisten(std::uint64_t id) const {
    std::lock_guard lock(shared_->mutex);
    shared_->listeners.erase(id);
}

// False without an application; the task is then dropped, not run.
bool AppHandle::post(std::function<void()> task) const {
    auto* application = shared_->options.application;
    return application && application->post(std::move(task));
}

// Null until `manage` accepts a state and again after `close_registry`.
std::shared_ptr<AppState> AppHandle::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

// Must be followed by `end_build` or `manage`, or `close_registry` waits its full time.
void AppHandle::begin_build() const {
    std::lock_guard lock(shared_->mutex);
    shared_->building = true;
}

void AppHandle::end_build() const {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->building = false;
    }
    shared_->built.notify_all();
}

// Ends the build whether or not the state is accepted. False means one is already registered or
// the registry was closed meanwhile, as when a build outlasts `build_wait`.
bool AppHandle::manage(std::shared_ptr<AppState> state) const {
    bool managed = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->building = false;
        if (!shared_->state && !shared_->closed) {
            shared_->state = std::move(state);
            managed = true;
        }
    }
    shared_->built.notify_all();
    return managed;
}

std::shared_ptr<AppState> AppHandle::close_registry(std::chrono::nanoseconds build_wait) const {
    std::unique_lock lock(shared_->mutex);
    shared_->built.wait_for(lock, build_wait, [&] { return !shared_->building; });
    shared_->closed = true;
    // Moved out under the lock, so the caller gets the registry's reference and a second call gets
    // null.
    return std::exchange(shared_->state, nullptr);
}

}  // namespace app

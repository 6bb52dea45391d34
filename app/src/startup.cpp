#include "app/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "app/app_state.hpp"
#include "app/commands/controller/app_host.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/context/application_context.hpp"
#include "app/context/database.hpp"
#include "app/context/package_info.hpp"
#include "app/dialog_answers.hpp"
#include "app/recordings.hpp"
#include "app/settings/app_settings.hpp"
#include "app/store/store.hpp"
#include "graphics_engine/window/engine_window.hpp"
#include "shared_lib/gst/init.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/private_folder/private_folder.hpp"
#include "shared_lib/utf8/utf8.hpp"
#include "shared_lib/utils/frame_memory.hpp"
#include "webview/application.hpp"
#include "webview/plugins/plugins.hpp"

#include <nlohmann/json.hpp>

namespace app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using shared_lib::AppResult;
using shared_lib::logging::Level;

namespace {

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (shared_lib::utf8::decode_utf8(text, i) < 0) return false;
    }
    return true;
}

// A program started against another service than the one it was built for
// (QUILLMOOR_SERVICE_URL) points its own pages there too: they and the
// program's side must sign in to, and join studios of, the same service. The
// address is fixed before the page's scripts run, and nothing can replace it.
class ServiceAddressPlugin final : public webview::Plugin {
public:
    explicit ServiceAddressPlugin(std::string_view url)
        : script_("Object.defineProperty(window, \"__QUILLMOOR_SERVICE__\", {value: Object.freeze({service: " +
                  nlohmann::json(std::string(url)).dump() + "}), writable: false, configurable: false});") {}
    std::string_view name() const override { return "service-address"; }
    std::string page_script() const override { return script_; }
    bool handle(webview::PluginCall, webview::Responder&) override { return false; }

private:
    std::string script_;
};

shared_lib::AppError startup_error(std::string message) {
    return shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error, message);
}

// The update framework has no Linux counterpart: its marker is never installed.
void check_for_updates() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::exists(exe.parent_path() / "sq.version", ec)) {
        shared_lib::logging::info(kUtilsLogTarget, "Update marker found, but no update framework serves this platform");
        return;
    }
    shared_lib::logging::debug(kUtilsLogTarget, "Quillmoor is unbundled, skipping update check");
}

// False when the tear-down outlived its limit.
bool destroy_state(const AppHandle& app, AppState& state) {
    const bool ended = state.destroy(app, kExitTeardownLimit);
    shared_lib::logging::debug(kAppLogTarget, "App state destroyed");
    return ended;
}

// A tear-down past its limit still runs on the runtime's, the engines' and
// GStreamer's threads, against the logger, GLib and GStreamer: returning
// from `main` would destroy those under it. The stores are saved and the
// process ends here, saying why.
[[noreturn]] void end_after_stalled_teardown() {
    store::flush_all_stores();
    shared_lib::logging::error(kUtilsLogTarget, "Ending the process while its tear-down still runs");
    shared_lib::logging::logger(kUtilsLogTarget)->flush();
    std::fflush(nullptr);
    std::_Exit(kStalledTeardownStatus);
}

asio::awaitable<void> state_task(AppHandle app, GraphicsSetup graphics) {
    auto state = co_await AppState::create(app, std::move(graphics));
    if (!state) {
        app.end_build();
        std::fprintf(stderr, "Failed to build the application state: %s\n", state.error().display().c_str());
        co_return;
    }
    // Built after the exit stopped waiting for it: its engines still end in order.
    if (auto built = *state; !app.manage(built) && !destroy_state(app, *built)) end_after_stalled_teardown();
}

// Tears the state down and saves the stores; the loop's end and a failed
// exit request both come here.
void tear_down(const AppHandle& app) {
    shared_lib::logging::info(kUtilsLogTarget, "Exiting app");
    // A state still being built is waited for, then torn down here.
    if (auto state = app.close_registry(kStateBuildWait); state && !destroy_state(app, *state)) {
        end_after_stalled_teardown();
    }
    store::flush_all_stores();
}

// Listens for the four shutdown signals from the moment it is made: a signal
// that comes before the loop runs waits in the set instead of killing the
// process with its default action.
std::shared_ptr<asio::signal_set> listen_for_shutdown_signals(const shared_lib::async::RuntimeHandle& runtime) {
    auto signals = std::make_shared<asio::signal_set>(runtime->executor());
    struct Wanted {
        int number;
        const char* name;
    };
    for (const Wanted wanted :
         {Wanted{SIGTERM, "sigterm"}, Wanted{SIGINT, "sigint"}, Wanted{SIGQUIT, "sigquit"}, Wanted{SIGHUP, "sighup"}}) {
        boost::system::error_code ec;
        signals->add(wanted.number, ec);
        if (ec) {
            shared_lib::logging::error(kUtilsLogTarget, "Failed to install {} handler", wanted.name);
            return nullptr;
        }
    }
    return signals;
}

asio::awaitable<void> signal_task(AppHandle app, std::shared_ptr<asio::signal_set> signals) {
    if (!signals) co_return;
    const auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const char* name = number == SIGTERM   ? "SIGTERM"
                       : number == SIGINT  ? "SIGINT"
                       : number == SIGQUIT ? "SIGQUIT"
                                           : "SIGHUP";
    shared_lib::logging::info(kUtilsLogTarget, "Received {}", name);
    auto* application = app.application();
    if (!application || !app.post([application] { application->quit(); })) {
        shared_lib::logging::error(kUtilsLogTarget, "The exit request could not reach the event loop");
        tear_down(app);
        std::_Exit(0);
    }
}

// A port the environment variable `name` gives, when it gives one.
std::optional<std::uint16_t> port_from_environment(const char* name) {
    const char* port = std::getenv(name);
    if (!port || !*port) return std::nullopt;
    const auto value = std::strtoul(port, nullptr, 10);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The loopback transport's port: QUILLMOOR_LOOPBACK_PORT when set (0 lets
// the system choose one). Pages of the development address may connect too,
// in a development build.
webview::LoopbackOptions loopback_options() {
    webview::LoopbackOptions options;
    options.allowed_origins = context::development_origins();
    if (auto port = port_from_environment("QUILLMOOR_LOOPBACK_PORT")) options.port = *port;
    return options;
}

// The controller's port: 9737 unless QUILLMOOR_CONTROLLER_PORT says otherwise
// (for programs that must not meet another's controller, as tests are).
commands::controller::ControllerOptions controller_options() {
    commands::controller::ControllerOptions options;
    if (auto port = port_from_environment("QUILLMOOR_CONTROLLER_PORT")) options.port = *port;
    return options;
}

// Writes `text` to a file readable by this user alone (never through a
// symbolic link); `flags` add O_TRUNC or O_APPEND.
std::expected<void, std::string> write_user_only(const std::string& path, std::string_view text, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
    if (fd < 0) return std::unexpected(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
    ::fchmod(fd, 0600);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) return std::unexpected(fmt::format("Cannot write {}", path));
    return {};
}

// The transport's token is a secret of this launch: it goes only to the
// file QUILLMOOR_LOOPBACK_ENDPOINT_FILE names, readable by this user alone.
AppResult<void> hand_over_loopback_endpoint(const webview::Application& application) {
    const char* path = std::getenv("QUILLMOOR_LOOPBACK_ENDPOINT_FILE");
    const auto endpoint = application.loopback_endpoint();
    if (!path || !*path || !endpoint) return {};
    const auto text = fmt::format(R"({{"port":{},"token":"{}"}})", endpoint->port, endpoint->token);
    if (auto written = write_user_only(path, text, O_TRUNC); !written)
        return std::unexpected(startup_error(written.error()));
    return {};
}

// With QUILLMOOR_OPENED_ADDRESSES_FILE set, addresses and paths that pages
// ask to open are appended to that file, one per line, instead of reaching
// the desktop: tests follow the sign-in round trip without a browser.
webview::plugins::OpenerHook opener_hook() {
    const char* path = std::getenv("QUILLMOOR_OPENED_ADDRESSES_FILE");
    if (!path || !*path) return {};
    return [file = std::string(path)](const webview::plugins::OpenRequest& request) {
        return write_user_only(file, request.target + "\n", O_APPEND);
    };
}

// The data folder holds the session, the settings, the database and the
// logs, the configuration folder GStreamer's registry (which names the
// user's devices' plugins), the cache folder what the program keeps between
// starts: this user's alone, also where an older start made them for
// everyone. Gives the first folder that could not be made so, and why.
std::optional<std::pair<fs::path, std::error_code>> make_own_folders_private(const AppDirs& dirs) {
    std::optional<std::pair<fs::path, std::error_code>> first;
    for (const auto& folder : {dirs.data, dirs.config, dirs.cache}) {
        std::error_code missing;
        // Nothing of the program's own lives in the cache folder yet.
        if (folder == dirs.cache && !fs::exists(folder, missing)) continue;
        auto ec = shared_lib::private_folder::make_private_folder(folder);
        if (!ec) ec = shared_lib::private_folder::tighten_private_tree(folder);
        if (ec && !first) first = std::pair{folder, ec};
    }
    return first;
}

}  // namespace

bool apply_log_filter_default() {
    const std::string name(shared_lib::logging::kFilterEnv);
    const char* value = std::getenv(name.c_str());
    if (value && valid_utf8(value)) return false;
    ::setenv(name.c_str(), std::string(shared_lib::logging::kDefaultFilter).c_str(), 1);
    return true;
}

AppResult<void> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return std::unexpected(startup_error("Failed to prepare a thread"));
    pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
            (*job)();
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete job;
        return std::unexpected(startup_error(fmt::format("Failed to create a thread: {}", std::strerror(created))));
    }
    pthread_join(thread, nullptr);
    return {};
}

AppResult<InstanceLock> InstanceLock::acquire(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const auto path = data_dir / "quillmoor.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(startup_error(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno))));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::unexpected(startup_error(
            fmt::format("Quillmoor is already running with this data directory (it holds {})", path.string())));
    }
    return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

void on_window_event(const AppHandle& app, const webview::WindowEvent& event) {
    using Kind = webview::WindowEvent::Kind;
    auto* application = app.application();
    switch (event.kind) {
        case Kind::Resized: {
            const auto state = app.state();
            if (!state) {
                shared_lib::logging::warn(kUtilsLogTarget, "Main window resize before app state is ready");
            } else if (event.label != "main") {
                shared_lib::logging::error(kUtilsLogTarget, "Unknown window {} resize requested", event.label);
            } else {
                // Not awaited: the engine takes the size at its next tick.
                (void)state->graphics_engine->set_window_size(event.width, event.height);
            }
            return;
        }
        case Kind::CloseRequested:
            if (event.label == "main") {
                shared_lib::logging::info(kUtilsLogTarget, "Main window close requested, exiting app");
                if (application) {
                    (void)application->hide_window(event.label);
                    application->quit();
                }
            } else {
                shared_lib::logging::error(kUtilsLogTarget, "Unknown window {} close requested", event.label);
            }
            return;
        case Kind::FocusChanged:
            shared_lib::logging::debug(kUtilsLogTarget, "Window {} focus changed: {}", event.label, event.focused);
            if (event.focused && application) {
                if (auto focused = application->focus_window(event.label); !focused) {
                    shared_lib::logging::warn(kUtilsLogTarget, "Failed to set window focus: {}",
                                              focused.error().message());
                }
            }
            return;
        case Kind::Destroyed: return;
    }
}

int run_program(int argc, char** argv) {
    // Process-wide, before any thread starts (the runtime's workers allocate
    // from the first moment); reported once logging is up.
    const auto kept = shared_lib::utils::keep_frame_memory();
    apply_log_filter_default();
    const auto dirs = resolve_app_dirs(context::kIdentifier);
    // The registry's place goes into the environment now: GStreamer starts on
    // a thread of its own while the main thread reads the environment.
    if (dirs) shared_lib::gst::point_registry_at(dirs->config);
    const auto not_private = dirs ? make_own_folders_private(*dirs) : std::nullopt;
    // Files of at most 40,000 bytes; the rotated ones keep what came before
    // a burst of records, and the run's first records (the line below, the
    // start) stay in a file of their own.
    shared_lib::logging::init({.folder = dirs ? std::optional(dirs->logs) : std::nullopt});
    shared_lib::logging::info(kAppLogTarget, "Quillmoor {} starting (process {})", context::build_version_text(),
                              ::getpid());
    auto runtime = shared_lib::async::Runtime::create(std::max(2u, std::thread::hardware_concurrency()));
    auto signals = listen_for_shutdown_signals(runtime);
    check_for_updates();
    if (!kept) shared_lib::logging::warn(kAppLogTarget, "{}", kept.error().message());
    if (not_private) {
        shared_lib::logging::warn(kAppLogTarget, "Cannot make the folder {} private: {}", not_private->first.string(),
                                  not_private->second.message());
    }

    std::optional<InstanceLock> instance;
    if (dirs) {
        auto lock = InstanceLock::acquire(dirs->data);
        if (!lock) {
            std::fprintf(stderr, "%s\n", lock.error().message().c_str());
            return 1;
        }
        instance.emplace(std::move(*lock));
    }

    // The context is deep data built from constants: it gets a stack of its own.
    std::optional<AppResult<context::ApplicationContext>> built;
    if (auto ran = run_on_thread_with_stack(kContextStackBytes, [&] { built = context::build_application_context(); });
        !ran) {
        std::fprintf(stderr, "%s\n", ran.error().message().c_str());
        return kFailedStartStatus;
    }
    if (!built || !*built) {
        std::fprintf(stderr, "The generated context failed during creation: %s\n",
                     built ? (*built).error().message().c_str() : "no result");
        return kFailedStartStatus;
    }
    const context::ApplicationContext& ctx = **built;

    std::unique_ptr<webview::Application> application;
    AppOptions options{.runtime = runtime, .dirs = dirs};
    if (const char* host = std::getenv("QUILLMOOR_NETWORK_CHECK_HOST"); host && *host) options.network.host = host;
    if (const char* ca = std::getenv("QUILLMOOR_CA_FILE"); ca && *ca) options.network.ca_file = fs::path(ca);
    if (const char* url = std::getenv("QUILLMOOR_SERVICE_URL"); url && *url) options.service_url = url;
    // Set but empty: no STUN server (a run on loopback alone).
    if (const char* stun = std::getenv("QUILLMOOR_STUN_HOST")) {
        options.stun_host = *stun ? std::optional<std::string>(stun) : std::nullopt;
    }
    // The handle needs the application and the application needs the
    // dispatcher, which needs the handle: the dispatcher reaches the handle
    // through this slot, filled before the loop runs.
    auto handle_slot = std::make_shared<std::optional<AppHandle>>();
    // The plugins, in the order the web interface expects them.
    const auto plugin_dirs = webview::plugins::AppDirs::for_identifier(context::kIdentifier);
    auto plugins = webview::plugins::standard_plugins({
        .identifier = std::string(context::kIdentifier),
        .tables = &ctx.access,
        .manifests = &ctx.manifests,
        .private_paths = {std::begin(store::kSecretFilePatterns), std::end(store::kSecretFilePatterns)},
        .migrations = {{std::string(context::kDatabase), context::database_migrations()}},
        .dialog_hook = dialog_answers_hook(),
        .opener_hook = opener_hook(),
        // Without its folders no plugin is built.
        .remove_check = plugin_dirs
                            ? recordings::listed_file_check(webview::plugins::program_sql_options(
                                  *plugin_dirs, {{std::string(context::kDatabase), context::database_migrations()}}))
                            : webview::plugins::RemoveCheck(),
    });
    if (!plugins) {
        std::fprintf(stderr, "Building the plugins failed: %s\n", plugins.error().message().c_str());
        return kFailedStartStatus;
    }
    // Pages of a program started against another service reach that one.
    auto serving = ctx.configuration.security;
    if (!options.service_url.empty() && !context::service_sources(options.service_url).empty()) {
        serving.content_security_policy = context::content_security_policy(options.service_url);
        plugins->push_back(std::make_shared<ServiceAddressPlugin>(options.service_url));
    }
    auto created = webview::Application::create({
        .assets = &ctx.assets,
        .access = &ctx.access,
        .serving = serving,
        .commands =
            [handle_slot](webview::Invocation call, webview::Responder& responder) {
                return handle_slot->has_value() && commands::dispatch(**handle_slot, std::move(call), responder);
            },
        .loopback = loopback_options(),
        .plugins = std::move(*plugins),
    });
    if (!created) {
        std::fprintf(stderr, "Building the application failed: %s\n", created.error().message().c_str());
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "No display is set; on a machine without one, start it as: xvfb-run -a %s\n", argv[0]);
        }
        return kFailedStartStatus;
    }
    application = std::move(*created);
    if (auto handed = hand_over_loopback_endpoint(*application); !handed) {
        std::fprintf(stderr, "%s\n", handed.error().message().c_str());
        return kFailedStartStatus;
    }
    options.application = application.get();
    AppHandle app(std::move(options));
    *handle_slot = app;
    application->on_window_event([app](const webview::WindowEvent& event) { on_window_event(app, event); });
    application->on_page_loaded([](std::string_view label, std::string_view uri) {
        shared_lib::logging::debug(kUtilsLogTarget, "Window {} loaded {}", label, uri);
    });

    // The setup hook: the theme, the main window from its configuration
    // entry, then the state and signal tasks.
    const auto theme = app_settings::AppSettings(app.data_dir()).theme_mode();
    auto main_window = context::find_window_config(ctx.configuration.windows, "main");
    if (!main_window) {
        std::fprintf(stderr, "%s\n", main_window.error().message().c_str());
        return kFailedStartStatus;
    }
    main_window->title = context::kProductName;
    apply_theme(app, theme);
    // The main window carries the graphics engine's frames under its page.
    const std::uint8_t engine_theme = theme == app_settings::ThemeModeV1::Light  ? 0
                                      : theme == app_settings::ThemeModeV1::Dark ? 1
                                                                                 : 2;
    auto window = graphics_engine::window::EngineWindow::create(*application, std::span(&*main_window, 1),
                                                                {.label = "main", .theme = engine_theme});
    if (!window) {
        std::fprintf(stderr, "Opening the main window failed: %s\n", window.error().message().c_str());
        return kFailedStartStatus;
    }
    GraphicsSetup graphics{
        .options = [window =
                        *window](GraphicsSetup::StudioView studio) { return window.engine_options(std::move(studio)); },
        .started = [window = *window](const auto& engine) { window.follow_size(engine); },
    };
    app.begin_build();
    asio::co_spawn(runtime->executor(), state_task(app, std::move(graphics)), asio::detached);
    asio::co_spawn(runtime->executor(), signal_task(app, signals), asio::detached);
    // Serves local tools from now on; its actions wait for the state.
    auto controller = commands::controller::app_controller(app);
    auto controller_server = commands::controller::start_controller(controller.host, controller.events,
                                                                    controller_options(), runtime->executor());

    application->run();

    controller_server.reset();
    tear_down(app);
    handle_slot->reset();
    // Its workers end before the process does: a task still running while the
    // exit destroys what it uses would end a clean close with a crash.
    if (!runtime->shutdown(std::chrono::seconds(5)))
        shared_lib::logging::error(kUtilsLogTarget, "The runtime's workers did not end; leaving them to the exit");
    // What a state built during the tear-down stored.
    store::flush_all_stores();
    return 0;
}

}  // namespace app

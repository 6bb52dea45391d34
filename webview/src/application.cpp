#include "webview/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "loopback/server.hpp"
#include "main_queue.hpp"
#include "render_view_state.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/app_origin.hpp"
#include "webview/window_label.hpp"

namespace webview {

namespace {

using shared_lib::AppResult;
using namespace shared_lib::errors;
using shared_lib::logging::Level;

AppError layer_error(ErrorCode code, std::string message) {
    return application::create_generic_error(code, message);
}

// Members of an IPC argument object, read through the JSON kit.
struct EventArguments {
    std::string event;
    std::optional<std::string> payload;
    std::optional<std::string> target;
};

std::optional<shared_lib::json::Value> member(shared_lib::json::Value object, std::string_view key) {
    for (const auto child : object.children()) {
        if (child.key() == key) return child;
    }
    return std::nullopt;
}

// The text of a string member; an error text names the command and key.
std::expected<std::optional<std::string>, std::string> string_member(shared_lib::json::Value object,
                                                                     std::string_view command, std::string_view key) {
    const auto value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
    }
    return std::string(value->as_string());
}

std::expected<EventArguments, std::string> read_event_arguments(const Invocation& call) {
    auto doc = shared_lib::json::Document::parse(call.args);
    if (!doc) return std::unexpected(doc.error().text());
    EventArguments args;
    for (const auto key : {"event", "payload", "target"}) {
        auto text = string_member(doc->root(), call.command, key);
        if (!text) return std::unexpected(text.error());
        if (std::string_view(key) == "event") {
            if (!*text || (*text)->empty()) {
                return std::unexpected(fmt::format("command {} missing required key event", call.command));
            }
            args.event = std::move(**text);
        } else if (std::string_view(key) == "payload") {
            args.payload = std::move(*text);
        } else {
            args.target = std::move(*text);
        }
    }
    if (args.payload) {
        if (auto payload = shared_lib::json::Document::parse(*args.payload); !payload) {
            return std::unexpected(fmt::format("invalid args `payload` for command `{}`: {}", call.command,
                                               payload.error().text()));
        }
    }
    return args;
}

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<RenderView> render_view;
};

// A client of the loopback transport as the main thread knows it: the label
// it calls as and how many listeners it holds per event.
struct LoopbackPeer {
    std::weak_ptr<loopback::Client> client;
    std::string label;
    std::map<std::string, int, std::less<>> listening;
};

}  // namespace

struct Application::Impl {
    ApplicationOptions options;
    std::shared_ptr<MainQueue> queue = MainQueue::create();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::function<void(std::string_view, std::string_view)> page_loaded;

    std::mutex listeners_mutex;
    std::map<ListenerId, std::pair<std::string, Listener>> listeners;
    std::atomic<ListenerId> next_listener{1};

    std::unique_ptr<loopback::Server> loopback_server;
    std::map<std::uint64_t, LoopbackPeer> loopback_peers;
    // The labels of open windows, for the loopback server's thread.
    mutable std::mutex labels_mutex;
    std::set<std::string, std::less<>> open_labels;

    ~Impl() {
        loopback_server.reset();
        queue->close();
        // Windows are destroyed with their signal handlers off, so that the
        // registry is not walked while it is being emptied.
        auto closing = std::move(windows);
        for (auto& [label, window] : closing) {
            g_signal_handlers_disconnect_by_data(window->window, this);
            g_signal_handlers_disconnect_by_data(window->view, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view), window.get());
            gtk_widget_destroy(window->window);
        }
        // Let GTK and WebKit finish what the destruction queued, without
        // waiting on a source that keeps rescheduling itself.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        if (web_context) g_object_unref(web_context);
        g_main_loop_unref(loop);
    }

    Window* find(std::string_view label) const {
        const auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }

    // ---- app scheme ----

    static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto response = assets::serve_asset(*self.options.assets, self.options.serving, path ? path : "");
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        for (const auto& [name, value] : response.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- IPC ----

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto& window = *static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window.view), "quillmoor-impl"));
        impl->receive(window, value, reply);
        return TRUE;
    }

    void receive(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        // The page's promise is settled here, on the main thread, whichever
        // thread answered.
        auto settle = [reply, js](const std::string& text) {
            JSCValue* answer = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
        };
        // A reply refused during tear-down is dropped on the thread that
        // answered; WebKit objects are left to the process then.
        auto release = std::shared_ptr<void>(nullptr, [reply, js](void*) {
            if (!g_main_context_is_owner(g_main_context_default())) return;
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
        Responder responder(string_at(value, 0).value_or(""), queue,
                            [settle, release](std::string text) { settle(text); });
        dispatch(window, value, responder);
    }

    // The string at `index` of the message array, if it is one.
    static std::optional<std::string> string_at(JSCValue* message, guint index) {
        if (!jsc_value_is_array(message)) return std::nullopt;
        JSCValue* element = jsc_value_object_get_property_at_index(message, index);
        std::optional<std::string> text;
        if (jsc_value_is_string(element)) {
            gchar* raw = jsc_value_to_string(element);
            text = raw;
            g_free(raw);
        }
        g_object_unref(element);
        return text;
    }

    void dispatch(Window& window, JSCValue* value, Responder& responder) {
        const char* uri = webkit_web_view_get_uri(window.view);
        const acl::Caller caller{.window_label = window.label,
                                 .webview_label = window.label,
                                 .local_page = uri != nullptr && is_app_page(uri)};
        // A page that is not ours learns nothing, not even whether the
        // command exists.
        const auto& command = responder.command();
        if (!caller.local_page) {
            shared_lib::logging::log(kLogTarget, Level::warn, "IPC call {} from a page that is not ours ({}) refused",
                                     command, uri ? uri : "");
            return responder.reject_text(acl::refusal_text(command));
        }
        if (command.empty() || !jsc_value_is_array(value)) return responder.reject_text("Malformed IPC message");
        dispatch_call(caller, string_at(value, 1), responder, nullptr);
    }

    // A call that passed its transport's checks: the access tables, the
    // arguments, then the event bus or the program's handler. `peer` is the
    // loopback client that calls, if any.
    void dispatch_call(const acl::Caller& caller, std::optional<std::string> args, Responder& responder,
                       LoopbackPeer* peer) {
        const auto& command = responder.command();
        if (auto admitted = acl::check_access(*options.access, command, caller); !admitted) {
            return responder.reject_text(admitted.error());
        }
        Invocation call{.command = command,
                        .window_label = std::string(caller.window_label),
                        .webview_label = std::string(caller.webview_label)};
        if (!args) return responder.reject_text(fmt::format("invalid args for command `{}`", command));
        if (auto doc = shared_lib::json::Document::parse(*args); !doc || !doc->root().is_object()) {
            return responder.reject_text(fmt::format("invalid args for command `{}`: {}", command,
                                                     doc ? std::string("expected an object") : doc.error().text()));
        }
        call.args = std::move(*args);
        if (command.starts_with("plugin:event|")) return event_command(call, responder, peer);
        if (plugin_command(call, responder)) return;
        if (!options.commands || !options.commands(std::move(call), responder)) {
            if (!responder.answered()) responder.reject_text(fmt::format("Command {} not found", command));
        }
    }

    // A call "plugin:<name>|<command>" for a registered plugin: true when
    // the plugin took it or it has been refused.
    bool plugin_command(Invocation& call, Responder& responder) {
        if (!call.command.starts_with(acl::kPluginPrefix)) return false;
        const std::string_view key = std::string_view(call.command).substr(acl::kPluginPrefix.size());
        const auto bar = key.find('|');
        if (bar == std::string_view::npos) return false;
        const auto found = std::ranges::find_if(options.plugins, [&](const auto& p) { return p->name() == key.substr(0, bar); });
        if (found == options.plugins.end()) return false;
        PluginCall plugin_call{.command = std::string(key.substr(bar + 1)),
                               .args = std::move(call.args),
                               .window_label = std::move(call.window_label)};
        if (!(*found)->handle(std::move(plugin_call), responder) && !responder.answered()) {
            responder.reject_text(fmt::format("Command {} not found", call.command));
        }
        return true;
    }

    // The callers' side of the event bus. A page keeps its own listeners;
    // a loopback client is sent the events it listens to.
    void event_command(const Invocation& call, Responder& responder, LoopbackPeer* peer) {
        const std::string_view name = std::string_view(call.command).substr(std::string_view("plugin:event|").size());
        auto args = read_event_arguments(call);
        if (!args) return responder.reject_text(args.error());
        if (name == "listen" || name == "unlisten") {
            if (peer && name == "listen") ++peer->listening[args->event];
            if (peer && name == "unlisten") {
                if (auto found = peer->listening.find(args->event);
                    found != peer->listening.end() && --found->second == 0) {
                    peer->listening.erase(found);
                }
            }
            return responder.resolve("null");
        }
        const std::string payload = args->payload.value_or("null");
        if (name == "emit") {
            deliver(std::nullopt, args->event, payload);
        } else if (name == "emit_to") {
            if (!args->target) return responder.reject_text("command emit_to missing required key target");
            deliver(*args->target, args->event, payload);
        } else {
            return responder.reject_text(fmt::format("Command {} not found", call.command));
        }
        notify_listeners(Event{.name = args->event, .payload = payload, .source_label = call.window_label});
        responder.resolve("null");
    }

    void notify_listeners(const Event& event) {
        std::vector<Listener> matching;
        {
            std::lock_guard lock(listeners_mutex);
            for (const auto& [id, entry] : listeners) {
                if (entry.first == event.name) matching.push_back(entry.second);
            }
        }
        for (const auto& listener : matching) listener(event);
    }

    // Main thread: to the pages and loopback clients of every label, or of
    // `only`. `payload` is checked JSON text; the event name is written as a
    // JSON string, so neither can break out of the call.
    void deliver(std::optional<std::string_view> only, std::string_view event, std::string_view payload) {
        const auto name = nlohmann::json(std::string(event)).dump();
        const auto script = fmt::format("window.__QUILLMOOR__ && window.__QUILLMOOR__.dispatch({}, {});", name, payload);
        for (auto& [label, window] : windows) {
            if (only && *only != label) continue;
            const char* uri = webkit_web_view_get_uri(window->view);
            if (uri == nullptr || !is_app_page(uri)) continue;
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        std::shared_ptr<const std::string> frame;
        for (auto& [id, peer] : loopback_peers) {
            if ((only && *only != peer.label) || !peer.listening.contains(event)) continue;
            if (!frame) {
                frame = std::make_shared<const std::string>(fmt::format(R"({{"event":{},"payload":{}}})", name, payload));
            }
            if (auto client = peer.client.lock()) client->send(frame);
        }
    }

    // ---- loopback transport ----

    // Each hook runs on the server's thread and only posts to this one.
    loopback::ServerHooks loopback_hooks() {
        return {
            .label_exists =
                [this](std::string_view label) {
                    std::lock_guard lock(labels_mutex);
                    return open_labels.contains(label);
                },
            .opened =
                [this](std::weak_ptr<loopback::Client> weak) {
                    queue->post([this, weak] {
                        if (auto client = weak.lock()) {
                            loopback_peers[client->id()] = LoopbackPeer{.client = weak, .label = client->label()};
                        }
                    });
                },
            .called =
                [this](std::weak_ptr<loopback::Client> weak, loopback::Call call) {
                    queue->post([this, weak, call = std::move(call)]() mutable { loopback_call(weak, std::move(call)); });
                },
            .closed = [this](std::uint64_t id) { queue->post([this, id] { loopback_peers.erase(id); }); },
        };
    }

    void loopback_call(const std::weak_ptr<loopback::Client>& weak, loopback::Call call) {
        const auto client = weak.lock();
        if (!client) return;
        const auto peer = loopback_peers.find(client->id());
        if (peer == loopback_peers.end()) return;
        Responder responder(std::move(call.command), queue, [weak, id = call.id](const std::string& reply) {
            if (auto client = weak.lock()) {
                client->send(std::make_shared<const std::string>(loopback::reply_frame(id, reply)));
            }
        });
        const acl::Caller caller{
            .window_label = peer->second.label, .webview_label = peer->second.label, .local_page = true};
        dispatch_call(caller, std::move(call.args), responder, &peer->second);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto& self = *static_cast<Impl*>(data);
        if (!self.page_loaded) return;
        for (const auto& [label, window] : self.windows) {
            if (window->view == view) {
                const char* uri = webkit_web_view_get_uri(view);
                self.page_loaded(label, uri ? uri : "");
                return;
            }
        }
    }

    static void on_window_destroyed(GtkWidget* widget, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        std::erase_if(self.windows, [&self, widget](const auto& entry) {
            if (entry.second->window != widget) return false;
            {
                std::lock_guard lock(self.labels_mutex);
                self.open_labels.erase(entry.first);
            }
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry.second->view),
                                                 entry.second.get());
            return true;
        });
    }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() = default;

AppResult<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    if (options.assets == nullptr || options.access == nullptr) {
        return std::unexpected(layer_error(ErrorCode::Error, "The webview layer needs its assets and access tables"));
    }
    for (auto it = options.plugins.begin(); it != options.plugins.end(); ++it) {
        if (!*it || std::any_of(options.plugins.begin(), it, [&](const auto& p) { return p->name() == (*it)->name(); })) {
            return std::unexpected(layer_error(ErrorCode::Error, "Every plugin needs a name of its own"));
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(layer_error(ErrorCode::Unsupported, "GTK could not open a display"));
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(), &Impl::serve_request,
                                           impl.get(), nullptr);
    auto* security = webkit_web_context_get_security_manager(impl->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    if (impl->options.loopback.enabled || loopback_enabled_by_environment()) {
        auto server = loopback::Server::start(impl->options.loopback, impl->loopback_hooks());
        if (!server) return std::unexpected(server.error());
        impl->loopback_server = std::move(*server);
    }
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

AppResult<void> Application::open_window(const WindowConfig& config) {
    if (auto valid = validate_label(config.label); !valid) return valid;
    if (impl_->find(config.label)) {
        return std::unexpected(layer_error(ErrorCode::Error, fmt::format("Window `{}` already exists", config.label)));
    }
    auto window = std::make_unique<Window>();
    window->label = config.label;

    // One content manager per webview: a message tells which window sent it.
    // The handler is seen only in the bridge's world, which only the top
    // frame's bridge host enters, so no other frame can send.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string world(kBridgeWorld);
    for (WebKitUserScript* script :
         {webkit_user_script_new_for_world(std::string(kBridgeHostScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr),
          webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (const auto& plugin : impl_->options.plugins) {
        const auto text = plugin->page_script();
        if (text.empty()) continue;
        WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(&Impl::on_message), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kMessageHandler).c_str(),
                                                                           world.c_str());
    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                                "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_set_data(G_OBJECT(window->view), "quillmoor-impl", impl_.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);

    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk = GTK_WINDOW(window->window);
    gtk_window_set_title(gtk, config.hidden_title ? "" : config.title.c_str());
    gtk_window_set_default_size(gtk, static_cast<int>(config.width), static_cast<int>(config.height));
    GdkGeometry hints{};
    int mask = 0;
    if (config.min_width || config.min_height) {
        hints.min_width = static_cast<int>(config.min_width.value_or(0));
        hints.min_height = static_cast<int>(config.min_height.value_or(0));
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
        hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(gtk, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_deletable(gtk, config.closable);
    gtk_window_set_keep_above(gtk, config.always_on_top);
    gtk_window_set_keep_below(gtk, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
    gtk_window_set_accept_focus(gtk, config.focus);
    if (config.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    if (config.x && config.y) gtk_window_move(gtk, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window))) {
            gtk_widget_set_visual(window->window, rgba);
        }
        gtk_widget_set_app_paintable(window->window, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    g_signal_connect(window->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), impl_.get());
    if (config.maximized) gtk_window_maximize(gtk);
    if (config.fullscreen) gtk_window_fullscreen(gtk);
    if (config.visible) gtk_widget_show_all(window->window);

    webkit_web_view_load_uri(window->view, app_url(config.url).c_str());
    impl_->windows.emplace(config.label, std::move(window));
    std::lock_guard lock(impl_->labels_mutex);
    impl_->open_labels.insert(config.label);
    return {};
}

AppResult<void> Application::close_window(std::string_view label) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    gtk_widget_destroy(window->window);  // the destroy handler unregisters it
    return {};
}

AppResult<void> Application::navigate(std::string_view label, std::string_view uri) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    webkit_web_view_load_uri(window->view, std::string(uri).c_str());
    return {};
}

AppResult<void> Application::set_theme(std::string_view label, Theme theme) {
    if (!impl_->find(label))
        return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    // GTK 3 keeps one preference for the whole application.
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::unexpected(layer_error(ErrorCode::Error, "GTK has no settings"));
    if (theme == Theme::System) {
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    } else {
        g_object_set(settings, "gtk-application-prefer-dark-theme", theme == Theme::Dark ? TRUE : FALSE, nullptr);
    }
    return {};
}

AppResult<void> Application::show_window(std::string_view label) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    gtk_widget_show_all(window->window);
    return {};
}

AppResult<void> Application::focus_window(std::string_view label) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    if (!gtk_widget_get_visible(window->window))
        return std::unexpected(layer_error(ErrorCode::Error, fmt::format("Window `{}` is not shown", label)));
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
}

AppResult<std::shared_ptr<RenderView>> Application::add_render_view(std::string_view label) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    if (window->render_view) return window->render_view;
    auto state = std::make_shared<RenderView::State>(impl_->queue);
    GtkWidget* area = gtk_drawing_area_new();
    state->area = area;
    // The state lives as long as the widget, signals included.
    g_object_set_data_full(G_OBJECT(area), "quillmoor-render-view", new std::shared_ptr<RenderView::State>(state),
                           [](gpointer p) { delete static_cast<std::shared_ptr<RenderView::State>*>(p); });
    g_signal_connect(area, "draw", G_CALLBACK(&RenderView::State::on_draw), state.get());
    g_signal_connect(area, "size-allocate", G_CALLBACK(&RenderView::State::on_size_allocate), state.get());
    g_signal_connect(area, "destroy", G_CALLBACK(&RenderView::State::on_destroy), state.get());

    // Our frames below, the page above them with a transparent background.
    GtkWidget* page = GTK_WIDGET(window->view);
    g_object_ref(page);
    gtk_container_remove(GTK_CONTAINER(window->window), page);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), area);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
    g_object_unref(page);
    // WebKit draws a transparent background only into a toplevel with an
    // alpha channel that paints nothing of its own.
    if (!gtk_widget_get_realized(window->window)) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window)))
            gtk_widget_set_visual(window->window, rgba);
    }
    gtk_widget_set_app_paintable(window->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
    gtk_container_add(GTK_CONTAINER(window->window), overlay);
    if (gtk_widget_get_visible(window->window)) gtk_widget_show_all(window->window);
    window->render_view = std::make_shared<RenderView>(std::move(state));
    return window->render_view;
}

std::vector<std::string> Application::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : impl_->windows) labels.push_back(label);
    return labels;
}

AppResult<std::string> Application::page_uri(std::string_view label) const {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    const char* uri = webkit_web_view_get_uri(window->view);
    return std::string(uri ? uri : "");
}

void Application::run_script(std::string_view label, std::string_view body,
                             std::function<void(AppResult<std::string>)> done) {
    auto* window = impl_->find(label);
    if (!window) {
        return done(std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label))));
    }
    const auto wrapped = fmt::format(
        "const result = await (async () => {{ {} }})(); return JSON.stringify(result === undefined ? null : result);",
        body);
    auto* callback = new std::function<void(AppResult<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(AppResult<std::string>)>> done(
                static_cast<std::function<void(AppResult<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = error ? error->message : "script failed";
                if (error) g_error_free(error);
                return (*done)(std::unexpected(layer_error(ErrorCode::Error, message)));
            }
            gchar* text = jsc_value_to_string(value);
            std::string json = text ? text : "null";
            g_free(text);
            g_object_unref(value);
            (*done)(std::move(json));
        },
        callback);
}

void Application::on_page_loaded(std::function<void(std::string_view, std::string_view)> callback) {
    impl_->page_loaded = std::move(callback);
}

void Application::run() { g_main_loop_run(impl_->loop); }

void Application::quit() {
    // Through the queue, so a quit that comes before `run` is not lost.
    GMainLoop* loop = g_main_loop_ref(impl_->loop);
    if (!impl_->queue->post([loop] {
            g_main_loop_quit(loop);
            g_main_loop_unref(loop);
        })) {
        g_main_loop_unref(loop);
    }
}

bool Application::post(std::function<void()> task) { return impl_->queue->post(std::move(task)); }

AppResult<void> Application::emit(std::string_view event, std::string_view payload) {
    return emit_to({}, event, payload);
}

AppResult<void> Application::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
    if (auto parsed = shared_lib::json::Document::parse(payload); !parsed) {
        return std::unexpected(parsed.error().into_app_error());
    }
    Impl* impl = impl_.get();
    impl->queue->post([impl, label = std::string(label), event = std::string(event), payload = std::string(payload)] {
        impl->deliver(label.empty() ? std::nullopt : std::optional<std::string_view>(label), event, payload);
    });
    return {};
}

ListenerId Application::listen(std::string event, Listener listener) {
    const auto id = impl_->next_listener++;
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.emplace(id, std::pair{std::move(event), std::move(listener)});
    return id;
}

void Application::unlisten(ListenerId id) {
    std::lock_guard lock(impl_->listeners_mutex);
    impl_->listeners.erase(id);
}

}  // namespace webview

namespace webview {

std::optional<LoopbackEndpoint> Application::loopback_endpoint() const {
    if (!impl_->loopback_server) return std::nullopt;
    return impl_->loopback_server->endpoint();
}

bool loopback_enabled_by_environment() {
    const char* value = std::getenv(std::string(kLoopbackEnvironmentVariable).c_str());
    if (value == nullptr) return false;
    const std::string_view text(value);
    return text == "1" || text == "true" || text == "on";
}

}  // namespace webview

/*
 * Runs GTK windows that hold WebKit pages, serves the app's pages over its own scheme and answers
 * the calls they make. A call arrives as a script message or from a loopback client, passes the
 * access check, and goes to the event bus, a plugin, the window commands or the program's handler;
 * the answer returns through a Responder and the main queue. Windows, peers and widgets belong to
 * the main thread, while listeners and open labels have mutexes. `create` comes first, and `run`
 * then drives the loop until `quit`.
 */
#include "webview/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "arguments.hpp"
#include "bridge_script.hpp"
#include "input_order.hpp"
#include "loopback/server.hpp"
#include "main_queue.hpp"
#include "render_view_state.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/private_folder/private_folder.hpp"
#include "webview/app_origin.hpp"
#include "webview/website_data.hpp"
#include "webview/window_label.hpp"
#include "window.hpp"
#include "window_commands.hpp"
#include "x11_window.hpp"

namespace webview {

namespace {

// Where an address a page may not take its window to goes instead.
constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

using shared_lib::AppResult;
using namespace shared_lib::errors;
using shared_lib::logging::Level;

AppError layer_error(ErrorCode code, std::string message) { return application::create_generic_error(code, message); }

// Function-local statics are made on first use, so the folders can be asked for from any thread,
// even before an Application exists. They belong to the process, not to one Application.
std::mutex& website_data_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<std::filesystem::path>& website_data() {
    static std::vector<std::filesystem::path> folders;
    return folders;
}

// A context whose website data lives where the engine's default puts it
// ($XDG_DATA_HOME and $XDG_CACHE_HOME, in a folder named after the
// program), named so that the application knows the folders.
WebKitWebContext* new_web_context() {
    // GLib's program name is null until something sets it; the C library's short name then stands
    // in.
    const char* program = g_get_prgname() ? g_get_prgname() : program_invocation_short_name;
    gchar* data = g_build_filename(g_get_user_data_dir(), program, nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), program, nullptr);
    auto* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    // The manager's properties copied both strings and the context takes its own reference on the
    // manager, so everything allocated here is given up.
    g_free(data);
    g_free(cache);
    auto* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

// The folders the context's website data manager keeps the pages' data and
// cache in (none for an ephemeral one).
std::vector<std::filesystem::path> website_data_folders_of(WebKitWebContext* context) {
    auto* manager = webkit_web_context_get_website_data_manager(context);
    std::vector<std::filesystem::path> folders;
    for (const char* folder : {webkit_website_data_manager_get_base_data_directory(manager),
                               webkit_website_data_manager_get_base_cache_directory(manager)}) {
        if (folder && *folder) folders.emplace_back(folder);
    }
    return folders;
}

// Members of an IPC argument object, read through the JSON kit.
struct EventArguments {
    std::string event;
    // JSON text, known to parse once `read_event_arguments` has returned; unset is sent on as
    // null.
    std::optional<std::string> payload;
    // Only emit_to needs it.
    std::optional<std::string> target;
};

// Of the three members only `event` must be there and non-empty. The payload is a string that
// itself holds JSON, such as the text {"a":1}. It is parsed here just to refuse bad text, because
// `deliver` later pastes it unquoted into a script.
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
            return std::unexpected(
                fmt::format("invalid args `payload` for command `{}`: {}", call.command, payload.error().text()));
        }
    }
    return args;
}

// A client of the loopback transport as the main thread knows it: the label
// it calls as and how many listeners it holds per event.
struct LoopbackPeer {
    // Weak, so that this entry does not keep a client alive whose connection has ended but whose
    // `closed` task has not run yet.
    std::weak_ptr<loopback::Client> client;
    std::string label;
    // Counts rather than flags: a client may listen to one event twice, and the first unlisten
    // must not silence the other listener.
    std::map<std::string, int, std::less<>> listening;
};

}  // namespace

// The state of one Application together with the static callbacks of GTK and WebKit, which get it
// back from a raw `Impl*`. Its address must therefore stay the same from `create` on, which
// holding it by unique_ptr ensures.
struct Application::Impl {
    ApplicationOptions options;
    // Shared with responders and render views, which may outlive the Application; once the queue
    // is closed, their posts are refused.
    std::shared_ptr<MainQueue> queue = MainQueue::create();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    WebKitWebContext* web_context = nullptr;
    GdkPixbuf* icon = nullptr;
    // Main thread only. The destroy signal takes an entry out, so a window closed by the user and
    // one closed by the program leave the same way.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    // Taken when the Impl is made, so `create` has to be called on the thread that runs GTK.
    std::thread::id main_thread = std::this_thread::get_id();
    std::function<void(std::string_view, std::string_view)> page_loaded;
    std::function<void(const WindowEvent&)> window_event;
    // The desktop's own preference, restored when the theme follows it again.
    std::optional<gboolean> desktop_prefers_dark;

    std::mutex listeners_mutex;
    // Guarded by `listeners_mutex`. Ordered by id, so listeners of one event are called in the
    // order their ids were given out.
    std::map<ListenerId, std::pair<std::string, Listener>> listeners;
    std::atomic<ListenerId> next_listener{1};

    std::unique_ptr<loopback::Server> loopback_server;
    // Main thread only, by client id. The server's hooks fill and empty it through posted tasks.
    std::map<std::uint64_t, LoopbackPeer> loopback_peers;
    // The labels of open windows, for the loopback server's thread.
    mutable std::mutex labels_mutex;
    // Guarded by `labels_mutex` and kept in step with `windows` by `add_window` and
    // `on_window_destroyed`; a change to one needs the same change to the other.
    std::set<std::string, std::less<>> open_labels;

    // The order matters. The server goes first because its hooks use this Impl from another
    // thread. The queue closes next, before any widget is destroyed, so that an answer given from
    // then on is refused instead of being posted to windows that are going away.
    ~Impl() {
        loopback_server.reset();
        queue->close();
        // Windows are destroyed with their signal handlers off, so that the
        // registry is not walked while it is being emptied.
        // Attached windows go with their parents: every widget is held until
        // all are destroyed, so none is touched after it was freed.
        auto closing = std::move(windows);
        for (auto& [label, window] : closing) g_object_ref(window->window);
        for (auto& [label, window] : closing) {
            g_signal_handlers_disconnect_by_data(window->window, this);
            if (window->view) {
                g_signal_handlers_disconnect_by_data(window->view, this);
                // The message handler was connected with the Window as its data, not the Impl, so
                // the calls above do not reach it.
                g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view),
                                                     window.get());
            }
        }
        for (auto& [label, window] : closing) gtk_widget_destroy(window->window);
        for (auto& [label, window] : closing) g_object_unref(window->window);
        // Let GTK and WebKit finish what the destruction queued, without
        // waiting on a source that keeps rescheduling itself.
        for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        // Released after the views made in it and the events their destruction queued.
        if (web_context) g_object_unref(web_context);
        if (icon) g_object_unref(icon);
        g_main_loop_unref(loop);
    }

    // Null when no window has the label. The pointer holds until the window is destroyed, so it
    // must not be kept across anything that can destroy it.
    Window* find(std::string_view label) const {
        const auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }

    // Asked before anything is built: on a duplicate label, the emplace in `add_window` would keep
    // the old entry and silently drop the new Window.
    AppResult<void> check_new_label(std::string_view label) const {
        if (auto valid = validate_label(label); !valid) return valid;
        if (find(label)) {
            return std::unexpected(layer_error(ErrorCode::Error, fmt::format("Window `{}` already exists", label)));
        }
        return {};
    }

    // A null pointer inside a successful result means that no parent was asked for; a parent label
    // that is not open is an error. Callers test the result first and may then pass the null on.
    AppResult<GtkWindow*> parent_of(const WindowConfig& config) const {
        if (!config.parent) return nullptr;
        auto* parent = find(*config.parent);
        if (!parent) {
            return std::unexpected(
                layer_error(ErrorCode::NotFound, fmt::format("Parent window `{}` not found", *config.parent)));
        }
        return GTK_WINDOW(parent->window);
    }

    AppResult<GtkWidget*> widget_of(std::string_view label) const {
        if (auto* window = find(label)) return window->window;
        return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    }

    // Takes a window whose GTK window is made into the registry.
    void add_window(std::unique_ptr<Window> window, const WindowConfig& config) {
        GObject* object = G_OBJECT(window->window);
        if (config.parent) {
            // Attached windows go with their parents.
            gtk_window_set_destroy_with_parent(GTK_WINDOW(window->window), TRUE);
            // The widget owns this copy of the label and frees it when it goes; `window_parent`
            // reads it back.
            g_object_set_data_full(object, "quillmoor-parent", g_strdup(config.parent->c_str()), g_free);
        }
        // Kept as 1 for light and 2 for dark, so that the null of a window without this mark reads
        // as no theme in `window_theme`.
        if (config.theme && *config.theme != Theme::System)
            g_object_set_data(object, "quillmoor-theme", GINT_TO_POINTER(*config.theme == Theme::Dark ? 2 : 1));
        window->maximizable = config.maximizable;
        window->minimizable = config.minimizable;
        window->always_on_top = config.always_on_top;
        if (icon) gtk_window_set_icon(GTK_WINDOW(window->window), icon);
        g_signal_connect(window->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), this);
        g_signal_connect(window->window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
        g_signal_connect(window->window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window->window, "focus-in-event", G_CALLBACK(&Impl::on_focus), this);
        g_signal_connect(window->window, "focus-out-event", G_CALLBACK(&Impl::on_focus), this);
        // The window is shown before it is entered in `windows`, so an event delivered while it is
        // being shown finds no owner and is passed over.
        if (config.visible) gtk_widget_show_all(window->window);
        windows.emplace(config.label, std::move(window));
        // The label becomes visible to the loopback server only after the registry has the window.
        std::lock_guard lock(labels_mutex);
        open_labels.insert(config.label);
    }

    // Functions over the live registry rather than a snapshot: a window command that opens or
    // closes a window sees the change at once. They capture this Impl and must not outlive it.
    WindowRegistry window_registry() {
        return {.find = [this](std::string_view label) { return find(label); },
                .labels =
                    [this] {
                        std::vector<std::string> labels;
                        for (const auto& [label, window] : windows) labels.push_back(label);
                        return labels;
                    },
                .open_webview_window = [this](const WindowConfig& config) { return open_webview_window(config); }};
    }

    AppResult<void> open_webview_window(const WindowConfig& config);

    // Now when called on the main thread, else posted to it.
    void on_main(std::function<void()> task) {
        // A thread owns the default context while it runs the loop, so before `run` a call from
        // the main thread is posted as well.
        if (g_main_context_is_owner(g_main_context_default())) return task();
        queue->post(std::move(task));
    }

    // Main thread: runs `change` on the window with `label`, or logs that
    // there is none.
    void change_window(std::string_view label, std::string_view what, const std::function<void(GtkWindow*)>& change) {
        if (auto* window = find(label)) return change(GTK_WINDOW(window->window));
        shared_lib::logging::log(kLogTarget, Level::warn, "Cannot {} window `{}`: there is none", what, label);
    }

    // ---- app scheme ----

    static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
        // The Impl was handed over when `create` registered the scheme. Assets and serving options
        // come from its `options`, so those must stay unchanged while pages load.
        auto& self = *static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto response = assets::serve_asset(*self.options.assets, self.options.serving, path ? path : "");
        // This copies the body, since WebKit may read the stream after `response` has gone at the
        // end of this call.
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        for (const auto& [name, value] : response.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, reply);
        // WebKit holds references of its own for as long as it needs the reply and its stream;
        // only those made here are dropped.
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- IPC ----

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        // The signal's data names the window, so a message cannot claim to come from another one.
        // The Impl is found through the view, where `open_webview_window` left it.
        auto& window = *static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window.view), "quillmoor-impl"));
        impl->receive(window, value, reply);
        // TRUE marks the message as handled; its answer may come later, through the reference that
        // `receive` takes.
        return TRUE;
    }

    void receive(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
        // The answer may come long after this signal has returned, so both the reply and the
        // script context need a reference until then. `release` gives them back.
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
            // The shared pointer is null, yet its deleter still runs once, when the last copy of
            // the responder's callback goes. That makes it a counted clean-up for the two
            // references, whether or not an answer was ever given.
            if (!g_main_context_is_owner(g_main_context_default())) return;
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
        // The message is an array of the command, the argument text and the sending document's
        // address. A first element that is not a string gives an empty command, which `dispatch`
        // turns down.
        Responder responder(string_at(value, 0).value_or(""), queue,
                            [settle, release](std::string text) { settle(text); });
        dispatch(window, value, responder);
    }

    // The string at `index` of the message array, if it is one.
    static std::optional<std::string> string_at(JSCValue* message, guint index) {
        if (!jsc_value_is_array(message)) return std::nullopt;
        JSCValue* element = jsc_value_object_get_property_at_index(message, index);
        std::optional<std::string> text;
        // An index past the end gives JavaScript's undefined, which is no string either and so
        // counts as absent.
        if (jsc_value_is_string(element)) {
            gchar* raw = jsc_value_to_string(element);
            text = raw;
            g_free(raw);
        }
        g_object_unref(element);
        return text;
    }

    // The caller a window's page calls as. Only the top frame reaches the
    // handler; the page is ours when the document the view committed is,
    // and so is the document that sent (`sender`, when the message names
    // it): a message may still arrive from the document a load replaces.
    static acl::Caller page_caller(const Window& window, std::optional<std::string_view> sender = std::nullopt) {
        // Both labels are the same because a window holds a single view, which goes by the
        // window's label.
        return {.window_label = window.label,
                .webview_label = window.label,
                .local_page = is_app_page(window.committed_uri) && (!sender || is_app_page(*sender))};
    }

    void dispatch(Window& window, JSCValue* value, Responder& responder) {
        // A message that names no sender yields the empty text, which is no app page, so the call
        // is refused. Leaving the argument out altogether would skip that test.
        const auto sender = string_at(value, 2).value_or("");
        const acl::Caller caller = page_caller(window, sender);
        // A page that is not ours learns nothing, not even whether the
        // command exists.
        const auto& command = responder.command();
        if (!caller.local_page) {
            // Either address can be the foreign one. When the sender is an app page, the committed
            // document is what failed, so that one is logged.
            shared_lib::logging::log(
                kLogTarget, Level::warn, "IPC call {} from a page that is not ours ({}) refused", command,
                shared_lib::http::url_identifier(is_app_page(sender) ? window.committed_uri : sender));
            return responder.reject_text(acl::refusal_text(command));
        }
        // Checked after the caller, so that only a page of ours hears that its message was
        // malformed.
        if (command.empty() || !jsc_value_is_array(value)) return responder.reject_text("Malformed IPC message");
        dispatch_call(caller, string_at(value, 1), responder, nullptr);
    }

    // A call that passed its transport's checks: the access tables, the
    // arguments, then the event bus or the program's handler. `peer` is the
    // loopback client that calls, if any.
    void dispatch_call(const acl::Caller& caller, std::optional<std::string> args, Responder& responder,
                       LoopbackPeer* peer) {
        const auto& command = responder.command();
        // Access is decided before the arguments are looked at, so a caller without a grant gets
        // the same refusal whatever it sends.
        if (auto admitted = acl::check_access(*options.access, command, caller); !admitted) {
            return responder.reject_text(admitted.error());
        }
        Invocation call{.command = command,
                        .window_label = std::string(caller.window_label),
                        .webview_label = std::string(caller.webview_label)};
        if (!args) return responder.reject_text(fmt::format("invalid args for command `{}`", command));
        // Parsed only to check the form: `[]` or `1` is refused, `{}` passes. The text itself
        // travels on, and each taker reads it again.
        if (auto doc = shared_lib::json::Document::parse(*args); !doc || !doc->root().is_object()) {
            return responder.reject_text(fmt::format("invalid args for command `{}`: {}", command,
                                                     doc ? std::string("expected an object") : doc.error().text()));
        }
        call.args = std::move(*args);
        // The takers are tried in this order, and the first that takes the call ends it. A plugin
        // registered as "event" would never be asked, while a plugin name that nobody registered
        // falls through to the window commands and then the program's handler.
        if (command.starts_with("plugin:event|")) return event_command(call, responder, peer);
        if (plugin_command(call, responder)) return;
        if (run_window_command(window_registry(), call, responder)) return;
        // The handler may be unset, or may return false after it has already answered, hence the
        // second test. The refusal takes the name from the responder, as `call` has been moved
        // from by then.
        if (!options.commands || !options.commands(std::move(call), responder)) {
            if (!responder.answered()) responder.reject_text(fmt::format("Command {} not found", command));
        }
    }

    // A call "plugin:<name>|<command>" for a registered plugin: true when
    // the plugin took it or it has been refused.
    bool plugin_command(Invocation& call, Responder& responder) {
        if (!call.command.starts_with(acl::kPluginPrefix)) return false;
        // "plugin:store|get" leaves "store|get" here: the plugin is "store" and it is handed the
        // command "get".
        const std::string_view key = std::string_view(call.command).substr(acl::kPluginPrefix.size());
        const auto bar = key.find('|');
        if (bar == std::string_view::npos) return false;
        const auto found =
            std::ranges::find_if(options.plugins, [&](const auto& p) { return p->name() == key.substr(0, bar); });
        if (found == options.plugins.end()) return false;
        // The arguments and the label are moved out of `call`, so from here on the call cannot be
        // passed to another taker and this function has to return true. Only `call.command` is
        // still whole.
        PluginCall plugin_call{.command = std::string(key.substr(bar + 1)),
                               .args = std::move(call.args),
                               .window_label = std::move(call.window_label)};
        // False without an answer means that the plugin does not know the command; if it has
        // answered, that answer stands.
        if (!(*found)->handle(std::move(plugin_call), responder) && !responder.answered()) {
            responder.reject_text(fmt::format("Command {} not found", call.command));
        }
        return true;
    }

    // The callers' side of the event bus. A page keeps its own listeners;
    // a loopback client is sent the events it listens to.
    void event_command(const Invocation& call, Responder& responder, LoopbackPeer* peer) {
        const std::string_view name = std::string_view(call.command).substr(std::string_view("plugin:event|").size());
        // Read before the command's name is looked at, so every event command needs a non-empty
        // `event`, even an unknown one.
        auto args = read_event_arguments(call);
        if (!args) return responder.reject_text(args.error());
        if (name == "listen" || name == "unlisten") {
            // A page in a window of the program counts for that window's
            // document; a loopback client for itself.
            auto* listening = peer ? &peer->listening : nullptr;
            // When the window is no longer registered this stays null: the command is still
            // answered, but nothing is counted.
            if (!peer)
                if (auto window = windows.find(call.window_label); window != windows.end())
                    listening = &window->second->listening;
            if (listening && name == "listen") ++(*listening)[args->event];
            // Two listens and one unlisten leave a count of 1, and events still come. The second
            // unlisten reaches 0 and removes the entry, which matters because `deliver` asks only
            // whether an entry exists. An unlisten without a matching listen changes nothing.
            if (listening && name == "unlisten") {
                if (auto found = listening->find(args->event); found != listening->end() && --found->second == 0) {
                    listening->erase(found);
                }
            }
            return responder.resolve("null");
        }
        // An event without a payload carries JSON null, so that the script and the loopback frame
        // stay well formed.
        const std::string payload = args->payload.value_or("null");
        if (name == "emit") {
            deliver(std::nullopt, args->event, payload);
        } else if (name == "emit_to") {
            if (!args->target) return responder.reject_text("command emit_to missing required key target");
            deliver(*args->target, args->event, payload);
        } else {
            return responder.reject_text(fmt::format("Command {} not found", call.command));
        }
        // The program's own listeners hear an emit_to as well, whatever its target. The caller is
        // answered only after they have all run, so a slow one delays the reply.
        notify_listeners(Event{.name = args->event, .payload = payload, .source_label = call.window_label});
        responder.resolve("null");
    }

    void notify_listeners(const Event& event) {
        // Copied under the lock and called without it, so that a listener may itself call `listen`
        // or `unlisten`. One that is removed in the meantime can still get this event.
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
    // `only`, that listen to the event (one the page does not listen to
    // would cost its web process a script for nothing: a level reading of
    // every source comes 28 times a second). `payload` is checked JSON text; the event name is written as a
    // JSON string, so neither can break out of the call.
    void deliver(std::optional<std::string_view> only, std::string_view event, std::string_view payload) {
        const auto name = nlohmann::json(std::string(event)).dump();
        // The `&&` turns the script into nothing in a document that has no bridge object.
        const auto script =
            fmt::format("window.__QUILLMOOR__ && window.__QUILLMOOR__.dispatch({}, {});", name, payload);
        for (auto& [label, window] : windows) {
            // The document is looked at on each delivery, since a window can have gone to another
            // page between two events.
            if ((only && *only != label) || !window->view || !is_app_page(window->committed_uri)) continue;
            if (!window->listening.contains(event)) continue;
            webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        // Built for the first client that listens and then shared by the others, so an event
        // without loopback listeners costs no frame.
        std::shared_ptr<const std::string> frame;
        for (auto& [id, peer] : loopback_peers) {
            if ((only && *only != peer.label) || !peer.listening.contains(event)) continue;
            if (!frame) {
                frame =
                    std::make_shared<const std::string>(fmt::format(R"({{"event":{},"payload":{}}})", name, payload));
            }
            if (auto client = peer.client.lock()) client->send(frame);
        }
    }

    // ---- loopback transport ----

    // Each hook runs on the server's thread and only posts to this one.
    loopback::ServerHooks loopback_hooks() {
        // `label_exists` has to answer right on the server's thread, which is why it reads
        // `open_labels` under its mutex rather than the registry. The other three hooks post.
        return {
            .label_exists =
                [this](std::string_view label) {
                    std::lock_guard lock(labels_mutex);
                    return open_labels.contains(label);
                },
            .opened =
                [this](std::weak_ptr<loopback::Client> weak) {
                    // Calls count on this entry: `loopback_call` drops a call whose client has
                    // none. A client that is gone before the task runs is not entered.
                    queue->post([this, weak] {
                        if (auto client = weak.lock()) {
                            loopback_peers[client->id()] = LoopbackPeer{.client = weak, .label = client->label()};
                        }
                    });
                },
            .called =
                [this](std::weak_ptr<loopback::Client> weak, loopback::Call call) {
                    queue->post(
                        [this, weak, call = std::move(call)]() mutable { loopback_call(weak, std::move(call)); });
                },
            .closed = [this](std::uint64_t id) { queue->post([this, id] { loopback_peers.erase(id); }); },
        };
    }

    void loopback_call(const std::weak_ptr<loopback::Client>& weak, loopback::Call call) {
        const auto client = weak.lock();
        if (!client) return;
        const auto peer = loopback_peers.find(client->id());
        if (peer == loopback_peers.end()) return;
        // The answer may come after the client has left, and is then dropped. `id` lets the client
        // match the reply to its call, since answers can come in any order.
        Responder responder(std::move(call.command), queue, [weak, id = call.id](const std::string& reply) {
            if (auto client = weak.lock()) {
                client->send(std::make_shared<const std::string>(loopback::reply_frame(id, reply)));
            }
        });
        // A client has no document to judge, so `local_page` is simply set, and the label it
        // connected under decides what it may call.
        const acl::Caller caller{
            .window_label = peer->second.label, .webview_label = peer->second.label, .local_page = true};
        dispatch_call(caller, std::move(call.args), responder, &peer->second);
    }

    // Null for a view whose window is not in the registry yet or has left it; the signal handlers
    // that ask then do nothing.
    Window* owner_of_view(WebKitWebView* view) const {
        for (const auto& [label, window] : windows) {
            if (window->view == view) return window.get();
        }
        return nullptr;
    }

    // Nothing but the app's pages (and what the program itself loads) is
    // committed in a window: a page's load that got as far as its answer
    // ends there, however quickly it was served.
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        auto* window = self.owner_of_view(view);
        // Decisions about navigations and new windows are left to WebKit's default. Only the
        // answer is judged, because by then redirects are over and the final address is known.
        // FALSE means that WebKit decides.
        if (!window || type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string uri = raw ? raw : "";
        if (self.may_show(*window, uri)) return FALSE;
        // `refuse_navigation` hands the address to the opener, so the flag keeps one load from
        // opening it twice.
        if (!window->refused_load) self.refuse_navigation(*window, uri);
        // This ends the load. `on_load_failed` then finds the flag set and suppresses the error
        // page.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Main frame only (WebKit reports no other frame's loads here).
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        auto* window = self.owner_of_view(view);
        if (!window) return;
        const char* raw = webkit_web_view_get_uri(view);
        const std::string uri = raw ? raw : "";
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                // Each load is judged afresh; a flag left from an earlier refusal would hide this
                // load's own.
                window->refused_load = false;
                shared_lib::logging::log(kLogTarget, Level::info, "Window `{}` is loading {}", window->label,
                                         shared_lib::http::url_identifier(uri));
                break;
            case WEBKIT_LOAD_REDIRECTED:
                // Where a load may end is decided by its answer.
                break;
            case WEBKIT_LOAD_COMMITTED:
                // From here on the window's calls and event deliveries are judged by this address.
                window->committed_uri = uri;
                // The old document's listeners went with it.
                window->listening.clear();
                break;
            case WEBKIT_LOAD_FINISHED:
                // The leave that `navigate` gave for one address ends with its load, so the page
                // cannot return there by itself later.
                window->program_uri.clear();
                // WebKit reports a failed load as finished too, so a window that waits for its
                // page is shown even when the page did not come.
                window->loaded = true;
                if (window->show_when_loaded) show_now(*window);
                // A refused load leaves the old document in place, so it is not reported as a page
                // that loaded.
                if (!window->refused_load && self.page_loaded) self.page_loaded(window->label, uri);
                break;
        }
    }

    // Maps a window that waited for its page, and gives it the focus.
    static void show_now(Window& window) {
        window.show_when_loaded = false;
        // The id is cleared as the source is removed, so that no later path removes it again; GLib
        // complains about an id that no longer exists.
        if (window.show_limit_source) g_source_remove(std::exchange(window.show_limit_source, 0));
        gtk_widget_show_all(window.window);
        gtk_window_present(GTK_WINDOW(window.window));
    }

    bool may_show(const Window& window, const std::string& uri) const {
        // The second address is compared whole: the leave given by `navigate` covers exactly that
        // address, and not another one it redirects to.
        return is_app_page(uri) || uri == window.program_uri;
    }

    // A refused load fails without the error page WebKit would show in its
    // place, and so does one that failed before its answer came.
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing, GError*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        auto* window = self.owner_of_view(view);
        if (!window) return FALSE;
        const std::string uri = failing ? failing : "";
        // A load that failed early never came to `on_decide_policy`, so a foreign address is
        // refused, and handed to the opener, here instead.
        if (!window->refused_load && !self.may_show(*window, uri)) self.refuse_navigation(*window, uri);
        // TRUE suppresses WebKit's error page. A failed load of an app page returns FALSE and
        // keeps it.
        return window->refused_load;
    }

    // A page may not take its window away from the app origin: nothing of
    // the load is shown, and the address goes to the opener (the user's
    // browser or mail program) as if the page had asked for it, under the
    // same access check and address scope.
    void refuse_navigation(Window& window, const std::string& uri) {
        // Set before the opener is called, so that the remaining signals of this load do not
        // refuse it a second time.
        window.refused_load = true;
        shared_lib::logging::log(kLogTarget, Level::warn, "Window `{}` may not leave the app for {}", window.label,
                                 shared_lib::http::url_identifier(uri));
        // The opener's refusal names the whole address, which may carry a
        // token: only the address's identifier is logged.
        Responder responder(
            std::string(kOpenUrlCommand), queue,
            [label = window.label, address = shared_lib::http::url_identifier(uri)](const std::string& reply) {
                // Parsing without exceptions turns bad text into a discarded value, which is no
                // object and so counts as not opened.
                const auto answer = nlohmann::json::parse(reply, nullptr, false);
                if (answer.is_object() && answer.value("ok", false)) return;
                shared_lib::logging::log(kLogTarget, Level::warn, "Window `{}` left for {}, which was not opened",
                                         label, address);
            });
        // No sender is given, so the committed document alone counts as the one asking. If that is
        // not an app page, the access check refuses and nothing is opened.
        dispatch_call(page_caller(window), nlohmann::json{{"url", uri}}.dump(), responder, nullptr);
    }

    // A page whose web process died is loaded again in a new one: WebKit
    // leaves the view empty, which shows as a black window over our render
    // view. A page that keeps killing its process is left alone after a few
    // tries.
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        auto* window = self.owner_of_view(view);
        if (!window) return;
        const char* uri = webkit_web_view_get_uri(view);
        const std::string page = shared_lib::http::url_identifier(uri ? uri : "");
        // The program wanted this end, so the page is neither reloaded nor counted against the
        // limit.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            shared_lib::logging::log(kLogTarget, Level::info, "Web process of window `{}` ended by the program ({})",
                                     window->label, page);
            return;
        }
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
        // The steady clock keeps a change of the system time from stretching or shrinking the span
        // in which ends are counted.
        if (!window->page_restarts.allow(std::chrono::steady_clock::now())) {
            shared_lib::logging::log(kLogTarget, Level::err,
                                     "Web process of window `{}` {} ({}); it ended {} times within {} s, not "
                                     "reloading the page again",
                                     window->label, why, page, PageRestarts::kLimit, PageRestarts::kWindow.count());
            return;
        }
        shared_lib::logging::log(kLogTarget, Level::err, "Web process of window `{}` {} ({}); reloading the page",
                                 window->label, why, page);
        webkit_web_view_reload(view);
    }

    static void on_window_destroyed(GtkWidget* widget, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        std::string label;
        // Erasing frees the Window, so the label is copied out for the report. Reporting after the
        // erase means that the callback already finds the label free and may open a window under
        // it again.
        std::erase_if(self.windows, [&self, widget, &label](const auto& entry) {
            if (entry.second->window != widget) return false;
            if (entry.second->show_limit_source) g_source_remove(std::exchange(entry.second->show_limit_source, 0));
            {
                std::lock_guard lock(self.labels_mutex);
                self.open_labels.erase(entry.first);
            }
            // A window without a webview leaves `label` empty, so no Destroyed event is reported
            // for it.
            if (!entry.second->view) return true;
            // The content manager can outlive this entry, and its message handler still holds the
            // Window that is about to be freed.
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry.second->view),
                                                 entry.second.get());
            label = entry.first;
            return true;
        });
        if (!label.empty()) self.report({.kind = WindowEvent::Kind::Destroyed, .label = label});
    }

    Window* owner_of(GtkWidget* widget) const {
        for (const auto& [label, window] : windows) {
            if (window->window == widget) return window.get();
        }
        return nullptr;
    }

    void report(const WindowEvent& event) {
        if (window_event) window_event(event);
    }

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        auto* window = self.owner_of(widget);
        if (!window) return FALSE;
        // GTK counts logical pixels while the event carries device pixels: 800 × 600 at scale 2 is
        // reported as 1600 × 1200.
        const int scale = gtk_widget_get_scale_factor(widget);
        const int width = event->width * scale;
        const int height = event->height * scale;
        // GTK sends this signal for moves as well; without the test each step of a drag would be
        // reported as a resize.
        if (width == window->width && height == window->height) return FALSE;
        window->width = width;
        window->height = height;
        self.report({.kind = WindowEvent::Kind::Resized,
                     .label = window->label,
                     .width = static_cast<std::uint32_t>(width),
                     .height = static_cast<std::uint32_t>(height)});
        return FALSE;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (auto* window = self.owner_of(widget)) {
            self.report({.kind = WindowEvent::Kind::CloseRequested, .label = window->label});
        }
        // FALSE lets GTK go on and destroy the window, so the report announces the close but
        // cannot stop it.
        return FALSE;
    }

    static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (auto* window = self.owner_of(widget)) {
            // One handler serves both focus signals; `in` tells which of them came.
            self.report({.kind = WindowEvent::Kind::FocusChanged, .label = window->label, .focused = event->in != 0});
        }
        return FALSE;
    }
};

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() = default;

// Call it on the main thread, as GTK is initialised here. The options are checked before GTK is
// touched, and after a later error the Impl's destructor gives back whatever was made up to then.
AppResult<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
    if (options.assets == nullptr || options.access == nullptr) {
        return std::unexpected(layer_error(ErrorCode::Error, "The webview layer needs its assets and access tables"));
    }
    // Each plugin is compared with those before it. `plugin_command` takes the first match, so a
    // second plugin of the same name would never be reached.
    for (auto it = options.plugins.begin(); it != options.plugins.end(); ++it) {
        if (!*it ||
            std::any_of(options.plugins.begin(), it, [&](const auto& p) { return p->name() == (*it)->name(); })) {
            return std::unexpected(layer_error(ErrorCode::Error, "Every plugin needs a name of its own"));
        }
    }
    // Unlike gtk_init, this returns when there is no display instead of ending the program.
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(layer_error(ErrorCode::Unsupported, "GTK could not open a display"));
    }
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    if (const WindowIcon* icon = impl->options.window_icon) {
        // The signs are tested first because a negative size would wrap in the unsigned product.
        // An icon of 32 × 32 needs 32 × 32 × 4 = 4096 bytes.
        if (icon->width <= 0 || icon->height <= 0 ||
            icon->rgba.size() != static_cast<std::size_t>(icon->width) * static_cast<std::size_t>(icon->height) * 4) {
            return std::unexpected(
                layer_error(ErrorCode::InvalidType, "The window icon's pixels do not match its size"));
        }
        // The pixels are not copied, so the caller's WindowIcon has to stay alive and unchanged
        // for as long as the pixbuf is used.
        GBytes* pixels = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
        impl->icon =
            gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
        g_bytes_unref(pixels);
    }
    impl->web_context = new_web_context();
    const auto folders = website_data_folders_of(impl->web_context);
    {
        // Assigned, not appended: the answer is always that of the latest Application.
        std::lock_guard lock(website_data_mutex());
        website_data() = folders;
    }
    // The pages' storage, cookies and cache are this user's alone, as the
    // data folder is; made so before the engine writes anything there.
    for (const auto& folder : folders) {
        auto ec = shared_lib::private_folder::make_private_folder(folder);
        // The content is tightened only when the folder itself could be made private. A failure of
        // either step is logged and start-up goes on.
        if (!ec) ec = shared_lib::private_folder::tighten_private_tree(folder);
        if (ec)
            shared_lib::logging::warn(kLogTarget, "Cannot make the pages' folder {} private: {}", folder.string(),
                                      ec.message());
    }
    // WebKit keeps this raw pointer. It stays right when the unique_ptr moves into the
    // Application, as the Impl itself does not move.
    webkit_web_context_register_uri_scheme(impl->web_context, std::string(kAppScheme).c_str(), &Impl::serve_request,
                                           impl.get(), nullptr);
    auto* security = webkit_web_context_get_security_manager(impl->web_context);
    // An unknown scheme counts as insecure and takes no cross-origin requests; these two calls
    // lift both limits for the app's own.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    // Either the option or the environment is enough. The server starts last because its thread
    // may call the hooks at once, and they need the queue and the label set in place.
    if (impl->options.loopback.enabled || loopback_enabled_by_environment()) {
        auto server = loopback::Server::start(impl->options.loopback, impl->loopback_hooks());
        if (!server) return std::unexpected(server.error());
        impl->loopback_server = std::move(*server);
    }
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

AppResult<void> Application::open_window(const WindowConfig& config) { return impl_->open_webview_window(config); }

// Checks first, then the content manager with its scripts and handler, the view, the GTK window,
// the load and at last the registry. No step after the parent check returns an error, so no
// half-built window is left behind.
AppResult<void> Application::Impl::open_webview_window(const WindowConfig& config) {
    if (auto fresh = check_new_label(config.label); !fresh) return fresh;
    auto parent = parent_of(config);
    if (!parent) return std::unexpected(parent.error());
    auto window = std::make_unique<Window>();
    window->label = config.label;

    // One content manager per webview: a message tells which window sent it.
    // The handler is seen only in the bridge's world, which only the top
    // frame's bridge host enters, so no other frame can send.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string world(kBridgeWorld);
    // The first two scripts run in the bridge's own world and the third in the page's. All start
    // with the document, so the bridge is there before any script of the page.
    for (WebKitUserScript* script :
         {webkit_user_script_new_for_world(std::string(kBridgeHostScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr,
                                           nullptr),
          webkit_user_script_new_for_world(std::string(kKeysScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr,
                                           nullptr),
          webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (const auto& plugin : options.plugins) {
        // Empty means that the plugin has nothing for the page. Other texts run in the page's own
        // world, like the bridge script added before them.
        const auto text = plugin->page_script();
        if (text.empty()) continue;
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // Connected before the handler is registered, so that no message can arrive unheard. The part
    // after "::" limits the signal to this one handler name.
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                     G_CALLBACK(&Impl::on_message), window.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kMessageHandler).c_str(), world.c_str());
    window->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    keep_pointer_behind_keys(window->view, content, world);
    // The view holds the content manager from here on.
    g_object_unref(content);
    g_object_set_data(G_OBJECT(window->view), "quillmoor-impl", this);
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(window->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), this);
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);

    window->window = make_gtk_window(config, *parent);
    if (config.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(window->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    // Whatever `config.url` holds is taken as a path below the app's origin; any other address has
    // to go through `navigate`.
    webkit_web_view_load_uri(window->view, app_url(config.url).c_str());
    add_window(std::move(window), config);
    return {};
}

// The same checks and registration as for a webview window, but `view` stays null. Navigation,
// scripts and render views are refused for such a window on that ground.
AppResult<void> Application::open_empty_window(const WindowConfig& config) {
    if (auto fresh = impl_->check_new_label(config.label); !fresh) return fresh;
    auto parent = impl_->parent_of(config);
    if (!parent) return std::unexpected(parent.error());
    auto window = std::make_unique<Window>();
    window->label = config.label;
    window->window = make_gtk_window(config, *parent);
    impl_->add_window(std::move(window), config);
    return {};
}

AppResult<void> Application::show_window(std::string_view label) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    gtk_widget_show_all(*widget);
    return {};
}

// Shows the window once its page has finished loading or `limit` has passed, whichever comes
// first. A window without a page, or with one already loaded, is shown at once. A negative limit
// counts as 0 and fires on the next turn of the loop.
AppResult<void> Application::show_window_when_loaded(std::string_view label, std::chrono::milliseconds limit) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    if (!window->view || window->loaded) {
        Impl::show_now(*window);
        return {};
    }
    window->show_when_loaded = true;
    // A second call while the window waits keeps the first call's limit and starts no other timer.
    if (window->show_limit_source) return {};
    // The source goes when the window is shown or destroyed, so it never
    // runs for a window that is gone.
    window->show_limit_source = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0)),
        +[](gpointer data) -> gboolean {
            auto& waiting = *static_cast<Window*>(data);
            // Cleared before `show_now`, which would otherwise remove the source that is running;
            // returning G_SOURCE_REMOVE takes it away.
            waiting.show_limit_source = 0;
            shared_lib::logging::log(kLogTarget, Level::warn, "Window `{}` shown before its page finished loading",
                                     waiting.label);
            Impl::show_now(waiting);
            return G_SOURCE_REMOVE;
        },
        window);
    return {};
}

AppResult<void> Application::hide_window(std::string_view label) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    gtk_widget_hide(*widget);
    return {};
}

AppResult<bool> Application::is_window_visible(std::string_view label) const {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    // Tells whether the window was shown, not whether a person can see it: a covered or minimized
    // window counts as visible.
    return static_cast<bool>(gtk_widget_get_visible(*widget));
}

AppResult<void> Application::place_window(std::string_view label, std::optional<std::pair<int, int>> position,
                                          std::optional<std::pair<int, int>> size) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    GtkWindow* gtk = GTK_WINDOW(*widget);
    if (size) {
        // GTK takes only sizes of at least 1, so 0 and negative values become 1.
        const int width = std::max(size->first, 1);
        const int height = std::max(size->second, 1);
        // A window the user may not resize takes its size from its request.
        if (!gtk_window_get_resizable(gtk)) gtk_widget_set_size_request(*widget, width, height);
        gtk_window_resize(gtk, width, height);
    }
    if (position) {
        int x = position->first;
        int y = position->second;
        // The position of an attached window counts from its parent: with the parent at (100, 50),
        // a position of (20, 30) moves it to (120, 80).
        if (GtkWindow* parent = gtk_window_get_transient_for(gtk)) {
            int px = 0;
            int py = 0;
            gtk_window_get_position(parent, &px, &py);
            // Saturating: a page may report any coordinate.
            x = static_cast<int>(std::clamp<long long>(static_cast<long long>(x) + px, G_MININT, G_MAXINT));
            y = static_cast<int>(std::clamp<long long>(static_cast<long long>(y) + py, G_MININT, G_MAXINT));
        }
        gtk_window_move(gtk, x, y);
    }
    return {};
}

AppResult<Application::Geometry> Application::window_geometry(std::string_view label) const {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    // Sizes are logical pixels here, unlike the device pixels of a Resized event.
    Geometry geometry;
    gtk_window_get_position(GTK_WINDOW(*widget), &geometry.x, &geometry.y);
    gtk_window_get_size(GTK_WINDOW(*widget), &geometry.width, &geometry.height);
    return geometry;
}

AppResult<std::optional<Theme>> Application::window_theme(std::string_view label) const {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    // Reads the mark that `add_window` left from the configuration; `set_theme` does not change
    // it.
    switch (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(*widget), "quillmoor-theme"))) {
        case 1: return Theme::Light;
        case 2: return Theme::Dark;
        default: return std::nullopt;
    }
}

AppResult<std::optional<std::string>> Application::window_parent(std::string_view label) const {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    const auto* parent = static_cast<const char*>(g_object_get_data(G_OBJECT(*widget), "quillmoor-parent"));
    if (!parent) return std::nullopt;
    return std::string(parent);
}

AppResult<std::uint64_t> Application::native_window(std::string_view label) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    // The X11 window exists only once the widget is realized. Realizing makes it without showing
    // it, so a hidden window can be asked for its id as well.
    gtk_widget_realize(*widget);
    if (auto id = x11_window_id(*widget)) return *id;
    return std::unexpected(layer_error(ErrorCode::Unsupported, fmt::format("Window `{}` has no X11 window", label)));
}

// Compares thread ids rather than context ownership, so it also holds while the loop is not
// running.
bool Application::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

AppResult<void> Application::close_window(std::string_view label) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    // The handler runs inside this call, so on return the label is free and a Destroyed report has
    // already gone out. No CloseRequested comes, as GTK sends delete-event only for a close asked
    // for from outside.
    gtk_widget_destroy(*widget);  // the destroy handler unregisters it
    return {};
}

AppResult<void> Application::navigate(std::string_view label, std::string_view uri) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    if (!window->view)
        return std::unexpected(layer_error(ErrorCode::Unsupported, fmt::format("Window `{}` has no webview", label)));
    // In WebKit's own form (parsed as a URL), as the load reports it.
    WebKitURIRequest* request = webkit_uri_request_new(std::string(uri).c_str());
    const char* parsed = webkit_uri_request_get_uri(request);
    // Gives `may_show` leave for this one address, even outside the app. It has to be set before
    // the load starts, or the answer would be refused.
    window->program_uri = parsed ? parsed : "";
    webkit_web_view_load_request(window->view, request);
    g_object_unref(request);
    return {};
}

AppResult<void> Application::set_theme(std::string_view label, Theme theme) {
    // GTK 3 keeps one preference for the whole application.
    if (auto widget = impl_->widget_of(label); !widget) return std::unexpected(widget.error());
    set_theme(theme);
    return {};
}

AppResult<std::shared_ptr<RenderView>> Application::add_render_view(std::string_view label) {
    auto* window = impl_->find(label);
    if (!window) return std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Window `{}` not found", label)));
    // A window has at most one render view, so a second call gives the same one back.
    if (window->render_view) return window->render_view;
    if (!window->view) {
        return std::unexpected(layer_error(ErrorCode::Unsupported, fmt::format("Window `{}` has no webview", label)));
    }
    auto state = std::make_shared<RenderView::State>(impl_->queue);
    GtkWidget* area = gtk_drawing_area_new();
    state->area = area;
    // The state lives as long as the widget, signals included.
    g_object_set_data_full(G_OBJECT(area), "quillmoor-render-view", new std::shared_ptr<RenderView::State>(state),
                           [](gpointer p) { delete static_cast<std::shared_ptr<RenderView::State>*>(p); });
    g_signal_connect(area, "draw", G_CALLBACK(&RenderView::State::on_draw), state.get());
    g_signal_connect(area, "size-allocate", G_CALLBACK(&RenderView::State::on_size_allocate), state.get());
    g_signal_connect(area, "destroy", G_CALLBACK(&RenderView::State::on_destroy), state.get());
    g_signal_connect(area, "realize", G_CALLBACK(&RenderView::State::on_realize), state.get());
    g_signal_connect(area, "unrealize", G_CALLBACK(&RenderView::State::on_unrealize), state.get());

    // Our frames below, the page above them with a transparent background.
    GtkWidget* page = GTK_WIDGET(window->view);
    // The container may hold the last reference to the page; without this one, taking it out would
    // destroy the view before the overlay gets it.
    g_object_ref(page);
    gtk_container_remove(GTK_CONTAINER(window->window), page);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), area);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
    g_object_unref(page);
    // WebKit draws a transparent background only into a toplevel with an
    // alpha channel that paints nothing of its own.
    if (!gtk_widget_get_realized(window->window)) {
        // A visual has to be chosen before the widget is realized, so a window that is already
        // realized keeps the one it has.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window->window)))
            gtk_widget_set_visual(window->window, rgba);
    }
    gtk_widget_set_app_paintable(window->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
    gtk_container_add(GTK_CONTAINER(window->window), overlay);
    // New widgets start hidden and need showing, but a window that is hidden itself must not pop
    // up because of it.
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
    // Both a window without a webview and a view that has loaded nothing give the empty text, not
    // an error.
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    return std::string(uri ? uri : "");
}

void Application::run_script(std::string_view label, std::string_view body,
                             std::function<void(AppResult<std::string>)> done) {
    auto* window = impl_->find(label);
    // In this case `done` runs before `run_script` returns; otherwise it runs later, from the main
    // loop.
    if (!window || !window->view) {
        return done(std::unexpected(layer_error(ErrorCode::NotFound, fmt::format("Webview `{}` not found", label))));
    }
    // The body becomes an async function's body, so it may use await and gives its result with
    // return: `return 1 + 1` yields the text 2. A body without a return yields null, since
    // JSON.stringify gives no text for undefined.
    const auto wrapped = fmt::format(
        "const result = await (async () => {{ {} }})(); return JSON.stringify(result === undefined ? null : result);",
        body);
    // The C interface carries only a pointer. The callback puts it into a unique_ptr first, so the
    // function is freed on each way out.
    auto* callback = new std::function<void(AppResult<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        window->view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(AppResult<std::string>)>> done(
                static_cast<std::function<void(AppResult<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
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
    // There is one callback, not a list: a new one replaces the one before.
    impl_->page_loaded = std::move(callback);
}

void Application::on_window_event(std::function<void(const WindowEvent&)> callback) {
    impl_->window_event = std::move(callback);
}

AppResult<void> Application::focus_window(std::string_view label) {
    auto widget = impl_->widget_of(label);
    if (!widget) return std::unexpected(widget.error());
    gtk_window_present(GTK_WINDOW(*widget));
    return {};
}

void Application::set_theme(Theme theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    // Read only the first time, before anything is written below; later the setting would give
    // back our own choice instead of the desktop's.
    if (!impl_->desktop_prefers_dark) {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        impl_->desktop_prefers_dark = dark;
    }
    const gboolean dark = theme == Theme::System ? *impl_->desktop_prefers_dark : theme == Theme::Dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void Application::run() { g_main_loop_run(impl_->loop); }

void Application::quit() {
    // Through the queue, so a quit that comes before `run` is not lost.
    GMainLoop* loop = g_main_loop_ref(impl_->loop);
    // The task owns a reference to the loop, so the loop is still there whenever the task runs. A
    // closed queue refuses the post, and the reference is given back below.
    if (!impl_->queue->post([loop] {
            g_main_loop_quit(loop);
            g_main_loop_unref(loop);
        })) {
        g_main_loop_unref(loop);
    }
}

bool Application::post(std::function<void()> task) { return impl_->queue->post(std::move(task)); }

AppResult<void> Application::emit(std::string_view event, std::string_view payload) {
    // The empty label stands for every window and client.
    return emit_to({}, event, payload);
}

AppResult<void> Application::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
    // Checked here and not in the posted task, so that the caller gets the error directly.
    if (auto parsed = shared_lib::json::Document::parse(payload); !parsed) {
        return std::unexpected(parsed.error().into_app_error());
    }
    Impl* impl = impl_.get();
    // The texts are copied because the task runs after the caller's views may be gone. Only pages
    // and loopback clients get the event; the program's own `listen` callbacks are called for
    // events that callers emit.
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

std::vector<std::filesystem::path> website_data_folders() {
    std::lock_guard lock(website_data_mutex());
    // Returned as a copy, so the caller reads it without the lock.
    return website_data();
}

std::optional<LoopbackEndpoint> Application::loopback_endpoint() const {
    // None when neither the options nor the environment asked for the server.
    if (!impl_->loopback_server) return std::nullopt;
    return impl_->loopback_server->endpoint();
}

bool loopback_enabled_by_environment() {
    const char* value = std::getenv(std::string(kLoopbackEnvironmentVariable).c_str());
    if (value == nullptr) return false;
    const std::string_view text(value);
    // Compared letter for letter: "TRUE", "yes" and the empty text leave the transport off.
    return text == "1" || text == "true" || text == "on";
}

}  // namespace webview

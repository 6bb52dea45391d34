#include "input_order.hpp"
#include <cstdint>
#include <deque>
#include <string>
#include "shared_lib/logging/log.hpp"

namespace webview {
namespace {

constexpr std::string_view kInputOrderLogTarget = "webview::input";
// Longest a pointer event waits for the page: past it the count is taken as
// lost (a key the page never saw, a document that went away) and what was
// held goes on.
constexpr guint kHoldLimitMs = 10'000;

// The event GDK is dispatching now, from the display's queue. WebKit sends a
// key the page did not handle back through GTK itself (outside this), and
// that second pass is no new press.
thread_local const GdkEvent* dispatching = nullptr;

void dispatch(GdkEvent* event, gpointer) {
    const GdkEvent* outer = dispatching;
    dispatching = event;
    gtk_main_do_event(event);
    dispatching = outer;
}

struct InputOrder {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    gulong keys_handler = 0;
    // Key presses handed to the page's document, and how many of them it
    // reported; both count from the document's start.
    std::uint64_t pressed = 0;
    std::uint64_t seen = 0;
    // Events taken while the page was behind, oldest first (copies we own).
    std::deque<GdkEvent*> held;
    bool replaying = false;
    guint limit_source = 0;

    ~InputOrder() {
        if (content) {
            g_signal_handler_disconnect(content, keys_handler);
            g_object_unref(content);
        }
        if (limit_source) g_source_remove(limit_source);
        for (GdkEvent* event : held) gdk_event_free(event);
    }

    void hold(GdkEvent* event) {
        held.push_back(gdk_event_copy(event));
        if (!limit_source) limit_source = g_timeout_add(kHoldLimitMs, &InputOrder::on_limit, this);
    }

    // Hands on what was held, in order, up to a pointer event that still has
    // keys before it that the page has not seen.
    void release() {
        while (!held.empty()) {
            GdkEvent* event = held.front();
            const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
            if (!key && seen < pressed) break;
            held.pop_front();
            replaying = true;
            if (event->type == GDK_KEY_PRESS) ++pressed;
            gtk_widget_event(GTK_WIDGET(view), event);
            replaying = false;
            gdk_event_free(event);
        }
        if (held.empty() && limit_source) {
            g_source_remove(limit_source);
            limit_source = 0;
        }
    }

    static gboolean on_limit(gpointer data) {
        auto& self = *static_cast<InputOrder*>(data);
        self.limit_source = 0;
        shared_lib::logging::log(kInputOrderLogTarget, shared_lib::logging::Level::warn,
                                 "The page reported {} of {} key presses within {} ms; the pointer goes on", self.seen,
                                 self.pressed, kHoldLimitMs);
        self.seen = self.pressed;
        self.release();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_key(GtkWidget*, GdkEvent* event, gpointer data) {
        auto& self = *static_cast<InputOrder*>(data);
        if (self.replaying || dispatching != event) return FALSE;
        // Keys typed after a held click wait behind it.
        if (!self.held.empty()) {
            self.hold(event);
            return TRUE;
        }
        if (event->type == GDK_KEY_PRESS) ++self.pressed;
        return FALSE;
    }

    static gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
        auto& self = *static_cast<InputOrder*>(data);
        if (self.replaying) return FALSE;
        const bool starts_hold = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS ||
                                 event->type == GDK_3BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE ||
                                 event->type == GDK_SCROLL;
        if (self.held.empty() && !(starts_hold && self.seen < self.pressed)) return FALSE;
        self.hold(event);
        return TRUE;
    }

    static void on_keys_seen(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto& self = *static_cast<InputOrder*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_number(value)) return;
        const double count = jsc_value_to_double(value);
        if (count < 0) return;
        const auto reported = static_cast<std::uint64_t>(count);
        if (reported > self.seen) self.seen = reported;
        self.release();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // A new document counts from nothing; what the old one did not see,
        // it never will.
        auto& self = *static_cast<InputOrder*>(data);
        self.pressed = 0;
        self.seen = 0;
        self.release();
    }
};

}  // namespace

void keep_pointer_behind_keys(WebKitWebView* view, WebKitUserContentManager* content, std::string_view world) {
    static const bool dispatch_installed = (gdk_event_handler_set(&dispatch, nullptr, nullptr), true);
    (void)dispatch_installed;
    auto* order = new InputOrder{};
    order->view = view;
    g_object_set_data_full(
        G_OBJECT(view), "quillmoor-input-order", order, +[](gpointer data) { delete static_cast<InputOrder*>(data); });
    for (const char* signal : {"key-press-event", "key-release-event"})
        g_signal_connect(view, signal, G_CALLBACK(&InputOrder::on_key), order);
    for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event", "scroll-event"})
        g_signal_connect(view, signal, G_CALLBACK(&InputOrder::on_pointer), order);
    g_signal_connect(view, "load-changed", G_CALLBACK(&InputOrder::on_load_changed), order);
    const std::string handler(kKeysHandler);
    order->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    order->keys_handler = g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                                           G_CALLBACK(&InputOrder::on_keys_seen), order);
    webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(),
                                                                         std::string(world).c_str());
}

}  // namespace webview

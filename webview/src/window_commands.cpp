/*
 * Runs the window and webview commands a page sends, and answers each through its responder.
 * run_window_command picks a handler table by the command's prefix, parses the arguments, finds
 * the target window and passes all of it to the handler in a Context. Handlers check their
 * arguments before they act on GTK, then resolve with a JSON value or null, or reject with a text.
 * GTK works in logical pixels, so sizes and positions are multiplied by the window's scale on the
 * way out, and physical ones divided by it on the way in.
 */
#include "window_commands.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "arguments.hpp"

namespace webview {

namespace {

using Json = nlohmann::ordered_json;
using shared_lib::json::Value;

// What follows the prefix is the key looked up in the handler table, so the trailing bar belongs
// to the prefix.
constexpr std::string_view kWindowCommandPrefix = "plugin:window|";
constexpr std::string_view kWebviewCommandPrefix = "plugin:webview|";

// Lives for one call, on the stack of run_window_command. It holds references to that function's
// parameters, so a handler must not keep it for later.
struct Context {
    const WindowRegistry& windows;
    const Invocation& call;
    Value args;
    // None for the commands that make a window.
    Window* window;
    // Null exactly when `window` is. Only create_webview_window can be reached that way, so the
    // other handlers use both without a check.
    GtkWindow* gtk;
    Responder& responder;

    int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk)); }
    // A window that is not yet realized has no GdkWindow; it then counts as having no state, so
    // is_minimized and is_fullscreen answer false.
    GdkWindowState state() const {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk));
        return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    }
    void answer(const Json& value) { responder.resolve(value.dump()); }
    // Touches only the responder, so a handler can still call it after it has destroyed the
    // window.
    void done() { responder.resolve("null"); }
};

// Logical to physical pixels: 800 by 600 at scale 2 is answered as 1600 by 1200.
Json size_json(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
Json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// Uses the monitor's own scale factor, not the window's, so monitors with different scales each
// report their own physical pixels. No monitor gives JSON null, which lets callers pass on a
// failed lookup as it is.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle area{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK may not know the model; the name is then null rather than an empty string.
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"size", size_json(area.width, area.height, scale)},
            {"position", position_json(area.x, area.y, scale)},
            {"workArea",
             {{"position", position_json(work.x, work.y, scale)}, {"size", size_json(work.width, work.height, scale)}}},
            {"scaleFactor", scale}};
}

GdkDisplay* display_of(const Context& c) { return gtk_widget_get_display(GTK_WIDGET(c.gtk)); }

// A size or position argument, {"Logical": {first, second}} or
// {"Physical": {first, second}}, in logical pixels.
std::expected<std::pair<int, int>, std::string> pair_argument(const Context& c, std::string_view first,
                                                              std::string_view second, bool positive) {
    // The one message for every malformed shape or range; only the member names and the kind of
    // number differ between commands.
    const auto fail = [&] {
        return std::unexpected(
            invalid_member(c.call.command, "value",
                           fmt::format("{{\"Logical\" or \"Physical\": {{\"{}\", \"{}\"}}}} with {}", first, second,
                                       positive ? "positive numbers" : "finite numbers")));
    };
    // Exactly one member is required, so an object holding both "Logical" and "Physical" is
    // refused instead of one of them winning silently. It also makes the first child below certain
    // to exist.
    const auto value = member(c.args, "value");
    if (!value || !value->is_object() || value->size() != 1) return fail();
    const Value kind = *value->children().begin();
    const bool physical = kind.key() == "Physical";
    if ((!physical && kind.key() != "Logical") || !kind.is_object()) return fail();
    // Two layers are checked for each number: the outer result for a failed read, the inner
    // optional for an absent member.
    const auto a = number_member(kind, c.call.command, first);
    const auto b = number_member(kind, c.call.command, second);
    if (!a || !b || !*a || !*b) return fail();
    // Only physical values are divided: {"Physical": {"width": 1001, "height": 600}} at scale 2
    // becomes 500.5 by 300, and the cast below cuts it to 500 by 300.
    const double divisor = physical ? c.scale() : 1.0;
    const double x = **a / divisor;
    const double y = **b / divisor;
    // Checked after the division, in the unit GTK receives: a physical width of 1 at scale 2 is
    // 0.5 and is refused. The upper bound has to come before the casts, since converting a double
    // that int cannot hold is undefined.
    if ((positive && (x < 1 || y < 1)) || std::abs(x) > G_MAXINT16 || std::abs(y) > G_MAXINT16) return fail();
    return std::pair{static_cast<int>(x), static_cast<int>(y)};
}

// Shared by the questions whose GTK getter fills two ints: `get` reads logical pixels, and `form`
// (size_json or position_json) names the two members and applies the scale.
void answer_pair(Context& c, void (*get)(GtkWindow*, int*, int*), Json (*form)(int, int, int)) {
    int first = 0;
    int second = 0;
    get(c.gtk, &first, &second);
    c.answer(form(first, second, c.scale()));
}

// The counterpart of answer_pair for setters: `apply` runs only with a checked pair in logical
// pixels, and a bad argument leaves the window as it was.
void set_pair(Context& c, std::string_view first, std::string_view second, bool positive,
              void (*apply)(GtkWindow*, int, int)) {
    const auto value = pair_argument(c, first, second, positive);
    if (!value) return c.responder.reject_text(value.error());
    apply(c.gtk, value->first, value->second);
    c.done();
}

// Names match exactly, including case; an unknown one gives nullopt, which the caller turns into a
// rejection.
std::optional<GdkWindowEdge> resize_edge(std::string_view name) {
    static const std::map<std::string_view, GdkWindowEdge> edges{
        {"East", GDK_WINDOW_EDGE_EAST},
        {"North", GDK_WINDOW_EDGE_NORTH},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"South", GDK_WINDOW_EDGE_SOUTH},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
        {"West", GDK_WINDOW_EDGE_WEST},
    };
    const auto found = edges.find(name);
    return found == edges.end() ? std::nullopt : std::optional(found->second);
}

// Where the pointer is, in logical pixels of the screen.
std::pair<int, int> pointer_position(const Context& c) {
    // Stays at 0, 0 when the seat has no pointer device.
    int x = 0;
    int y = 0;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(c)));
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return {x, y};
}

// A maximized window can be restored whatever its flags say; `maximizable` and resizability only
// block the way up. A blocked request still resolves with null, so the page sees no error.
void toggle_maximize(Context& c) {
    if (gtk_window_is_maximized(c.gtk)) {
        gtk_window_unmaximize(c.gtk);
    } else if (c.window->maximizable && gtk_window_get_resizable(c.gtk)) {
        gtk_window_maximize(c.gtk);
    }
    c.done();
}

// Three outcomes are told apart: a failed read is rejected with the reader's own text, a missing
// value with a message built here, and a present one is applied, false included.
void set_boolean(Context& c, void (*apply)(GtkWindow*, gboolean)) {
    const auto value = bool_member(c.args, c.call.command, "value");
    if (!value) return c.responder.reject_text(value.error());
    if (!*value) return c.responder.reject_text(invalid_member(c.call.command, "value", "a boolean"));
    apply(c.gtk, **value);
    c.done();
}

void center(Context& c) {
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display_of(c), gtk_widget_get_window(GTK_WIDGET(c.gtk)));
    // Falls back to the primary monitor when GDK names none for the window; with neither, the
    // window stays put and the call still succeeds.
    if (!monitor) monitor = gdk_display_get_primary_monitor(display_of(c));
    if (!monitor) return c.done();
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0;
    int height = 0;
    gtk_window_get_size(c.gtk, &width, &height);
    // The work area's origin must be added, or a window on a second monitor would jump to the
    // first. With an area starting at x 1920 and 1280 wide, a window 800 wide goes to 1920 + 240 =
    // 2160.
    gtk_window_move(c.gtk, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
    c.done();
}

// {"options": {"label", "url", "title", …}}: a new window with a webview.
void create_webview_window(Context& c) {
    // Everything is read from inside "options". The "label" there names the new window, while a
    // "label" beside it selects the target window in run_window_command.
    const auto options = member(c.args, "options");
    if (!options || !options->is_object()) {
        return c.responder.reject_text(invalid_member(c.call.command, "options", "an object"));
    }
    const auto& command = c.call.command;
    WindowConfig config;
    // Shared by the three readers below, which do not stop at an error. A later failure overwrites
    // an earlier one, so the page is told of the last bad key.
    std::string failure;
    // An absent key leaves `out` untouched, so the defaults of WindowConfig stand. `out` is
    // generic so that the same reader can fill a plain string or an optional one, as with `label`.
    const auto text = [&](std::string_view key, auto& out) {
        auto value = string_member(*options, command, key);
        if (!value)
            failure = value.error();
        else if (*value)
            out = std::move(**value);
    };
    const auto flag = [&](std::string_view key, bool& out) {
        auto value = bool_member(*options, command, key);
        if (!value)
            failure = value.error();
        else if (*value)
            out = **value;
    };
    // With `positive`, anything below 1 is refused, so 0.5 fails as well as 0 and negative values.
    const auto number = [&](std::string_view key, auto& out, bool positive) {
        auto value = number_member(*options, command, key);
        if (!value)
            failure = value.error();
        else if (*value && positive && **value < 1)
            failure = invalid_member(command, key, "a positive number");
        else if (*value)
            out = **value;
    };
    // Optional so that an absent label can be told from an empty one; only absence is rejected
    // here.
    std::optional<std::string> label;
    text("label", label);
    text("url", config.url);
    text("title", config.title);
    text("parent", config.parent);
    number("width", config.width, true);
    number("height", config.height, true);
    number("minWidth", config.min_width, true);
    number("minHeight", config.min_height, true);
    number("maxWidth", config.max_width, true);
    number("maxHeight", config.max_height, true);
    // Coordinates may be negative, as for a monitor left of or above the origin.
    number("x", config.x, false);
    number("y", config.y, false);
    flag("center", config.center);
    flag("resizable", config.resizable);
    flag("decorations", config.decorations);
    flag("transparent", config.transparent);
    flag("visible", config.visible);
    flag("focus", config.focus);
    flag("alwaysOnTop", config.always_on_top);
    // Has to come before the config is used: after a failure some of its members still hold
    // defaults the page did not ask for.
    if (!failure.empty()) return c.responder.reject_text(failure);
    if (!label) return c.responder.reject_text(fmt::format("command {} missing required key label", command));
    config.label = std::move(*label);
    // The registry does the opening; its error text goes back to the page unchanged.
    if (auto opened = c.windows.open_webview_window(config); !opened) {
        return c.responder.reject_text(opened.error().message());
    }
    c.done();
}

using Handler = void (*)(Context&);

// Built once, on the first call, and shared from then on. The keys view string literals, which
// live as long as the program, and the lambdas capture nothing, so they convert to plain Handler
// pointers.
const std::map<std::string_view, Handler>& window_handlers() {
    static const std::map<std::string_view, Handler> table{
        // Actions.
        {"close", [](Context& c) { gtk_window_close(c.gtk), c.done(); }},
        {"destroy", [](Context& c) { gtk_widget_destroy(GTK_WIDGET(c.gtk)), c.done(); }},
        {"show", [](Context& c) { gtk_widget_show_all(GTK_WIDGET(c.gtk)), c.done(); }},
        {"hide", [](Context& c) { gtk_widget_hide(GTK_WIDGET(c.gtk)), c.done(); }},
        {"set_focus", [](Context& c) { gtk_window_present(c.gtk), c.done(); }},
        {"minimize", [](Context& c) { gtk_window_iconify(c.gtk), c.done(); }},
        {"unminimize", [](Context& c) { gtk_window_deiconify(c.gtk), c.done(); }},
        {"maximize", [](Context& c) { gtk_window_maximize(c.gtk), c.done(); }},
        {"unmaximize", [](Context& c) { gtk_window_unmaximize(c.gtk), c.done(); }},
        {"toggle_maximize", toggle_maximize},
        {"internal_toggle_maximize", toggle_maximize},
        {"center", center},
        {"set_fullscreen",
         [](Context& c) {
             // GTK has two functions here instead of one with a flag, so a small wrapper gives
             // them the signature set_boolean expects.
             set_boolean(c,
                         [](GtkWindow* w, gboolean on) { on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
         }},
        {"set_always_on_top",
         [](Context& c) {
             const auto value = bool_member(c.args, c.call.command, "value");
             // GTK 3 has no getter for this state, so the wish is recorded for is_always_on_top to
             // answer. A bad or missing value leaves the record alone, and set_boolean, which
             // reads the argument again, rejects it.
             if (value && *value) c.window->always_on_top = **value;
             set_boolean(c, gtk_window_set_keep_above);
         }},
        {"set_resizable", [](Context& c) { set_boolean(c, gtk_window_set_resizable); }},
        {"set_decorations", [](Context& c) { set_boolean(c, gtk_window_set_decorated); }},
        {"set_closable", [](Context& c) { set_boolean(c, gtk_window_set_deletable); }},
        {"set_title",
         [](Context& c) {
             const auto value = string_member(c.args, c.call.command, "value");
             // `value` is false when the read failed and holds an empty optional when the key is
             // absent; the rejection picks its text by that difference.
             if (!value || !*value) {
                 return c.responder.reject_text(value ? invalid_member(c.call.command, "value", "a string")
                                                      : value.error());
             }
             gtk_window_set_title(c.gtk, (*value)->c_str());
             c.done();
         }},
        {"set_size", [](Context& c) { set_pair(c, "width", "height", true, gtk_window_resize); }},
        {"set_position", [](Context& c) { set_pair(c, "x", "y", false, gtk_window_move); }},
        {"start_dragging",
         [](Context& c) {
             const auto [x, y] = pointer_position(c);
             // Button 1 is the primary mouse button. No input event reaches this handler, so the
             // pointer's position is queried and GDK_CURRENT_TIME takes the place of an event
             // time.
             gtk_window_begin_move_drag(c.gtk, 1, x, y, GDK_CURRENT_TIME);
             c.done();
         }},
        {"start_resize_dragging",
         [](Context& c) {
             const auto name = string_member(c.args, c.call.command, "value");
             // A failed read, a missing value and an unknown name all end as nullopt and share one
             // rejection.
             const auto edge = name && *name ? resize_edge(**name) : std::nullopt;
             if (!edge) {
                 return c.responder.reject_text(invalid_member(c.call.command, "value", "a resize direction"));
             }
             const auto [x, y] = pointer_position(c);
             gtk_window_begin_resize_drag(c.gtk, *edge, 1, x, y, GDK_CURRENT_TIME);
             c.done();
         }},
        // Questions.
        {"title", [](Context& c) { c.answer(gtk_window_get_title(c.gtk) ? gtk_window_get_title(c.gtk) : ""); }},
        {"theme",
         [](Context& c) {
             // Reports the application's dark preference setting, not the name of the theme in
             // use.
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             c.answer(dark ? "dark" : "light");
         }},
        {"scale_factor", [](Context& c) { c.answer(c.scale()); }},
        {"is_visible", [](Context& c) { c.answer(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(c.gtk)))); }},
        {"is_focused", [](Context& c) { c.answer(static_cast<bool>(gtk_window_is_active(c.gtk))); }},
        {"is_enabled", [](Context& c) { c.answer(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(c.gtk)))); }},
        {"is_decorated", [](Context& c) { c.answer(static_cast<bool>(gtk_window_get_decorated(c.gtk))); }},
        {"is_resizable", [](Context& c) { c.answer(static_cast<bool>(gtk_window_get_resizable(c.gtk))); }},
        {"is_closable", [](Context& c) { c.answer(static_cast<bool>(gtk_window_get_deletable(c.gtk))); }},
        {"is_maximizable", [](Context& c) { c.answer(c.window->maximizable && gtk_window_get_resizable(c.gtk)); }},
        {"is_minimizable", [](Context& c) { c.answer(c.window->minimizable); }},
        {"is_always_on_top", [](Context& c) { c.answer(c.window->always_on_top); }},
        {"is_maximized", [](Context& c) { c.answer(static_cast<bool>(gtk_window_is_maximized(c.gtk))); }},
        {"is_minimized", [](Context& c) { c.answer((c.state() & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
        {"is_fullscreen", [](Context& c) { c.answer((c.state() & GDK_WINDOW_STATE_FULLSCREEN) != 0); }},
        {"inner_size", [](Context& c) { answer_pair(c, gtk_window_get_size, size_json); }},
        {"outer_size",
         [](Context& c) {
             GdkRectangle frame{};
             // The frame extents include the window manager's border and title bar. Before the
             // window is realized there is no frame to measure, so GTK's own size is answered.
             if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.gtk))) {
                 gdk_window_get_frame_extents(gdk, &frame);
             } else {
                 gtk_window_get_size(c.gtk, &frame.width, &frame.height);
             }
             c.answer(size_json(frame.width, frame.height, c.scale()));
         }},
        {"inner_position",
         [](Context& c) {
             int x = 0;
             int y = 0;
             // The origin is that of the GdkWindow itself in screen coordinates. Without a
             // GdkWindow, the position GTK reports for the window is used.
             if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.gtk))) {
                 gdk_window_get_origin(gdk, &x, &y);
             } else {
                 gtk_window_get_position(c.gtk, &x, &y);
             }
             c.answer(position_json(x, y, c.scale()));
         }},
        {"outer_position", [](Context& c) { answer_pair(c, gtk_window_get_position, position_json); }},
        {"get_all_windows", [](Context& c) { c.answer(c.windows.labels()); }},
        {"current_monitor",
         [](Context& c) {
             // An unrealized window is on no monitor yet, so the answer is null.
             GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(c.gtk));
             c.answer(monitor_json(gdk ? gdk_display_get_monitor_at_window(display_of(c), gdk) : nullptr));
         }},
        {"primary_monitor",
         [](Context& c) {
             GdkMonitor* monitor = gdk_display_get_primary_monitor(display_of(c));
             // Without a window manager's choice, the first monitor stands in.
             if (!monitor) monitor = gdk_display_get_monitor(display_of(c), 0);
             c.answer(monitor_json(monitor));
         }},
        {"available_monitors",
         [](Context& c) {
             // Made an array explicitly, so that no monitors gives [] and not null.
             Json monitors = Json::array();
             for (int i = 0; i < gdk_display_get_n_monitors(display_of(c)); ++i) {
                 monitors.push_back(monitor_json(gdk_display_get_monitor(display_of(c), i)));
             }
             c.answer(monitors);
         }},
        {"monitor_from_point",
         [](Context& c) {
             const auto x = number_member(c.args, c.call.command, "x");
             const auto y = number_member(c.args, c.call.command, "y");
             if (!x || !y || !*x || !*y) {
                 // When both are bad, x is the one named.
                 return c.responder.reject_text(
                     invalid_member(c.call.command, !x || !*x ? "x" : "y", "a finite number"));
             }
             const int scale = c.scale();
             // The point arrives in physical pixels and is divided by the target window's scale,
             // as monitor geometry is logical: x 3000 at scale 2 is 1500, inside a monitor
             // spanning 0 to 1920. The far edges are excluded, so with a second monitor starting
             // at 1920, that column belongs to the second alone.
             const auto inside = [&](GdkMonitor* monitor) {
                 GdkRectangle area{};
                 gdk_monitor_get_geometry(monitor, &area);
                 const double px = **x / scale;
                 const double py = **y / scale;
                 return px >= area.x && py >= area.y && px < area.x + area.width && py < area.y + area.height;
             };
             for (int i = 0; i < gdk_display_get_n_monitors(display_of(c)); ++i) {
                 GdkMonitor* monitor = gdk_display_get_monitor(display_of(c), i);
                 if (inside(monitor)) return c.answer(monitor_json(monitor));
             }
             // A point in a gap between monitors or beyond them is no error; it answers null.
             c.answer(nullptr);
         }},
        {"cursor_position",
         [](Context& c) {
             const auto [x, y] = pointer_position(c);
             c.answer(position_json(x, y, c.scale()));
         }},
        {"create", create_webview_window},
    };
    return table;
}

const std::map<std::string_view, Handler>& webview_handlers() {
    static const std::map<std::string_view, Handler> table{
        {"create_webview_window", create_webview_window},
#ifndef NDEBUG
        // Developer tools exist in development builds only: a release build
        // has no such command at all.
        {"internal_toggle_devtools",
         [](Context& c) {
             // The registry also holds windows without a webview, and the WebKit calls below need
             // one.
             if (!c.window->view)
                 return c.responder.reject_text(fmt::format("Window `{}` has no webview", c.window->label));
             // WebKit offers its inspector only with this setting on, so it is enabled before the
             // inspector is shown.
             webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(c.window->view), TRUE);
             WebKitWebInspector* inspector = webkit_web_view_get_inspector(c.window->view);
             // The inspector has a web view of its own only while it is open, which tells the
             // toggle which way to go.
             if (webkit_web_inspector_get_web_view(inspector)) {
                 webkit_web_inspector_close(inspector);
             } else {
                 webkit_web_inspector_show(inspector);
             }
             c.done();
         }},
#endif
    };
    return table;
}

}  // namespace

bool run_window_command(const WindowRegistry& windows, const Invocation& call, Responder& responder) {
    const std::string_view command = call.command;
    // A command with neither prefix also lands on the webview table here; the prefix check below
    // turns it away before any lookup.
    const auto& table = command.starts_with(kWindowCommandPrefix) ? window_handlers() : webview_handlers();
    const auto prefix = command.starts_with(kWindowCommandPrefix) ? kWindowCommandPrefix : kWebviewCommandPrefix;
    if (!command.starts_with(prefix)) return false;
    const auto handler = table.find(command.substr(prefix.size()));
    // False means that nothing was answered. From here on the result is true even for a rejection,
    // because the responder has been used and the call must not be answered again.
    if (handler == table.end()) return false;
    auto doc = shared_lib::json::Document::parse(call.args);
    if (!doc) return responder.reject_text(doc.error().text()), true;
    const auto label = string_member(doc->root(), command, "label");
    if (!label) return responder.reject_text(label.error()), true;
    // Without a "label" argument the command acts on the window that sent it.
    const std::string target = label->value_or(call.window_label);
    Window* window = windows.find(target);
    // Compares the function, not the name, so both "create" and "create_webview_window" are
    // recognised. These may run without a target window; for the rest an unknown label is an
    // error.
    const bool creates = handler->second == &create_webview_window;
    if (!window && !creates) return responder.reject_text(fmt::format("Window `{}` not found", target)), true;
    Context context{.windows = windows,
                    .call = call,
                    .args = doc->root(),
                    .window = window,
                    .gtk = window ? GTK_WINDOW(window->window) : nullptr,
                    .responder = responder};
    handler->second(context);
    return true;
}

}  // namespace webview

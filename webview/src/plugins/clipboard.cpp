/*
 * Lets a page write, clear and read the clipboard's text through GTK. Writing and clearing are
 * answered before `handle` returns; reading is answered later from a GTK callback, which by then
 * owns the responder.
 */
#include <gtk/gtk.h>

#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

using shared_lib::json::field;
using shared_lib::json::RecordSpec;

struct WriteTextArgs {
    std::string text;
};
const RecordSpec<WriteTextArgs>& json_record(std::type_identity<WriteTextArgs>) {
    static const RecordSpec<WriteTextArgs> spec{"WriteTextArgs", {field<&WriteTextArgs::text>("text")}};
    return spec;
}

class ClipboardPlugin final : public Plugin {
public:
    std::string_view name() const override { return "clipboard-manager"; }

    bool handle(PluginCall call, Responder& responder) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        const auto& c = call.command;
        if (c == "write_text") {
            auto args = read_args<WriteTextArgs>(name(), call);
            // The comma rejects the call and still returns true: bad arguments count as handled.
            if (!args) return responder.reject_text(args.error()), true;
            gtk_clipboard_set_text(clipboard, args->text.c_str(), static_cast<gint>(args->text.size()));
            responder.resolve("null");
        } else if (c == "clear") {
            gtk_clipboard_set_text(clipboard, "", 0);
            responder.resolve("null");
        } else if (c == "read_text") {
            // The owner may be another program: the text comes back later.
            gtk_clipboard_request_text(
                clipboard,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    // Takes back the responder allocated for this request, so it is freed on both
                    // paths below.
                    std::unique_ptr<Responder> waiting(static_cast<Responder*>(data));
                    // GTK passes null when the clipboard is empty, holds something other than
                    // text, or the conversion fails.
                    if (!text) return waiting->reject_text("the clipboard holds no text");
                    answer(*waiting, nlohmann::json(std::string(text)));
                },
                new Responder(std::move(responder)));
        } else {
            // Unknown command: the responder has been neither used nor moved.
            return false;
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> clipboard_plugin() { return std::make_shared<ClipboardPlugin>(); }

}  // namespace webview::plugins

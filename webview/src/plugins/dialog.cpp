/*
 * Shows file choosers and message boxes for a page and turns the person's choice into the reply.
 * `read_request` turns a call's arguments into one `DialogRequest`; then either the configured
 * hook answers at once, or a GTK dialog is shown and `handle` returns before there is an answer.
 * In the second case a heap-allocated `Shown` carries the request and the responder to the
 * response handler, which destroys it. Both ways end in `reply_for`, so scope grants and
 * remembered folders do not depend on which was taken.
 */
#include <gtk/gtk.h>

#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

using shared_lib::json::field;
using shared_lib::json::RecordSpec;
using Kind = DialogRequest::Kind;

struct DialogFilterArg {
    std::string name;
    std::vector<std::string> extensions;
};
const RecordSpec<DialogFilterArg>& json_record(std::type_identity<DialogFilterArg>) {
    static const RecordSpec<DialogFilterArg> spec{
        "DialogFilter", {field<&DialogFilterArg::name>("name"), field<&DialogFilterArg::extensions>("extensions")}};
    return spec;
}

// Shared by `open` and `save`; `read_request` ignores `multiple` and `directory` for `save`.
struct DialogFileOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::optional<std::vector<DialogFilterArg>> filters;
    std::optional<bool> multiple;
    std::optional<bool> directory;
};
const RecordSpec<DialogFileOptions>& json_record(std::type_identity<DialogFileOptions>) {
    static const RecordSpec<DialogFileOptions> spec{
        "FileDialogOptions",
        {field<&DialogFileOptions::title>("title"), field<&DialogFileOptions::default_path>("defaultPath"),
         field<&DialogFileOptions::filters>("filters"), field<&DialogFileOptions::multiple>("multiple"),
         field<&DialogFileOptions::directory>("directory")}};
    return spec;
}

struct DialogFileArgs {
    std::optional<DialogFileOptions> options;
};
const RecordSpec<DialogFileArgs>& json_record(std::type_identity<DialogFileArgs>) {
    static const RecordSpec<DialogFileArgs> spec{"FileDialogArgs", {field<&DialogFileArgs::options>("options")}};
    return spec;
}

// Shared by `message`, `ask` and `confirm`. The yes and no labels are used for `ask`, the ok and
// cancel labels for the other two.
struct DialogMessageArgs {
    std::string message;
    std::optional<std::string> title;
    std::optional<std::string> kind;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
    std::optional<std::string> yes_label;
    std::optional<std::string> no_label;
};
const RecordSpec<DialogMessageArgs>& json_record(std::type_identity<DialogMessageArgs>) {
    static const RecordSpec<DialogMessageArgs> spec{
        "MessageDialogArgs",
        {field<&DialogMessageArgs::message>("message"), field<&DialogMessageArgs::title>("title"),
         field<&DialogMessageArgs::kind>("kind"), field<&DialogMessageArgs::ok_label>("okButtonLabel"),
         field<&DialogMessageArgs::cancel_label>("cancelButtonLabel"),
         field<&DialogMessageArgs::yes_label>("yesButtonLabel"), field<&DialogMessageArgs::no_label>("noButtonLabel")}};
    return spec;
}

// Expects one of the five commands that `handle` lets through: a command it does not recognise
// would be read as a plain message. The error is the text the page is rejected with.
std::expected<DialogRequest, std::string> read_request(const PluginCall& call) {
    DialogRequest request;
    const auto& c = call.command;
    if (c == "open" || c == "save") {
        auto args = read_args<DialogFileArgs>("dialog", call);
        if (!args) return std::unexpected(args.error());
        // Missing options count the same as options with no member set.
        const auto options = args->options.value_or(DialogFileOptions{});
        request.kind = c == "open" ? Kind::Open : Kind::Save;
        request.title = options.title.value_or("");
        request.default_path = options.default_path;
        for (const auto& f : options.filters.value_or(std::vector<DialogFilterArg>{})) {
            request.filters.push_back({.name = f.name, .extensions = f.extensions});
        }
        request.multiple = c == "open" && options.multiple.value_or(false);
        request.directory = c == "open" && options.directory.value_or(false);
        return request;
    }
    auto args = read_args<DialogMessageArgs>("dialog", call);
    if (!args) return std::unexpected(args.error());
    request.kind = c == "ask" ? Kind::Ask : c == "confirm" ? Kind::Confirm : Kind::Message;
    request.message = args->message;
    request.title = args->title.value_or("");
    request.level = args->kind.value_or("info");
    if (request.level != "info" && request.level != "warning" && request.level != "error") {
        return failure(
            fmt::format("invalid args `kind` for command `plugin:dialog|{}`: unknown variant `{}`, expected "
                        "one of `info`, `warning`, `error`",
                        c, request.level));
    }
    // From here on there is one pair of labels: the accepting button and the refusing one. For
    // `ask` with `yesButtonLabel` "Keep", `ok_label` is "Keep". An absent label stays empty, and
    // `show_message_dialog` picks the default.
    request.ok_label = request.kind == Kind::Ask ? args->yes_label : args->ok_label;
    request.cancel_label = request.kind == Kind::Ask ? args->no_label : args->cancel_label;
    return request;
}

// What the page receives; picked paths become readable through the fs
// scope, and picked folders (a folder, or where a file is to be saved) are
// kept.
Reply reply_for(const DialogRequest& request, const DialogAnswer& answer, PathScope* scope, PickedFolders* folders) {
    switch (request.kind) {
        case Kind::Open:
        case Kind::Save:
            // No path means the dialog was cancelled; the page gets null, and neither the scope
            // nor the folders change.
            if (answer.paths.empty()) return nullptr;
            if (scope) {
                for (const auto& p : answer.paths) scope->allow_file(p);
            }
            if (folders && (request.directory || request.kind == Kind::Save)) {
                for (const std::filesystem::path p : answer.paths) {
                    // Saving to `/home/u/a.txt` records `/home/u`; a folder picked with `open` is
                    // recorded itself.
                    folders->add(request.kind == Kind::Save ? p.parent_path() : p);
                }
            }
            // The reply's shape follows the request, not the number of picks: with `multiple`, a
            // single path still arrives as a list.
            if (request.multiple) return answer.paths;
            return answer.paths.front();
        case Kind::Message: return "Ok";
        case Kind::Ask:
        case Kind::Confirm: return answer.accepted;
    }
    return nullptr;
}

// One dialog on screen, from its showing to the person's answer.
struct Shown {
    DialogRequest request;
    Responder responder;
    // Shared ownership keeps the scope and the folder set alive while the dialog is open, even if
    // the plugin goes away first.
    std::shared_ptr<PathScope> scope;
    std::shared_ptr<PickedFolders> folders;

    void finish(const DialogAnswer& answer_given) {
        answer(responder, reply_for(request, answer_given, scope.get(), folders.get()));
    }
};

// Takes over the `Shown` that `show_file_dialog` released. Any response other than accept leaves
// `paths` empty, which `reply_for` turns into null.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
    DialogAnswer given;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            // The caller owns both the names and the list: each name is copied and then freed, and
            // the list nodes go after the loop.
            given.paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    shown->finish(given);
    // Drops the reference from creation. A native dialog is not a widget that GTK keeps for us, so
    // this is what frees it.
    g_object_unref(dialog);
}

void show_file_dialog(std::unique_ptr<Shown> shown) {
    // Refers into `*shown`. It stays valid after `release()` below, which gives up ownership
    // without destroying the object.
    const auto& r = shown->request;
    const auto action = r.kind == Kind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                        : r.directory        ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(r.title.c_str(), nullptr, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // The extension is given without a dot: `png` becomes the pattern `*.png`.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    if (r.default_path) {
        const std::filesystem::path p(*r.default_path);
        std::error_code ec;
        // The overload with an error code does not throw, so a path that is missing or unreadable
        // simply counts as not a folder.
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (r.kind == Kind::Save) {
            // For `/home/u/a.txt` the chooser opens in `/home/u` with `a.txt` filled in. A bare
            // `a.txt` has no parent, so only the name is set.
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    // Ownership passes to the handler, which has to be connected before the dialog is shown so
    // that no response is missed.
    g_signal_connect(dialog, "response", G_CALLBACK(&on_file_response), shown.release());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Shown> shown(static_cast<Shown*>(data));
    // Closing the window sends a different response and so counts as a refusal. For a plain
    // message the value is unused, since `reply_for` returns "Ok" either way.
    shown->finish({.accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES});
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message_dialog(std::unique_ptr<Shown> shown) {
    const auto& r = shown->request;
    const auto type = r.level == "error"     ? GTK_MESSAGE_ERROR
                      : r.level == "warning" ? GTK_MESSAGE_WARNING
                                             : GTK_MESSAGE_INFO;
    // The message goes in through "%s", so a percent sign in the page's text is shown as it is and
    // not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
    const bool ask = r.kind == Kind::Ask;
    // A plain message gets a single button, as there is nothing to refuse.
    if (r.kind != Kind::Message) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), r.cancel_label.value_or(ask ? "No" : "Cancel").c_str(),
                              ask ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
    // These response codes are the two that `on_message_response` accepts; a new kind of button
    // has to be matched there.
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.ok_label.value_or(ask ? "Yes" : "Ok").c_str(),
                          ask ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(&on_message_response), shown.release());
    gtk_widget_show_all(dialog);
}

class DialogPlugin final : public Plugin {
public:
    explicit DialogPlugin(DialogOptions options) : options_(std::move(options)) {}
    std::string_view name() const override { return "dialog"; }

    bool handle(PluginCall call, Responder& responder) override {
        const auto& c = call.command;
        // Checked before anything is parsed, so another command is declined with its responder
        // untouched.
        if (c != "open" && c != "save" && c != "message" && c != "ask" && c != "confirm") return false;
        auto request = read_request(call);
        if (!request) {
            responder.reject_text(request.error());
            return true;
        }
        // With a hook set, no GTK dialog is made and the call is answered before this returns.
        if (options_.hook) {
            answer(responder, reply_for(*request, options_.hook(*request), options_.fs_scope.get(),
                                        options_.picked_folders.get()));
            return true;
        }
        // The responder is moved out here, so from this point only `Shown::finish` can answer the
        // call.
        auto shown = std::make_unique<Shown>(
            Shown{std::move(*request), std::move(responder), options_.fs_scope, options_.picked_folders});
        if (shown->request.kind == Kind::Open || shown->request.kind == Kind::Save) {
            show_file_dialog(std::move(shown));
        } else {
            show_message_dialog(std::move(shown));
        }
        return true;
    }

private:
    DialogOptions options_;
};

}  // namespace

void PickedFolders::add(const std::filesystem::path& folder) {
    std::error_code ec;
    // Resolves links and `..` even when the last parts of the path do not exist yet. It touches
    // the disk, so it runs before the lock is taken; on failure the folder is kept as given.
    auto resolved = std::filesystem::weakly_canonical(folder, ec);
    std::lock_guard lock(mutex_);
    folders_.insert(ec ? folder : resolved);
}

// Compares the path as given, without resolving it, so callers need to pass the resolved form that
// `add` stores. Subfolders of a picked folder do not match.
bool PickedFolders::contains(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(folder);
}

// Returns the same set on each call, so whatever one dialog records is visible to every holder of
// it.
std::shared_ptr<PickedFolders> picked_folders() {
    static const auto folders = std::make_shared<PickedFolders>();
    return folders;
}

std::shared_ptr<Plugin> dialog_plugin(DialogOptions options) {
    return std::make_shared<DialogPlugin>(std::move(options));
}

}  // namespace webview::plugins

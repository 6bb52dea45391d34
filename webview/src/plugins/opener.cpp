/*
 * Opens addresses and files with the desktop's default programs on behalf of a page. Two plugins,
 * one for opening and one for the shell's "open" command, parse their own argument shapes and pass
 * them to the same helper, which checks them against the configured scopes. What passes goes to a
 * caller-supplied hook if there is one, otherwise to GIO, and a failure is both logged and
 * returned to the page. Calls are answered before the handler returns.
 */
#include <gio/gio.h>

#include "plugin_support.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kOpenerLogTarget = "webview::plugins::opener";

using shared_lib::json::field;
using shared_lib::json::RecordSpec;

struct OpenerUrlArgs {
    std::string url;
    std::optional<std::string> with;
};
const RecordSpec<OpenerUrlArgs>& json_record(std::type_identity<OpenerUrlArgs>) {
    static const RecordSpec<OpenerUrlArgs> spec{
        "UrlArgs", {field<&OpenerUrlArgs::url>("url"), field<&OpenerUrlArgs::with>("with")}};
    return spec;
}

// A page may give path, paths or both; Opener::path merges them into one list.
struct OpenerPathArgs {
    std::optional<std::string> path;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> with;
};
const RecordSpec<OpenerPathArgs>& json_record(std::type_identity<OpenerPathArgs>) {
    static const RecordSpec<OpenerPathArgs> spec{
        "PathArgs",
        {field<&OpenerPathArgs::path>("path"), field<&OpenerPathArgs::paths>("paths"),
         field<&OpenerPathArgs::with>("with")}};
    return spec;
}

// The desktop's default handler for an address (a browser, a mail program,
// the file manager for a file: address). A failure says why, not what: the
// caller names the address as far as it may be told.
std::expected<void, std::string> launch(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string text = error ? error->message : "no program is registered for it";
    if (error) g_error_free(error);
    return failure(std::move(text));
}

std::string file_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// Both plugins open through here: the checks, then the hook or the desktop.
class Opener {
public:
    explicit Opener(OpenerOptions options) : options_(std::move(options)) {}

    Reply url(const std::string& url, const std::optional<std::string>& with) const {
        // Refused openly rather than ignored, so a page does not believe its chosen program was
        // used.
        if (with) return failure("opening with a chosen program is not supported");
        const auto parsed = parse_url(url);
        // Only addresses for a browser or a mail program leave the program.
        const bool web_or_mail =
            parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto");
        // The scope is asked only once parsing has succeeded and the scheme fits; the order also
        // keeps parsed from being read when it is empty.
        if (!web_or_mail || !options_.urls.allows(parsed->normal)) {
            return failure(fmt::format("Not allowed to open url {}", url));
        }
        // Opens the same normalised form that the scope has just approved, not the page's own
        // spelling.
        return open({.kind = OpenRequest::Kind::Url, .target = parsed->normal});
    }

    // Checks the whole list before opening anything, so one forbidden path means that nothing
    // opens. Opening itself goes in order and stops at the first failure, with the earlier items
    // already opened.
    Reply path(const OpenerPathArgs& args, OpenRequest::Kind kind) const {
        if (args.with) return failure("opening with a chosen program is not supported");
        std::vector<std::string> paths = args.paths.value_or(std::vector<std::string>{});
        // The single path goes first: path "a" with paths ["b","c"] gives a, b, c.
        if (args.path) paths.insert(paths.begin(), *args.path);
        // Also reached when paths is present but empty and path is absent.
        if (paths.empty()) return failure("invalid args: missing field `path`");
        std::vector<std::filesystem::path> checked;
        for (const auto& p : paths) {
            // With no path scope configured, each path counts as forbidden here.
            auto resolved = options_.paths ? options_.paths->check(p) : failure(fmt::format("forbidden path: {}", p));
            // Revealing may reach further than opening: a path refused by the main scope gets a
            // second chance in reveal_paths, but only for this kind.
            if (!resolved && kind == OpenRequest::Kind::Reveal && options_.reveal_paths) {
                resolved = options_.reveal_paths->check(p);
            }
            if (!resolved) return failure(fmt::format("Not allowed to open path {}", p));
            checked.push_back(std::move(*resolved));
        }
        for (const auto& p : checked) {
            // Revealing shows the folder that holds the item.
            const auto target = kind == OpenRequest::Kind::Reveal ? p.parent_path() : p;
            if (auto opened = open({.kind = kind, .target = target.string()}); !opened) return opened;
        }
        return nullptr;
    }

private:
    // Expects a request that has already been checked; it tests nothing itself.
    Reply open(const OpenRequest& request) const {
        const auto uri = request.kind == OpenRequest::Kind::Url ? request.target : file_uri(request.target);
        // An address may carry what its page needs (a sign-in challenge): the
        // log names only files.
        const std::string what = request.kind == OpenRequest::Kind::Url ? "an address" : uri;
        std::expected<void, std::string> done;
        if (options_.hook) {
            // The hook gets the request as it is, with a plain path for files, not the file URI,
            // and replaces the desktop launch entirely.
            done = options_.hook(request);
        } else {
            shared_lib::logging::debug(kOpenerLogTarget, "Opening {}", what);
            done = launch(uri);
        }
        if (!done) {
            // Where the desktop has no program for it (no browser registered),
            // the page says so; the log keeps it above debug level.
            auto text = fmt::format("Nothing opened {}: {}", what, done.error());
            shared_lib::logging::warn(kOpenerLogTarget, "{}", text);
            // The page gets the same text as the log, so an address is not repeated to it either.
            return failure(std::move(text));
        }
        return nullptr;
    }

    OpenerOptions options_;
};

class OpenerPlugin final : public Plugin {
public:
    explicit OpenerPlugin(OpenerOptions options) : opener_(std::move(options)) {}
    std::string_view name() const override { return "opener"; }

    bool handle(PluginCall call, Responder& responder) override {
        if (call.command == "open_url") {
            auto args = read_args<OpenerUrlArgs>(name(), call);
            answer(responder, args ? opener_.url(args->url, args->with) : std::unexpected(args.error()));
        } else if (call.command == "open_path" || call.command == "reveal_item_in_dir") {
            auto args = read_args<OpenerPathArgs>(name(), call);
            // Both commands take the same arguments; the kind alone decides whether the item or
            // its folder is opened and whether reveal_paths counts.
            const auto kind = call.command == "open_path" ? OpenRequest::Kind::Path : OpenRequest::Kind::Reveal;
            answer(responder, args ? opener_.path(*args, kind) : std::unexpected(args.error()));
        } else {
            return false;
        }
        return true;
    }

private:
    Opener opener_;
};

// The shell's "open" takes an address under "path".
struct OpenerShellOpenArgs {
    // Despite its name, this is treated as an address: it goes through Opener::url, so a plain
    // file path is refused.
    std::string path;
    std::optional<std::string> with;
};
const RecordSpec<OpenerShellOpenArgs>& json_record(std::type_identity<OpenerShellOpenArgs>) {
    static const RecordSpec<OpenerShellOpenArgs> spec{
        "ShellOpenArgs", {field<&OpenerShellOpenArgs::path>("path"), field<&OpenerShellOpenArgs::with>("with")}};
    return spec;
}

// Reuses the address half of Opener, so the shell's "open" keeps the same scheme and scope rules
// as open_url.
class ShellPlugin final : public Plugin {
public:
    explicit ShellPlugin(OpenerOptions options) : opener_(std::move(options)) {}
    std::string_view name() const override { return "shell"; }

    bool handle(PluginCall call, Responder& responder) override {
        if (call.command != "open") return false;
        auto args = read_args<OpenerShellOpenArgs>(name(), call);
        answer(responder, args ? opener_.url(args->path, args->with) : std::unexpected(args.error()));
        return true;
    }

private:
    // Each plugin owns its Opener, built from the options it was given, so the two can be
    // configured with different scopes.
    Opener opener_;
};

}  // namespace

std::shared_ptr<Plugin> opener_plugin(OpenerOptions options) {
    return std::make_shared<OpenerPlugin>(std::move(options));
}

std::shared_ptr<Plugin> shell_plugin(OpenerOptions options) {
    return std::make_shared<ShellPlugin>(std::move(options));
}

}  // namespace webview::plugins

/*
 * Writes a page's messages to the program's log. Each call is checked for a level from 1 to 5, its
 * text is flattened to a single line, and the record goes out under a fixed target with the
 * window's label in front. Nothing is kept between calls.
 */
#include "shared_lib/logging/log.hpp"
#include "plugin_support.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kPageTarget = "webview::page";

using shared_lib::json::field;
using shared_lib::json::RecordSpec;
using shared_lib::logging::Level;

struct LogArgs {
    // One-based, as the page sends it; 0 is out of range and is refused.
    std::uint8_t level = 0;
    std::string message;
    std::optional<std::string> location;
};
const RecordSpec<LogArgs>& json_record(std::type_identity<LogArgs>) {
    static const RecordSpec<LogArgs> spec{
        "LogArgs",
        {field<&LogArgs::level>("level"), field<&LogArgs::message>("message"), field<&LogArgs::location>("location")}};
    return spec;
}

// A page's text on one line of our log: line breaks and other control
// characters are written as escapes, so a page cannot forge records.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // count as below 0x20. This way UTF-8 text passes unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            // An escape byte, for instance, comes out as the four characters \x1b.
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

class LogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "log"; }

    bool handle(PluginCall call, Responder& responder) override {
        if (call.command != "log") return false;
        auto args = read_args<LogArgs>(name(), call);
        // A malformed call still counts as handled: the responder has been used, so true is
        // returned.
        if (!args) return responder.reject_text(args.error()), true;
        static constexpr Level kLevels[] = {Level::trace, Level::debug, Level::info, Level::warn, Level::err};
        // Must come before the table lookup below, which subtracts one: level 4 reads index 3,
        // warn, and 0 would fall outside the table.
        if (args->level < 1 || args->level > 5) {
            responder.reject_text(
                fmt::format("invalid args `level` for command `plugin:log|log`: {} is not a level "
                            "from 1 (trace) to 5 (error)",
                            args->level));
            return true;
        }
        const auto message = one_line(args->message);
        const auto level = kLevels[args->level - 1];
        if (args->location) {
            // The location is page text as well, so it gets the same escaping as the message.
            shared_lib::logging::log(kPageTarget, level, "[{}] {} ({})", call.window_label, message,
                                     one_line(*args->location));
        } else {
            shared_lib::logging::log(kPageTarget, level, "[{}] {}", call.window_label, message);
        }
        responder.resolve("null");
        return true;
    }
};

}  // namespace

std::shared_ptr<Plugin> log_plugin() { return std::make_shared<LogPlugin>(); }

}  // namespace webview::plugins

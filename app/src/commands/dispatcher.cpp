/*
 * Routes a command that a web page calls by name to the native handler registered for it, and
 * answers the page through its responder. The rows of all command groups are merged into one table
 * sorted by name, which is built on first use and then only read. A call passes the window check,
 * the argument parse and the state lookup in that order, and the first that fails answers the page
 * and ends the call. An inline command is answered before dispatch returns; a task runs as a
 * coroutine on the command executor and answers when it finishes.
 */
#include "app/commands/dispatcher.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/app_state.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/engine_commands.hpp"
#include "app/commands/media_stream.hpp"
#include "app/commands/multiplayer_commands.hpp"
#include "app/commands/recorder_state.hpp"
#include "app/commands/shell_commands.hpp"
#include "app/commands/studio/appearance.hpp"
#include "app/commands/studio/banners.hpp"
#include "app/commands/studio/capture_sources.hpp"
#include "app/commands/studio/commands.hpp"
#include "app/commands/studio/comments.hpp"
#include "app/commands/studio/device_switch.hpp"
#include "app/commands/studio/guests.hpp"
#include "app/commands/studio/host_sources.hpp"
#include "app/commands/studio/layouts.hpp"
#include "app/commands/studio/media_streams.hpp"
#include "app/commands/studio/node_name_and_file_flags.hpp"
#include "app/commands/studio/node_properties.hpp"
#include "app/commands/studio/sort_orders.hpp"
#include "app/commands/studio/source_assignment.hpp"
#include "app/commands/studio/source_properties.hpp"
#include "app/commands/studio/text_and_shape.hpp"
#include "app/context/access_tables.hpp"
#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::commands {

namespace asio = boost::asio;

// Each alternative of the answer maps to one responder call. The last line takes Refusal as the
// only one left, so a new alternative needs its own branch above it, or std::get would throw.
void Reply::send(webview::Responder& responder) const {
    if (const auto* value = std::get_if<Value>(&answer)) return responder.resolve(value->json);
    if (const auto* error = std::get_if<shared_lib::AppError>(&answer)) return responder.reject(*error);
    if (const auto* text = std::get_if<Text>(&answer)) return responder.reject_text(text->message);
    responder.reject_value(std::get<Refusal>(answer).json);
}

std::vector<CommandRow> merge_slices(std::initializer_list<CommandSlice> slices) {
    std::vector<CommandRow> rows;
    for (const auto slice : slices) rows.insert(rows.end(), slice.begin(), slice.end());
    // The sort is stable, so rows that share a name keep the order of their slices, and a lookup
    // then finds the row from the earliest slice.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
    return rows;
}

// Compares neighbours only, so the rows must already be sorted by name. Each repeated name is
// reported once: for a, a, a, b the second row adds a, the third is skipped because a is already
// last in the list, and b adds nothing.
std::vector<std::string_view> duplicate_names(CommandSlice rows) {
    std::vector<std::string_view> names;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].name == rows[i - 1].name && (names.empty() || names.back() != rows[i].name)) {
            names.push_back(rows[i].name);
        }
    }
    return names;
}

CommandSlice command_table() {
    // Sorted by name, so that a lookup is a binary search.
    static const std::vector<CommandRow> table = merge_slices({
        shell_commands(),
        windows::app_commands(),
        engine_commands(),
        multiplayer_commands(),
        media_stream::media_stream_commands(),
        recorder::recorder_state_commands(),
        studio::studio_commands(),
        studio::appearance_commands(),
        studio::banners_commands(),
        studio::capture_sources_commands(),
        studio::comments_commands(),
        studio::device_switch_commands(),
        studio::guests_commands(),
        studio::host_sources_commands(),
        studio::layouts_commands(),
        studio::media_streams_commands(),
        studio::node_name_and_file_flags_commands(),
        studio::node_properties_commands(),
        studio::sort_orders_commands(),
        studio::source_assignment_commands(),
        studio::source_properties_commands(),
        studio::text_and_shape_commands(),
    });
    // The static table lives until the program ends, which lets find return a pointer to a row
    // that a task still uses after dispatch has returned.
    return table;
}

namespace {

const CommandRow* find(std::string_view name) {
    const auto table = command_table();
    const auto found = std::lower_bound(table.begin(), table.end(), name,
                                        [](const CommandRow& row, std::string_view key) { return row.name < key; });
    // lower_bound gives the first row whose name is not less than the key. That may be a row with
    // a greater name, or the end, so both are ruled out before the row counts as found.
    return found != table.end() && found->name == name ? &*found : nullptr;
}

// Call and responder are taken by value so that they live in this coroutine's frame. The task body
// only gets a reference to the call and may be suspended long after dispatch has returned.
asio::awaitable<void> run_task(const CommandRow* entry, Call call, webview::Responder responder) {
    Reply reply = co_await entry->task(call);
    reply.send(responder);
}

}  // namespace

// Returns false only for an unknown name, with the responder untouched. True means that the
// responder has been answered or was handed to a task, so the caller must not answer it again.
bool dispatch(const AppHandle& app, webview::Invocation invocation, webview::Responder& responder) {
    const CommandRow* entry = find(invocation.command);
    if (!entry) return false;
    // The access tables already keep these from other windows; the secrets
    // stay with the main window even if a table is ever written too widely.
    const auto& only_main = context::kMainWindowOnlyCommands;
    if (std::find(std::begin(only_main), std::end(only_main), entry->name) != std::end(only_main) &&
        invocation.window_label != "main") {
        responder.reject_text(webview::acl::refusal_text(invocation.command));
        return true;
    }
    // Handlers look their arguments up by key, so the root has to be an object. Valid JSON such as
    // [1] is refused with the same text as input that does not parse.
    auto args = shared_lib::json::Document::parse(invocation.args);
    if (!args || !args->root().is_object()) {
        responder.reject_text(fmt::format("invalid args for command `{}`", invocation.command));
        return true;
    }
    Call call{.app = app, .invocation = std::move(invocation), .args = std::move(*args), .state = nullptr};
    // A row that does not read the state keeps a null pointer here, and its handler must not
    // dereference it. For the others the check below is what lets handlers use call.state without
    // testing it.
    if (entry->reads_state) {
        call.state = app.state();
        if (!call.state) {
            responder.reject_text(fmt::format(
                "state not managed for field `state` on command `{}`. You must call `.manage()` before using this "
                "command",
                entry->name));
            return true;
        }
    }
    if (entry->kind == Kind::Inline) {
        entry->inline_body(call).send(responder);
        return true;
    }
    // Nothing waits for the spawned task, so the responder moved into it is the only way its
    // result reaches the page.
    asio::co_spawn(app.command_executor(), run_task(entry, std::move(call), std::move(responder)), asio::detached);
    return true;
}

webview::CommandHandler make_dispatcher(AppHandle app) {
    return [app = std::move(app)](webview::Invocation invocation, webview::Responder& responder) {
        return dispatch(app, std::move(invocation), responder);
    };
}

}  // namespace app::commands

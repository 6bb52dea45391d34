#pragma once

// The IPC command dispatcher: the one entry point for the web interface's
// calls to the program's own 112 commands. Names match exactly. Six
// commands are answered inside the dispatcher, on the calling thread; the
// others run as tasks on the app's runtime. A command that reads the
// application state is refused, with a plain text naming "state" and the
// command, until the state is managed.
//
// Replies: a JSON value, the AppError object, or a plain text (the refusals
// of unknown commands, arguments and state, and bring_window_to_front's
// failure).

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/ipc.hpp"

namespace app::commands {

enum class Kind { Task, Inline };

struct Call;

// One answer: a JSON value, an AppError, a plain text, or a JSON value the
// call is refused with.
struct Reply {
    struct Value {
        std::string json;
    };
    struct Text {
        std::string message;
    };
    struct Refusal {
        std::string json;
    };
    using Answer = std::variant<Value, shared_lib::AppError, Text, Refusal>;
    Answer answer;

    static Reply value(std::string json) { return {Value{std::move(json)}}; }
    static Reply null() { return value("null"); }
    static Reply error(shared_lib::AppError error) { return {std::move(error)}; }
    static Reply text(std::string message) { return {Text{std::move(message)}}; }
    static Reply refusal(std::string json) { return {Refusal{std::move(json)}}; }

    void send(webview::Responder& responder) const;
};

using TaskBody = boost::asio::awaitable<Reply> (*)(Call&);
using InlineBody = Reply (*)(Call&);

// One row of the command table: the name the page calls, how and with what
// it runs. Each file of command bodies exports the rows of its own commands
// (its slice), written beside the bodies.
struct CommandRow {
    std::string_view name;
    Kind kind = Kind::Task;
    bool reads_state = true;
    TaskBody task = nullptr;
    InlineBody inline_body = nullptr;
};

using CommandSlice = std::span<const CommandRow>;

constexpr CommandRow task(std::string_view name, TaskBody body, bool reads_state = true) {
    return {.name = name, .kind = Kind::Task, .reads_state = reads_state, .task = body};
}
constexpr CommandRow inline_command(std::string_view name, InlineBody body, bool reads_state = true) {
    return {.name = name, .kind = Kind::Inline, .reads_state = reads_state, .inline_body = body};
}

// The rows of every slice, sorted by name. A name two slices both give
// keeps both rows, side by side, so that `duplicate_names` can tell it.
std::vector<CommandRow> merge_slices(std::initializer_list<CommandSlice> slices);
// The names that more than one row of the sorted `rows` carries.
std::vector<std::string_view> duplicate_names(CommandSlice rows);

// All 112 commands, sorted by name.
CommandSlice command_table();

// False for a name that is not one of the 112 (nothing done; the webview
// layer answers "Command <name> not found"). Otherwise the responder is
// answered before the call returns (inline) or moved into a task.
bool dispatch(const AppHandle& app, webview::Invocation call, webview::Responder& responder);

webview::CommandHandler make_dispatcher(AppHandle app);

}  // namespace app::commands

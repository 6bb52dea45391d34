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

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/app_handle.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "webview/ipc.hpp"

namespace app::commands {

enum class Kind { Task, Inline };

struct CommandInfo {
    std::string_view name;
    Kind kind;
    bool reads_state;
};

// All 112 commands, sorted by name.
std::span<const CommandInfo> command_table();

// One answer: a JSON value, an AppError, a plain text, or a JSON value the
// call is refused with.
struct Reply {
    using Answer = std::variant<std::string, shared_lib::AppError, std::string, std::string>;
    Answer answer;

    static Reply value(std::string json) { return {Answer(std::in_place_index<0>, std::move(json))}; }
    static Reply null() { return value("null"); }
    static Reply error(shared_lib::AppError error) { return {Answer(std::in_place_index<1>, std::move(error))}; }
    static Reply text(std::string message) { return {Answer(std::in_place_index<2>, std::move(message))}; }
    static Reply refusal(std::string json) { return {Answer(std::in_place_index<3>, std::move(json))}; }

    void send(webview::Responder& responder) const;
};

// False for a name that is not one of the 112 (nothing done; the webview
// layer answers "Command <name> not found"). Otherwise the responder is
// answered before the call returns (inline) or moved into a task.
bool dispatch(const AppHandle& app, webview::Invocation call, webview::Responder& responder);

webview::CommandHandler make_dispatcher(AppHandle app);

}  // namespace app::commands

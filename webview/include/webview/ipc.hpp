#pragma once

// One IPC call from a page and the slot that answers it. A page calls
// `window.__QUILLMOOR__.invoke(command, args)` and gets a promise; the
// program's command handler receives an `Invocation` with the arguments as
// JSON text and a `Responder` that settles that promise, from any thread.
//
// Replies take one of four forms: a JSON value (the promise resolves to
// it), the AppError object (the promise rejects with it), a plain text
// (the promise rejects with the string), or a JSON value the promise
// rejects with.

#include <functional>
#include <memory>
#include <string>

#include "shared_lib/errors/app_error.hpp"

namespace webview {

class MainQueue;

struct Invocation {
    std::string command;
    // A JSON object, already checked to parse.
    std::string args;
    std::string window_label;
    std::string webview_label;
};

// Move-only, one-shot. Every method may be called from any thread; the
// answer reaches the page through the main thread. The first answer counts;
// a responder dropped without an answer rejects with a text saying so.
class Responder {
public:
    using Settle = std::function<void(std::string reply)>;

    // `settle` runs on the main thread, posted through `queue`; without a
    // queue it runs on the answering thread (for callers that carry the
    // reply elsewhere themselves).
    Responder(std::string command, std::shared_ptr<MainQueue> queue, Settle settle);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // `json` must be one JSON value; text that does not parse rejects the
    // call instead (and is logged).
    void resolve(std::string_view json);
    void reject(const shared_lib::AppError& error);
    void reject_text(std::string_view message);
    // As `resolve`, but the promise rejects with the value.
    void reject_value(std::string_view json);

    bool answered() const { return !settle_; }
    const std::string& command() const { return command_; }

private:
    void send(std::string reply);
    void settle_json(bool ok, std::string_view json);

    std::string command_;
    std::shared_ptr<MainQueue> queue_;
    Settle settle_;
};

// The program's command dispatcher. Runs on the main thread. Returns false
// for a command it does not know (the layer then rejects with
// "Command <name> not found"); otherwise it owns the responder, answering
// before it returns or moving the responder into a task.
using CommandHandler = std::function<bool(Invocation invocation, Responder& responder)>;

}  // namespace webview

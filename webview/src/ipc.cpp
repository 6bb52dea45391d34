/*
 * Carries the outcome of one page command back as a JSON reply, at most once per Responder. A
 * non-empty settle_ means that the reply is still owed; the resolve and reject methods all end in
 * send, which empties it, so later attempts do nothing. A Responder destroyed or overwritten while
 * it still owes a reply rejects the call, so the page is not left waiting.
 */
#include "webview/ipc.hpp"

#include <nlohmann/json.hpp>

#include "main_queue.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/logging/log.hpp"

namespace webview {

namespace {

constexpr std::string_view kIpcLogTarget = "webview::ipc";

// What the page's bridge reads: {"ok": true, "value": V} or
// {"ok": false, "error": E}, V and E being JSON text already.
std::string reply_message(bool ok, std::string_view json) {
    // The JSON is spliced in unchecked, so callers pass only text that was parsed or dumped
    // before: true with [1,2] gives {"ok":true,"value":[1,2]}.
    return fmt::format(R"({{"ok":{},"{}":{}}})", ok, ok ? "value" : "error", json);
}

}  // namespace

Responder::Responder(std::string command, std::shared_ptr<MainQueue> queue, Settle settle)
    : command_(std::move(command)), queue_(std::move(queue)), settle_(std::move(settle)) {}

Responder::Responder(Responder&& other) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is rejected before command_ and queue_ are replaced, because the
        // rejection needs both.
        if (settle_) reject_text(fmt::format("Command {} was dropped without a reply", command_));
        command_ = std::move(other.command_);
        queue_ = std::move(other.queue_);
        settle_ = std::exchange(other.settle_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (settle_) reject_text(fmt::format("Command {} was dropped without a reply", command_));
}

void Responder::resolve(std::string_view json) { settle_json(true, json); }

void Responder::reject_value(std::string_view json) { settle_json(false, json); }

void Responder::settle_json(bool ok, std::string_view json) {
    if (!settle_) return;
    // Text that does not parse would break the whole reply, so even a resolve turns into a
    // rejection here.
    if (auto parsed = shared_lib::json::Document::parse(json); !parsed) {
        shared_lib::logging::log(kIpcLogTarget, shared_lib::logging::Level::err,
                                 "Command {} replied with invalid JSON: {}", command_, parsed.error().text());
        return reject_text(fmt::format("Command {} replied with invalid JSON", command_));
    }
    send(reply_message(ok, json));
}

void Responder::reject(const shared_lib::AppError& error) {
    if (!settle_) return;
    send(reply_message(false, error.into_invoke_error().dump()));
}

void Responder::reject_text(std::string_view message) {
    if (!settle_) return;
    send(reply_message(false, nlohmann::json(std::string(message)).dump()));
}

void Responder::send(std::string reply) {
    auto settle = std::exchange(settle_, nullptr);
    // Without a queue the reply is delivered at once, on the calling thread.
    if (!queue_) return settle(reply);
    // Refused only while the application is torn down; the page goes with it.
    queue_->post([settle = std::move(settle), reply = std::move(reply)] { settle(reply); });
}

}  // namespace webview

#pragma once

// What every plugin's commands share: reading the argument object through a
// record table, the reply of a command (a JSON value or an error text), and
// running blocking work off the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared_lib/async/runtime.hpp"
#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "webview/plugin.hpp"

namespace webview::plugins {

// A command's answer: its JSON value, or the text the page's promise
// rejects with.
using Reply = std::expected<nlohmann::json, std::string>;

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

void answer(Responder& responder, const Reply& reply);

// The call's arguments as the record `Args`; a fault names the command.
template <typename Args>
std::expected<Args, std::string> read_args(std::string_view plugin, const PluginCall& call) {
    auto args = shared_lib::json::read_ipc_argument<Args>(call.args);
    if (!args) {
        return failure(
            fmt::format("invalid args for command `plugin:{}|{}`: {}", plugin, call.command, args.error().text()));
    }
    return std::move(*args);
}

// `workers`, or a thread of the plugin's own when none were given.
shared_lib::async::RuntimeHandle workers_or_own(shared_lib::async::RuntimeHandle workers);

// Runs `work` on one of `workers`' threads and answers with its reply. The
// work must hold what it uses (shared state), never the runtime itself.
void run_blocking(const shared_lib::async::RuntimeHandle& workers, Responder responder, std::function<Reply()> work);

// "failed to <what> <path>: <reason>"
std::string io_error(std::string_view what, const std::filesystem::path& path, int err);
// The whole file's bytes.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);
// Writes every byte, retrying interrupted writes; 0 or the errno.
int write_all(int fd, std::string_view bytes);

// The argument of the commands that name a resource: {rid}.
struct RidArgs {
    std::uint32_t rid = 0;
};
const shared_lib::json::RecordSpec<RidArgs>& json_record(std::type_identity<RidArgs>);

// Any JSON value as an argument member (a stored value, a bound parameter).
struct AnyJson {
    nlohmann::json value;
};

}  // namespace webview::plugins

namespace shared_lib::json {

template <>
struct Codec<webview::plugins::AnyJson> {
    static ReadStatus read(const ReadContext&, Value v, webview::plugins::AnyJson& out) {
        out.value = to_generic(v);
        return {};
    }
    static void write(Writer& w, const webview::plugins::AnyJson& v) { write_generic(w, v.value); }
};

}  // namespace shared_lib::json

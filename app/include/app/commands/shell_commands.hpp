#pragma once

// The command bodies of the shell and what every body is handed: the call
// with its arguments, and the managed state when the command reads it.
// Arguments are read one key at a time, in declaration order; a missing or
// malformed one becomes the plain-text refusal that names the command and
// the key.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "app/commands/dispatcher.hpp"
#include "shared_lib/json/ipc_argument.hpp"
#include "webview/ipc.hpp"

namespace app::commands {

struct Call {
    AppHandle app;
    webview::Invocation invocation;
    shared_lib::json::Document args;
    // Set for commands that read the state (and then never null).
    std::shared_ptr<AppState> state;

    // The argument under `key`, or the refusal text.
    template <typename T>
    std::expected<T, std::string> arg(std::string_view key) const {
        for (const auto member : args.root().children()) {
            if (member.key() != key) continue;
            auto value = shared_lib::json::read_ipc_argument<T>(member);
            if (!value) return std::unexpected(invalid_arg(key, value.error().text()));
            return std::move(*value);
        }
        return std::unexpected(
            invalid_arg(key, fmt::format("command {} missing required key {}", invocation.command, key)));
    }

    // An optional argument: none when the key is missing or null.
    template <typename T>
    std::expected<std::optional<T>, std::string> arg_opt(std::string_view key) const {
        for (const auto member : args.root().children()) {
            if (member.key() != key) continue;
            auto value = shared_lib::json::read_ipc_argument<std::optional<T>>(member);
            if (!value) return std::unexpected(invalid_arg(key, value.error().text()));
            return std::move(*value);
        }
        return std::optional<T>{};
    }

    std::string invalid_arg(std::string_view key, std::string_view why) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.command, why);
    }
};

// Answered in place.
Reply get_client_keys(Call& call);
Reply get_auth_token(Call& call);
Reply set_auth_token(Call& call);
Reply set_theme_mode(Call& call);
Reply bring_window_to_front(Call& call);

// Tasks.
boost::asio::awaitable<Reply> get_theme_mode(Call& call);
boost::asio::awaitable<Reply> add_audio_source_monitor(Call& call);
boost::asio::awaitable<Reply> remove_audio_source_monitor(Call& call);
boost::asio::awaitable<Reply> get_monitored_audio_source_ids(Call& call);
boost::asio::awaitable<Reply> is_app_state_ready(Call& call);
// A fresh default studio in place of the signed-in one, whose resources
// leave the engines, and no stored token.
boost::asio::awaitable<Reply> logout(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice shell_commands();

}  // namespace app::commands

#pragma once

// Calls a plugin command as the IPC layer does (on this thread, which owns
// the default main context) and runs the main context until the answer
// arrives, wherever the plugin answered from.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

#include "main_queue.hpp"
#include "support/main_loop.hpp"
#include "webview/plugin.hpp"

namespace webview::testing {

// The answer as the page would see it: a value, or what the promise
// rejects with.
struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string error() const { return ok ? "" : value.is_string() ? value.get<std::string>() : value.dump(); }
};

inline Answer call(Plugin& plugin, const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                   const std::string& label = "main") {
    auto reply = std::make_shared<std::optional<std::string>>();
    {
        Responder responder(command, MainQueue::create(), [reply](std::string text) { *reply = std::move(text); });
        PluginCall plugin_call{.command = command, .args = args.dump(), .window_label = label};
        if (!plugin.handle(std::move(plugin_call), responder)) {
            EXPECT_FALSE(responder.answered());
            return {.ok = false, .value = "Command " + command + " not found"};
        }
    }
    if (!spin_until([&] { return reply->has_value(); })) {
        ADD_FAILURE() << command << " gave no answer";
        return {};
    }
    const auto message = nlohmann::json::parse(**reply);
    return {.ok = message["ok"].get<bool>(), .value = message[message["ok"].get<bool>() ? "value" : "error"]};
}

using TempDir = test_support::TempDir;

// Bytes as a plugin answers them to the page: an array of numbers.
inline nlohmann::json bytes(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

}  // namespace webview::testing

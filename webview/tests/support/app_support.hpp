#pragma once

// Shared by the tests that run a webview application: the private X server,
// the bounded spin of the main loop, and scripts run in a window's page.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "display.hpp"
#include "main_loop.hpp"
#include "webview/application.hpp"

namespace webview::testing {

// The awaited result of `body` in the window's page, as JSON.
inline nlohmann::json script(Application& app, const std::string& label, std::string_view body) {
    // Shared with the callback, which may still come after a time-out.
    auto result = std::make_shared<std::optional<shared_lib::AppResult<std::string>>>();
    app.run_script(label, body, [result](shared_lib::AppResult<std::string> r) { *result = std::move(r); });
    if (!spin_until([&] { return result->has_value(); })) ADD_FAILURE() << "timed out";
    if (!result->has_value() || !**result) {
        ADD_FAILURE() << (result->has_value() ? (*result)->error().message() : "no result");
        return nullptr;
    }
    return nlohmann::json::parse(***result);
}

}  // namespace webview::testing

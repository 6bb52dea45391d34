#pragma once

// The layer's own window and webview commands ("plugin:window|…",
// "plugin:webview|…"). Each acts on the calling window, or on the window
// that its "label" argument names. Sizes and positions are answered in
// physical pixels ({"width", "height"}, {"x", "y"}); a size or position
// given to a command is {"Logical": {…}} or {"Physical": {…}}.
// Main thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "webview/ipc.hpp"
#include "webview/window_config.hpp"
#include "window.hpp"

namespace webview {

struct WindowRegistry {
    std::function<Window*(std::string_view label)> find;
    std::function<std::vector<std::string>()> labels;
    std::function<shared_lib::AppResult<void>(const WindowConfig& config)> open_webview_window;
};

// Answers the call; false for a command that is not one of these.
bool run_window_command(const WindowRegistry& windows, const Invocation& call, Responder& responder);

}  // namespace webview

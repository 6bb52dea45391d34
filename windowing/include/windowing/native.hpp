#pragma once

// What the windowing code asks of the native windows: placements. A
// position is relative to the window's parent (the page it lies over), a
// size is in the same units as the interface's rectangles.
//
// Threads: the main thread of the webview application.

#include <span>

#include "webview/application.hpp"
#include "windowing/window/types.hpp"

namespace shared_lib::windowing::native {

inline constexpr std::string_view kLogTarget = "shared_lib::windowing::native";

// Applies each placement; a window that is gone is skipped with a warning.
void set_window_transform(webview::Application& app, std::span<const window::types::Placement> placements);

}  // namespace shared_lib::windowing::native

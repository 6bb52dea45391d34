#pragma once

// Labels of the program's windows. A label names a window for the event bus
// and decides which commands its page may call: "main" is the main window,
// "wodal-<id>" the webview window of a managed window and "window-<id>" the
// empty native window that stands beside it.

#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"

namespace webview {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kWodalPrefix = "wodal-";
inline constexpr std::string_view kWindowPrefix = "window-";

std::string wodal_label(std::string_view id);
std::string window_label(std::string_view id);

// A label the registry accepts: non-empty, at most 128 bytes, only ASCII
// letters, digits and "-", "/", ":", "_" (the label is written into page
// scripts and matched by globs, so nothing that needs quoting gets in).
shared_lib::AppResult<void> validate_label(std::string_view label);

}  // namespace webview

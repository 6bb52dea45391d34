#pragma once

// The window and application commands: opening a panel window of the web
// interface through the graphics engine, bringing the calling window to the
// front, the machine's locale, time zone and target as the state recorded
// them, and the font families the text renderer loaded. None of them takes
// the studio lock or changes the studio.
//
// `ensure_window_focus` answers its failures as plain texts (the window
// layer's description after "Failed to show window: ", "Failed to focus
// window: " or "Failed to focus window (retry): "); the others answer
// AppError objects.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::windows {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::graphics_engine";

// Shows the calling window, focuses it, waits 50 ms and focuses it again.
boost::asio::awaitable<Reply> ensure_window_focus(Call& call);
// The panel window under the config's label (one per label), opened in the
// stored theme mode: its identifier, a version-4 UUID.
boost::asio::awaitable<Reply> create_managed_window(Call& call);
// {"locale", "targetOs", "timezoneOffsetSecs"}
boost::asio::awaitable<Reply> get_system_info(Call& call);
// The loaded families ordered by their names in the recorded locale.
boost::asio::awaitable<Reply> get_system_fonts(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice app_commands();

}  // namespace app::commands::windows

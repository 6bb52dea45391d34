#pragma once

// The lists the web interface picks capture targets from: the devices the
// media stream manager's device monitor knows (cameras, microphones,
// speakers), and the displays, windows and applications of the X display.
// Neither touches the studio.
//
// The target list never waits more than five seconds for the enumeration:
// an X server that does not answer in time gives an empty list.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::media_stream {

inline constexpr std::string_view kLogTarget = "Quillmoor::commands::media_stream";

boost::asio::awaitable<Reply> get_all_devices(Call& call);
boost::asio::awaitable<Reply> get_screen_capture_sources(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice media_stream_commands();

}  // namespace app::commands::media_stream

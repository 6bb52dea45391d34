#pragma once

// The commands that steer the streams of web-page and media-file sources:
// a page's address and size, a file's looping and playback position. The
// three edits store the new value with a fresh change key, ask the media
// stream manager to apply it to the source's stream, and only when it has
// done so send the change to the other participants and publish the studio.
// An edit the media stream manager refuses stays in the studio unsent and
// unpublished (it goes out with a later edit). Seeking reads the source and
// changes nothing of the studio.
//
// A page address is stored as given, the empty one included, except a
// script address, which is refused before anything changes; the page host
// opens only http and https addresses (and the built-in lower-thirds page)
// and its refusal is the media stream manager's answer. A page size of 0 is
// stored too (the page itself is drawn at least one pixel wide).

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> set_browser_url(Call& call);
boost::asio::awaitable<Reply> set_browser_size(Call& call);
boost::asio::awaitable<Reply> set_file_looping(Call& call);
boost::asio::awaitable<Reply> seek_file(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice media_streams_commands();

}  // namespace app::commands::studio

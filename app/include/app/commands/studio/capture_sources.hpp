#pragma once

// This participant's captures in the active scene, and switching what a
// screen source captures.
//
// "add_extra_camera_source" and "add_screen_share_source" place a node in
// the active scene's first layout (or the scene itself), fitted and centred.
// A local source that already shows the same camera (as an extra camera, or
// one derived from another local source of that camera) or the same capture
// target (by name) is reused; otherwise a new source is made, the camera's
// format chosen by the media stream manager under the asked constraints. The
// insertion brings the engines in line (the capture starts) and is sent to
// the other participants; the studio is then published.
//
// "switch_node_screen_capture" points the screen source a node shows at
// another display, window or application, keeping the source, its nodes and
// its options: new capture id, type and name, new stream id and change key.
// The switch is published and sent before the media stream manager is asked
// to follow it; its refusal is then answered while the switch stands.
//
// This system captures no screen's sound: asking for a screen source with
// audio ("enableAudio" true here or in "set_screen_enable_audio") is
// refused with `screen_audio_unavailable` before anything changes, rather
// than giving the source an audio track that stays silent.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace app::commands::studio {

boost::asio::awaitable<Reply> add_extra_camera_source(Call& call);
boost::asio::awaitable<Reply> add_screen_share_source(Call& call);
boost::asio::awaitable<Reply> switch_node_screen_capture(Call& call);

// Unsupported, "Screen audio is not available on this system", `id` (the
// source or the capture target) as identifier.
shared_lib::AppError screen_audio_unavailable(std::string id);

// The rows of these commands in the dispatcher's table.
CommandSlice capture_sources_commands();

}  // namespace app::commands::studio

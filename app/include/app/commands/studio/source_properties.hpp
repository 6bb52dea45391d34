#pragma once

// The commands that change how a source sounds and captures: its volume and
// audio processing, the mutes of its audio and video, its microphone and
// camera frame size, the mixers that take its audio, the options of a screen
// capture, and the two properties a media pipeline shows: a banner's text and
// a file's playback.
//
// Each body reads its arguments (a missing or malformed one is refused with
// the dispatcher's text before anything happens), edits through the frame of
// edit_frame.hpp, brings the media streams and the engines in line, and
// answers null or the AppError object. Where the engines refuse, the edit
// stays in the studio but is not sent to the other participants.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands::studio {

// Volume and audio processing: the edited source goes to the media stream
// manager, and only when it has taken it is the change sent and published.
// A volume is a finite number from 0 to the audio bridge's greatest gain.
boost::asio::awaitable<Reply> set_audio_volume(Call& call);
boost::asio::awaitable<Reply> set_audio_echo_cancellation(Call& call);
boost::asio::awaitable<Reply> set_audio_noise_suppression(Call& call);
boost::asio::awaitable<Reply> set_audio_auto_gain_control(Call& call);

// Mutes name this participant as the one who muted; unmuting clears that.
boost::asio::awaitable<Reply> set_audio_mute(Call& call);
boost::asio::awaitable<Reply> set_video_mute(Call& call);

// The microphone by its exact name (the device lookup settles rate and
// channels); the camera's frame size, which the nodes showing the source
// follow so that they keep their size on the canvas.
boost::asio::awaitable<Reply> set_audio_device(Call& call);
boost::asio::awaitable<Reply> set_camera_resolution(Call& call);

// The mixer set of a source's audio. The change goes out with a fresh key
// that the source does not keep.
boost::asio::awaitable<Reply> add_audio_source_mixer(Call& call);
boost::asio::awaitable<Reply> remove_audio_source_mixer(Call& call);

boost::asio::awaitable<Reply> set_screen_show_cursor(Call& call);
boost::asio::awaitable<Reply> set_screen_enable_audio(Call& call);

boost::asio::awaitable<Reply> update_banner(Call& call);
boost::asio::awaitable<Reply> set_file_playback_state(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice source_properties_commands();

}  // namespace app::commands::studio

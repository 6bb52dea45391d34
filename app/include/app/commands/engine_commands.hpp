#pragma once

// The command bodies that drive the engines directly: the recorder's
// outputs, settings and status (one call on the current recorder under its
// lock) and the audio engine's process capture. Each answers the engine's
// result as JSON, or its AppError.

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"

namespace app::commands {

boost::asio::awaitable<Reply> add_file_output(Call& call);
boost::asio::awaitable<Reply> add_rtmp_output(Call& call);
boost::asio::awaitable<Reply> remove_output(Call& call);
boost::asio::awaitable<Reply> restart_recorder(Call& call);
// The new settings reach the recorder and the graphics engine's output size.
boost::asio::awaitable<Reply> update_config(Call& call);
// Live switches the programme picture on before recording; stopped and
// ended switch it off.
boost::asio::awaitable<Reply> update_recorder_status(Call& call);

boost::asio::awaitable<Reply> load_audio_processes(Call& call);
boost::asio::awaitable<Reply> start_audio_process_recording(Call& call);
boost::asio::awaitable<Reply> stop_audio_process_recording(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice engine_commands();

}  // namespace app::commands

#pragma once

// The commands that bring this participant's capture devices into the
// studio: the host's own camera and microphone (`add_host_source`), a further
// microphone (`add_extra_mic_source`), and another camera for a node
// (`switch_node_camera`), with the argument records that name a device and
// the format asked of it, and the device switch that camera and microphone
// switches share.
//
// The host source is this participant's devices source that is not marked
// extra; the first `add_host_source` creates it from the system's default
// camera and microphone, later calls only show it again.
//
// Thread contract: coroutines on the app's runtime, called with no studio
// lock held.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/source/common.hpp"

namespace app::commands::studio {

// {"width", "height", "framerate"}: the exact picture size and the least
// frame rate a camera must deliver.
struct VideoConstraints {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double framerate = 0.0;
};
// {"sampleRate", "channels"}: what a microphone's capability must reach.
struct AudioConstraints {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
};
// {"deviceName", "videoConstraints"}, or the two values as an array.
struct AddCameraSourceArgs {
    std::string device_name;
    VideoConstraints video_constraints;
};
// {"deviceName", "audioConstraints"}, or the two values as an array.
struct AddMicSourceArgs {
    std::string device_name;
    AudioConstraints audio_constraints;
};
const shared_lib::json::RecordSpec<VideoConstraints>& json_record(std::type_identity<VideoConstraints>);
const shared_lib::json::RecordSpec<AudioConstraints>& json_record(std::type_identity<AudioConstraints>);
const shared_lib::json::RecordSpec<AddCameraSourceArgs>& json_record(std::type_identity<AddCameraSourceArgs>);
const shared_lib::json::RecordSpec<AddMicSourceArgs>& json_record(std::type_identity<AddMicSourceArgs>);

boost::asio::awaitable<Reply> add_host_source(Call& call);
boost::asio::awaitable<Reply> add_extra_mic_source(Call& call);
boost::asio::awaitable<Reply> switch_node_camera(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice host_sources_commands();

}  // namespace app::commands::studio

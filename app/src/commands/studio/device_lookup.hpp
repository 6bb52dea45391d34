#pragma once

// This machine's cameras and microphones as the studio commands find them:
// the device named by the web interface, in the format the media stream
// manager chooses under the command's constraints (any format without
// them), as the record a devices source keeps. The record carries the name
// it was asked by; the device list's own name for it comes alongside.
//
// Thread contract: coroutines on the app's runtime; they take no studio lock.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/studio/host_sources.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/source/common.hpp"

namespace app {
class AppState;
}

namespace app::commands::studio {

template <typename Data>
struct FoundDevice {
    std::string listed_name;
    Data data;
};

// Unmuted, at the chosen size and frame rate.
boost::asio::awaitable<shared_lib::AppResult<FoundDevice<shared_lib::studio::source::VideoSourceData>>> find_camera(
    AppState& state, std::string name, std::optional<VideoConstraints> wanted);

// Unmuted at full volume with the voice processing on, heard in the
// recording's mix.
boost::asio::awaitable<shared_lib::AppResult<FoundDevice<shared_lib::studio::source::AudioSourceData>>> find_microphone(
    AppState& state, std::string name, std::optional<AudioConstraints> wanted);

}  // namespace app::commands::studio

#pragma once

// Switching the capture device behind a camera or microphone node of this
// participant while the node keeps its place.
//
// `switch_node_device` takes exactly one device record (audio for a
// microphone, video for a camera). Without `all_scenes` only the named node
// changes: it is re-pointed at a local devices source that already has the
// resulting pair of devices, else its source is switched in place when no
// other node shows it, else it gets a new devices source of its own. With
// `all_scenes` every local devices source on the same device as the node's
// source takes the new device in place, so every node showing one follows.
// A re-pointed node keeps its displayed height (and width, or horizontal
// centre); a muted device stays muted. The edit is refused, changing
// nothing, for a node of another participant's source or of another kind of
// source, or a device record of zero width or height. It is published and
// sent ("switchNodeDevice") before the engines are brought in line; their
// refusal is then answered while the switch stands.
//
// Thread contract: a coroutine on the app's runtime; the caller holds no
// lock on the studio.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/shell_commands.hpp"
#include "app/studio_listener/studio_listeners.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/source/common.hpp"

namespace app::commands::studio {

// Rebuilds the audio avatars of the sources in the diff's updated set.
using RebuildAvatars = std::function<boost::asio::awaitable<shared_lib::AppResult<studio_listener::AvatarRebuild>>(
    AppState&, shared_lib::studio::graph::Diff)>;

// `rebuild_avatars`, when given, runs after a camera switch on the switched
// sources; what it changed joins the engines' synchronisation.
boost::asio::awaitable<shared_lib::AppResult<void>> switch_node_device(
    const AppHandle& app, AppState& state, std::string node_id,
    std::optional<shared_lib::studio::source::AudioSourceData> audio,
    std::optional<shared_lib::studio::source::VideoSourceData> video, bool all_scenes,
    RebuildAvatars rebuild_avatars = nullptr);

// Command body: "nodeId", "device" {"deviceName", "audioConstraints"
// {"sampleRate", "channels"}}, "allScenes". The microphone's format is the
// one the media stream manager chooses under the constraints.
boost::asio::awaitable<Reply> switch_node_microphone(Call& call);

// The rows of these commands in the dispatcher's table.
CommandSlice device_switch_commands();

}  // namespace app::commands::studio

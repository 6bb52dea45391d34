#pragma once

// Audio avatars in the studio: a camera whose video is muted, or whose
// device has gone (a source error), shows the participant's picture or
// initials in its place (shared_lib/studio/audio_avatars.hpp). These
// helpers build and drop the overlays in the application's studio; the
// caller hands what they return to `sync_resources`, as a change of no
// one's (`EditOrigin::Other`): an avatar's picture belongs to the
// participant and must never be deleted as this participant's own image.
//
// Thread contract: coroutines on the app's runtime that take the studio lock
// themselves and wait on the graphics engine (picture, initials) with no
// lock held; a caller holds no studio lock. None syncs, emits or sends.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/studio_listener/avatar_rebuild.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace app {
class AppState;
}

namespace app::studio_edit::utils {

using shared_lib::AppResult;
using shared_lib::studio::graph::Diff;
using shared_lib::studio::graph::SourceGraph;

// What an avatar edit changed, for the engines.
using AvatarChanges = studio_listener::AvatarRebuild;

// Builds the overlay of the camera and puts it in the studio (neither synced
// nor sent). "No source found"; "Source is not a video device source" for
// another kind or a camera without video; "Client not found for source".
// A picture that cannot be loaded is logged and the initials stand in.
boost::asio::awaitable<AppResult<SourceGraph>> create_audio_avatar(AppState& state, std::string source_id);
// Takes the camera's overlay out of the studio and returns it (empty when
// there is none, or no such source).
boost::asio::awaitable<AppResult<SourceGraph>> destroy_audio_avatar(AppState& state, std::string source_id);
// `video_enabled`: the overlay goes; otherwise it is (re)built, any overlay
// the camera had before taken out first. The camera is in the updated set.
boost::asio::awaitable<AppResult<AvatarChanges>> sync_audio_avatar(AppState& state, std::string source_id,
                                                                   bool video_enabled);
// The cameras of the updated set of `changed` (every camera without it):
// those muted or without their device get a fresh overlay, the others lose
// theirs. Sources of other kinds in `changed` are passed over. The first
// failure ends the rebuild; what was done before it stays.
boost::asio::awaitable<AppResult<AvatarChanges>> recreate_avatars(AppState& state, std::optional<Diff> changed);

}  // namespace app::studio_edit::utils

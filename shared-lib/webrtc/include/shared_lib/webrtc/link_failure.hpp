#pragma once

// A media link to the SFU that was given up: which of our peers, whose
// tracks it was to carry, and why. A link that never connects carries
// nothing, however well its negotiation went, so the manager says so: a
// warning naming the participant and the tracks, and the page's
// "media_link_error" {peer, participantId, tracks: [{id, kind, streamId}],
// error}.
//
// Pure values; safe to build, copy and write on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::webrtc {

inline constexpr std::string_view kMediaLinkErrorEvent = "media_link_error";

struct LinkTrack {
    std::string id;
    std::string kind;  // "audio" or "video"
    std::string stream_id;
};

struct LinkFailure {
    std::string peer;            // "webrtc_publisher" or "webrtc_subscriber"
    std::string participant_id;  // whose tracks: this client's for the publisher
    std::vector<LinkTrack> tracks;
    AppError error;
};

// The event's JSON payload.
std::string link_failure_payload(const LinkFailure& failure);
// "<id> (<kind>, stream <stream id>), ...", or "no track yet".
std::string describe_tracks(const std::vector<LinkTrack>& tracks);

}  // namespace shared_lib::webrtc

/*
 * Puts a failed media link into words, as JSON with its peer, participant, tracks and error, and
 * as a short readable list of its tracks.
 */
#include "shared_lib/webrtc/link_failure.hpp"

#include <nlohmann/json.hpp>

namespace shared_lib::webrtc {

std::string link_failure_payload(const LinkFailure& failure) {
    // Made an array explicitly, so that a failure without tracks yields [] and not null.
    nlohmann::json tracks = nlohmann::json::array();
    for (const auto& track : failure.tracks)
        tracks.push_back({{"id", track.id}, {"kind", track.kind}, {"streamId", track.stream_id}});
    const nlohmann::json payload{{"peer", failure.peer},
                                 {"participantId", failure.participant_id},
                                 {"tracks", std::move(tracks)},
                                 {"error", failure.error.into_invoke_error()}};
    return payload.dump();
}

// Tracks a1 and v1 of stream s1 give "a1 (audio, stream s1), v1 (video, stream s1)".
std::string describe_tracks(const std::vector<LinkTrack>& tracks) {
    if (tracks.empty()) return "no track yet";
    std::string out;
    for (const auto& track : tracks) {
        if (!out.empty()) out += ", ";
        out += track.id + " (" + track.kind + ", stream " + track.stream_id + ")";
    }
    return out;
}

}  // namespace shared_lib::webrtc

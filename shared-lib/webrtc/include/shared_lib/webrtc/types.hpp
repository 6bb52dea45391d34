#pragma once

// What the WebRTC manager shares with its peers: the room's state as the SFU
// reports it, the TURN addresses webrtcbin takes, and the wall clock that the
// peers compare their times on (replaceable in tests).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"

namespace shared_lib::webrtc::types {

using messages::IceServer;
using messages::TrackState;

// Shared behind the manager's read-write lock. `tracks` is keyed by the SFU's
// track id.
struct WebRTCState {
    std::vector<IceServer> ice_servers;
    std::map<std::string, TrackState> tracks;
    std::string local_client_id;
    // The SFU has sent its list (perhaps an empty one: ICE then stays on the
    // hosts' own addresses); a peer made after it has nothing to wait for.
    bool ice_servers_known = false;

    // WebRTCState { ice_servers: [...], tracks: {...}, local_client_id: "…" };
    // credentials never appear.
    debug::DebugForm debug_form() const;
};

// The state behind its lock, shared by the manager (the only writer), the
// peers' pipelines and peer connections, and the subscriber's pad handler on
// GStreamer threads. Every hold is one short step and never waits on
// anything else.
struct SharedWebRTCState {
    mutable std::shared_mutex mutex;
    WebRTCState state;
};
using SharedState = std::shared_ptr<SharedWebRTCState>;

// The TURN addresses of one ICE server, in the order of its urls: "stun"
// addresses are skipped, "turn:" and "turns:" become "turn://" and
// "turns://", the server's user name and credential become the address's
// percent-encoded user information; an address that does not parse is
// skipped. The result holds the credential: never log it.
std::vector<std::string> turn_server_urls(const IceServer& server);

// Percent-encodes everything but A-Z, a-z, 0-9 and "-._~".
std::string percent_encode(std::string_view text);

// Wall-clock milliseconds since the Unix epoch (0 before it).
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_ms();

}  // namespace shared_lib::webrtc::types

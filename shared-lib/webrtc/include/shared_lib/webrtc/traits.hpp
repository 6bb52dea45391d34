#pragma once

// What the publishing and the subscribing peer share: the pipeline that
// carries one webrtcbin ("bundle-policy" max-bundle, the peer's latency, the
// STUN server when one is set, the known TURN servers), and the two
// listeners both connect ("on-ice-candidate", "notify::connection-state").
//
// Thread contract: `init_pipeline` runs on the manager's loop; the listeners
// run on GStreamer threads and only post events through the weak handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/gst_ref.hpp"
#include "shared_lib/gst/pipeline/gst_pipeline.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/types.hpp"

namespace shared_lib::webrtc::traits {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::traits";

// The RTP payload type of a published video track (the SFU forwards it
// under the same type).
inline constexpr unsigned kVideoPayloadType = 101;

struct PipelineParts {
    std::shared_ptr<gst::pipeline::GstreamerPipeline> pipeline;
    gst::GstRef<GstElement> webrtcbin;             // already in the pipeline
    std::vector<messages::IceServer> ice_servers;  // the ones it was built with
    bool ice_servers_known = false;                // the SFU had sent its list then
};

// `stun_host`: "stun://" + host + ":3478" becomes webrtcbin's STUN server
// (a host that names its port, "host:port", keeps it); none leaves ICE to
// the host's own addresses.
AppResult<PipelineParts> init_pipeline(const std::string& name, std::uint32_t latency_ms,
                                       const types::WebRTCState& state, const std::optional<std::string>& stun_host);

// The host addresses ICE gathers its candidates on: every address of an
// interface that is up, loopback included and last. Left to itself the ICE
// agent leaves loopback out, and two programs on a machine without a
// network (a private test network) then have no candidate at all. IPv6
// link-local addresses, which need their interface to be named, and the
// virtual bridges the agent skips by itself are left out.
std::vector<std::string> host_candidate_addresses();
// Hands those addresses to the ICE agent of `webrtcbin` before it gathers;
// answers the ones it took.
std::vector<std::string> gather_on_host_addresses(GstElement* webrtcbin);

// A peer's pipeline (built under the state's read lock) and its peer
// connection, which knows the ICE servers the pipeline was built with.
struct PeerParts {
    PipelineParts parts;
    std::unique_ptr<peer_connection::PeerConnection> peer;
};
AppResult<PeerParts> init_peer(const std::string& name, std::uint32_t latency_ms, const types::SharedState& state,
                               std::string peer_connection_id, socket::SfuConnection connection,
                               const std::optional<std::string>& stun_host, types::WallClock clock);

void connect_common_listeners(GstElement* webrtcbin, std::string peer_name, events::WeakWebRTCMessageHandle events);

}  // namespace shared_lib::webrtc::traits

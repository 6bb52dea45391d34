#pragma once

// The SFU's view of one of our two peers (publisher or subscriber): its peer
// connection id, the last local session description (which turns
// webrtcbin's ICE candidates into SFU messages), the connection state with
// the pending ICE restart, and the ICE servers already applied to its
// webrtcbin. Also `WebRTCSession`, a local description read from a
// webrtcbin promise reply.
//
// Thread contract: owned by its peer on the WebRTC manager's loop; the
// atomic cells and the shared `negotiating` flag may be read from GStreamer
// threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/types.hpp"

typedef struct _GstWebRTCSessionDescription GstWebRTCSessionDescription;
typedef struct _GstStructure GstStructure;
typedef struct _GstElement GstElement;

namespace shared_lib::webrtc::peer_connection {

inline constexpr std::string_view kLogTarget = "shared_lib::webrtc::peer_connection";
// How long a disconnected peer may recover by itself before ICE restarts.
inline constexpr std::uint64_t kIceRestartDelayMs = 2500;
// How long a negotiated peer may take to connect (ICE, then DTLS) before its
// link counts as failed: on loopback it takes well under a second, and an
// agent left to itself may wait for candidates that never come.
inline constexpr std::uint64_t kConnectTimeoutMs = 10000;

using messages::PeerConnectionState;

// One audio or video section of a description that carries a mid.
struct SdpMedia {
    std::string mid;
    media_stream::MediaStreamKind kind = media_stream::MediaStreamKind::Audio;
    std::uint32_t m_line_index = 0;  // among all sections, listed or not
    bool operator==(const SdpMedia&) const = default;
};

using SessionDescription = std::shared_ptr<GstWebRTCSessionDescription>;

// A session description of the given type parsed from SDP text; the parser's
// complaint otherwise.
AppResult<SessionDescription> parse_description(messages::JsepType type, const std::string& sdp);

struct WebRTCSession {
    std::vector<SdpMedia> media;
    std::string sdp;
    messages::JsepType sdp_type = messages::JsepType::Offer;
    SessionDescription description;

    // From a "create-offer" or "create-answer" reply: its "offer", else its
    // "answer" ("Failed to get offer or answer description").
    static AppResult<WebRTCSession> try_from(const GstStructure* reply);
    // From a description (a copy is kept).
    static WebRTCSession from_description(const GstWebRTCSessionDescription* description);
    // An owned copy of the description, for "set-local-description".
    GstWebRTCSessionDescription* copy_description() const;
    messages::Jsep jsep() const { return {sdp_type, sdp}; }
};

// Emits webrtcbin's "add-turn-server" and returns what it answered.
using TurnAdder = std::function<bool(const std::string& address)>;
TurnAdder turn_adder(GstElement* webrtcbin);

class PeerConnection {
public:
    // Awaiting ICE servers while `ice_servers` is empty, unless the SFU's
    // list is already known (and empty).
    PeerConnection(std::string name, std::string id, socket::SfuConnection socket,
                   const std::vector<messages::IceServer>& ice_servers, types::WallClock clock = types::system_wall_ms,
                   bool ice_servers_known = false);

    const std::string& id() const { return id_; }
    void set_id(std::string id) { id_ = std::move(id); }
    const std::string& name() const { return name_; }
    const socket::SfuConnection& socket() const { return socket_; }

    std::optional<WebRTCSession>& session() { return session_; }
    PeerConnectionState connection_state() const { return connection_state_->load(); }
    const std::shared_ptr<std::atomic<bool>>& negotiating() const { return negotiating_; }
    bool is_negotiating() const { return negotiating_->load(); }
    void set_negotiating(bool on) { negotiating_->store(on); }
    bool awaiting_ice_servers() const { return awaiting_ice_servers_.load(); }
    std::uint64_t ice_restart_deadline_ms() const { return ice_restart_deadline_ms_.load(); }
    const std::vector<messages::IceServer>& added_ice_servers() const { return added_ice_servers_; }

    // Applies every server of `state` not applied yet; a server webrtcbin
    // refuses stays out and is offered again next time.
    void update_ice_servers(const types::WebRTCState& state, const TurnAdder& add_turn_server);
    // One local candidate: "iceCandidate" with the mid of its m-line, or
    // "iceCandidatesEnded" for an empty one.
    AppResult<void> on_ice_candidate(std::optional<std::uint32_t> m_line_index, std::optional<std::string> candidate);
    // The new state when it differs; a disconnect outside a negotiation makes
    // an ICE restart pending, any other state cancels it.
    std::optional<PeerConnectionState> update_connection_status(PeerConnectionState state);
    // Sends "iceRestart" once for a pending restart whose peer did not
    // recover within 2.5 s, while the signalling socket is connected and
    // alive; a restart that cannot go out yet stays pending.
    void restart_ice_if_needed(const socket::SfuConnection& connection);
    // A negotiation completed: unless the peer is connected already, it has
    // kConnectTimeoutMs from now (or from an earlier call still counting) to
    // get there.
    void await_connection();
    // True once when the peer was given a time to connect and it passed
    // without a Connected state; it is not waited for again until the next
    // negotiation.
    bool connection_overdue();

private:
    std::string id_;
    std::string name_;
    std::optional<WebRTCSession> session_;
    std::shared_ptr<std::atomic<PeerConnectionState>> connection_state_;
    std::shared_ptr<std::atomic<bool>> negotiating_;
    std::vector<messages::IceServer> added_ice_servers_;
    socket::SfuConnection socket_;
    std::atomic<std::uint64_t> ice_restart_deadline_ms_ = 0;
    std::atomic<std::uint64_t> state_changed_at_ms_ = 0;
    std::uint64_t connect_deadline_ms_ = 0;  // 0: not waiting for a connection
    std::atomic<bool> awaiting_ice_servers_;
    types::WallClock clock_;
};

}  // namespace shared_lib::webrtc::peer_connection

/*
 * Holds the signalling side of one peer connection on top of GStreamer's webrtcbin. SDP text and
 * webrtcbin replies become owned session descriptions, whose media list is later used to give each
 * local ICE candidate its mid. A session must therefore be set before candidates are processed.
 * State changes arm or cancel two deadlines, one for an ICE restart and one for the first
 * connection. Both use zero for "not armed" and take effect only when the owner calls the checking
 * methods.
 */
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"

#include <algorithm>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::webrtc::peer_connection {

using errors::application::create_generic_error;

using messages::IceServer;
using messages::JsepType;
using messages::OutgoingKind;

namespace {

// Takes ownership of the pointer and frees it with GStreamer's own function; the caller must not
// free it as well.
SessionDescription own(GstWebRTCSessionDescription* description) {
    return SessionDescription(description, [](GstWebRTCSessionDescription* d) {
        if (d) gst_webrtc_session_description_free(d);
    });
}

// A description field of the reply; missing, of another type or empty is none.
GstWebRTCSessionDescription* reply_field(const GstStructure* reply, const char* name) {
    // Checking the type first means the read below finds exactly a session description. What it
    // returns is a copy that belongs to the caller.
    if (!reply || !gst_structure_has_field_typed(reply, name, GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) return nullptr;
    GstWebRTCSessionDescription* description = nullptr;
    gst_structure_get(reply, name, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (description && !description->sdp) {
        gst_webrtc_session_description_free(description);
        return nullptr;
    }
    return description;
}

}  // namespace

// The result owns the parsed message, because the new description takes it over. Only the failure
// path has to free it by hand.
AppResult<SessionDescription> parse_description(JsepType type, const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
        if (message) gst_sdp_message_free(message);
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to parse SDP"));
    }
    const auto gst_type = type == JsepType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    return own(gst_webrtc_session_description_new(gst_type, message));
}

// Works on a copy, so the caller keeps and still has to free its own description. The argument
// must be non-null and have an SDP, as reply_field ensures.
WebRTCSession WebRTCSession::from_description(const GstWebRTCSessionDescription* description) {
    WebRTCSession session;
    session.description = own(gst_webrtc_session_description_copy(description));
    session.sdp_type = description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? JsepType::Answer : JsepType::Offer;
    const GstSDPMessage* sdp = description->sdp;
    // The index counts all sections, including those skipped below, because ICE candidates refer
    // to that numbering. Sections audio, application, video give entries with indexes 0 and 2, not
    // 0 and 1.
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
        const std::string_view type = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
        if (type != "audio" && type != "video") continue;
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (!attribute->key || std::string_view(attribute->key) != "mid") continue;
            // A section with an empty mid gets no entry, so a candidate for it is refused later.
            // The search stops at the first mid attribute either way.
            if (attribute->value && *attribute->value)
                session.media.push_back(
                    {attribute->value,
                     type == "audio" ? media_stream::MediaStreamKind::Audio : media_stream::MediaStreamKind::Video, i});
            break;
        }
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    session.sdp = text ? text : "";
    g_free(text);
    return session;
}

// An offer wins if the reply has both. A null reply is accepted and ends in the error below.
AppResult<WebRTCSession> WebRTCSession::try_from(const GstStructure* reply) {
    GstWebRTCSessionDescription* chosen = reply_field(reply, "offer");
    if (!chosen) chosen = reply_field(reply, "answer");
    if (!chosen)
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get offer or answer description"));
    auto session = from_description(chosen);
    gst_webrtc_session_description_free(chosen);
    return session;
}

// The caller owns the copy and has to free it or pass it on to something that does.
GstWebRTCSessionDescription* WebRTCSession::copy_description() const {
    return gst_webrtc_session_description_copy(description.get());
}

// The closure keeps a bare pointer and takes no reference, so it must not be called after the
// element is gone.
TurnAdder turn_adder(GstElement* webrtcbin) {
    return [webrtcbin](const std::string& address) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtcbin, "add-turn-server", address.c_str(), &added);
        return added == TRUE;
    };
}

PeerConnection::PeerConnection(std::string name, std::string id, socket::SfuConnection socket,
                               const std::vector<IceServer>& ice_servers, types::WallClock clock,
                               bool ice_servers_known)
    : id_(std::move(id)),
      name_(std::move(name)),
      connection_state_(std::make_shared<std::atomic<PeerConnectionState>>(PeerConnectionState::New)),
      negotiating_(std::make_shared<std::atomic<bool>>(false)),
      socket_(std::move(socket)),
      awaiting_ice_servers_(ice_servers.empty() && !ice_servers_known),
      clock_(std::move(clock)) {
    // These servers count as already added, so update_ice_servers passes over them. One listed
    // twice is recorded once.
    for (const auto& server : ice_servers)
        if (std::find(added_ice_servers_.begin(), added_ice_servers_.end(), server) == added_ice_servers_.end())
            added_ice_servers_.push_back(server);
}

// Can be called repeatedly with the same state: a recorded server is skipped. The wait for servers
// ends even if the list is empty or an address was refused.
void PeerConnection::update_ice_servers(const types::WebRTCState& state, const TurnAdder& add_turn_server) {
    for (const auto& server : state.ice_servers) {
        if (std::find(added_ice_servers_.begin(), added_ice_servers_.end(), server) != added_ice_servers_.end())
            continue;
        bool added = false;
        for (const auto& address : types::turn_server_urls(server)) {
            if (add_turn_server(address)) {
                logging::debug(kLogTarget, "Successfully added TURN server: {} for {}", server.debug_form().compact(),
                               name_);
                added = true;
            } else {
                logging::warn(kLogTarget, "Failed to add TURN server: {} for {}", server.debug_form().compact(), name_);
            }
        }
        // One accepted address is enough to record the server. If none was accepted it stays
        // unrecorded and is tried again on the next call.
        if (added) added_ice_servers_.push_back(server);
    }
    awaiting_ice_servers_ = false;
}

AppResult<void> PeerConnection::on_ice_candidate(std::optional<std::uint32_t> m_line_index,
                                                 std::optional<std::string> candidate) {
    if (!session_)
        return std::unexpected(
            create_generic_error(ErrorCode::Error, "Session not found when processing ICE candidate"));
    if (!m_line_index) return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get m_line_index"));
    // An absent or empty candidate marks the end of gathering and is reported with the peer's id
    // alone. It still needs a line index, since that check comes first.
    if (!candidate || candidate->empty()) {
        if (socket_) socket::send(*socket_, messages::outgoing<OutgoingKind::IceCandidatesEnded>({id_}));
        return {};
    }
    const auto& media = session_->media;
    // The SFU is sent the mid as well as the index, and only the session's media list links the
    // two.
    auto entry =
        std::find_if(media.begin(), media.end(), [&](const SdpMedia& m) { return m.m_line_index == *m_line_index; });
    if (entry == media.end())
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to get mid from m_line_index"));
    if (socket_)
        socket::send(*socket_, messages::outgoing<OutgoingKind::IceCandidate>(
                                   {{std::move(*candidate), entry->mid, *m_line_index}, id_}));
    return {};
}

// Returns the state only when it changed, so a repeated report neither reaches the caller as news
// nor pushes back a scheduled restart.
std::optional<PeerConnectionState> PeerConnection::update_connection_status(PeerConnectionState state) {
    if (connection_state_->load() == state) return std::nullopt;
    connection_state_->store(state);
    const auto now = clock_();
    state_changed_at_ms_ = now;
    if (state == PeerConnectionState::Connected) connect_deadline_ms_ = 0;
    // A disconnection at time 10000 sets the restart for 10000 + kIceRestartDelayMs. During
    // negotiation none is scheduled, and any other new state cancels a pending one.
    if (state == PeerConnectionState::Disconnected && !is_negotiating()) {
        logging::warn(kLogTarget, "ICE connection is disconnected, scheduling ICE restart for {}", name_);
        ice_restart_deadline_ms_ = now + kIceRestartDelayMs;
    } else {
        ice_restart_deadline_ms_ = 0;
    }
    return state;
}

// Meant to be called again and again. While the signalling socket cannot carry the request the
// deadline stays set, so a later call sends it.
void PeerConnection::restart_ice_if_needed(const socket::SfuConnection& connection) {
    const auto deadline = ice_restart_deadline_ms_.load();
    if (deadline == 0) return;
    if (connection_state_->load() != PeerConnectionState::Disconnected || is_negotiating()) {
        ice_restart_deadline_ms_ = 0;
        return;
    }
    const auto now = clock_();
    // Give the peer its time to recover by itself first.
    if (now < deadline) return;
    // The restart waits for a signalling socket that can carry it.
    if (!connection || !socket_ || !socket::is_connected(*socket_) || !socket::heartbeat_alive(*socket_, now)) return;
    // Clearing the deadline after the send gives one request per disconnection; the next needs a
    // fresh change to Disconnected.
    socket::send(*connection, messages::outgoing<OutgoingKind::IceRestart>({id_}));
    ice_restart_deadline_ms_ = 0;
}

// A second call does not extend a running deadline: armed at 5000, it stays at 5000 +
// kConnectTimeoutMs when called again at 6000.
void PeerConnection::await_connection() {
    if (connection_state_->load() == PeerConnectionState::Connected || connect_deadline_ms_ != 0) return;
    connect_deadline_ms_ = clock_() + kConnectTimeoutMs;
}

// Answers true at most once for each arming, because an expired deadline is cleared before the
// state is looked at. Reaching the deadline exactly already counts as overdue.
bool PeerConnection::connection_overdue() {
    if (connect_deadline_ms_ == 0 || clock_() < connect_deadline_ms_) return false;
    connect_deadline_ms_ = 0;
    return connection_state_->load() != PeerConnectionState::Connected;
}

}  // namespace shared_lib::webrtc::peer_connection

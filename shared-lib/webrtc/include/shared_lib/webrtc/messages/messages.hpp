#pragma once

// The bodies of the SFU signalling socket, both ways: what the SFU sends
// (`IncomingSFUMessage`) and what this program sends (`OutgoingSFUMessage`),
// each {"type": tag, "data": payload}, with their payload records and the log
// forms the WebRTC code prints. The websocket transport carries them in its
// own envelope; nothing here does I/O.
//
// Reading follows the JSON kit's rules (json/adjacent_union.hpp,
// json/record.hpp): unknown keys are skipped, optional values read from null
// or absence, tags and enumeration values are case-sensitive names or, in a
// held payload, indexes. Writing is compact, keys in declared order, absent
// optional values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/media_stream_model/media_stream_key.hpp"

namespace shared_lib::webrtc::messages {

using media_stream::MediaStreamSourceType;

// The SFU's record of one published track.
struct TrackState {
    bool enabled = false;
    std::string id;
    std::optional<bool> is_publisher_track_ready;
    std::string kind;  // as the SFU names it; not checked
    std::string publisher_mid;
    std::string publisher_client_id;
    MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
    std::string stream_id;
    std::optional<bool> subscribed;
    std::optional<std::string> subscriber_mid;

    bool operator==(const TrackState&) const = default;
    debug::DebugForm debug_form() const;
};

// One STUN or TURN server. The credential is a secret: the debug form only
// says whether there is one.
struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    bool operator==(const IceServer&) const = default;
    debug::DebugForm debug_form() const;
};

enum class JsepType : std::uint8_t { Answer, Offer };
std::string_view json_name(JsepType type);  // "answer", "offer"

struct Jsep {
    JsepType type = JsepType::Offer;
    std::string sdp;
    bool operator==(const Jsep&) const = default;
};

struct JsepMessage {
    Jsep jsep;
    std::string peer_connection_id;
    bool operator==(const JsepMessage&) const = default;
};

struct PeerIdMessage {
    std::string peer_connection_id;
    bool operator==(const PeerIdMessage&) const = default;
};

struct JoinedMessage {
    std::vector<TrackState> subscriber_tracks;
    bool operator==(const JoinedMessage&) const = default;
};

struct IceServersMessage {
    std::vector<IceServer> ice_servers;
    bool operator==(const IceServersMessage&) const = default;
};

struct TrackUpdatedMessage {
    TrackState track;
    bool operator==(const TrackUpdatedMessage&) const = default;
};

struct TrackDeletedMessage {
    TrackState track;
    bool operator==(const TrackDeletedMessage&) const = default;
};

enum class FatalErrorReasons : std::uint8_t { MultipleSessions, StudioFull };
std::string_view debug_name(FatalErrorReasons reason);  // "MultipleSessions", "StudioFull"

struct FatalErrorMessage {
    FatalErrorReasons reason = FatalErrorReasons::MultipleSessions;
    bool operator==(const FatalErrorMessage&) const = default;
};

// What the SFU sends, in tag order (the index is the variant's index).
enum class IncomingKind : std::uint8_t {
    Joined,
    IceServers,
    Answer,
    Offer,
    Slowlink,
    TrackUpdated,
    TrackDeleted,
    Detached,
    FatalError
};
using IncomingSFUMessage = std::variant<JoinedMessage, IceServersMessage, JsepMessage, JsepMessage, PeerIdMessage,
                                        TrackUpdatedMessage, TrackDeletedMessage, PeerIdMessage, FatalErrorMessage>;

inline IncomingKind kind_of(const IncomingSFUMessage& message) { return static_cast<IncomingKind>(message.index()); }
template <IncomingKind K>
IncomingSFUMessage incoming(std::variant_alternative_t<static_cast<std::size_t>(K), IncomingSFUMessage> payload) {
    return IncomingSFUMessage(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload));
}

// One local track announced with an offer.
struct OfferTrack {
    bool enabled = true;
    std::string id;
    std::string kind;
    std::string publisher_mid;
    MediaStreamSourceType source_type = MediaStreamSourceType::Devices;
    std::string stream_id;
    bool operator==(const OfferTrack&) const = default;
};

struct OfferMessage {
    Jsep jsep;
    std::string peer_connection_id;
    std::vector<OfferTrack> tracks;
    bool operator==(const OfferMessage&) const = default;
};

struct IceCandidateInit {
    std::string candidate;
    std::string sdp_mid;
    std::optional<std::uint32_t> sdp_m_line_index;
    bool operator==(const IceCandidateInit&) const = default;
};

struct IceCandidateMessage {
    IceCandidateInit candidate;
    std::string peer_connection_id;
    bool operator==(const IceCandidateMessage&) const = default;
};

struct UpdateTrackMessage {
    std::optional<bool> enabled;
    std::string id;
    bool operator==(const UpdateTrackMessage&) const = default;
};

struct SetSubscribedMessage {
    std::string id;
    bool subscribed = false;
    bool operator==(const SetSubscribedMessage&) const = default;
};

// What this program sends, in tag order.
enum class OutgoingKind : std::uint8_t {
    Offer,
    Answer,
    IceCandidate,
    IceCandidatesEnded,
    IceRestart,
    Reattach,
    UpdateTrack,
    SetSubscribed
};
using OutgoingSFUMessage = std::variant<OfferMessage, JsepMessage, IceCandidateMessage, PeerIdMessage, PeerIdMessage,
                                        PeerIdMessage, UpdateTrackMessage, SetSubscribedMessage>;

inline OutgoingKind kind_of(const OutgoingSFUMessage& message) { return static_cast<OutgoingKind>(message.index()); }
template <OutgoingKind K>
OutgoingSFUMessage outgoing(std::variant_alternative_t<static_cast<std::size_t>(K), OutgoingSFUMessage> payload) {
    return OutgoingSFUMessage(std::in_place_index<static_cast<std::size_t>(K)>, std::move(payload));
}

// Shared by the peer connections and the manager; the values of webrtcbin's
// "connection-state" property.
enum class PeerConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view debug_name(PeerConnectionState state);  // "New", …, "Closed"
// webrtcbin's value; anything out of range is Failed.
PeerConnectionState peer_connection_state_from(int value);

// Record tables (defined in messages.cpp).
const json::RecordSpec<TrackState>& json_record(std::type_identity<TrackState>);
const json::RecordSpec<IceServer>& json_record(std::type_identity<IceServer>);
const json::RecordSpec<Jsep>& json_record(std::type_identity<Jsep>);
const json::RecordSpec<JsepMessage>& json_record(std::type_identity<JsepMessage>);
const json::RecordSpec<PeerIdMessage>& json_record(std::type_identity<PeerIdMessage>);
const json::RecordSpec<JoinedMessage>& json_record(std::type_identity<JoinedMessage>);
const json::RecordSpec<IceServersMessage>& json_record(std::type_identity<IceServersMessage>);
const json::RecordSpec<TrackUpdatedMessage>& json_record(std::type_identity<TrackUpdatedMessage>);
const json::RecordSpec<TrackDeletedMessage>& json_record(std::type_identity<TrackDeletedMessage>);
const json::RecordSpec<FatalErrorMessage>& json_record(std::type_identity<FatalErrorMessage>);
const json::RecordSpec<OfferTrack>& json_record(std::type_identity<OfferTrack>);
const json::RecordSpec<OfferMessage>& json_record(std::type_identity<OfferMessage>);
const json::RecordSpec<IceCandidateInit>& json_record(std::type_identity<IceCandidateInit>);
const json::RecordSpec<IceCandidateMessage>& json_record(std::type_identity<IceCandidateMessage>);
const json::RecordSpec<UpdateTrackMessage>& json_record(std::type_identity<UpdateTrackMessage>);
const json::RecordSpec<SetSubscribedMessage>& json_record(std::type_identity<SetSubscribedMessage>);
const json::EnumSpec<JsepType>& json_enum(std::type_identity<JsepType>);
const json::EnumSpec<FatalErrorReasons>& json_enum(std::type_identity<FatalErrorReasons>);

}  // namespace shared_lib::webrtc::messages

// The body readers and writers the transport uses (defined in messages.cpp).
namespace shared_lib::json {

template <>
struct Codec<webrtc::messages::IncomingSFUMessage> {
    static ReadStatus read(const ReadContext& ctx, Value v, webrtc::messages::IncomingSFUMessage& out);
    static void write(Writer& w, const webrtc::messages::IncomingSFUMessage& v);
};

template <>
struct Codec<webrtc::messages::OutgoingSFUMessage> {
    static ReadStatus read(const ReadContext& ctx, Value v, webrtc::messages::OutgoingSFUMessage& out);
    static void write(Writer& w, const webrtc::messages::OutgoingSFUMessage& v);
};

}  // namespace shared_lib::json

/*
 * Maps the signalling messages exchanged with the SFU to and from JSON and gives some of their
 * parts a printable debug form. Two union tables pair a position in the message variant with a
 * tag, and the codecs at the end pass whole messages to them. The records and enums inside a
 * message are described by json_record and json_enum overloads, picked by type. All these tables
 * are constant function-local statics, built on first use and shared from then on.
 */
#include "shared_lib/webrtc/messages/messages.hpp"

#include <array>

#include "shared_lib/json/adjacent_union.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"

namespace shared_lib::webrtc::messages {

using debug::DebugForm;
using json::field;
using json::null_when_absent;

namespace {

// Keeps three cases apart in the debug text: absent, true and false.
DebugForm optional_bool(const std::optional<bool>& v) {
    return debug::optional(v, [](bool b) { return DebugForm::boolean(b); });
}

// The number is the alternative's position in IncomingSFUMessage and the string is its tag on the
// wire. Inserting or reordering alternatives in the variant shifts the positions, so this list has
// to change with it; otherwise "answer", now tied to position 2, would be paired with another
// type.
const json::AdjacentUnionSpec<IncomingSFUMessage>& incoming_spec() {
    using V = IncomingSFUMessage;
    // Initialised once, on the first call, even if several threads arrive together. It lives until
    // the program ends, which is what lets the function return a reference.
    static const json::AdjacentUnionSpec<V> spec{"IncomingSFUMessage",
                                                 {
                                                     json::newtype_at<V, 0>("joined"),
                                                     json::newtype_at<V, 1>("iceServers"),
                                                     json::newtype_at<V, 2>("answer"),
                                                     json::newtype_at<V, 3>("offer"),
                                                     json::newtype_at<V, 4>("slowlink"),
                                                     json::newtype_at<V, 5>("trackUpdated"),
                                                     json::newtype_at<V, 6>("trackDeleted"),
                                                     json::newtype_at<V, 7>("detached"),
                                                     json::newtype_at<V, 8>("fatalError"),
                                                 }};
    return spec;
}

// Numbered separately from the incoming table: "offer" is position 0 here but 3 there, and
// "answer" is 1 here but 2 there. A position from one table must not be carried over to the other.
const json::AdjacentUnionSpec<OutgoingSFUMessage>& outgoing_spec() {
    using V = OutgoingSFUMessage;
    static const json::AdjacentUnionSpec<V> spec{"OutgoingSFUMessage",
                                                 {
                                                     json::newtype_at<V, 0>("offer"),
                                                     json::newtype_at<V, 1>("answer"),
                                                     json::newtype_at<V, 2>("iceCandidate"),
                                                     json::newtype_at<V, 3>("iceCandidatesEnded"),
                                                     json::newtype_at<V, 4>("iceRestart"),
                                                     json::newtype_at<V, 5>("reattach"),
                                                     json::newtype_at<V, 6>("updateTrack"),
                                                     json::newtype_at<V, 7>("setSubscribed"),
                                                 }};
    return spec;
}

}  // namespace

// The names in the debug form are the C++ member names, such as publisher_mid, while the JSON
// record of the same type uses publisherMid. A member added to the struct appears in neither until
// it is listed in both.
DebugForm TrackState::debug_form() const {
    auto form = DebugForm::record("TrackState");
    form.field("enabled", DebugForm::boolean(enabled))
        .field("id", DebugForm::str(id))
        .field("is_publisher_track_ready", optional_bool(is_publisher_track_ready))
        .field("kind", DebugForm::str(kind))
        .field("publisher_mid", DebugForm::str(publisher_mid))
        .field("publisher_client_id", DebugForm::str(publisher_client_id))
        .field("source_type", DebugForm::atom(std::string(media_stream::debug_name(source_type))))
        .field("stream_id", DebugForm::str(stream_id))
        .field("subscribed", optional_bool(subscribed))
        .field("subscriber_mid", debug::optional_str(subscriber_mid));
    return form;
}

// This form goes into log lines, among them those written when a TURN server is added, so whatever
// is put here in plain text ends up in the log.
DebugForm IceServer::debug_form() const {
    auto list = DebugForm::list();
    for (const auto& url : urls) list.item(DebugForm::str(url));
    auto form = DebugForm::record("IceServer");
    form.field("urls", std::move(list))
        .field("username", debug::optional_str(username))
        // Only whether there is one: the value is a secret.
        .field("credential", credential ? DebugForm::some(DebugForm::atom("<redacted>")) : DebugForm::none());
    return form;
}

// Must agree with the strings in the json_enum table for JsepType below, since the two are written
// out separately. A value other than Answer comes out as "offer".
std::string_view json_name(JsepType type) { return type == JsepType::Answer ? "answer" : "offer"; }

// With two reasons a single comparison is enough; a third one would be printed as
// "MultipleSessions" until it gets its own case.
std::string_view debug_name(FatalErrorReasons reason) {
    return reason == FatalErrorReasons::StudioFull ? "StudioFull" : "MultipleSessions";
}

// The names are looked up by the enumerator's number, so their order has to match the enum's. The
// lookup has no bounds check: a number above 5 would read past the array, and
// peer_connection_state_from keeps converted integers within 0 to 5.
std::string_view debug_name(PeerConnectionState state) {
    static constexpr std::array<std::string_view, 6> kNames{"New",          "Connecting", "Connected",
                                                            "Disconnected", "Failed",     "Closed"};
    return kNames[static_cast<std::size_t>(state)];
}

// The range has to be tested before the cast, because debug_name uses the result as an index. A
// number from 0 to 5 is kept, so 2 becomes the state printed as "Connected", while -1 or 6 becomes
// Failed.
PeerConnectionState peer_connection_state_from(int value) {
    if (value < 0 || value > 5) return PeerConnectionState::Failed;
    return static_cast<PeerConnectionState>(value);
}

// The argument carries no data; its type alone selects the overload. Because TrackState is its
// template argument, a call from another namespace still finds this function by argument-dependent
// lookup. The three members marked null_when_absent are those that may be missing from the JSON;
// they are then treated as null.
const json::RecordSpec<TrackState>& json_record(std::type_identity<TrackState>) {
    static const json::RecordSpec<TrackState> spec{
        "TrackState",
        {
            field<&TrackState::enabled>("enabled"),
            field<&TrackState::id>("id"),
            field<&TrackState::is_publisher_track_ready>("isPublisherTrackReady", null_when_absent),
            field<&TrackState::kind>("kind"),
            field<&TrackState::publisher_mid>("publisherMid"),
            field<&TrackState::publisher_client_id>("publisherClientId"),
            field<&TrackState::source_type>("sourceType"),
            field<&TrackState::stream_id>("streamId"),
            field<&TrackState::subscribed>("subscribed", null_when_absent),
            field<&TrackState::subscriber_mid>("subscriberMid", null_when_absent),
        }};
    return spec;
}

// A server can come without a username and credential, so both may be missing. The real credential
// passes through this table, unlike in the debug form, so JSON written from it must not be logged.
const json::RecordSpec<IceServer>& json_record(std::type_identity<IceServer>) {
    static const json::RecordSpec<IceServer> spec{"IceServer",
                                                  {
                                                      field<&IceServer::urls>("urls"),
                                                      field<&IceServer::username>("username", null_when_absent),
                                                      field<&IceServer::credential>("credential", null_when_absent),
                                                  }};
    return spec;
}

// The type is written through the JsepType enum table, giving for example
// {"type":"offer","sdp":"..."}.
const json::RecordSpec<Jsep>& json_record(std::type_identity<Jsep>) {
    static const json::RecordSpec<Jsep> spec{"Jsep", {field<&Jsep::type>("type"), field<&Jsep::sdp>("sdp")}};
    return spec;
}

// The description stays nested under "jsep", beside the id of the peer connection it belongs to,
// and is not flattened into the message.
const json::RecordSpec<JsepMessage>& json_record(std::type_identity<JsepMessage>) {
    static const json::RecordSpec<JsepMessage> spec{
        "JsepMessage",
        {field<&JsepMessage::jsep>("jsep"), field<&JsepMessage::peer_connection_id>("peerConnectionId")}};
    return spec;
}

// The id is the whole content here, but it still travels as a named member and not as a bare
// string.
const json::RecordSpec<PeerIdMessage>& json_record(std::type_identity<PeerIdMessage>) {
    static const json::RecordSpec<PeerIdMessage> spec{"PeerIdMessage",
                                                      {field<&PeerIdMessage::peer_connection_id>("peerConnectionId")}};
    return spec;
}

// The member holds track records, so their layout comes from the TrackState table above, and a
// change there alters this message too.
const json::RecordSpec<JoinedMessage>& json_record(std::type_identity<JoinedMessage>) {
    static const json::RecordSpec<JoinedMessage> spec{"JoinedMessage",
                                                      {field<&JoinedMessage::subscriber_tracks>("subscriberTracks")}};
    return spec;
}

const json::RecordSpec<IceServersMessage>& json_record(std::type_identity<IceServersMessage>) {
    static const json::RecordSpec<IceServersMessage> spec{"IceServersMessage",
                                                          {field<&IceServersMessage::ice_servers>("iceServers")}};
    return spec;
}

// Carries the track under "track", the same layout as the deletion message below; only the union
// tag tells the two apart on the wire.
const json::RecordSpec<TrackUpdatedMessage>& json_record(std::type_identity<TrackUpdatedMessage>) {
    static const json::RecordSpec<TrackUpdatedMessage> spec{"TrackUpdatedMessage",
                                                            {field<&TrackUpdatedMessage::track>("track")}};
    return spec;
}

const json::RecordSpec<TrackDeletedMessage>& json_record(std::type_identity<TrackDeletedMessage>) {
    static const json::RecordSpec<TrackDeletedMessage> spec{"TrackDeletedMessage",
                                                            {field<&TrackDeletedMessage::track>("track")}};
    return spec;
}

// The reason is one of the strings in the FatalErrorReasons table, for example
// {"reason":"studioFull"}.
const json::RecordSpec<FatalErrorMessage>& json_record(std::type_identity<FatalErrorMessage>) {
    static const json::RecordSpec<FatalErrorMessage> spec{"FatalErrorMessage",
                                                          {field<&FatalErrorMessage::reason>("reason")}};
    return spec;
}

// Six of the ten members of TrackState, under the same wire names. Left out are the publisher's
// readiness and client id, the subscribed flag and the subscriber's mid.
const json::RecordSpec<OfferTrack>& json_record(std::type_identity<OfferTrack>) {
    static const json::RecordSpec<OfferTrack> spec{"OfferTrack",
                                                   {
                                                       field<&OfferTrack::enabled>("enabled"),
                                                       field<&OfferTrack::id>("id"),
                                                       field<&OfferTrack::kind>("kind"),
                                                       field<&OfferTrack::publisher_mid>("publisherMid"),
                                                       field<&OfferTrack::source_type>("sourceType"),
                                                       field<&OfferTrack::stream_id>("streamId"),
                                                   }};
    return spec;
}

// Holds what JsepMessage holds and adds the list of tracks, so the description and the tracks it
// offers arrive in one message.
const json::RecordSpec<OfferMessage>& json_record(std::type_identity<OfferMessage>) {
    static const json::RecordSpec<OfferMessage> spec{"OfferMessage",
                                                     {
                                                         field<&OfferMessage::jsep>("jsep"),
                                                         field<&OfferMessage::peer_connection_id>("peerConnectionId"),
                                                         field<&OfferMessage::tracks>("tracks"),
                                                     }};
    return spec;
}

// The spelling "sdpMLineIndex" is the one browsers use in RTCIceCandidateInit, so it must not be
// tidied into another form. The index may be missing; candidate and mid are not marked that way.
const json::RecordSpec<IceCandidateInit>& json_record(std::type_identity<IceCandidateInit>) {
    static const json::RecordSpec<IceCandidateInit> spec{
        "IceCandidateInit",
        {
            field<&IceCandidateInit::candidate>("candidate"),
            field<&IceCandidateInit::sdp_mid>("sdpMid"),
            field<&IceCandidateInit::sdp_m_line_index>("sdpMLineIndex", null_when_absent),
        }};
    return spec;
}

// The candidate is an object of its own under "candidate", which again has a "candidate" member
// holding the text. The outer id ties it to a peer connection.
const json::RecordSpec<IceCandidateMessage>& json_record(std::type_identity<IceCandidateMessage>) {
    static const json::RecordSpec<IceCandidateMessage> spec{
        "IceCandidateMessage",
        {field<&IceCandidateMessage::candidate>("candidate"),
         field<&IceCandidateMessage::peer_connection_id>("peerConnectionId")}};
    return spec;
}

// The enabled flag may be absent, so a message can name a track without giving it a new value; the
// id is not marked as optional.
const json::RecordSpec<UpdateTrackMessage>& json_record(std::type_identity<UpdateTrackMessage>) {
    static const json::RecordSpec<UpdateTrackMessage> spec{
        "UpdateTrackMessage",
        {field<&UpdateTrackMessage::enabled>("enabled", null_when_absent), field<&UpdateTrackMessage::id>("id")}};
    return spec;
}

// Unlike the enabled flag of an update, subscribed is not marked as optional, as it is what the
// message is about.
const json::RecordSpec<SetSubscribedMessage>& json_record(std::type_identity<SetSubscribedMessage>) {
    static const json::RecordSpec<SetSubscribedMessage> spec{
        "SetSubscribedMessage",
        {field<&SetSubscribedMessage::id>("id"), field<&SetSubscribedMessage::subscribed>("subscribed")}};
    return spec;
}

// One table gives the strings for both reading and writing, so a changed name affects both
// directions at once.
const json::EnumSpec<JsepType>& json_enum(std::type_identity<JsepType>) {
    static const json::EnumSpec<JsepType> spec({{JsepType::Answer, "answer"}, {JsepType::Offer, "offer"}},
                                               {.index_when_buffered = true});
    return spec;
}

// The wire strings start in lower case, "studioFull", whereas debug_name gives "StudioFull"; the
// two must not be swapped.
const json::EnumSpec<FatalErrorReasons>& json_enum(std::type_identity<FatalErrorReasons>) {
    static const json::EnumSpec<FatalErrorReasons> spec(
        {{FatalErrorReasons::MultipleSessions, "multipleSessions"}, {FatalErrorReasons::StudioFull, "studioFull"}},
        {.index_when_buffered = true});
    return spec;
}

}  // namespace shared_lib::webrtc::messages

namespace shared_lib::json {

using webrtc::messages::IncomingSFUMessage;
using webrtc::messages::OutgoingSFUMessage;

// The tables sit in an unnamed namespace of this source file, so these codec members have to be
// defined here to reach them. Reading reports its outcome through the returned status and puts the
// message into out.
ReadStatus Codec<IncomingSFUMessage>::read(const ReadContext& ctx, Value v, IncomingSFUMessage& out) {
    return webrtc::messages::incoming_spec().read(ctx, v, out);
}
void Codec<IncomingSFUMessage>::write(Writer& w, const IncomingSFUMessage& v) {
    webrtc::messages::incoming_spec().write(w, v);
}
ReadStatus Codec<OutgoingSFUMessage>::read(const ReadContext& ctx, Value v, OutgoingSFUMessage& out) {
    return webrtc::messages::outgoing_spec().read(ctx, v, out);
}
// Writes through the same table that read uses, so a tag written here is one that read knows.
void Codec<OutgoingSFUMessage>::write(Writer& w, const OutgoingSFUMessage& v) {
    webrtc::messages::outgoing_spec().write(w, v);
}

}  // namespace shared_lib::json

/*
 * Pins the JSON exchanged with the SFU in both directions, and the debug text used for logs.
 * Incoming bodies pass through read_incoming, which wraps them in the transport's envelope before
 * decoding, and are compared with typed values or exact error texts. Outgoing messages are
 * compared with exact strings and then read back. Messages are adjacently tagged: "type" selects
 * the kind and "data" holds its content. Each table row stands alone, so a new form or error needs
 * just another row.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shared_lib/json/adjacent_union.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/webrtc/messages/messages.hpp"
#include "shared_lib/ws/state/connected.hpp"

namespace {

using namespace shared_lib::webrtc::messages;
using shared_lib::media_stream::MediaStreamSourceType;
namespace ws = shared_lib::ws;

// A body as the transport reads it: inside a "msg" envelope.
shared_lib::json::ReadResult<IncomingSFUMessage> read_incoming(const std::string& body) {
    // The body is spliced in as raw text, so it must be a complete JSON value. The body "joined",
    // quotes included, makes an envelope whose body is a string, which lets the tests check how a
    // wrong JSON type is refused.
    auto envelope = ws::state::connected::decode<IncomingSFUMessage>(R"({"kind":"msg","id":"m1","body":)" + body + "}");
    // The reader's error is passed on unchanged, since the refusal test compares its message word
    // for word.
    if (!envelope) return std::unexpected(envelope.error());
    // The fixed "kind":"msg" is what makes this std::get valid; it would throw if the envelope
    // held another alternative.
    return std::get<ws::types::Message<IncomingSFUMessage>>(*envelope).body;
}

std::string write(const OutgoingSFUMessage& message) { return *shared_lib::json::to_text(message); }

// Leaves out the optional isPublisherTrackReady, subscribed and subscriberMid. It is spliced into
// larger bodies, so it has to stay a single JSON object.
const char* kTrack =
    R"({"enabled":true,"id":"t1","kind":"video","publisherMid":"0","publisherClientId":"c2","sourceType":"devices","streamId":"s1"})";

// The value that kTrack must read as, with the three optional fields unset. Change the two
// together, because cases pair the text with this value.
TrackState track_t1() {
    TrackState t;
    t.enabled = true;
    t.id = "t1";
    t.kind = "video";
    t.publisher_mid = "0";
    t.publisher_client_id = "c2";
    t.source_type = MediaStreamSourceType::Devices;
    t.stream_id = "s1";
    return t;
}

TEST(SfuMessages, ReadsEveryIncomingKindAndForm) {
    // Expected result of the case that writes a track as an array, where position replaces the
    // key. In [true,"t1",true,"video","0","c2",0,"s1",false,"3"] the third element is
    // isPublisherTrackReady, the 0 is the source type by index (Devices), and the last two are
    // subscribed and subscriberMid.
    TrackState full = track_t1();
    full.is_publisher_track_ready = true;
    full.subscribed = false;
    full.subscriber_mid = "3";
    struct Case {
        std::string body;
        IncomingSFUMessage expected;
    };
    // A message may be an object or a two-element array with the tag first. A numeric tag counts
    // from 0 in the order joined, iceServers, answer, offer, slowlink, trackUpdated, trackDeleted,
    // detached, fatalError, so 8 reads as fatalError.
    const Case cases[] = {
        {std::string(R"({"type":"joined","data":{"subscriberTracks":[)") + kTrack + "]}}",
         incoming<IncomingKind::Joined>({{track_t1()}})},
        // The optional fields null or absent read the same.
        {R"({"type":"trackUpdated","data":{"track":{"enabled":true,"id":"t1","isPublisherTrackReady":null,"kind":"video","publisherMid":"0","publisherClientId":"c2","sourceType":"devices","streamId":"s1","subscribed":null,"subscriberMid":null}}})",
         incoming<IncomingKind::TrackUpdated>({track_t1()})},
        {R"({"type":"trackUpdated","data":{"track":[true,"t1",true,"video","0","c2",0,"s1",false,"3"]}})",
         incoming<IncomingKind::TrackUpdated>({full})},
        {R"({"type":"iceServers","data":{"iceServers":[{"urls":["turn:h:3478"]}]}})",
         incoming<IncomingKind::IceServers>({{IceServer{{"turn:h:3478"}, std::nullopt, std::nullopt}}})},
        {R"({"type":"answer","data":{"jsep":{"type":"answer","sdp":"v=0"},"peerConnectionId":"p1"}})",
         incoming<IncomingKind::Answer>({{JsepType::Answer, "v=0"}, "p1"})},
        {R"({"type":"offer","data":{"jsep":{"type":"offer","sdp":"v=0"},"peerConnectionId":"p2"}})",
         incoming<IncomingKind::Offer>({{JsepType::Offer, "v=0"}, "p2"})},
        // Extra keys are skipped; "data" may come first.
        {R"({"type":"slowlink","extra":[1,{"a":2}],"data":{"peerConnectionId":"p1"}})",
         incoming<IncomingKind::Slowlink>({"p1"})},
        {R"({"data":{"peerConnectionId":"p1"},"type":"detached"})", incoming<IncomingKind::Detached>({"p1"})},
        {std::string(R"(["trackDeleted",{"track":)") + kTrack + "}]",
         incoming<IncomingKind::TrackDeleted>({track_t1()})},
        {R"({"type":"fatalError","data":{"reason":"studioFull"}})",
         incoming<IncomingKind::FatalError>({FatalErrorReasons::StudioFull})},
        // Tags and enumeration values by index.
        {R"({"type":8,"data":{"reason":0}})",
         incoming<IncomingKind::FatalError>({FatalErrorReasons::MultipleSessions})},
    };
    for (const auto& c : cases) {
        auto read = read_incoming(c.body);
        // Stops the test here on a failed read, as the lines below dereference the result.
        ASSERT_TRUE(read) << c.body << "\n" << read.error().text();
        // Checked apart from the content so that a wrong kind shows up as such. Slowlink and
        // Detached are both built from just "p1", and only the alternative tells them apart.
        EXPECT_EQ(read->index(), c.expected.index()) << c.body;
        EXPECT_TRUE(*read == c.expected) << c.body;
    }
}

TEST(SfuMessages, RefusesWithTheReadersTexts) {
    struct Case {
        std::string body;
        std::string error;
    };
    // Several rows fix which fault is named when a body has more than one. An empty object lacks
    // both keys but is refused for `type`, and a repeated "data" is reported as a duplicate
    // although its {} holds no peerConnectionId. Tags are case-sensitive, so `Joined` is unknown,
    // and with nine kinds the index 9 is the first one out of range.
    const Case cases[] = {
        {R"({"type":"detached"})", "missing field `data`"},
        {R"({"data":{"peerConnectionId":"p"}})", "missing field `type`"},
        {R"({})", "missing field `type`"},
        {R"({"type":"detached","type":"slowlink","data":{}})", "duplicate field `type`"},
        {R"({"type":"detached","data":{},"data":{}})", "duplicate field `data`"},
        {R"({"type":"Joined","data":{}})",
         "unknown variant `Joined`, expected one of `joined`, `iceServers`, `answer`, `offer`, `slowlink`, "
         "`trackUpdated`, `trackDeleted`, `detached`, `fatalError`"},
        {R"({"type":9,"data":{}})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {R"("joined")", "invalid type: string \"joined\", expected adjacently tagged enum IncomingSFUMessage"},
        {R"(["joined"])", "invalid length 1, expected adjacently tagged enum IncomingSFUMessage"},
        {R"({"type":"fatalError","data":{"reason":"StudioFull"}})",
         "unknown variant `StudioFull`, expected `multipleSessions` or `studioFull`"},
        {R"({"type":"iceServers","data":{"iceServers":[{"urls":"turn:h"}]}})",
         "invalid type: string \"turn:h\", expected a sequence"},
        {std::string(
             R"({"type":"trackUpdated","data":{"track":{"enabled":true,"id":"t1","kind":"video","publisherClientId":"c2","sourceType":"devices","streamId":"s1"}}})"),
         "missing field `publisherMid`"},
        {R"({"type":"trackUpdated","data":{"track":[true,"t1"]}})",
         "invalid length 2, expected struct TrackState with 10 elements"},
        {R"({"type":"answer","data":{"jsep":{"type":"pranswer","sdp":""},"peerConnectionId":"p"}})",
         "unknown variant `pranswer`, expected `answer` or `offer`"},
        {R"({"type":"answer","data":{"jsep":["answer"],"peerConnectionId":"p"}})",
         "invalid length 1, expected struct Jsep with 2 elements"},
        {R"({"type":"detached","data":[]})", "invalid length 0, expected struct PeerIdMessage with 1 element"},
        {R"({"type":"detached","data":{"peerConnectionId":null}})", "invalid type: unit value, expected a string"},
        // One unknown source type rejects the whole joined message.
        {std::string(R"({"type":"joined","data":{"subscriberTracks":[)") + kTrack +
             R"(,{"enabled":true,"id":"t2","kind":"audio","publisherMid":"1","publisherClientId":"c2","sourceType":"camera","streamId":"s1"}]}})",
         "unknown variant `camera`, expected one of `devices`, `application`, `browser`, `screen`, `inboundWebrtc`, "
         "`file`, `internal`"},
    };
    for (const auto& c : cases) {
        auto read = read_incoming(c.body);
        ASSERT_FALSE(read) << c.body;
        // An exact match, so rewording an error, or adding a kind or source type to a listed set,
        // means updating these strings.
        EXPECT_EQ(read.error().message, c.error) << c.body;
    }
}

// Compares text, not parsed JSON, so key order and the absence of spaces are fixed too. Unset
// optionals are written as null, as with sdpMLineIndex and the enabled of updateTrack, and an
// empty track list is written as [].
TEST(SfuMessages, WritesExactJson) {
    struct Case {
        OutgoingSFUMessage message;
        std::string json;
    };
    // In the first row the message holds a real carriage return and line feed, while the raw
    // string holds the characters \r\n, which are their JSON escapes.
    const Case cases[] = {
        {outgoing<OutgoingKind::Offer>({{JsepType::Offer, "v=0\r\n"}, "p1", {}}),
         R"({"type":"offer","data":{"jsep":{"type":"offer","sdp":"v=0\r\n"},"peerConnectionId":"p1","tracks":[]}})"},
        {outgoing<OutgoingKind::Offer>({{JsepType::Offer, "v=0"},
                                        "p1",
                                        {{true, "t1", "video", "0", MediaStreamSourceType::InboundWebrtc, "s1"}}}),
         R"({"type":"offer","data":{"jsep":{"type":"offer","sdp":"v=0"},"peerConnectionId":"p1","tracks":[{"enabled":true,"id":"t1","kind":"video","publisherMid":"0","sourceType":"inboundWebrtc","streamId":"s1"}]}})"},
        {outgoing<OutgoingKind::Answer>({{JsepType::Answer, "v=0"}, "p2"}),
         R"({"type":"answer","data":{"jsep":{"type":"answer","sdp":"v=0"},"peerConnectionId":"p2"}})"},
        {outgoing<OutgoingKind::IceCandidate>({{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0}, "p1"}),
         R"({"type":"iceCandidate","data":{"candidate":{"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0},"peerConnectionId":"p1"}})"},
        {outgoing<OutgoingKind::IceCandidate>({{"c", "1", std::nullopt}, "p1"}),
         R"({"type":"iceCandidate","data":{"candidate":{"candidate":"c","sdpMid":"1","sdpMLineIndex":null},"peerConnectionId":"p1"}})"},
        {outgoing<OutgoingKind::IceCandidatesEnded>({"p1"}),
         R"({"type":"iceCandidatesEnded","data":{"peerConnectionId":"p1"}})"},
        {outgoing<OutgoingKind::IceRestart>({"p1"}), R"({"type":"iceRestart","data":{"peerConnectionId":"p1"}})"},
        {outgoing<OutgoingKind::Reattach>({"p3"}), R"({"type":"reattach","data":{"peerConnectionId":"p3"}})"},
        {outgoing<OutgoingKind::UpdateTrack>({std::nullopt, "t1"}),
         R"({"type":"updateTrack","data":{"enabled":null,"id":"t1"}})"},
        {outgoing<OutgoingKind::SetSubscribed>({"t1", true}),
         R"({"type":"setSubscribed","data":{"id":"t1","subscribed":true}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.message), c.json);
        // What the stand-in reads back is what was written.
        auto doc = shared_lib::json::Document::parse(c.json);
        ASSERT_TRUE(doc);
        // Read straight from the document root, with no envelope around it, unlike the incoming
        // messages.
        auto back = shared_lib::json::read<OutgoingSFUMessage>(doc->root());
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_TRUE(*back == c.message) << c.json;
    }
}

TEST(SfuMessages, LogFormsKeepTheCredentialOut) {
    IceServer server{{"turn:h:3478?transport=udp"}, "user", "s3cr3t-credential"};
    const auto text = server.debug_form().compact();
    // Searches for just the start of the credential, so a shortened form of it would fail as well.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // The username stays readable, and Some(<redacted>) still tells that a credential is set. The
    // next check shows None when there is none.
    EXPECT_EQ(
        text,
        R"(IceServer { urls: ["turn:h:3478?transport=udp"], username: Some("user"), credential: Some(<redacted>) })");
    EXPECT_EQ(IceServer({{"stun:h"}, std::nullopt, std::nullopt}).debug_form().compact(),
              R"(IceServer { urls: ["stun:h"], username: None, credential: None })");
    // Debug text uses snake_case field names and the enumerator's name, Devices, where the wire
    // has camelCase and "devices". Unset optionals are shown as None instead of being left out.
    EXPECT_EQ(
        track_t1().debug_form().compact(),
        R"(TrackState { enabled: true, id: "t1", is_publisher_track_ready: None, kind: "video", publisher_mid: "0", )"
        R"(publisher_client_id: "c2", source_type: Devices, stream_id: "s1", subscribed: None, subscriber_mid: None })");
    EXPECT_EQ(debug_name(FatalErrorReasons::StudioFull), "StudioFull");
    EXPECT_EQ(debug_name(peer_connection_state_from(3)), "Disconnected");
    // A number that stands for no connection state reads as Failed, so an unexpected value is
    // never taken for a working link.
    EXPECT_EQ(debug_name(peer_connection_state_from(9)), "Failed");
}

}  // namespace

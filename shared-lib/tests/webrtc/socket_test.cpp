#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/webrtc/events.hpp"
#include "shared_lib/webrtc/peer_connection/peer_connection.hpp"
#include "shared_lib/webrtc/publisher/reattachment_counter.hpp"
#include "shared_lib/webrtc/reattachment.hpp"
#include "shared_lib/webrtc/socket.hpp"
#include "shared_lib/webrtc/subscriber/reattachment_counter.hpp"
#include "shared_lib/webrtc/types.hpp"
#include "shared_lib/ws/websocket.hpp"
#include "support/block_on.hpp"
#include "ws/stand_in.hpp"

namespace {

using namespace shared_lib::webrtc;
using namespace std::chrono_literals;
using shared_lib::AppResult;
using shared_lib::logging::LogCapture;
using shared_lib::media_stream::MediaStreamKind;
using test_support::eventually;

TEST(WebRtcTurnUrls, DerivesEncodedTurnAddresses) {
    struct Case {
        types::IceServer server;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"stun:stun.example.org:3478", "stuns:x"}, "u", "p"}, {}},
        {{{"turn:turn.example.org:3478?transport=udp"}, "user", "pass"},
         {"turn://user:pass@turn.example.org:3478?transport=udp"}},
        {{{"turns:turn.example.org:443"}, "u", "p"}, {"turns://u:p@turn.example.org:443"}},
        {{{"turn:h"}, std::nullopt, std::nullopt}, {"turn://h"}},
        // User information is percent-encoded, so a credential cannot
        // change where the address points.
        {{{"turn:h:3478"}, "a@b:c", "p/w?d#e f%"}, {"turn://a%40b%3Ac:p%2Fw%3Fd%23e%20f%25@h:3478"}},
        {{{"turn:stun.h:3478", "stun:h", "turn:"}, "u", std::nullopt}, {"turn://u@stun.h:3478"}},
        {{{"turn:[::1]:3478"}, "u", "p"}, {"turn://u:p@[::1]:3478"}},
        {{{"turn:h:99999", "turn:h:x", "nonsense"}, "u", "p"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(types::turn_server_urls(c.server), c.expected) << c.server.debug_form().compact();
}

TEST(WebRtcState, DebugFormListsServersTracksAndClient) {
    types::WebRTCState state;
    state.ice_servers.push_back({{"turn:h"}, "u", "secret-credential"});
    state.local_client_id = "me";
    const auto text = state.debug_form().compact();
    EXPECT_EQ(text.find("secret-credential"), std::string::npos);
    EXPECT_EQ(
        text,
        R"(WebRTCState { ice_servers: [IceServer { urls: ["turn:h"], username: Some("u"), credential: Some(<redacted>) }], tracks: {}, local_client_id: "me" })");
}

TEST(WebRtcEvents, ArriveInOrderAndWeakSendsAfterThePeerAreDropped) {
    LogCapture capture;
    events::WeakWebRTCMessageHandle weak;
    {
        events::WebRTCMessageHandle handle("webrtc_publisher");
        weak = handle.downgrade();
        weak.send(events::NegotiationNeeded{});
        handle.send(events::IceCandidate{"c", 1});
        auto first = handle.try_recv();
        ASSERT_TRUE(first);
        EXPECT_TRUE(std::holds_alternative<events::NegotiationNeeded>(*first));
        auto second = handle.try_recv();
        ASSERT_TRUE(second);
        EXPECT_EQ(std::get<events::IceCandidate>(*second).sdp_mline_index, 1u);
        EXPECT_FALSE(handle.try_recv());
    }
    weak.send(events::RemoteDescriptionSet{});
    EXPECT_EQ(capture.count("WebRTC event sender is no longer available"), 1u);
}

TEST(WebRtcEvents, ErrorDebugForms) {
    EXPECT_EQ(events::debug_text(events::IceCandidateError{}), "IceCandidateError");
    EXPECT_EQ(events::debug_text(events::TrackCreationError{"s1"}), R"(TrackCreationError { stream_id: Some("s1") })");
    EXPECT_EQ(events::debug_text(events::TrackCreationError{}), "TrackCreationError { stream_id: None }");
}

TEST(WebRtcReattachment, DelaysGrowAndStopAtTheMaximum) {
    const std::uint32_t expected[] = {2500, 5000, 10000, 20000, 40000, 40000, 40000};
    for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(reattachment::delay_ms(n), expected[n]) << n;
    EXPECT_EQ(reattachment::delay_ms(4'000'000'000u), 40000u);
}

TEST(WebRtcReattachment, SubscriberCountsDownAndGrowsUntilReset) {
    LogCapture capture;
    subscriber::reattachment_counter::SubscriberReattachmentCounter counter;
    EXPECT_FALSE(counter.countdown(10));
    std::vector<std::int32_t> delays;
    for (int i = 0; i < 6; ++i) {
        counter.schedule_reattachment("p" + std::to_string(i));
        delays.push_back(counter.snapshot().remaining_ms);
        // A second schedule while counting down only replaces the id.
        counter.schedule_reattachment("q" + std::to_string(i));
        EXPECT_EQ(counter.snapshot().remaining_ms, delays.back());
        EXPECT_FALSE(counter.countdown(static_cast<std::uint32_t>(delays.back() - 1)));
        EXPECT_EQ(counter.countdown(1), "q" + std::to_string(i));
        EXPECT_FALSE(counter.countdown(100000));
    }
    EXPECT_EQ(delays, (std::vector<std::int32_t>{2500, 5000, 10000, 20000, 40000, 40000}));
    counter.reset();
    counter.schedule_reattachment("p");
    EXPECT_EQ(counter.snapshot().remaining_ms, 2500);
    EXPECT_EQ(capture.count("Reattachment scheduled. Delay set to 2500ms, counter: 1"), 2u);
}

TEST(WebRtcReattachment, PublisherIsDueAfterItsDelayWithALiveSocketOnly) {
    LogCapture capture;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    publisher::reattachment_counter::PublisherReattachmentCounter counter([now] { return *now; });
    const publisher::reattachment_counter::SocketView alive{true, true, true};
    EXPECT_FALSE(counter.update_reattachment(1000, alive));  // nothing scheduled

    counter.schedule_reattachment();
    counter.schedule_reattachment();  // waits for the first
    EXPECT_EQ(counter.snapshot().count, 1u);
    EXPECT_EQ(capture.count("Reattachment scheduled. Delay set to 2500ms, counter: 1"), 1u);

    // No socket: warned each tick, never due.
    EXPECT_FALSE(counter.update_reattachment(600, {}));
    EXPECT_EQ(capture.count("Socket is not available for reattachment."), 1u);
    *now += 3000ms;
    // The check countdown ran out on the socket-less tick; a stale socket
    // (no heartbeat within its time-out) is not good enough.
    EXPECT_FALSE(counter.update_reattachment(8, {true, true, false}));
    EXPECT_EQ(counter.snapshot().check_countdown_ms, 500u);
    EXPECT_FALSE(counter.update_reattachment(8, {true, false, true}));    // still counting down to the next check
    EXPECT_FALSE(counter.update_reattachment(492, {true, false, true}));  // checked: not connected
    EXPECT_TRUE(counter.update_reattachment(500, alive));
    EXPECT_FALSE(counter.is_scheduled());
    EXPECT_EQ(counter.snapshot().count, 0u);
}

TEST(WebRtcReattachment, PublisherDelayMustHavePassed) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    publisher::reattachment_counter::PublisherReattachmentCounter counter([now] { return *now; });
    counter.schedule_reattachment();
    *now += 2500ms;  // exactly the delay is not past it
    EXPECT_FALSE(counter.update_reattachment(500, {true, true, true}));
    *now += 1ms;
    EXPECT_TRUE(counter.update_reattachment(500, {true, true, true}));
}

// The socket against the loopback stand-in service.
class WebRtcSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = shared_lib::async::Runtime::create(2);
        config_ = socket::sfu_config(service_.service());
        config_.backoff_base_ms = 20;
        socket_ =
            std::make_unique<socket::WebRTCSocket>("private-key-1", "me", config_, [this] { return now_.load(); });
    }
    void TearDown() override {
        socket_.reset();
        runtime_.reset();
        EXPECT_FALSE(capture_.contains("private-key-1"));
    }
    void arm() {
        socket_->set_studio_id("studio-1");
        socket_->set_auth_fn([] { return AppResult<std::string>(std::string("auth")); });
        socket_->set_runtime(runtime_);
    }

    LogCapture capture_;
    shared_lib::ws::testing::StandIn service_;
    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    shared_lib::ws::config::WebSocketConfig config_;
    std::atomic<std::uint64_t> now_ = 1'000'000;
    std::unique_ptr<socket::WebRTCSocket> socket_;
};

TEST_F(WebRtcSocketTest, StartNeedsStudioIdFirstThenAuthorization) {
    socket_->guests().insert("guest");
    auto no_studio = socket_->apply_guest_rule();
    ASSERT_FALSE(no_studio);
    EXPECT_EQ(no_studio.error().message(), "Cannot start webrtc socket. Studio ID is not set.");
    socket_->set_studio_id("studio-1");
    auto no_auth = socket_->start();
    ASSERT_FALSE(no_auth);
    EXPECT_EQ(no_auth.error().message(), "Cannot start webrtc socket. Auth function is not set.");
    EXPECT_FALSE(socket_->is_running());
}

TEST_F(WebRtcSocketTest, OpensForGuestsDeliversMessagesAndSoftCloses) {
    arm();
    socket_->guests().insert("guest");
    ASSERT_TRUE(socket_->apply_guest_rule());
    ASSERT_TRUE(socket_->is_running());
    auto peer = service_.next_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target().rfind("/ws/sfu/studio-1", 0), 0u) << peer->target();
    ASSERT_TRUE(eventually([&] { return socket::is_connected(*socket_->connection()); }));

    peer->send_text(R"({"kind":"msg","id":"m1","body":{"type":"slowlink","data":{"peerConnectionId":"p"}}})");
    // A malformed body is logged and dropped; the session goes on.
    peer->send_text(R"({"kind":"msg","id":"m2","body":{"type":"bogus","data":{}}})");
    peer->send_text(R"({"kind":"msg","id":"m3","body":{"type":"detached","data":{"peerConnectionId":"q"}}})");
    std::vector<messages::IncomingSFUMessage> got;
    ASSERT_TRUE(eventually([&] {
        while (auto m = socket_->try_recv()) got.push_back(std::move(*m));
        return got.size() >= 2;
    }));
    EXPECT_EQ(messages::kind_of(got[0]), messages::IncomingKind::Slowlink);
    EXPECT_EQ(messages::kind_of(got[1]), messages::IncomingKind::Detached);
    EXPECT_TRUE(capture_.contains("Failed to deserialize message: unknown variant `bogus`"));

    socket::send(*socket_->connection(), messages::outgoing<messages::OutgoingKind::Reattach>({"p"}));
    // The client's acknowledgements of m1 and m3 come first.
    bool reattach_seen = false;
    while (auto text = peer->next_text(5s)) {
        if (text->find(R"("body":{"type":"reattach","data":{"peerConnectionId":"p"}})") != std::string::npos) {
            reattach_seen = true;
            break;
        }
    }
    EXPECT_TRUE(reattach_seen);

    // The last guest leaves; one back within 30 s cancels the close.
    socket_->guests().clear();
    ASSERT_TRUE(socket_->apply_guest_rule());
    EXPECT_EQ(socket_->close_timer(), 1'000'000u);
    now_ += 20000;
    EXPECT_FALSE(socket_->soft_close_check());
    socket_->guests().insert("guest");
    ASSERT_TRUE(socket_->apply_guest_rule());
    EXPECT_FALSE(socket_->close_timer());
    EXPECT_EQ(capture_.count("WebrtcSocket Close Timer Cancelled"), 1u);

    // Gone for good: exactly 30 s is not enough, one more millisecond is.
    socket_->guests().clear();
    ASSERT_TRUE(socket_->apply_guest_rule());
    now_ += 30000;
    EXPECT_FALSE(socket_->soft_close_check());
    now_ += 1;
    EXPECT_TRUE(socket_->soft_close_check());
    EXPECT_FALSE(socket_->is_running());
    EXPECT_EQ(capture_.count("WebrtcSocket Close Timer Finished"), 1u);
    using Kind = shared_lib::ws::testing::ServerFrame::Kind;
    bool ended = false;
    while (auto frame = peer->next(10s)) {
        if (frame->kind == Kind::Close || frame->kind == Kind::Ended) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended);
}

TEST_F(WebRtcSocketTest, CloseClearsTheTimerAndKeepsTheArming) {
    socket_->close();
    EXPECT_EQ(capture_.count("WebrtcSocket Closed"), 1u);
    EXPECT_EQ(capture_.count("WebrtcSocket Close Timer Cancelled"), 0u);
    arm();
    ASSERT_TRUE(socket_->start());
    ASSERT_TRUE(service_.next_peer());
    socket_->guests().clear();
    ASSERT_TRUE(socket_->apply_guest_rule());
    ASSERT_TRUE(socket_->close_timer());
    capture_.clear();
    socket_->close();
    const auto records = capture_.records(socket::kLogTarget);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "WebrtcSocket Close Timer Cancelled");
    EXPECT_EQ(records[1].message, "WebrtcSocket Closed");
    // Armed as before: starts again.
    ASSERT_TRUE(socket_->start());
    EXPECT_TRUE(service_.next_peer());
}

TEST_F(WebRtcSocketTest, HeartbeatTestComparesTheLastFrameWithTheTimeout) {
    // No frame ever comes: the heartbeat stays at the client's start.
    service_.set_upgrade_script([](const std::string&, std::size_t) {
        return shared_lib::ws::testing::UpgradeReply{shared_lib::ws::testing::UpgradeReply::Kind::Hang};
    });
    arm();
    ASSERT_TRUE(socket_->start());
    auto connection = socket_->connection();
    const auto last = connection->last_heartbeat();
    EXPECT_TRUE(socket::heartbeat_alive(*connection, last + config_.heartbeat_timeout_ms));
    EXPECT_FALSE(socket::heartbeat_alive(*connection, last + config_.heartbeat_timeout_ms + 1));
}

}  // namespace

namespace {

using messages::PeerConnectionState;
using peer_connection::PeerConnection;
using peer_connection::SdpMedia;
using peer_connection::WebRTCSession;

WebRTCSession session_with(std::vector<SdpMedia> media) {
    WebRTCSession session;
    session.media = std::move(media);
    return session;
}

TEST_F(WebRtcSocketTest, IceCandidatesBecomeMessagesForTheirMid) {
    arm();
    ASSERT_TRUE(socket_->start());
    auto peer_socket = service_.next_peer();
    ASSERT_TRUE(peer_socket);
    ASSERT_TRUE(eventually([&] { return socket::is_connected(*socket_->connection()); }));
    PeerConnection peer("webrtc_publisher", "pc-1", socket_->connection(), {}, [this] { return now_.load(); });

    auto before = peer.on_ice_candidate(0, "candidate:1");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message(), "Session not found when processing ICE candidate");

    // Audio at 0 and video at 2; a data section at 1 is not listed.
    peer.session() = session_with({{"a0", MediaStreamKind::Audio, 0}, {"v1", MediaStreamKind::Video, 2}});
    struct Case {
        std::optional<std::uint32_t> index;
        std::optional<std::string> candidate;
        std::optional<std::string> error;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {std::nullopt, "candidate:1", "Failed to get m_line_index", std::nullopt},
        {std::nullopt, std::nullopt, "Failed to get m_line_index", std::nullopt},
        {1, "candidate:1", "Failed to get mid from m_line_index", std::nullopt},
        {2, "candidate:2", std::nullopt,
         R"({"type":"iceCandidate","data":{"candidate":{"candidate":"candidate:2","sdpMid":"v1","sdpMLineIndex":2},"peerConnectionId":"pc-1"}})"},
        {0, "", std::nullopt, R"({"type":"iceCandidatesEnded","data":{"peerConnectionId":"pc-1"}})"},
    };
    for (const auto& c : cases) {
        auto result = peer.on_ice_candidate(c.index, c.candidate);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), *c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        bool seen = false;
        while (auto text = peer_socket->next_text(5s))
            if (text->find(*c.sent) != std::string::npos) {
                seen = true;
                break;
            }
        EXPECT_TRUE(seen) << *c.sent;
    }
}

TEST_F(WebRtcSocketTest, IceRestartsOnceForADisconnectThatLasts) {
    arm();
    ASSERT_TRUE(socket_->start());
    auto peer_socket = service_.next_peer();
    ASSERT_TRUE(peer_socket);
    ASSERT_TRUE(eventually([&] { return socket::is_connected(*socket_->connection()); }));
    PeerConnection peer("webrtc_subscriber", "pc-2", socket_->connection(), {}, [this] { return now_.load(); });
    // The socket heard from the service just now, on the real clock.
    now_ = types::system_wall_ms();

    EXPECT_EQ(peer.update_connection_status(PeerConnectionState::Connected), PeerConnectionState::Connected);
    EXPECT_EQ(peer.update_connection_status(PeerConnectionState::Connected), std::nullopt);
    // A disconnect inside a negotiation schedules nothing.
    peer.set_negotiating(true);
    EXPECT_EQ(peer.update_connection_status(PeerConnectionState::Disconnected), PeerConnectionState::Disconnected);
    EXPECT_EQ(peer.ice_restart_deadline_ms(), 0u);
    peer.set_negotiating(false);
    // Recovered by itself: the pending restart is cancelled.
    peer.update_connection_status(PeerConnectionState::Connected);
    peer.update_connection_status(PeerConnectionState::Disconnected);
    EXPECT_EQ(peer.ice_restart_deadline_ms(), now_ + 2500);
    peer.update_connection_status(PeerConnectionState::Connected);
    EXPECT_EQ(peer.ice_restart_deadline_ms(), 0u);

    // Not recovered: nothing before 2.5 s, one restart after.
    peer.update_connection_status(PeerConnectionState::Disconnected);
    peer.restart_ice_if_needed(socket_->connection());
    now_ += 2499;
    peer.restart_ice_if_needed(socket_->connection());
    EXPECT_NE(peer.ice_restart_deadline_ms(), 0u);
    now_ += 1;
    peer.restart_ice_if_needed(socket_->connection());
    EXPECT_EQ(peer.ice_restart_deadline_ms(), 0u);
    peer.restart_ice_if_needed(socket_->connection());
    int restarts = 0;
    while (auto text = peer_socket->next_text(1s))
        if (text->find(R"({"type":"iceRestart","data":{"peerConnectionId":"pc-2"}})") != std::string::npos) ++restarts;
    EXPECT_EQ(restarts, 1);
}

TEST(WebRtcPeerConnection, IceServersAreAppliedOnce) {
    gst_test::ensure_gstreamer();
    auto webrtcbin = shared_lib::gst::gst_element(shared_lib::gst::ElementSpec("webrtcbin")).value();
    types::WebRTCState state;
    const types::IceServer turn{{"turn:127.0.0.1:3478"}, "u", "secret"};
    PeerConnection peer("webrtc_publisher", "pc", nullptr, {turn, turn});
    EXPECT_EQ(peer.added_ice_servers().size(), 1u);
    EXPECT_FALSE(peer.awaiting_ice_servers());

    PeerConnection empty("webrtc_subscriber", "pc", nullptr, {});
    EXPECT_TRUE(empty.awaiting_ice_servers());
    empty.update_ice_servers(state, peer_connection::turn_adder(webrtcbin.get()));
    EXPECT_FALSE(empty.awaiting_ice_servers());
    state.ice_servers = {turn, {{"stun:127.0.0.1"}, std::nullopt, std::nullopt}};
    empty.update_ice_servers(state, peer_connection::turn_adder(webrtcbin.get()));
    empty.update_ice_servers(state, peer_connection::turn_adder(webrtcbin.get()));
    // The STUN-only server yields no TURN address and stays out.
    EXPECT_EQ(empty.added_ice_servers(), std::vector<types::IceServer>{turn});
}

}  // namespace

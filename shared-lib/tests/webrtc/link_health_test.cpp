// A media link that cannot connect is said out loud: with the SFU refusing
// ICE, the peer whose link does not come up within its bound tells the page
// ("media_link_error", naming the participant and the tracks), carries
// nothing that counts as published, and is tried again; once the SFU lets
// connectivity checks through, the retry connects and the picture crosses.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gst/gst_test_support.hpp"
#include "shared_lib/webrtc/link_failure.hpp"
#include "webrtc/channel_readers.hpp"
#include "webrtc/participant.hpp"

namespace {

using namespace webrtc_test;
using nlohmann::json;

// A connection given up is told within its bound, counted from the answer
// that a busy machine may be slow to bring.
constexpr auto kReportedWithin = std::chrono::milliseconds(peer_connection::kConnectTimeoutMs) + 10s;

// The first "media_link_error" the page is told within `limit`.
std::optional<json> link_error(shared_lib::async::BroadcastReceiver<ev::AppEvent>& page,
                               std::chrono::milliseconds limit) {
    std::optional<json> report;
    test_support::eventually(
        [&] {
            while (auto event = page.try_receive())
                if (event->name == kMediaLinkErrorEvent) {
                    report = json::parse(event->payload, nullptr, false);
                    return true;
                }
            return false;
        },
        limit);
    return report;
}

std::set<std::string> kinds_of(const json& report) {
    std::set<std::string> kinds;
    for (const auto& track : report.value("tracks", json::array())) {
        EXPECT_EQ(track.value("streamId", ""), "stream-a") << report;
        EXPECT_FALSE(track.value("id", "").empty()) << report;
        kinds.insert(track.value("kind", ""));
    }
    return kinds;
}

std::size_t published_by(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) {
        return m.publisher() ? m.publisher()->published_tracks().size() : std::size_t{0};
    });
}

bool shows_green(const std::string& channel) {
    auto reader = video_reader(channel);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto colour = centre_colour(reader, 5s);
        if (colour && (*colour)[0] < 40 && (*colour)[1] > 150 && (*colour)[2] < 40) return true;
    }
    return false;
}

TEST(MediaLinkHealth, APublisherThatCannotConnectIsReportedNeverPublishedAndRetried) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    sfu.refuse_ice(true);
    Outputs outputs;
    auto a = join_sfu(sfu, "client-a");
    ASSERT_TRUE(a);
    auto page = a->page_events();
    publish(*a, outputs);

    const auto report = link_error(page, kReportedWithin);
    ASSERT_TRUE(report) << "the page was not told of the link that never connected";
    EXPECT_EQ(report->value("peer", ""), "webrtc_publisher");
    EXPECT_EQ(report->value("participantId", ""), "client-a");
    EXPECT_EQ(kinds_of(*report), (std::set<std::string>{"audio", "video"}));
    // Given up either way: the agent found no pair that answers, or the
    // bound passed first.
    EXPECT_NE((*report)["error"].dump().find("The media link"), std::string::npos) << *report;
    EXPECT_EQ(sfu.forwarded_tracks(), 0u);
    EXPECT_EQ(published_by(*a), 0u) << "a track of a link that never connected counts as published";

    sfu.refuse_ice(false);
    ASSERT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, 60s))
        << "the retried publisher did not connect once the SFU let ICE through";
    EXPECT_TRUE(test_support::eventually([&] { return published_by(*a) == 2; }, 20s));
    auto b = join_sfu(sfu, "client-b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(shows_green(channel_id(MediaStreamKind::Video, "client-a", "stream-a")))
        << "B never saw A's picture after the retry";
}

TEST(MediaLinkHealth, ASubscriberThatCannotConnectIsReportedWithTheTracksItWaitsForAndConnectsLater) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    Outputs outputs;
    auto a = join_and_publish(sfu, "client-a", outputs);
    ASSERT_TRUE(a) << "A joins and the SFU forwards its camera and microphone";

    sfu.refuse_ice(true);
    auto b = std::make_unique<Participant>("client-b", sfu.service());
    auto page = b->page_events();
    b->start_with_guests({"client-a", "client-b"});
    ASSERT_TRUE(sfu.accept("client-b"));

    const auto report = link_error(page, kReportedWithin);
    ASSERT_TRUE(report) << "B's page was not told of the link that never connected";
    EXPECT_EQ(report->value("peer", ""), "webrtc_subscriber");
    EXPECT_EQ(report->value("participantId", ""), "client-a") << "the report names whose tracks did not come";
    EXPECT_EQ(kinds_of(*report), (std::set<std::string>{"audio", "video"}));
    EXPECT_EQ(b->on_loop([](webrtc_manager::WebRTCManager& m) {
        return m.subscriber() ? m.subscriber()->track_map().active.size() : std::size_t{0};
    }),
              0u);

    sfu.refuse_ice(false);
    EXPECT_TRUE(shows_green(channel_id(MediaStreamKind::Video, "client-a", "stream-a")))
        << "B never saw A's picture once the SFU let ICE through";
}

// The publisher's encoder of the video track, with a reference; null while
// the publisher has none.
GstElement* publisher_encoder(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) -> GstElement* {
        if (!m.publisher()) return nullptr;
        GstIterator* all = gst_bin_iterate_recurse(GST_BIN(m.publisher()->pipeline()->element()));
        GValue item = G_VALUE_INIT;
        GstElement* found = nullptr;
        while (!found && gst_iterator_next(all, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "vp8enc")
                found = GST_ELEMENT(gst_object_ref(element));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(all);
        return found;
    });
}

// A track is built as soon as it is published, and then waits until its
// publisher may offer (here: until the SFU tells it its ICE servers) while
// its camera goes on making frames. None of them may stop it: once the
// publisher offers, the track that waited carries the picture, without
// being built again after its activation timed out.
TEST(MediaLinkHealth, ATrackThatWaitsForItsPublisherCarriesThePictureOnceItMayOffer) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    sfu.hold_ice_servers(true);
    Outputs outputs;
    auto a = join_sfu(sfu, "client-a");
    ASSERT_TRUE(a);
    publish(*a, outputs);

    GstElement* encoder = nullptr;
    ASSERT_TRUE(test_support::eventually([&] { return (encoder = publisher_encoder(*a)) != nullptr; }, 30s))
        << "the publisher never took the video track";
    // Frames the camera makes while the track waits.
    auto made = std::make_shared<std::atomic<int>>(0);
    GstElement* pattern = gst_bin_get_by_name(GST_BIN(outputs.video->element()), "pattern");
    ASSERT_TRUE(pattern);
    GstPad* made_pad = gst_element_get_static_pad(pattern, "src");
    gst_pad_add_probe(
        made_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer count) {
            ++**static_cast<std::shared_ptr<std::atomic<int>>*>(count);
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<int>>(made),
        [](gpointer count) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(count); });
    gst_object_unref(made_pad);
    gst_object_unref(pattern);
    ASSERT_TRUE(test_support::eventually([&] { return made->load() >= 10; }, 30s))
        << "the camera made no frames while the track waited";
    EXPECT_EQ(sfu.forwarded_tracks(), 0u) << "the track did not wait";

    sfu.hold_ice_servers(false);
    ASSERT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, 30s))
        << "the publisher never offered its tracks once it knew its ICE servers";
    auto b = join_sfu(sfu, "client-b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(shows_green(channel_id(MediaStreamKind::Video, "client-a", "stream-a"))) << "B never saw A's picture";
    GstElement* now = publisher_encoder(*a);
    EXPECT_EQ(now, encoder) << "the video track that waited carried nothing: it was built again";
    if (now) gst_object_unref(now);
    gst_object_unref(encoder);
}

// The bound itself, on a clock of the test's: an agent that neither
// connects nor fails (one waiting for candidates that never come) is given
// up once, when the bound passes; a connection in time, or one already up
// when a renegotiation ends, is not.
TEST(MediaLinkHealth, ANegotiatedPeerIsOverdueOnceWhenItDoesNotConnectWithinTheBound) {
    using messages::PeerConnectionState;
    using peer_connection::kConnectTimeoutMs;
    using peer_connection::PeerConnection;
    std::uint64_t now = 1'000'000;
    auto clock = [&] { return now; };
    {
        PeerConnection peer("webrtc_publisher", "pc", nullptr, {}, clock);
        EXPECT_FALSE(peer.connection_overdue()) << "a peer that was never negotiated is waited for by nobody";
        peer.await_connection();
        peer.update_connection_status(PeerConnectionState::Connecting);
        now += kConnectTimeoutMs - 1;
        EXPECT_FALSE(peer.connection_overdue());
        peer.await_connection();  // a second negotiation does not move the bound
        now += 1;
        EXPECT_TRUE(peer.connection_overdue());
        EXPECT_FALSE(peer.connection_overdue()) << "told twice";
        now += 3 * kConnectTimeoutMs;
        EXPECT_FALSE(peer.connection_overdue());
    }
    {
        PeerConnection peer("webrtc_subscriber", "pc", nullptr, {}, clock);
        peer.await_connection();
        peer.update_connection_status(PeerConnectionState::Connected);
        now += 2 * kConnectTimeoutMs;
        EXPECT_FALSE(peer.connection_overdue()) << "a peer that connected in time";
        peer.await_connection();
        now += 2 * kConnectTimeoutMs;
        EXPECT_FALSE(peer.connection_overdue()) << "a renegotiation of a connected peer";
    }
}

}  // namespace

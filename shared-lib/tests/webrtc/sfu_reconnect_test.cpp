// A publishing participant whose SFU socket drops and who joins again: the
// SFU forwards the tracks of the new connection only, and the other
// participant is told the old ones are gone. A subscribing participant that
// is gone and joins again with the same client id gets the other's tracks
// each time: taking its old connection apart leaves those tracks flowing.
// An SFU that ends under both participants and is started again: both
// publish and subscribe afresh.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gst/gst_test_support.hpp"
#include "local_service/loopback/ws_stand_in.hpp"
#include "webrtc/channel_readers.hpp"
#include "webrtc/participant.hpp"

namespace {

using namespace webrtc_test;

// The ids of the tracks a participant's offers announced on its connection.
std::set<std::string> offered_track_ids(const std::vector<std::string>& bodies) {
    std::set<std::string> ids;
    for (const auto& body : bodies) {
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_object() || parsed.value("type", "") != "offer") continue;
        for (const auto& track : parsed["data"].value("tracks", nlohmann::json::array()))
            ids.insert(track.value("id", ""));
    }
    return ids;
}

std::set<std::string> known_track_ids(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) {
        std::set<std::string> ids;
        for (const auto& [id, track] : m.webrtc_state()->state.tracks) ids.insert(id);
        return ids;
    });
}

std::size_t active_subscriptions(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) {
        return m.subscriber() ? m.subscriber()->track_map().active.size() : std::size_t{0};
    });
}

// Gives A's tone another pitch: what a channel still holds from before
// cannot pass for sound that flows now.
void retune(const Outputs& outputs, double hz) {
    GstIterator* sources =
        gst_bin_iterate_all_by_element_factory_name(GST_BIN(outputs.audio->element()), "audiotestsrc");
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
        g_object_set(g_value_get_object(&item), "freq", hz, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(sources);
}

TEST(SfuReconnect, APublisherThatJoinsAgainIsForwardedOnceFromItsNewConnection) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    Outputs outputs;
    auto a = join_and_publish(sfu, "client-a", outputs);
    ASSERT_TRUE(a) << "A joins and the SFU forwards its camera and microphone";
    const auto first = offered_track_ids(sfu.received("client-a"));
    ASSERT_EQ(first.size(), 2u);

    auto b = join_sfu(sfu, "client-b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(test_support::eventually([&] { return active_subscriptions(*b) == 2; }, 30s));

    // Until A's next connection is taken, A is gone: nothing of it is forwarded.
    sfu.drop("client-a");
    EXPECT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 0; }, 30s));
    EXPECT_TRUE(test_support::eventually([&] { return known_track_ids(*b).empty(); }, 30s))
        << "B is told the tracks of A's dropped connection are gone";

    ASSERT_TRUE(sfu.accept("client-a", 30s)) << "A connects again";
    std::set<std::string> second;
    ASSERT_TRUE(test_support::eventually(
        [&] {
            second = offered_track_ids(sfu.received("client-a"));
            return second.size() == 2;
        },
        30s))
        << "A publishes its tracks again";
    for (const auto& id : first) EXPECT_FALSE(second.contains(id)) << "a new connection's tracks are new";

    EXPECT_TRUE(test_support::eventually([&] { return known_track_ids(*b) == second; }, 30s))
        << "B knows A's new tracks only";
    EXPECT_EQ(sfu.forwarded_tracks(), 2u);
}

TEST(SfuReconnect, ASubscriberThatIsGoneAndJoinsAgainReceivesTheOthersTracksEachTime) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    Outputs outputs;
    auto a = join_and_publish(sfu, "client-a", outputs);
    ASSERT_TRUE(a) << "A joins and the SFU forwards its camera and microphone";

    auto b = join_sfu(sfu, "client-b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(test_support::eventually([&] { return active_subscriptions(*b) == 2; }, 30s));
    // Whether the old connection has ended when the new one opens depends on
    // timing; a few rounds meet the teardown while A's streams flow into it.
    for (int round = 1; round <= 4; ++round) {
        b.reset();
        b = join_sfu(sfu, "client-b");
        ASSERT_TRUE(b) << "round " << round;
        EXPECT_TRUE(test_support::eventually([&] { return active_subscriptions(*b) == 2; }, 30s))
            << "round " << round << ": B decodes A's camera and microphone again";
    }
    EXPECT_EQ(sfu.forwarded_tracks(), 2u);
}

// The SFU process ends (nothing tells the participants' peers: webrtcbin
// keeps calling its dead connections connected) and a new one, which knows
// none of their peer connections, takes their sockets on the same address.
TEST(SfuReconnect, AnSfuStartedAgainGetsFreshPeersFromBothAndTheToneFlowsAgain) {
    gst_test::ensure_gstreamer();
    local_service::loopback::StandIn transport;
    // Each participant's token names it, so that the new SFU tells whose
    // connection it takes, whichever comes first.
    transport.set_token_script([](const local_service::loopback::RecordedRequest& request, std::size_t) {
        const std::string who = request.body.find("key-client-a") != std::string::npos ? "client-a" : "client-b";
        return local_service::loopback::ScriptedReply{200,
                                                      R"({"token":"tok-)" + who + R"(","clientId":")" + who + R"("})"};
    });
    const auto client_of = [](std::string_view target) -> std::optional<std::string> {
        const auto at = target.find("token=tok-");
        if (at == std::string_view::npos) return std::nullopt;
        return std::string(target.substr(at + 10));
    };
    auto sfu = std::make_unique<SfuStandIn>(&transport);
    Outputs outputs;
    auto a = std::make_unique<Participant>("client-a", sfu->service());
    a->start_with_guests({"client-a", "client-b"});
    ASSERT_EQ(sfu->accept_next(client_of, 20s), "client-a");
    publish(*a, outputs);
    ASSERT_TRUE(test_support::eventually([&] { return sfu->forwarded_tracks() == 2; }, 30s));
    auto b = std::make_unique<Participant>("client-b", sfu->service());
    b->start_with_guests({"client-a", "client-b"});
    ASSERT_EQ(sfu->accept_next(client_of, 20s), "client-b");
    const auto audio_channel = channel_id(MediaStreamKind::Audio, "client-a", "stream-a");
    ASSERT_NEAR(heard_tone(audio_channel, 30s), 440.0, 20.0) << "B hears A's tone through the first SFU";
    const auto first_publisher = a->on_loop([](webrtc_manager::WebRTCManager& m) { return m.peer_connection_id(); });

    sfu->drop("client-a");
    sfu->drop("client-b");
    sfu.reset();
    retune(outputs, 660.0);
    sfu = std::make_unique<SfuStandIn>(&transport);
    std::set<std::string> back;
    for (int i = 0; i < 2; ++i)
        if (auto id = sfu->accept_next(client_of, 30s)) back.insert(*id);
    ASSERT_EQ(back, (std::set<std::string>{"client-a", "client-b"})) << "both connect to the new SFU";

    EXPECT_TRUE(test_support::eventually([&] { return sfu->forwarded_tracks() == 2; }, 30s))
        << "A publishes its tracks to the new SFU";
    EXPECT_NE(a->on_loop([](webrtc_manager::WebRTCManager& m) { return m.peer_connection_id(); }), first_publisher)
        << "on a peer connection of its own";
    EXPECT_TRUE(test_support::eventually([&] { return active_subscriptions(*b) == 2; }, 30s))
        << "B takes A's new tracks";
    EXPECT_TRUE(test_support::eventually([&] { return std::abs(heard_tone(audio_channel, 5s) - 660.0) < 20.0; }, 60s))
        << "B hears A's tone again, as it sounds now";
}

}  // namespace

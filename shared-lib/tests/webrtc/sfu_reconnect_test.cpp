// A publishing participant whose SFU socket drops and who joins again: the
// SFU forwards the tracks of the new connection only, and the other
// participant is told the old ones are gone. A subscribing participant that
// is gone and joins again with the same client id gets the other's tracks
// each time: taking its old connection apart leaves those tracks flowing.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "gst/gst_test_support.hpp"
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

TEST(SfuReconnect, APublisherThatJoinsAgainIsForwardedOnceFromItsNewConnection) {
    gst_test::ensure_gstreamer();
    SfuStandIn sfu;
    Outputs outputs;
    auto a = join_sfu(sfu, "client-a");
    ASSERT_TRUE(a);
    publish(*a, outputs);
    ASSERT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, 30s));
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
    auto a = join_sfu(sfu, "client-a");
    ASSERT_TRUE(a);
    publish(*a, outputs);
    ASSERT_TRUE(test_support::eventually([&] { return sfu.forwarded_tracks() == 2; }, 30s));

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

}  // namespace

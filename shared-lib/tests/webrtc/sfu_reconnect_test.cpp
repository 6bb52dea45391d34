// A publishing participant whose SFU socket drops and who joins again: the
// SFU forwards the tracks of the new connection only, and the other
// participant is told the old ones are gone.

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

}  // namespace

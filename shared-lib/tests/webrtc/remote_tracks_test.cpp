// A publisher's tracks reach the subscriber's channels by what the SFU says
// of each (its mid and the ssrc its description announces), whatever order
// their streams come in: two microphones with tones of their own and a
// camera, through the loopback SFU; a renegotiation while they flow; the
// publisher leaving and publishing again, its new tracks flowing on the
// transceivers its old ones left before the offer that announces them.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gst/gst_test_support.hpp"
#include "webrtc/channel_readers.hpp"
#include "webrtc/participant.hpp"

namespace {

using namespace webrtc_test;

constexpr double kFirstMic = 440, kSecondMic = 1000, kThirdMic = 1700;

std::size_t active_tracks(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) {
        return m.subscriber() ? m.subscriber()->track_map().active.size() : std::size_t{0};
    });
}

std::set<std::string> subscriber_mids(Participant& participant) {
    return participant.on_loop([](webrtc_manager::WebRTCManager& m) {
        std::set<std::string> mids;
        for (const auto& [id, track] : m.webrtc_state()->state.tracks)
            if (track.subscriber_mid) mids.insert(*track.subscriber_mid);
        return mids;
    });
}

// A's camera (green) and first microphone on "stream-a", its second
// microphone on "stream-a2".
struct PublisherA {
    Outputs main{320, 240, "a", 0xff00c000, kFirstMic};
    Outputs second_mic{64, 48, "a2", 0xff000000, kSecondMic};
    void publish(Participant& a) const {
        webrtc_test::publish(a, main);
        a.send(ev::PublishResources{second_mic.audio_resources()});
    }
};

// Each of A's microphones is heard with its own tone on its own channel at
// B, and A's camera shows there green.
void expect_each_on_its_channel(const std::vector<std::pair<std::string, double>>& microphones) {
    for (const auto& [stream, tone] : microphones)
        EXPECT_NEAR(heard_tone(channel_id(MediaStreamKind::Audio, "client-a", stream)), tone, tone * 0.1)
            << "the microphone of " << stream;
    const auto video = video_reader(channel_id(MediaStreamKind::Video, "client-a", "stream-a"));
    const auto colour = centre_colour(video);
    ASSERT_TRUE(colour) << "no picture from A's camera";
    EXPECT_LT((*colour)[0], 40);
    EXPECT_NEAR((*colour)[1], 192, 30);
    EXPECT_LT((*colour)[2], 40);
}

class RemoteTracksTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        sfu.emplace();
        outputs.emplace();
    }

    // A publishes, then B joins and builds `built` of A's three tracks.
    void join_both(std::size_t built = 3) {
        a = join_sfu(*sfu, "client-a");
        ASSERT_TRUE(a);
        outputs->publish(*a);
        ASSERT_TRUE(test_support::eventually([&] { return sfu->forwarded_tracks() == 3; }, 30s));
        b = join_sfu(*sfu, "client-b");
        ASSERT_TRUE(b);
        ASSERT_TRUE(test_support::eventually([&] { return active_tracks(*b) == built; }, 30s));
    }

    // Made once GStreamer is up.
    std::optional<SfuStandIn> sfu;
    std::optional<PublisherA> outputs;
    std::unique_ptr<Participant> a;
    std::unique_ptr<Participant> b;
};

TEST_F(RemoteTracksTest, EachTrackReachesItsOwnChannelAndARenegotiationWhileTheyFlowKeepsThem) {
    join_both();
    expect_each_on_its_channel({{"stream-a", kFirstMic}, {"stream-a2", kSecondMic}});

    // A third microphone while the others flow: the SFU offers B again.
    Outputs third_mic{64, 48, "a3", 0xff000000, kThirdMic};
    a->send(ev::PublishResources{third_mic.audio_resources()});
    ASSERT_TRUE(test_support::eventually([&] { return active_tracks(*b) == 4; }, 30s))
        << "B builds A's third microphone, whose ssrc the SFU's new offer announces";
    expect_each_on_its_channel({{"stream-a", kFirstMic}, {"stream-a2", kSecondMic}, {"stream-a3", kThirdMic}});
}

TEST_F(RemoteTracksTest, APublisherThatLeavesAndPublishesAgainIsHeardOnItsOwnChannelsAgain) {
    join_both();
    expect_each_on_its_channel({{"stream-a", kFirstMic}, {"stream-a2", kSecondMic}});
    const auto mids = subscriber_mids(*b);

    sfu->drop("client-a");
    ASSERT_TRUE(test_support::eventually([&] { return active_tracks(*b) == 0; }, 30s))
        << "B drops the tracks of A's dropped connection";
    ASSERT_TRUE(sfu->accept("client-a", 30s)) << "A connects again";
    ASSERT_TRUE(test_support::eventually([&] { return active_tracks(*b) == 3; }, 60s)) << "B builds A's new tracks";
    EXPECT_EQ(subscriber_mids(*b), mids) << "the new tracks came on the transceivers the old ones left";
    expect_each_on_its_channel({{"stream-a", kFirstMic}, {"stream-a2", kSecondMic}});
}

// A stream whose ssrc the SFU's offer leaves out is not taken for another
// track (webrtcbin hands its pad the first m-line's transceiver): it waits,
// and the offer that announces it gets it built.
TEST_F(RemoteTracksTest, AStreamNoOfferAnnouncesWaitsForTheOfferThatDoes) {
    sfu->withhold_ssrcs(1);
    join_both(2);
    sfu->withhold_ssrcs(std::nullopt);

    Outputs third_mic{64, 48, "a3", 0xff000000, kThirdMic};
    a->send(ev::PublishResources{third_mic.audio_resources()});
    ASSERT_TRUE(test_support::eventually([&] { return active_tracks(*b) == 4; }, 30s))
        << "B builds A's third microphone, whose ssrc the SFU's new offer announces";
    expect_each_on_its_channel({{"stream-a", kFirstMic}, {"stream-a2", kSecondMic}, {"stream-a3", kThirdMic}});
}

}  // namespace

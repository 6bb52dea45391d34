#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/sync/notify_channel.hpp"
#include "shared_lib/webrtc/tickable.hpp"
#include "shared_lib/webrtc/webrtc_manager.hpp"
#include "support/block_on.hpp"
#include "webrtc/channel_readers.hpp"
#include "webrtc/participant.hpp"
#include "webrtc/sfu_stand_in.hpp"

namespace {

using namespace webrtc_test;
using shared_lib::gst::GstRef;

// gtest runs SetUp before each test body, so the initialisation is requested once per test in the
// same process. A derived fixture that overrides SetUp has to call this one, or its elements are
// created before GStreamer is ready.
class WebRtcLinkTest : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
};

TEST_F(WebRtcLinkTest, WhatAPublishesBReceivesThroughTheSfu) {
    // Locals are destroyed in reverse order: the readers go first, then `b`, `a` and `outputs`,
    // and the SFU they were joined to goes last. Keep it declared first.
    webrtc_test::SfuStandIn sfu;
    Outputs outputs;
    auto a = join_and_publish(sfu, "client-a", outputs);
    ASSERT_TRUE(a) << "A joins and the SFU forwards its camera and microphone";

    auto b = join_sfu(sfu, "client-b");
    ASSERT_TRUE(b);

    // The name built from kind, client and stream is all that ties a reader below to what B
    // receives, so these values must match those A publishes under.
    const auto video_channel = channel_id(MediaStreamKind::Video, "client-a", "stream-a");
    const auto audio_channel = channel_id(MediaStreamKind::Audio, "client-a", "stream-a");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // The subscriber may not exist yet while this is polled, hence the null check before
            // its track map is read. Two active tracks stand for A's one video and one audio.
            return b->on_loop([](webrtc_manager::WebRTCManager& m) {
                return m.subscriber() && m.subscriber()->track_map().active.size() == 2;
            });
        },
        30s));

    // Fixing the format to RGBA gives four bytes per pixel for the offsets below. Width and height
    // are left open in the caps, so the size checks see what really arrived.
    ChannelReader video("quillmoorintersrc producer-name=\"" + video_channel +
                        "\" ! videoconvert ! video/x-raw,format=RGBA");
    GstSample* frame = nullptr;
    // A pull that times out yields null and is tried again, up to 20 times. The sample belongs to
    // the test once pulled and is released by hand further down.
    for (int i = 0; i < 20 && !frame; ++i) frame = gst_test::pull(video.sink.get(), 1s);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(gst_test::caps_int(frame, "width"), 320);
    EXPECT_EQ(gst_test::caps_int(frame, "height"), 240);
    // The SFU passes A's packets on as they come: only the participants'
    // jitter buffers wait for a late one (webrtcbin's own default would
    // hold every gap for 200 ms in the SFU as well).
    const auto forwarding = sfu.forwarding_latency();
    ASSERT_TRUE(forwarding) << "no forwarded track answers a latency query";
    // The bound lies far below the 200 ms default, so an SFU that fell back to it would fail here.
    EXPECT_LT(*forwarding, 20ms);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(frame), &map, GST_MAP_READ));
    // Byte offset of the middle pixel in a 320x240 picture: row 120 times 320 pixels plus column
    // 160 is pixel 38560, and times 4 bytes that is 154240. Rows of 1280 bytes follow each other
    // without padding.
    const std::size_t centre = (120 * 320 + 160) * 4;
    EXPECT_LT(map.data[centre], 40);             // red
    // The picture has been encoded and converted between colour spaces, so the channels are
    // compared with a margin: green may lie between 162 and 222.
    EXPECT_NEAR(map.data[centre + 1], 192, 30);  // green
    EXPECT_LT(map.data[centre + 2], 40);         // blue
    gst_buffer_unmap(gst_sample_get_buffer(frame), &map);
    gst_sample_unref(frame);

    // The picture keeps moving: A's source turns white and B sees it.
    auto pattern = GstRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(outputs.video->element()), "pattern"));
    g_object_set(pattern.get(), "foreground-color", 0xffffffffu, nullptr);
    bool white = false;
    // Frames from before the colour change can still be under way, so green pictures are passed
    // over until a white one comes or 30 pulls are used up.
    for (int i = 0; i < 30 && !white; ++i) {
        GstSample* later = gst_test::pull(video.sink.get(), 1s);
        if (!later) continue;
        GstMapInfo m;
        gst_buffer_map(gst_sample_get_buffer(later), &m, GST_MAP_READ);
        // All three channels must exceed 200. The earlier picture had red and blue below 40, so it
        // can't be taken for white.
        white = m.data[centre] > 200 && m.data[centre + 1] > 200 && m.data[centre + 2] > 200;
        gst_buffer_unmap(gst_sample_get_buffer(later), &m);
        gst_sample_unref(later);
    }
    EXPECT_TRUE(white);

    ChannelReader audio("interaudiosrc channel=\"" + audio_channel + "\" ! audioconvert ! audio/x-raw,format=F32LE");
    double peak = 0;
    // Silence at the start is tolerated: up to 50 samples are pulled, and the loop ends as soon as
    // one value reaches 0.05 of full scale.
    for (int i = 0; i < 50 && peak < 0.05; ++i) {
        GstSample* sample = gst_test::pull(audio.sink.get(), 1s);
        if (!sample) continue;
        GstMapInfo m;
        gst_buffer_map(gst_sample_get_buffer(sample), &m, GST_MAP_READ);
        const auto* samples = reinterpret_cast<const float*>(m.data);
        // The caps fix 32-bit floats but not the channel count. Taking the largest magnitude over
        // all values makes the interleaving irrelevant.
        for (std::size_t s = 0; s < m.size / sizeof(float); ++s) peak = std::max(peak, std::fabs(double(samples[s])));
        gst_buffer_unmap(gst_sample_get_buffer(sample), &m);
        gst_sample_unref(sample);
    }
    EXPECT_GT(peak, 0.05);
}

}  // namespace

namespace {

using publisher::WebRTCPublisher;

// A publisher whose socket is absent keeps what it builds pending: enough to
// see what `add_track` builds and refuses.
class WebRtcPublisherTest : public WebRtcLinkTest {
protected:
    // Failure is recorded with EXPECT and returned as null, because gtest's ASSERT macros can't be
    // used in a function that returns a value. Each caller therefore asserts on the pointer before
    // using it.
    std::unique_ptr<WebRTCPublisher> make() {
        auto made = WebRTCPublisher::create("pc-1", nullptr, std::make_shared<types::SharedWebRTCState>(), {});
        EXPECT_TRUE(made) << made.error().display();
        return made ? std::move(*made) : nullptr;
    }
};

TEST_F(WebRtcPublisherTest, RetriesAreBoundedAndBothHalvesOfAnOutputAreKept) {
    Outputs outputs;
    auto publisher = make();
    ASSERT_TRUE(publisher);
    struct Case {
        std::uint8_t attempt;
        bool video;
        std::optional<std::string> refusal;
    };
    // The limit lies between the two numbers: attempt 5 still builds a track, attempt 6 is refused
    // with a text that names the kind.
    const Case cases[] = {
        {5, true, std::nullopt},
        {6, true, "Maximum retry count exceeded for publisher video track creation"},
        {6, false, "Maximum retry count exceeded for publisher audio track creation"},
    };
    for (const auto& c : cases) {
        auto resources = c.video ? outputs.video_resources() : outputs.audio_resources();
        // Gives each case its own stream, such as "retry-5v" or "retry-6a", so the cases can't
        // collide with each other or with "stream-a" used later.
        resources.stream_id = "retry-" + std::to_string(c.attempt) + (c.video ? "v" : "a");
        auto added = publisher->add_track(resources, c.attempt);
        if (!c.refusal) {
            ASSERT_TRUE(added) << added.error().display();
            continue;
        }
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().code(), shared_lib::ErrorCode::Timeout);
        EXPECT_EQ(added.error().message(), *c.refusal);
        EXPECT_EQ(
            added.error().id(),
            publisher::publisher_key(resources, c.video ? MediaStreamKind::Video : MediaStreamKind::Audio).to_string());
    }
    // Only "retry-5v" is left pending; a refused attempt leaves no entry behind.
    EXPECT_EQ(publisher->track_map().pending.size(), 1u);

    // One output with both halves: both are built, each under its kind; a
    // repeated request adds nothing.
    auto both = outputs.video_resources();
    both.audio = outputs.audio_channel;
    ASSERT_TRUE(publisher->add_track(both, 0));
    ASSERT_TRUE(publisher->add_track(both, 0));
    // One entry from the retry case plus a video and an audio half make 3. Had the second request
    // been added as well, the count would be higher.
    EXPECT_EQ(publisher->track_map().pending.size(), 3u);
    EXPECT_TRUE(publisher->track_map().get_track(publisher::publisher_key(both, MediaStreamKind::Video)));
    EXPECT_TRUE(publisher->track_map().get_track(publisher::publisher_key(both, MediaStreamKind::Audio)));

    publisher->remove_stream("stream-a");
    // Removing by stream id takes both halves at once and brings the count from 3 back to 1, the
    // unrelated "retry-5v".
    EXPECT_EQ(publisher->track_map().pending.size(), 1u);
}

// Whether a thread waits on one of webrtcbin's sink pads.
bool holds_a_buffer(GstElement* webrtcbin) {
    bool held = false;
    GstIterator* pads = gst_element_iterate_sink_pads(webrtcbin);
    GValue item = G_VALUE_INIT;
    // The loop ends on any result but OK, including a resync when pads change during the walk. The
    // answer then covers only the pads seen so far, which suits a caller that polls.
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        held |= GST_PAD_IS_BLOCKING(GST_PAD(g_value_get_object(&item)));
        // Drops the reference the iterator put into the value and leaves it ready for the next
        // pad.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return held;
}

// webrtcbin holds a track's buffers on its pad until an answer arrives: a
// stream dropped before then (the participant left while negotiating) must
// not wait for ever on the streaming thread held there.
TEST_F(WebRtcPublisherTest, ATrackDroppedBeforeAnyAnswerLetsItsStreamingThreadGo) {
    Outputs outputs;
    auto publisher = make();
    ASSERT_TRUE(publisher);
    ASSERT_TRUE(publisher->add_track(outputs.video_resources(), 0));
    // Linked to the connection as once the socket is up; no answer ever comes.
    auto& pending = publisher->track_map().pending;
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(pending.begin()->second->publish(publisher->webrtcbin(), publisher->events().downgrade(), 0));
    // The drop below only tests something once a streaming thread is really held on the pad, so
    // the test waits for that state first.
    ASSERT_TRUE(
        test_support::eventually([&] { return holds_a_buffer(publisher->webrtcbin()); }, std::chrono::seconds(60)))
        << "no buffer reached the unanswered connection";
    // Runs on a second thread so that a removal that blocks can be noticed by the timeout instead
    // of hanging the test itself.
    auto dropped = std::async(std::launch::async, [&] { publisher->remove_stream("stream-a"); });
    if (dropped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "dropping the track waits on its held streaming thread";
        // Returning here would hang: the future from std::async waits in its destructor for the
        // task to finish. _Exit ends the process without running destructors.
        std::_Exit(1);
    }
    EXPECT_TRUE(publisher->track_map().pending.empty());
}

TEST_F(WebRtcPublisherTest, AnAnswerThatIsNoAnswerIsAnErrorOnly) {
    auto publisher = make();
    ASSERT_TRUE(publisher);
    // The description is labelled as an offer although it goes in through the answer path, so it
    // must be turned down for its type.
    publisher->on_answer({messages::JsepType::Offer, "v=0\r\n"});
    std::vector<std::string> errors;
    bool remote_set = false;
    // `try_recv` doesn't wait, so this drains what is queued at that moment. The test relies on
    // the error being queued by the time `on_answer` returns.
    while (auto event = publisher->events().try_recv()) {
        if (auto* error = std::get_if<events::Error>(&*event)) errors.push_back(events::debug_text(error->error));
        remote_set |= std::holds_alternative<events::RemoteDescriptionSet>(*event);
    }
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(errors[0].rfind("SetRemoteDescriptionError(", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Received non-answer JSEP"), std::string::npos) << errors[0];
    EXPECT_FALSE(remote_set);
}

// The manager against the SFU stand-in, without media.
class WebRtcManagerTest : public WebRtcLinkTest {};

// Searches the raw message text, so a pattern such as "id":"late" matches only while the JSON is
// written without a space after the colon.
bool has(const std::vector<std::string>& bodies, const std::string& part) {
    return std::ranges::any_of(bodies, [&](const std::string& b) { return b.find(part) != std::string::npos; });
}

TEST_F(WebRtcManagerTest, SubscribesToOtherParticipantsTracksOnlySurvivesFatalErrorsAndReconnects) {
    shared_lib::logging::LogCapture capture;
    webrtc_test::SfuStandIn sfu;
    Participant b("client-b", sfu.service());
    b.start_with_guests({"client-a", "client-b"});
    ASSERT_TRUE(sfu.accept("client-b"));
    ASSERT_TRUE(test_support::eventually([&] { return b.on_loop([](auto& m) { return m.publisher() != nullptr; }); }));

    // Builds the text of a TrackUpdated message in which only the id, the owning client and the
    // optional subscribed flag vary.
    auto track = [](std::string id, std::string client, std::optional<bool> subscribed) {
        return *shared_lib::json::to_text(messages::incoming<messages::IncomingKind::TrackUpdated>(
            {{true, std::move(id), std::nullopt, "video", "0", std::move(client), MediaStreamSourceType::Devices, "s",
              subscribed, std::nullopt}}));
    };
    sfu.send("client-b", track("own", "client-b", std::nullopt));
    sfu.send("client-b", track("theirs", "client-a", true));  // new: subscribed anyway
    sfu.send("client-b", R"({"type":"fatalError","data":{"reason":"studioFull"}})");
    sfu.send("client-b", track("theirs", "client-a", true));  // known and subscribed: nothing
    sfu.send("client-b", track("late", "client-a", std::nullopt));
    // "late" is sent last, so a request for it shows that the messages before it have been dealt
    // with and that the fatal error did not end the session. Only then do the checks for absent
    // requests mean anything.
    ASSERT_TRUE(test_support::eventually([&] { return has(sfu.received("client-b"), R"("id":"late")"); }));
    const auto bodies = sfu.received("client-b");
    EXPECT_FALSE(has(bodies, R"("id":"own")"));
    // Exactly one request: the first message about "theirs" causes it although it claims to be
    // subscribed, and the repeat adds none.
    EXPECT_EQ(std::ranges::count_if(
                  bodies, [](const std::string& b) { return b.find(R"("id":"theirs")") != std::string::npos; }),
              1);
    EXPECT_EQ(capture.count("Received fatal error message: StudioFull"), 1u);

    // The SFU drops the socket: the client reconnects and is joined again.
    sfu.drop("client-b");
    ASSERT_TRUE(sfu.accept("client-b"));
    ASSERT_TRUE(test_support::eventually([&] { return has(sfu.received("client-b"), R"("type":"setSubscribed")"); }));
}

TEST_F(WebRtcManagerTest, StopResetsTheStateAndKeepsTheArming) {
    webrtc_test::SfuStandIn sfu;
    Participant b("client-b", sfu.service());
    b.start_with_guests({"client-a", "client-b"});
    ASSERT_TRUE(sfu.accept("client-b"));
    ASSERT_TRUE(test_support::eventually([&] { return b.on_loop([](auto& m) { return m.publisher() != nullptr; }); }));
    // Kept to show after the stop that the manager has taken a new peer connection id rather than
    // reusing the old one.
    const auto first_id = b.on_loop([](auto& m) { return m.peer_connection_id(); });
    auto [reply, receiver] = shared_lib::utils::sync::notify_channel<void>();
    b.send(ev::WebRtcStop{std::move(reply)});
    // Waits for the stop to be acknowledged; reading the state earlier could still find the old
    // publisher.
    ASSERT_TRUE(test_support::block_on_result(receiver.receive_within(10s)));
    b.on_loop([&](auto& m) {
        EXPECT_FALSE(m.socket().is_running());
        EXPECT_EQ(m.publisher(), nullptr);
        EXPECT_NE(m.peer_connection_id(), first_id);
        EXPECT_TRUE(m.webrtc_state()->state.tracks.empty());
        return 0;
    });
    // Still armed: the next guest list opens it again.
    b.send(ev::SyncClients{std::make_shared<std::vector<shared_lib::studio::state::Client>>(),
                           std::make_shared<std::set<std::string>>()});
    // The event just sent carries an empty client list and an empty set, so its arrival alone is
    // enough to make the manager connect again.
    ASSERT_TRUE(sfu.accept("client-b"));
}

}  // namespace

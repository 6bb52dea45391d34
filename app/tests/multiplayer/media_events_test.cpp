#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/events/app_events.hpp"
#include "shared_lib/studio/audio_avatars.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/multiplayer_stand_in.hpp"
#include "support/participant.hpp"

namespace app_test {
namespace {

namespace events = shared_lib::media_stream::events;
namespace source = shared_lib::studio::source;
using shared_lib::media_types::DeviceClass;
using shared_lib::media_types::SerializableMediaDevice;
using shared_lib::studio::state::StudioState;

source::Source camera(std::string id, std::string video_device, std::optional<std::string> audio_device) {
    source::DevicesSource devices;
    devices.id = std::move(id);
    // The sources and nodes these helpers make start with this key, so a different one later shows
    // that a change touched the entry.
    devices.key = "k0";
    devices.name = "Camera";
    devices.client_id = "someone";
    devices.stream_id = "stream";
    devices.video = source::VideoSourceData{.device_name = std::move(video_device), .width = 1280, .height = 720};
    if (audio_device) devices.audio = source::AudioSourceData{.device_name = *audio_device};
    return source::Source(std::move(devices));
}

SerializableMediaDevice device(std::string name, DeviceClass type) {
    SerializableMediaDevice d;
    d.name = std::move(name);
    d.type = type;
    return d;
}

// A bare device converts to the event type too, so callers may pass either. The result is
// dereferenced without a check, so the event must be one that can be written as JSON.
std::string payload(events::AppMediaStreamEvent event) { return *events::to_json_text(event); }

source::Source file(std::string id, bool hide_when_done) {
    source::FileSource f;
    f.id = std::move(id);
    f.key = "k0";
    f.name = "Clip";
    f.stream_id = "clip";
    f.playback_state = source::PlaybackState::Playing;
    f.hide_when_done = hide_when_done;
    f.video = source::VideoSourceData{.device_name = "", .width = 640, .height = 360};
    return source::Source(std::move(f));
}

// The id, key and active flag are set after `build()`, over what the builder gave, so that tests
// can look the node up by a fixed id and see whether its key was replaced.
shared_lib::studio::node::Node node_of(const source::Source& shown, std::string id, std::string parent, bool active) {
    auto builder = shared_lib::studio::node::NodeBuilder::from_source(shown, std::move(parent), 100);
    builder.with_graphics(shared_lib::studio::node::GraphicsNodeBuilder::defaults());
    auto node = builder.build();
    node.id = std::move(id);
    node.key = "k0";
    node.active = active;
    return node;
}

// The studio is laid out for contrasts: "Mic" is a microphone in cam1 but the camera in cam2, one
// file hides when done and the other does not, and "clip" has one active and one inactive node.
class MediaEvents : public ::testing::Test {
protected:
    void SetUp() override {
        auto studio = StudioState::with_default_scene();
        studio.graph.upsert_source(camera("cam1", "Cam", "Mic"));
        studio.graph.upsert_source(camera("cam2", "Mic", std::nullopt));
        const auto scene = studio.settings.active_scene_id;
        studio.graph.upsert_source(file("clip", true));
        studio.graph.upsert_source(file("plain", false));
        // `at` throws for an unknown id, so the files have to be in the graph before their nodes
        // are made.
        studio.graph.upsert_node(node_of(studio.graph.sources.at("clip"), "clip_shown", scene, true));
        studio.graph.upsert_node(node_of(studio.graph.sources.at("clip"), "clip_hidden", scene, false));
        service = std::make_unique<MultiplayerStandIn>(std::move(studio));
        // The participant starts from a default studio of its own, so cam2 can only reach it
        // through the service. Seeing it below proves that the service's studio has arrived.
        participant = std::make_shared<Participant>(StudioState::with_default_scene(), runtime);
        ASSERT_TRUE(participant->join(service->service()));
        ASSERT_TRUE(participant->wait_studio([](const StudioState& s) { return s.graph.sources.contains("cam2"); }));
        // Tests count the bodies sent so far and look for the next one. Without this wait the
        // announcement could land after that count and be taken for the answer to an event.
        ASSERT_TRUE(service->wait_until([&] { return !service->bodies_from(participant->client_id()).empty(); }))
            << "the announcement comes first";
    }

    // The last body the participant sent once the service has taken `count` of them.
    std::string body_number(std::size_t count) {
        // `count` starts at one and covers everything this client sent: with one body sent before,
        // body_number(2) waits for two and returns bodies[1], even if a third has arrived by then.
        EXPECT_TRUE(
            service->wait_until([&] { return service->bodies_from(participant->client_id()).size() >= count; }));
        auto bodies = service->bodies_from(participant->client_id());
        // After a timeout the failure is already recorded, and the empty string keeps the index in
        // range.
        return bodies.size() >= count ? bodies[count - 1] : "";
    }

    // The id must name a devices source, since both the lookup and the cast are used unchecked.
    // The reference points into `studio`, so it must not be kept longer than the studio passed in.
    const source::DevicesSource& devices(const StudioState& studio, const std::string& id) {
        return *studio.graph.sources.at(id).as<source::DevicesSource>();
    }

    void TearDown() override {
        // The participant goes first, while the service it joined and the runtime it was given
        // still exist; the runtime ends last.
        release(participant);
        service.reset();
        test_support::end_runtime(runtime);
    }

    std::shared_ptr<shared_lib::async::Runtime> runtime = shared_lib::async::Runtime::create(2);
    std::unique_ptr<MultiplayerStandIn> service;
    std::shared_ptr<Participant> participant;
};

TEST_F(MediaEvents, ADeviceThatGoesAndComesBackMarksItsSourcesAndTellsTheOthers) {
    const auto sent = service->bodies_from(participant->client_id()).size();
    // "nobody" names no source in the studio, so the body lists cam1 alone.
    participant->media_event(payload(events::DeviceRemovedEvent{
        device("Cam", DeviceClass::VideoSource), {"cam1", "nobody"}, events::SourceErrorKind::DeviceRemovedError}));
    const auto removed = body_number(sent + 1);
    // A body at the service does not prove that the participant's own studio has changed, so the
    // new key is read only after this wait.
    ASSERT_TRUE(participant->wait_studio([&](const StudioState& s) { return devices(s, "cam1").error.has_value(); }));
    const auto key = participant->studio().graph.sources.at("cam1").as<source::DevicesSource>()->key;
    EXPECT_NE(key, "k0");
    EXPECT_EQ(
        removed,
        R"({"type":"appendStateChange","data":{"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"cam1","key":")" +
            key + R"("}],"error":"deviceRemovedError"}})");
    // The service applies the change to its own studio as well, so the error reaches both copies.
    ASSERT_TRUE(service->wait_until([&] { return devices(service->studio(), "cam1").error.has_value(); }));

    // "Mic" is cam1's microphone and cam2's camera: an audio device recovers cam1 only.
    participant->media_event(payload(device("Mic", DeviceClass::AudioSource)));
    const auto added = body_number(sent + 2);
    ASSERT_TRUE(participant->wait_studio([&](const StudioState& s) { return !devices(s, "cam1").error; }));
    const auto recovered = participant->studio().graph.sources.at("cam1").as<source::DevicesSource>()->key;
    // Recovery uses the same change as the failure; leaving out `error` is what clears it.
    EXPECT_EQ(
        added,
        R"({"type":"appendStateChange","data":{"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"cam1","key":")" +
            recovered + R"("}]}})");
    EXPECT_FALSE(participant->synced_diffs().empty());
}

TEST_F(MediaEvents, EventsThatChangeNothingStillTellTheOthersWithAnEmptyList) {
    const auto sent = service->bodies_from(participant->client_id()).size();
    // The name matches cam1's camera, but an audio sink is neither a camera nor a microphone, so
    // no source is picked.
    participant->media_event(payload(device("Cam", DeviceClass::AudioSink)));
    EXPECT_EQ(body_number(sent + 1), R"({"type":"appendStateChange","data":{"type":"setSourcesError","sources":[]}})");
    participant->media_event(payload(events::DeviceRemovedEvent{
        device("X", DeviceClass::VideoSource), {"nobody"}, events::SourceErrorKind::DeviceRemovedError}));
    EXPECT_EQ(
        body_number(sent + 2),
        R"({"type":"appendStateChange","data":{"type":"setSourcesError","sources":[],"error":"deviceRemovedError"}})");
}

TEST_F(MediaEvents, AResizedVideoTakesTheEventsKeyAndAnImageCannotBeResized) {
    shared_lib::logging::LogCapture log;
    const auto sent = service->bodies_from(participant->client_id()).size();
    const auto scene = participant->studio().settings.active_scene_id;
    events::SourceTextureUpdate not_video;
    // The active scene's id stands for something that has no video to resize. This event must only
    // be logged.
    not_video.id.source_id = scene;
    not_video.key = "kx";
    not_video.width = 10;
    not_video.height = 10;
    participant->media_event(payload(not_video));
    events::SourceTextureUpdate update;
    update.id.source_id = "cam1";
    update.key = "kResize";
    update.width = 640;
    update.height = 360;
    participant->media_event(payload(update));
    // The first new body belongs to the second event, which shows that the failed resize sent
    // nothing. The key is the event's own here, so the whole text can be a literal.
    EXPECT_EQ(
        body_number(sent + 1),
        R"({"type":"appendStateChange","data":{"type":"setVideoDimensions","id":"cam1","key":"kResize","width":640,"height":360}})");
    EXPECT_TRUE(log.contains("Failed to resize source "));
    ASSERT_TRUE(participant->wait_studio([&](const StudioState& s) { return devices(s, "cam1").video->width == 640; }));
    EXPECT_EQ(devices(participant->studio(), "cam1").key, "kResize");
}

TEST_F(MediaEvents, AStoppedFileHidesItsShownNodesWhenItHidesWhenDone) {
    const auto sent = service->bodies_from(participant->client_id()).size();
    // Transitions made before the event are skipped by index further down, so their number is
    // taken first.
    const auto transitions_before = participant->transitions().size();
    participant->media_event(payload(
        events::FileSourcePlaybackUpdateEvent{{"clip", "plain", "nothing"}, 1500, source::PlaybackState::Stopped}));
    const auto body = body_number(sent + 1);
    // Hiding the node is part of the same change as stopping the files, so after this wait the new
    // keys and states can be read together.
    ASSERT_TRUE(participant->wait_studio([](const StudioState& s) { return !s.graph.nodes.at("clip_shown").active; }));
    const auto studio = participant->studio();
    const auto clip_key = studio.graph.sources.at("clip").as<source::FileSource>()->key;
    const auto plain_key = studio.graph.sources.at("plain").as<source::FileSource>()->key;
    EXPECT_EQ(studio.graph.nodes.at("clip_shown").key, clip_key);
    EXPECT_EQ(studio.graph.nodes.at("clip_hidden").key, "k0") << "an inactive node is left alone";
    EXPECT_EQ(studio.graph.sources.at("plain").as<source::FileSource>()->playback_state,
              source::PlaybackState::Stopped);
    // The unknown id "nothing" is left out, and "plain" is stopped without hiding anything. The
    // hidden node carries the key of the file that hid it.
    EXPECT_EQ(
        body,
        R"({"type":"appendStateChange","data":{"type":"updateFileSourcesPlaybackState","sources":[{"type":"IdKeyPair","id":"clip","key":")" +
            clip_key + R"("},{"type":"IdKeyPair","id":"plain","key":")" + plain_key +
            R"("}],"hiddenNodes":[{"type":"IdKeyPair","id":"clip_shown","key":")" + clip_key +
            R"("}],"playbackState":"stopped"}})");
    auto transitions = participant->transitions();
    // Asserted before indexing, since transitions[transitions_before] exists only if the event
    // added one.
    ASSERT_GT(transitions.size(), transitions_before);
    ASSERT_EQ(transitions[transitions_before].nodes.size(), 1u);
    EXPECT_EQ(transitions[transitions_before].nodes[0].first, "clip_shown");
    EXPECT_EQ(participant->bus().events("file-source-position-update::clip").back().payload, R"({"positionMs":1500})");

    // The same state again: the positions go to the web interface, nothing else happens.
    participant->media_event(
        payload(events::FileSourcePlaybackUpdateEvent{{"clip"}, 1600, source::PlaybackState::Stopped}));
    // This event serves as a marker: it always produces a body, so if the repeated state had sent
    // one, that would be number sent + 2 instead of the empty list.
    participant->media_event(payload(device("Cam", DeviceClass::AudioSink)));
    EXPECT_EQ(body_number(sent + 2), R"({"type":"appendStateChange","data":{"type":"setSourcesError","sources":[]}})")
        << "the repeated state sent nothing before the next event's change";
    EXPECT_EQ(participant->bus().events("file-source-position-update::clip").back().payload, R"({"positionMs":1600})");
}

// The disc the avatar builder made for a camera is the one its owner's voice pulses.
TEST_F(MediaEvents, ATalkingParticipantsVoiceDiscIsFoundByItsId) {
    namespace avatars = shared_lib::studio::audio_avatars;
    // Adds an avatar overlay for the camera to the participant's studio and returns the id of the
    // node that shows its voice source, or an empty string if there is none.
    const auto with_avatar = [&](const std::string& camera) {
        auto studio = participant->studio();
        auto overlay = avatars::create_audio_avatar_subgraph(devices(studio, camera), "Ad", studio.settings.theme,
                                                             std::nullopt, std::nullopt);
        EXPECT_TRUE(overlay);
        // ASSERT macros cannot be used in a lambda that returns a value, so a failed build ends
        // here and the caller's check for an empty id stops the test.
        if (!overlay) return std::string();
        std::string voice_node;
        overlay->for_each_node_entry([&](const std::string& id, const shared_lib::studio::node::Node& node) {
            if (node.source_id == avatars::voice_id(camera)) voice_node = id;
        });
        auto insert = [&]() -> boost::asio::awaitable<void> {
            auto guard = co_await participant->studio_state().write();
            (void)guard->insert_subgraph(*overlay);
        };
        // Blocking on the future keeps `insert` and `overlay`, which the coroutine uses by
        // reference, alive until it is done, and puts the node in the studio before any level is
        // sent.
        boost::asio::co_spawn(runtime->executor(), insert(), boost::asio::use_future).get();
        return voice_node;
    };
    const auto level = [](std::string source_id, std::vector<double> rms) {
        shared_lib::media_types::AudioLevel reading;
        reading.rms = std::move(rms);
        reading.source_id = std::move(source_id);
        return payload(events::AppMediaStreamEvent(reading));
    };
    const auto voice_node = with_avatar("cam1");
    ASSERT_FALSE(voice_node.empty());

    const auto before = participant->transitions().size();
    participant->media_event(level("cam2", {0.4, 0.4}));  // no avatar: no pulse
    participant->media_event(level("cam1", {0.2, 0.4}));
    ASSERT_TRUE(test_support::eventually([&] { return participant->transitions().size() > before; }));
    const auto pulses = participant->transitions();
    // The cam2 reading went in first, so a pulse for it would make this before + 2.
    ASSERT_EQ(pulses.size(), before + 1) << "only the camera with a voice disc pulses";
    const auto& pulse = pulses.back().nodes;
    ASSERT_EQ(pulse.size(), 3u);
    for (const auto& [node, transition] : pulse) EXPECT_EQ(node, voice_node);
}

TEST_F(MediaEvents, AnUnreadablePayloadIsLoggedAndChangesNothing) {
    shared_lib::logging::LogCapture log;
    participant->media_event(R"({"deviceAdded":{"name":3}})");
    participant->media_event("not json");
    // The records are counted without waiting, so both errors must have been logged by the time
    // `media_event` returns.
    EXPECT_EQ(log.records("Quillmoor::app::studio_listener", shared_lib::logging::Level::err).size(), 2u);
}

}  // namespace
}  // namespace app_test

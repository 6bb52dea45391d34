/*
 * Runs MediaStreamManagerState against live GStreamer audio pipelines and checks how sources and
 * streams are tied together by reference counts. The fixture builds a fresh state for each test,
 * and two helpers produce sources and playing streams whose track keys agree when they name the
 * same device. Tests register a stream under a first source, add or drop further source ids, then
 * look at the stream map, the pipeline monitors and the captured log. A stream lives while some
 * source id holds its track, and releasing the last one must also free the pipeline.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../gst/gst_test_support.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/state/state.hpp"
#include "support/block_on.hpp"

namespace {

using namespace shared_lib;
using media_stream::AudioTrack;
using media_stream::MediaStream;
using media_stream::MediaStreamKey;
using media_stream::MediaTrackKey;
using media_stream::manager::state::MediaStreamManagerState;

// Shared by the config, the sources and the track keys. If they named different clients, a
// source's own key would no longer equal the one from audio_key().
constexpr const char* kLocalClient = "local-client";

// The stream id differs for each source id ("stream-first", "stream-second"), yet two sources on
// one device still share a track, because the key of a local device holds no stream id.
studio::source::Source microphone_source(const std::string& id, const std::string& device) {
    studio::source::DevicesSource s;
    s.id = id;
    s.client_id = kLocalClient;
    s.stream_id = "stream-" + id;
    s.audio = studio::source::AudioSourceData{};
    s.audio->device_name = device;
    s.audio->volume = 1.0;
    return s;
}

MediaTrackKey audio_key(const std::string& device) {
    return MediaTrackKey{device, kLocalClient, media_stream::MediaStreamSourceType::Devices,
                         media_stream::MediaStreamKind::Audio, std::nullopt};
}

// Members are destroyed in reverse order, so state_ goes before sender_ and the command channel
// keeps its sending end for as long as the state exists.
class StreamMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        auto [tx, rx] = async::unbounded_channel<media_stream::events::MediaStreamCommandMessages>();
        sender_.emplace(std::move(tx));
        media_stream::manager::state::StateConfig config;
        config.local_client_id = kLocalClient;
        config.emitter = std::make_shared<media_stream::events::MediaStreamEmitter>();
        state_ = std::make_unique<MediaStreamManagerState>(std::move(config), std::move(rx), nullptr);
    }

    // A playing microphone stream over a test tone, as the device road builds one.
    MediaStream microphone_stream(const std::string& device) {
        auto key = audio_key(device);
        auto tone = gst_test::launch("audiotestsrc is-live=true");
        // The bridge takes the key's text as its name, here "local-client::audio::devices::Mic"
        // for the device "Mic".
        auto bridge = gst::audio::GstAudioBridge::create(key.to_string(), tone, true);
        EXPECT_TRUE(bridge) << bridge.error().display();
        // Activation is awaited here, so a test receives a stream that is already running and can
        // check later that it still plays.
        EXPECT_TRUE(test_support::block_on(bridge->activate()));
        MediaStream stream;
        stream.key = MediaStreamKey{key, std::nullopt};
        stream.audio_track =
            AudioTrack{key, {}, std::make_unique<gst::audio::GstAudioBridge>(std::move(*bridge)), std::nullopt};
        return stream;
    }

    std::optional<async::UnboundedSender<media_stream::events::MediaStreamCommandMessages>> sender_;
    std::unique_ptr<MediaStreamManagerState> state_;
};

TEST_F(StreamMapTest, TwoSourcesShareAStreamAndTheLastReleaseStopsAndFreesIt) {
    auto first = microphone_source("first", "Mic");
    auto second = microphone_source("second", "Mic");
    auto stream = microphone_stream("Mic");
    // Taken before the stream is moved into the state. This is a borrowed pointer, so it may only
    // be read while some source still holds the stream.
    GstElement* pipeline = stream.audio_track->bridge->pipeline()->element();
    gst_test::GoneWatch gone(pipeline);
    ASSERT_TRUE(state_->upsert_media_stream_source(std::move(stream), first));
    EXPECT_EQ(state_->pipeline_monitors.size(), 1u);

    // The second source finds the track through its own key and holds it.
    auto missing = state_->update_audio_resources(second);
    // Two layers are checked: the call itself succeeded, and the boolean inside is false because
    // the track already existed.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    const auto& refs = state_->stream_map.audio_track_refs.at(audio_key("Mic"));
    EXPECT_EQ(refs.source_ids, (std::unordered_set<std::string>{"first", "second"}));

    // Starts after the setup, so only messages from the two releases are searched.
    logging::LogCapture capture;
    state_->remove_source_resources({first});
    EXPECT_EQ(state_->stream_map.streams.size(), 1u);
    EXPECT_TRUE(capture.contains(", ref_count: 1"));
    // "second" still holds the track, so the first release must not stop the pipeline.
    EXPECT_EQ(GST_STATE(pipeline), GST_STATE_PLAYING);

    state_->remove_source_resources({second});
    EXPECT_TRUE(capture.contains(", ref_count: 0"));
    EXPECT_TRUE(capture.contains("Removed media stream: "));
    EXPECT_TRUE(state_->stream_map.streams.empty());
    EXPECT_TRUE(state_->stream_map.audio_track_refs.empty());
    // An empty map alone would not show that the pipeline was freed; the watch waits for the
    // element itself to go away.
    EXPECT_TRUE(gone.wait());
}

TEST_F(StreamMapTest, ARefusedRegistrationLeavesNothingBehind) {
    auto first = microphone_source("first", "Mic");
    ASSERT_TRUE(state_->upsert_media_stream_source(microphone_stream("Mic"), first));
    // Taken after the one valid registration, as the baseline that both refusals must leave
    // unchanged.
    const auto monitors = state_->pipeline_monitors.size();

    // Same key again, then another stream that carries the same audio track.
    auto again = state_->upsert_media_stream_source(microphone_stream("Mic"), microphone_source("other", "Mic"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Media stream already exists with the same key");
    auto clash = microphone_stream("Mic");
    // With a video key added, the stream key is Mic plus Cam and no longer equals the registered
    // Mic-only key. The whole-key check therefore passes and the refusal comes from the audio
    // track alone.
    clash.key.video_track = MediaTrackKey{"Cam", kLocalClient, media_stream::MediaStreamSourceType::Devices,
                                          media_stream::MediaStreamKind::Video, std::nullopt};
    auto refused = state_->upsert_media_stream_source(std::move(clash), microphone_source("other", "Mic"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Audio track already exists in another media stream");

    EXPECT_EQ(state_->stream_map.streams.size(), 1u);
    EXPECT_EQ(state_->stream_map.audio_track_refs.at(audio_key("Mic")).source_ids,
              (std::unordered_set<std::string>{"first"}));
    // The refused stream named "Cam" in its key, so this shows that no video reference was left
    // from it.
    EXPECT_TRUE(state_->stream_map.video_track_refs.empty());
    EXPECT_EQ(state_->pipeline_monitors.size(), monitors);
    for (const auto& [name, entry] : state_->pipeline_monitors) EXPECT_FALSE(entry.source_ids.contains("other"));
}

TEST_F(StreamMapTest, MovingToAnotherMicrophoneReleasesTheOldStream) {
    auto source = microphone_source("s", "Old Mic");
    ASSERT_TRUE(state_->upsert_media_stream_source(microphone_stream("Old Mic"), source));
    ASSERT_TRUE(state_->upsert_media_stream_source(microphone_stream("New Mic"), microphone_source("t", "New Mic")));
    // A source holds one track of a kind at a time: adding "s" to New Mic takes it off Old Mic. It
    // was the only holder there, so the old stream goes too.
    state_->stream_map.add_track_source_ref(audio_key("New Mic"), "s");
    EXPECT_FALSE(state_->stream_map.streams.contains(MediaStreamKey{audio_key("Old Mic"), std::nullopt}));
    EXPECT_EQ(state_->stream_map.audio_track_refs.at(audio_key("New Mic")).source_ids,
              (std::unordered_set<std::string>{"s", "t"}));
    // Adding the same source again counts once.
    state_->stream_map.add_track_source_ref(audio_key("New Mic"), "s");
    EXPECT_EQ(state_->stream_map.audio_track_refs.at(audio_key("New Mic")).count(), 2u);
}

TEST_F(StreamMapTest, SourcesWithoutMediaFindNothing) {
    studio::source::TextSource text;
    text.id = "t";
    EXPECT_EQ(state_->stream_map.find_media_stream_from_source(text), nullptr);
    EXPECT_EQ(state_->stream_map.find_audio_track_from_source_mut(text), nullptr);
    EXPECT_EQ(state_->stream_map.find_video_track_from_source(text), nullptr);
    // Nothing held: removing changes nothing and logs nothing.
    logging::LogCapture capture;
    // No track is held by "t", so the call must tolerate an unknown source id.
    state_->stream_map.remove_track_source_ref("t", media_stream::MediaStreamKind::Audio);
    EXPECT_FALSE(capture.contains("Removed track source ref"));
}

}  // namespace

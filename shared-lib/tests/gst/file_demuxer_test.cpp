/*
 * Plays media fixtures through a real FileDemuxer and checks the events it reports and the state
 * it ends in. The playing tests build the demuxer with make(), which probes the fixture first, and
 * then wait on the shared Events sink for an update that matches. A successful wait uses up the
 * events before its match, so the order of the waits in a test is part of what it asserts. Refused
 * creation and the mapping of numbers and playback states are checked without playing anything.
 */
#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "gst_test_support.hpp"
#include "media_fixtures.hpp"
#include "shared_lib/gst/demuxer/file_demuxer.hpp"
#include "shared_lib/gst/element.hpp"
#include "support/end_runtime.hpp"

namespace {

using namespace shared_lib::gst;
using namespace shared_lib::gst::demuxer;
using gst_test::Fixture;
using pipeline::PipelineState;
using shared_lib::media_stream::MediaStreamKey;
using shared_lib::media_stream::MediaStreamKind;
using shared_lib::media_stream::MediaStreamSourceType;
using shared_lib::media_stream::MediaTrackKey;
using shared_lib::studio::source::AudioSourceData;
using shared_lib::studio::source::FileSource;
using shared_lib::studio::source::PlaybackState;
using shared_lib::studio::source::VideoSourceData;

// Collects the demuxer's events; waits for one that matches.
class Events : public FileUpdateSink {
public:
    void file_updated(FileUpdateEvent event) override {
        // Updates may arrive while the test thread is inside wait_for, so the list and its read
        // position share this one lock.
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }
    // Scans from seen_ and moves it past the match, so events skipped on the way are used up too.
    // With positions 200, 1100, 1200 a wait for >= 1000 takes the second, and the next wait starts
    // at the third. On timeout seen_ stays where it was. The match runs with mutex_ held, so it
    // must not call back into this object.
    bool wait_for(const std::function<bool(const FileUpdateEvent&)>& match,
                  std::chrono::seconds timeout = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = seen_; i < events_.size(); ++i) {
                if (match(events_[i])) {
                    seen_ = i + 1;
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, so a caller can loop over it while new events are appended. It ignores seen_
    // and includes events that a wait has already used up.
    std::vector<FileUpdateEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<FileUpdateEvent> events_;
    // Index of the first event that no wait has used up; guarded by mutex_.
    std::size_t seen_ = 0;
};

MediaTrackKey track(const std::string& name, MediaStreamKind kind) {
    return MediaTrackKey{.name = name,
                         .client_id = "client",
                         .source_type = MediaStreamSourceType::File,
                         .kind = kind,
                         .stream_id = std::nullopt};
}

class FileDemuxerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        runtime_ = shared_lib::async::Runtime::create(2);
        probe_ = utils::file_probe::FileProbe::create().value();
    }
    // The demuxer is a local of the test body, so it is destroyed before this runs and the runtime
    // outlives it.
    void TearDown() override { test_support::end_runtime(runtime_); }

    // A stream that is not asked for stays unset rather than being set to a silent or empty one;
    // the refusal test relies on that difference.
    static FileSource source(bool audio, bool video, bool looping = false,
                             PlaybackState state = PlaybackState::Playing) {
        FileSource s;
        s.playback_state = state;
        s.looping = looping;
        if (audio) s.audio = AudioSourceData{.volume = 1.0};
        if (video) s.video = VideoSourceData{};
        return s;
    }

    // Fills in both tracks whatever the fixture contains: "shown" gives "shown-a" and "shown-v".
    // Tests use different names so that their pipelines and channels do not meet.
    MediaStreamKey key(const std::string& name) const {
        return MediaStreamKey{track(name + "-a", MediaStreamKind::Audio), track(name + "-v", MediaStreamKind::Video)};
    }

    // Through the one-shot probe with a generous limit: the file probe's own
    // 2 s may run out on a loaded machine.
    static utils::MediaProbeData probed_data(const utils::GstFileUri& uri) {
        // The coroutine runs on this thread: run() returns once it has finished, so result is set
        // before it is read below.
        boost::asio::io_context io;
        std::optional<shared_lib::AppResult<utils::MediaProbeData>> result;
        boost::asio::co_spawn(
            io, utils::probe_media_uri(uri, 30'000),
            [&](std::exception_ptr, shared_lib::AppResult<utils::MediaProbeData> r) { result.emplace(std::move(r)); });
        io.run();
        EXPECT_TRUE(result->has_value());
        // A failed probe marks the test as failed but still hands back default data, because an
        // ASSERT cannot be used in a function that returns a value.
        return result->value_or(utils::MediaProbeData{});
    }

    // Registers one visible node, "node-1", which is what lets the hide test pause the file by
    // taking that node away. A given duration replaces the probed one, so 0 stands for a file
    // whose length is unknown.
    shared_lib::AppResult<std::unique_ptr<FileDemuxer>> make(const FileSource& s, const std::string& name,
                                                             Fixture file = Fixture::AudioVideo,
                                                             std::optional<std::uint64_t> duration = std::nullopt) {
        auto uri = utils::GstFileUri::new_local(gst_test::fixture(file)).value();
        auto probed = probed_data(uri);
        if (duration) probed.duration = *duration;
        std::vector<NodeVisibility> nodes{{"node-1", true}};
        return FileDemuxer::create(s, uri, key(name), nodes, runtime_, events_, probe_, probed);
    }

    shared_lib::async::RuntimeHandle runtime_;
    std::shared_ptr<utils::file_probe::FileProbe> probe_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(FileDemuxerTest, PlaysIntoBothChannelsAndStopsPausedAtTheEnd) {
    auto demuxer = make(source(true, true), "to-end");
    ASSERT_TRUE(demuxer.has_value()) << demuxer.error().display();
    auto& d = **demuxer;
    EXPECT_EQ(d.pipeline()->name(), key("to-end").to_string());
    // Accepts 1900 to 2100 ms, since a container's duration need not match the nominal length
    // exactly.
    EXPECT_NEAR(static_cast<double>(d.duration_ms()), 2000.0, 100.0);

    // Video channel: a consumer of its own; audio through the track's bridge.
    auto video =
        gst_test::launch("intervideosrc channel=\"" + d.video()->channel() + "\" ! appsink name=out sync=false");
    // This consumer starts after the demuxer and may see no frame at first; pull() waits for one,
    // and sync=false hands it over without waiting for the clock.
    ASSERT_TRUE(gst_test::play(video.get()));
    auto out = gst_test::child(video.get(), "out");
    GstSample* frame = gst_test::pull(out.get());
    ASSERT_NE(frame, nullptr);
    gst_sample_unref(frame);
    ASSERT_TRUE(d.audio().has_value());
    EXPECT_EQ(d.audio()->pipeline()->name(), "audio_bridge::" + key("to-end").audio_track->to_string());

    // The progress wait comes first: it shows that the file really played before the next wait
    // looks for the stop.
    ASSERT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.position_ms >= 1000; }));
    ASSERT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.state == FileStreamState::Stopped; }));
    EXPECT_EQ(d.state(), FileStreamState::Stopped);
    // Reaching the end leaves the position at the full duration instead of rewinding it.
    EXPECT_EQ(d.position_ms(), d.duration_ms());
    // The pipeline may still be on its way to Paused when the event arrives, so wait for the
    // change to complete before reading the state.
    ASSERT_NE(gst_element_get_state(d.pipeline()->element(), nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(d.pipeline()->current_state(), PipelineState::Paused);
    gst_test::stop(video.get());

    // Played again at its end: starts over from 0.
    ASSERT_TRUE(d.play());
    EXPECT_EQ(d.state(), FileStreamState::Playing);
    // Early events of the first run cannot match here, because the wait for Stopped has already
    // moved past them.
    EXPECT_TRUE(events_->wait_for(
        [](const FileUpdateEvent& e) { return e.state == FileStreamState::Playing && e.position_ms < 1000; }));
}

TEST_F(FileDemuxerTest, LoopingFileStartsOverAndReportsPositionsNearZero) {
    auto demuxer = make(source(false, true, true), "looping", Fixture::VideoOnly);
    ASSERT_TRUE(demuxer.has_value()) << demuxer.error().display();
    ASSERT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.position_ms >= 1000; }));
    // The wait above used up the events up to 1000 ms, so a small position found now must come
    // from a new pass. The lambda that lists the positions runs only when the assertion fails.
    ASSERT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.position_ms < 1000; })) << [&] {
        std::string text;
        for (const auto& e : events_->all()) text += std::to_string(e.position_ms) + " ";
        return text;
    }();
    EXPECT_EQ((*demuxer)->state(), FileStreamState::Playing);
    // Starting over must not show up as a stop, not even for a moment between two passes.
    for (const auto& e : events_->all()) EXPECT_NE(e.state, FileStreamState::Stopped);
}

TEST_F(FileDemuxerTest, HiddenFilePausesAndShownAgainPlaysFromWhereItWas) {
    auto s = source(false, true);
    auto demuxer = make(s, "shown", Fixture::VideoOnly);
    ASSERT_TRUE(demuxer.has_value()) << demuxer.error().display();
    auto& d = **demuxer;
    // "node-1" is the only node so far. With true as the last argument it no longer counts as
    // showing the file, although its visibility still says true, so playback pauses.
    ASSERT_TRUE(d.handle_node_update(s, {"node-1", true}, true));
    EXPECT_EQ(d.state(), FileStreamState::Paused);
    EXPECT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.state == FileStreamState::Paused; }));

    // A node that was not in the list at creation is enough to resume playback.
    ASSERT_TRUE(d.handle_node_update(s, {"node-2", true}, false));
    EXPECT_EQ(d.state(), FileStreamState::Playing);

    // With restartWhenShown it starts from 0.
    s.restart_when_shown = true;
    ASSERT_TRUE(d.handle_node_update(s, {"node-2", false}, false));
    EXPECT_EQ(d.state(), FileStreamState::Paused);
    // Moves well away from 0 while paused, so that the position check below proves a restart and
    // not just a short run.
    ASSERT_TRUE(d.seek(1500));
    ASSERT_TRUE(d.handle_node_update(s, {"node-2", true}, false));
    EXPECT_EQ(d.position_ms(), 0u);
    EXPECT_EQ(d.state(), FileStreamState::Playing);
}

TEST_F(FileDemuxerTest, AFileWithoutDurationIsNotStoppedAtStart) {
    // With a duration of 0 every position is already at or past the end, so a plain comparison of
    // the two would stop the file at once.
    auto demuxer = make(source(false, true), "no-duration", Fixture::VideoOnly, 0);
    ASSERT_TRUE(demuxer.has_value()) << demuxer.error().display();
    // Getting this far shows that playback went on well after the start; the loop below then
    // checks that no other state was reported on the way.
    ASSERT_TRUE(events_->wait_for([](const FileUpdateEvent& e) { return e.position_ms >= 1000; }));
    EXPECT_EQ((*demuxer)->state(), FileStreamState::Playing);
    for (const auto& e : events_->all()) EXPECT_EQ(e.state, FileStreamState::Playing);
}

TEST_F(FileDemuxerTest, SourceThatAsksForWhatTheFileLacksIsRefused) {
    // One refusal: what the source asks for, the file it gets, which track key is removed, and the
    // exact message expected.
    struct Case {
        bool audio;
        bool video;
        Fixture file;
        bool drop_audio_key;
        bool drop_video_key;
        const char* message;
    };
    for (const auto& c : {
             // In the first two cases the file lacks the requested stream. In the last two the
             // file has both streams, but the key lacks the track for the requested one.
             Case{true, false, Fixture::VideoOnly, false, false,
                  "Audio source specified, but no audio stream found in file"},
             Case{false, true, Fixture::AudioOnly, false, false,
                  "Video source specified, but no video stream found in file"},
             Case{true, false, Fixture::AudioVideo, true, false, "Audio track key mismatch"},
             Case{false, true, Fixture::AudioVideo, false, true, "Video track key mismatch"},
         }) {
        SCOPED_TRACE(c.message);
        auto uri = utils::GstFileUri::new_local(gst_test::fixture(c.file)).value();
        auto probed = probed_data(uri);
        auto k = key("refused");
        if (c.drop_audio_key) k.audio_track.reset();
        if (c.drop_video_key) k.video_track.reset();
        // Left empty, as the refusal does not depend on a node showing the file.
        std::vector<NodeVisibility> nodes;
        auto refused = FileDemuxer::create(source(c.audio, c.video), uri, k, nodes, runtime_, events_, probe_, probed);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), c.message);
        // The error carries the key as it was passed in, after the track was removed.
        EXPECT_EQ(refused.error().id(), k.to_string());
    }
}

TEST(FileStreamStateTest, NumbersAndPlaybackStatesMapBothWays) {
    EXPECT_EQ(file_stream_state_from(0), FileStreamState::Stopped);
    EXPECT_EQ(file_stream_state_from(1), FileStreamState::Paused);
    EXPECT_EQ(file_stream_state_from(2), FileStreamState::Playing);
    // A number outside 0 to 2 falls back to Stopped, so an unknown value does not start playback.
    EXPECT_EQ(file_stream_state_from(7), FileStreamState::Stopped);
    for (auto s : {PlaybackState::Playing, PlaybackState::Paused, PlaybackState::Stopped}) {
        EXPECT_EQ(playback_state_of(file_stream_state_from(s)), s);
    }
}

}  // namespace

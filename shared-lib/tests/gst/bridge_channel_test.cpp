/*
 * Runs real GStreamer pipelines in one process to check channels that carry media from a
 * producer's tee to separate consumer pipelines. A test builds a producer, requests a channel from
 * its map and activates it, which links the channel's branch to the tee. Media then goes from
 * source to tee, through the channel's sink bin, out of a channel source in the consumer's
 * pipeline and into an appsink that the test pulls from. Log lines are part of the tested
 * behaviour, so a LogCapture is opened just before the step whose messages count.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/bridge_channel/channel.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using namespace shared_lib::gst;
using namespace shared_lib::gst::bridge_channel;
using namespace shared_lib::gst::pipeline;
using namespace std::chrono_literals;
using shared_lib::AppResult;
using shared_lib::logging::Level;
using shared_lib::logging::LogCapture;

// A running producer: "<source> ! tee allow-not-linked=true", on the shared
// clock like the audio bridges.
struct Producer {
    // The map is given a weak handle, so this is the strong reference on the producer's side.
    // Declared first, it is released last, after the map and the tee.
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> tee;
    std::optional<GstBridgeChannelMap> map;

    Producer(const std::string& name, BridgeChannelKind kind) {
        pipeline =
            GstreamerPipeline::create({.name = name, .use_shared_clock = true, .disable_start_time = true}).value();
        // A live test source produces at the pace of the clock, not as fast as the processor
        // allows, so the stream behaves like a capture device.
        auto src = gst_element(kind == BridgeChannelKind::Audio ? ElementSpec("audiotestsrc").property("is-live", true)
                                                                : ElementSpec("videotestsrc").property("is-live", true))
                       .value();
        // The tee has no branch until a channel is activated. Without allow-not-linked its first
        // push would return not-linked and the source would stop with an error.
        tee = gst_element(ElementSpec("tee").property("allow-not-linked", true)).value();
        // The elements must share a parent before they can be linked, so the chain is added to the
        // pipeline first and linked second.
        GstElement* chain[] = {src.get(), tee.get()};
        EXPECT_TRUE(pipeline->add_elements(chain));
        EXPECT_TRUE(link_elements(chain));
        map.emplace(WeakGstreamerPipeline(*pipeline), tee, kind);
        EXPECT_TRUE(pipeline->set_state(PipelineState::Playing));
    }
};

// A consumer: "<channel source> ! appsink".
struct ChannelConsumer {
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> src;
    GstRef<GstElement> out;

    // mixer_timing is handed on to create_src, where it selects the buffer, latency and period
    // times of an audio source. The default keeps the element's own times.
    explicit ChannelConsumer(const GstBridgeChannel& channel, bool mixer_timing = false) {
        pipeline = GstreamerPipeline::create({.use_shared_clock = true, .disable_start_time = true}).value();
        // The source is derived from the channel's element, and that is the whole connection: no
        // pad link runs between the two pipelines, so either can be built or torn down by itself.
        src = GstBridgeChannel::create_src(channel.channel_element(), channel.kind(), mixer_timing).value();
        // With sync off the appsink hands over samples as they arrive and does not hold them back
        // until their clock time.
        out = gst_element(ElementSpec("appsink").property("sync", false)).value();
        GstElement* chain[] = {src.get(), out.get()};
        EXPECT_TRUE(pipeline->add_elements(chain));
        EXPECT_TRUE(link_elements(chain));
        EXPECT_TRUE(pipeline->set_state(PipelineState::Playing));
    }

    // Samples keep arriving (a few in a row).
    bool flowing(int samples = 3) {
        for (int i = 0; i < samples; ++i) {
            // A null sample ends the check as a failure. A sample that did come belongs to this
            // loop and is released before the next pull.
            GstSample* s = gst_test::pull(out.get());
            if (!s) return false;
            gst_sample_unref(s);
        }
        return true;
    }
};

// Lets a plain test body wait for the activation coroutine: it runs on a private io_context on the
// calling thread, and the completion handler leaves the outcome in a local optional.
AppResult<void> activate(GstBridgeChannel& channel) {
    boost::asio::io_context io;
    std::optional<AppResult<void>> result;
    boost::asio::co_spawn(io, channel.activate(),
                          [&](std::exception_ptr, AppResult<void> r) { result = std::move(r); });
    // run() returns once no work is left, so the handler has already stored the result when it is
    // read below.
    io.run();
    return result.value();
}

class BridgeChannel : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
};

// Takes both kinds through the full life of a channel: requested, consumer attached, activated,
// media received. The kind is part of the names and of the trace, so a failure tells which round
// it came from.
TEST_F(BridgeChannel, AudioAndVideoFlowOnceActivated) {
    for (auto kind : {BridgeChannelKind::Audio, BridgeChannelKind::Video}) {
        SCOPED_TRACE(std::string(to_string(kind)));
        Producer producer(std::string("producer-") + std::string(to_string(kind)), kind);
        auto channel = producer.map->request_channel(std::string("flow-") + std::string(to_string(kind))).value();
        // Requesting a channel already creates its tee pad and its bin, but the two stay unlinked
        // until activation.
        EXPECT_FALSE(gst_pad_is_linked(channel->src_pad()));
        ChannelConsumer consumer(*channel);  // built before activation, like the mixers
        // Opened after the request, so the count below covers activation alone.
        LogCapture capture;
        ASSERT_TRUE(activate(*channel));
        EXPECT_TRUE(gst_pad_is_linked(channel->src_pad()));
        EXPECT_EQ(capture.count("Bridge producer sink element state synchronized: " + channel->name()), 1u);
        EXPECT_TRUE(consumer.flowing());
        // One more sample is pulled after the flow check, because flowing() releases the ones it
        // reads and the caps have to be read from a live sample.
        GstSample* s = gst_test::pull(consumer.out.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gst_test::caps_media_type(s), kind == BridgeChannelKind::Audio ? "audio/x-raw" : "video/x-raw");
        gst_sample_unref(s);
    }
}

// A channel requested without a name gets a random one, and the same string must appear as the
// channel's name, in the log and as the name of its bin.
TEST_F(BridgeChannel, UnnamedChannelGetsAUuidAndTheNameReadsBack) {
    Producer producer("uuid-producer", BridgeChannelKind::Video);
    LogCapture capture;
    auto channel = producer.map->request_channel(std::nullopt).value();
    const std::string name = channel->name();
    // The pattern is that of a version 4 UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << name;
    EXPECT_EQ(capture.count("Created bin: " + name), 1u);
    EXPECT_EQ(std::string(GST_OBJECT_NAME(channel->sink_bin())), name);

    // The name can also be recovered from the channel's element alone, without the channel object.
    // The kind is passed along with it.
    auto named = producer.map->request_channel("given").value();
    EXPECT_EQ(GstBridgeChannel::channel_id(named->channel_element(), BridgeChannelKind::Video), "given");
}

// The channel's name becomes its bin's name, and GStreamer requires unique names among the
// children of a bin, so the second request fails when its bin is added.
TEST_F(BridgeChannel, ANameUsedTwiceOnOneProducerIsRefused) {
    Producer producer("twice-producer", BridgeChannelKind::Audio);
    auto first = producer.map->request_channel("same").value();
    auto second = producer.map->request_channel("same");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), R"(Failed to add bin "same" to pipeline)");
    // The one pad left belongs to the first channel, which is still held. A refused request must
    // not leave a pad of its own on the tee.
    EXPECT_EQ(producer.tee->numsrcpads, 1);
}

TEST_F(BridgeChannel, MixerTimingSetsTheAudioSourceTimes) {
    Producer producer("timing-producer", BridgeChannelKind::Audio);
    auto channel = producer.map->request_channel("timed").value();
    struct Case {
        bool mixer_timing;
        guint64 buffer, latency, period;
    };
    // The expected values without mixer timing are read from a fresh interaudiosrc, so the test
    // does not depend on what the plugin's defaults are.
    GstRef<GstElement> defaults = gst_element(ElementSpec("interaudiosrc")).value();
    guint64 db = 0, dl = 0, dp = 0;
    g_object_get(defaults.get(), "buffer-time", &db, "latency-time", &dl, "period-time", &dp, nullptr);
    // Times are in nanoseconds: 60'000'000 is a 60 ms buffer and 40'000'000 a latency of 40 ms.
    // The second case proves that the flag leaves all three properties untouched when it is off.
    for (const Case& c : {Case{true, 60'000'000, 40'000'000, kMixerPeriodNs}, Case{false, db, dl, dp}}) {
        auto src =
            GstBridgeChannel::create_src(channel->channel_element(), BridgeChannelKind::Audio, c.mixer_timing).value();
        // g_object_get writes through untyped pointers, so these variables must have exactly the
        // width of the properties, 64 bits. The channel string comes back as a copy to be freed
        // here.
        guint64 b = 0, l = 0, p = 0;
        gchar* name = nullptr;
        g_object_get(src.get(), "buffer-time", &b, "latency-time", &l, "period-time", &p, "channel", &name, nullptr);
        EXPECT_EQ(b, c.buffer);
        EXPECT_EQ(l, c.latency);
        EXPECT_EQ(p, c.period);
        EXPECT_STREQ(name, "timed");
        g_free(name);
    }
}

// A mixer's source cuts what it reads into buffers of its period: a second
// of sound is a hundred buffers, not thousands, each of which every mixer
// that takes the source pays for, sound or silence.
TEST_F(BridgeChannel, AMixersAudioSourceMakesAHundredBuffersASecond) {
    Producer producer("period-producer", BridgeChannelKind::Audio);
    auto channel = producer.map->request_channel("counted").value();
    // Filled by the consumer's streaming thread and read by the test, hence the mutex. It is
    // declared before the consumer, so it is destroyed after it and the probe's pointer stays
    // good.
    struct Count {
        std::mutex mutex;
        std::condition_variable filled;
        std::uint64_t buffers = 0;
        GstClockTime covered = 0;
    } count;
    ChannelConsumer consumer(*channel, true);
    GstRef<GstPad> pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(consumer.src.get(), "src"));
    // The probe sits on the source's own output, so it counts the buffers as the source cuts them,
    // before the appsink is involved.
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto& c = *static_cast<Count*>(data);
            std::lock_guard lock(c.mutex);
            ++c.buffers;
            const GstClockTime duration = GST_BUFFER_DURATION(GST_PAD_PROBE_INFO_BUFFER(info));
            // A buffer without a duration still counts as a buffer but adds no covered time, since
            // the invalid marker is the largest 64-bit value and would end the wait at once.
            if (GST_CLOCK_TIME_IS_VALID(duration)) c.covered += duration;
            c.filled.notify_all();
            return GST_PAD_PROBE_OK;
        },
        &count, nullptr);
    ASSERT_TRUE(activate(*channel));
    std::unique_lock lock(count.mutex);
    // The wait is measured in media time, not wall time: it ends when the durations add up to one
    // second. The 20 s only bound a stream that stalls.
    ASSERT_TRUE(count.filled.wait_for(lock, 20s, [&] { return count.covered >= GST_SECOND; }))
        << "a second of sound did not come";
    // The lock is still held, so the count cannot move between the wait and this check. A hundred
    // buffers are expected and ten more are tolerated.
    EXPECT_LE(count.buffers, 110u) << "buffers for one second of sound";
}

// A producer held up now and then, as one on a starved processor is: a live
// tone whose streaming thread stops for 150 ms every 25th buffer of 10 ms
// and then catches up, handing over what it owed in a bunch.
struct LateTone {
    // With buffers of 10 ms, 25 of them are 250 ms of tone between one hold and the next.
    static constexpr int kEvery = 25;
    static constexpr auto kHold = 150ms;
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> tee;
    std::optional<GstBridgeChannelMap> map;
    // Both counters are changed on the streaming thread, and the test reads holds while the tone
    // is still running, so they are atomic.
    std::atomic<int> buffers = 0;
    std::atomic<int> holds = 0;

    LateTone() {
        pipeline =
            GstreamerPipeline::create({.name = "late-tone", .use_shared_clock = true, .disable_start_time = true})
                .value();
        // 480 samples at 48000 per second make each buffer 10 ms long.
        auto src = gst_element(ElementSpec("audiotestsrc")
                                   .property("is-live", true)
                                   .property("samplesperbuffer", 480)
                                   .property("volume", 0.8))
                       .value();
        // The format is fixed because receive_late_tone reads raw memory: two channels of 16-bit
        // samples, 4 bytes to a frame, 48000 frames a second.
        auto caps = gst_element(ElementSpec("capsfilter")
                                    .property("caps", caps_value(gst_caps_from_string(
                                                          "audio/x-raw,format=S16LE,rate=48000,channels=2"))))
                        .value();
        tee = gst_element(ElementSpec("tee").property("allow-not-linked", true)).value();
        GstElement* chain[] = {src.get(), caps.get(), tee.get()};
        EXPECT_TRUE(pipeline->add_elements(chain));
        EXPECT_TRUE(link_elements(chain));
        GstRef<GstPad> out = GstRef<GstPad>::adopt(gst_element_get_static_pad(src.get(), "src"));
        // The probe runs on the source's streaming thread, so sleeping in it stalls the source
        // itself. It receives this object's address, so the object must stay where it is while the
        // pipeline runs.
        gst_pad_add_probe(
            out.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                auto& tone = *static_cast<LateTone*>(data);
                // The count is raised before the test, so the holds fall on buffers 25, 50, 75 and
                // so on, and the first buffer passes at once. A hold is counted after its sleep is
                // over.
                if (++tone.buffers % kEvery == 0) {
                    std::this_thread::sleep_for(kHold);
                    ++tone.holds;
                }
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        map.emplace(WeakGstreamerPipeline(*pipeline), tee, BridgeChannelKind::Audio);
        EXPECT_TRUE(pipeline->set_state(PipelineState::Playing));
    }
};

// What a consumer of the late tone received, buffer by buffer.
struct LateToneReceived {
    std::uint64_t frames = 0;
    std::uint64_t longest_zero_run = 0;  // frames in a row with both channels at 0
    // The largest distance, in nanoseconds, between a buffer's stamp and the end of the buffer
    // before it, in either direction: a hole and an overlap both count.
    GstClockTime largest_stamp_step_error = 0;
};

// Reads until at least frames_wanted frames have come. If the stream dries up it returns early
// with fewer, so callers have to check frames before they trust the other two figures.
LateToneReceived receive_late_tone(GstElement* appsink, std::uint64_t frames_wanted) {
    LateToneReceived got;
    // Kept outside the loop, so a silence that spans several buffers is measured as one run.
    std::uint64_t zero_run = 0;
    std::optional<GstClockTime> next;
    while (got.frames < frames_wanted) {
        GstSample* sample = gst_test::pull(appsink);
        if (!sample) break;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo m;
        gst_buffer_map(buffer, &m, GST_MAP_READ);
        const auto* pcm = reinterpret_cast<const std::int16_t*>(m.data);
        const std::uint64_t frames = m.size / 4;
        for (std::uint64_t f = 0; f < frames; ++f) {
            // A frame counts as silent when both channels are 0. One channel with sound resets the
            // run.
            zero_run = pcm[2 * f] == 0 && pcm[2 * f + 1] == 0 ? zero_run + 1 : 0;
            got.longest_zero_run = std::max(got.longest_zero_run, zero_run);
        }
        gst_buffer_unmap(buffer, &m);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // There is nothing to compare the first stamp with. The times are unsigned, so the smaller
        // is subtracted from the larger to keep the difference from wrapping.
        if (next && GST_CLOCK_TIME_IS_VALID(pts))
            got.largest_stamp_step_error =
                std::max<GstClockTime>(got.largest_stamp_step_error, pts > *next ? pts - *next : *next - pts);
        // The end of this buffer is where the next should start: 480 frames give 480 * 1000000000
        // / 48000 = 10000000 ns. If the next stamp came 160 ms after this one instead of 10 ms,
        // the error would be 150 ms.
        if (GST_CLOCK_TIME_IS_VALID(pts)) next = pts + gst_util_uint64_scale(frames, GST_SECOND, 48000);
        got.frames += frames;
        gst_sample_unref(sample);
    }
    return got;
}

// The guests' publisher reads its microphone through a stamped channel: a
// producer that is late loses nothing on the way and gains no silence, each
// buffer keeping the time it was made for, so the encoder sends the tone
// whole and the other side's jitter buffer places it. (A paced channel's
// source fills every such wait with silence and plays the late tone after
// it: 150 ms of zeros each time.)
TEST_F(BridgeChannel, AStampedAudioChannelCarriesALateProducersToneWholeOnItsStamps) {
    LateTone tone;
    auto channel = tone.map->request_channel("late-stamped", ChannelTiming::Stamped).value();
    EXPECT_EQ(channel->kind(), BridgeChannelKind::StampedAudio);
    EXPECT_EQ(channel->name(), "late-stamped");
    ChannelConsumer consumer(*channel);
    ASSERT_TRUE(activate(*channel));
    // Two seconds of tone: at least three holds of the producer.
    const LateToneReceived got = receive_late_tone(consumer.out.get(), 2 * 48000);
    ASSERT_GE(got.frames, 2u * 48000) << "two seconds of the tone did not come";
    // Two seconds are 200 buffers, which leaves room for eight holds. Three are enough to prove
    // that the tone really was late, without which the checks below would show nothing.
    EXPECT_GE(tone.holds.load(), 3) << "the producer was not held up";
    // A sine at 0.8 of the scale is never at 0 for two frames in a row.
    EXPECT_LE(got.longest_zero_run, 2u) << "silence came with the tone";
    // The 1 ms allowed is a tenth of one source buffer, so a single lost buffer would fail here.
    EXPECT_LE(got.largest_stamp_step_error, GST_MSECOND) << "the stamps leave a hole or overlap";
}

TEST_F(BridgeChannel, ActivationReportsABranchThatCannotTakeTheProducersState) {
    // Another pipeline already produces under the channel's name: the
    // branch's quillmoorintersink refuses to start.
    auto squatter = gst_element(ElementSpec("quillmoorintersink").property("producer-name", "taken")).value();
    // The element is moved to READY by hand, outside any pipeline, and keeps the name while the
    // channel is activated.
    ASSERT_NE(gst_element_set_state(squatter.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    Producer producer("refused-producer", BridgeChannelKind::Video);
    // The request succeeds although the name is taken elsewhere. The clash appears when activation
    // brings the branch to the producer's state.
    auto channel = producer.map->request_channel("taken").value();
    LogCapture capture;
    auto activated = activate(*channel);
    ASSERT_FALSE(activated.has_value());
    EXPECT_TRUE(capture.contains("Failed to sync sink element state: "));
    // GStreamer wants an element in NULL before its last reference goes, and this one has no
    // pipeline to do that for it.
    gst_element_set_state(squatter.get(), GST_STATE_NULL);
}

// Activating twice is harmless: the second call also returns success and leaves one warning. The
// capture starts between the two calls, so lines from the first are not counted.
TEST_F(BridgeChannel, SecondActivationOnlyWarns) {
    Producer producer("again-producer", BridgeChannelKind::Audio);
    auto channel = producer.map->request_channel("again").value();
    ASSERT_TRUE(activate(*channel));
    LogCapture capture;
    ASSERT_TRUE(activate(*channel));
    auto warnings = capture.records(std::string(bridge_channel::kLogTarget), Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Channel is already active: again");
}

// Both channels hang on one tee, so taking one branch out of the running producer must not disturb
// the stream of the other.
TEST_F(BridgeChannel, DroppingOneChannelLeavesTheOthersFlowing) {
    Producer producer("drop-producer", BridgeChannelKind::Audio);
    auto kept = producer.map->request_channel("kept").value();
    auto dropped = producer.map->request_channel("dropped").value();
    ASSERT_TRUE(activate(*kept));
    ASSERT_TRUE(activate(*dropped));
    ChannelConsumer kept_consumer(*kept, true);
    ASSERT_TRUE(kept_consumer.flowing());

    LogCapture capture;
    // Releasing the channel removes its branch within this call: the log line, the tee's pad count
    // (two before, one after) and the missing bin are checked straight away, without waiting.
    dropped.reset();
    EXPECT_EQ(capture.count("Bridge channel dropped: dropped"), 1u);
    for (const auto& r : capture.records()) EXPECT_NE(r.level, Level::err) << r.message;
    EXPECT_EQ(producer.tee->numsrcpads, 1);
    EXPECT_EQ(gst_test::child(producer.pipeline->element(), "dropped").get(), nullptr);
    // The first pulls may return samples queued before the drop, so a longer run is asked for than
    // the three above.
    EXPECT_TRUE(kept_consumer.flowing(10));
}

TEST_F(BridgeChannel, DroppingAfterTheProducerIsGoneOnlySaysSo) {
    auto producer = std::make_unique<Producer>("gone-producer", BridgeChannelKind::Video);
    auto channel = producer->map->request_channel("orphan").value();
    ASSERT_TRUE(activate(*channel));
    // The map, the tee reference and the strong pipeline reference go here, while the channel
    // still exists. It then has to cope with a weak handle whose pipeline has been given up.
    producer.reset();
    LogCapture capture;
    channel.reset();
    auto records = capture.records(std::string(bridge_channel::kLogTarget));
    // Exactly one record may come from the channel's log target, so a warning about the missing
    // pipeline would fail the test as well.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Bridge channel dropped: orphan");
    for (const auto& r : capture.records()) EXPECT_NE(r.level, Level::err) << r.message;
}

TEST_F(BridgeChannel, DebugFormListsTheSevenFields) {
    Producer producer("debug-producer", BridgeChannelKind::Audio);
    auto channel = producer.map->request_channel("dbg").value();
    const std::string text = debug_form(channel).compact();
    // The text is pinned at both ends: the first four fields here and the kind below. What lies
    // between them is left open. src_0 is the name of the first pad requested from the tee.
    EXPECT_TRUE(
        text.starts_with("Some(GstBridgeChannel { src_pad: Pad(\"src_0\"), sink_pad: GhostPad(\"sink\"), "
                         "sink_bin: Bin(\"dbg\"), pipeline: WeakGstreamerPipeline { name: \"debug-producer\" }"))
        << text;
    EXPECT_TRUE(text.ends_with("kind: Audio })")) << text;
    // A null channel is a valid argument and prints as None, where a present one is wrapped in
    // Some.
    EXPECT_EQ(debug_form(nullptr).compact(), "None");
}

}  // namespace

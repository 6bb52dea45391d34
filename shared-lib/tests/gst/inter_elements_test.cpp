#include <gst/app/app.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst_test_support.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"

namespace {

using namespace gst_test;
using namespace std::chrono_literals;

class InterElements : public ::testing::Test {
protected:
    void SetUp() override { ensure_gstreamer(); }
};

struct Pair {
    GstRef<GstElement> producer;
    GstRef<GstElement> consumer;
    GstRef<GstElement> out;
};

Pair video_pair(const std::string& name, const std::string& producer_tail = "") {
    Pair p;
    p.producer = launch(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! quillmoorintersink name=sink "
        "producer-name=" +
        name + producer_tail);
    // wait-on-eos=false: the EOS message must not wait for the test to pull every sample.
    p.consumer = launch("quillmoorintersrc name=src producer-name=" + name +
                        " ! "
                        "appsink name=out sync=false wait-on-eos=false");
    p.out = child(p.consumer.get(), "out");
    return p;
}

// Pulls every sample the consumer's sink gets until none comes for `quiet`:
// `expected` of them, and then the consumer's end of stream.
void expect_samples_then_end(GstElement* consumer, GstElement* out, int expected, std::chrono::milliseconds quiet) {
    int samples = 0;
    while (GstSample* s = pull(out, quiet)) {
        ++samples;
        gst_sample_unref(s);
    }
    EXPECT_EQ(samples, expected);
    GstMessage* eos = wait_message(consumer, GST_MESSAGE_EOS);
    ASSERT_NE(eos, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
    gst_message_unref(eos);
}

TEST_F(InterElements, VideoBuffersAndCapsCrossToTheConsumer) {
    auto p = video_pair("video-flow");
    ASSERT_TRUE(play(p.producer.get()));
    ASSERT_TRUE(play(p.consumer.get()));
    for (int i = 0; i < 3; ++i) {
        GstSample* sample = pull(p.out.get());
        ASSERT_NE(sample, nullptr) << "no sample " << i;
        EXPECT_EQ(caps_media_type(sample), "video/x-raw");
        EXPECT_EQ(caps_int(sample, "width"), 320);
        EXPECT_EQ(caps_int(sample, "height"), 240);
        gst_sample_unref(sample);
    }
    stop(p.consumer.get());
    stop(p.producer.get());
}

// A live producer that syncs hands each buffer on at its time: the
// producer's pipeline reckons no latency for the handing over (a sink's
// default processing deadline held every buffer 20 ms before any consumer
// had it).
TEST_F(InterElements, ALiveProducerHandsItsBuffersOnWithNoLatencyOfItsOwn) {
    auto p = video_pair("video-no-deadline");
    ASSERT_TRUE(play(p.producer.get()));
    ASSERT_TRUE(play(p.consumer.get()));
    GstSample* sample = pull(p.out.get());
    ASSERT_NE(sample, nullptr);
    gst_sample_unref(sample);
    // The pipeline's latency is its source's (a frame of the test pattern)
    // and nothing more.
    auto min_latency = [](auto ask) {
        GstQuery* query = gst_query_new_latency();
        gboolean live = FALSE;
        GstClockTime min = GST_CLOCK_TIME_NONE;
        if (ask(query)) gst_query_parse_latency(query, &live, &min, nullptr);
        gst_query_unref(query);
        return live ? min : GST_CLOCK_TIME_NONE;
    };
    auto sink = child(p.producer.get(), "sink");
    auto sink_pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    const GstClockTime upstream = min_latency([&](GstQuery* q) { return gst_pad_peer_query(sink_pad.get(), q); });
    const GstClockTime whole = min_latency([&](GstQuery* q) { return gst_element_query(p.producer.get(), q); });
    ASSERT_NE(upstream, GST_CLOCK_TIME_NONE);
    EXPECT_EQ(whole, upstream) << "the producer adds " << (whole - upstream) / GST_MSECOND << " ms to its source's";
    stop(p.consumer.get());
    stop(p.producer.get());
}

TEST_F(InterElements, AudioCrossesWithItsFormat) {
    auto producer = launch(
        "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2,format=S16LE ! "
        "quillmoorintersink producer-name=audio-flow");
    auto consumer = launch("quillmoorintersrc producer-name=audio-flow ! appsink name=out sync=false");
    auto out = child(consumer.get(), "out");
    ASSERT_TRUE(play(consumer.get()));
    ASSERT_TRUE(play(producer.get()));
    GstSample* sample = pull(out.get());
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(caps_media_type(sample), "audio/x-raw");
    EXPECT_EQ(caps_int(sample, "rate"), 48000);
    EXPECT_EQ(caps_int(sample, "channels"), 2);
    gst_sample_unref(sample);
    stop(producer.get());
    stop(consumer.get());
}

TEST_F(InterElements, ConsumerStartedFirstWaitsThenReceivesEveryBufferAndEos) {
    auto producer = launch("videotestsrc num-buffers=5 ! quillmoorintersink producer-name=late-producer");
    auto consumer = launch("quillmoorintersrc producer-name=late-producer ! appsink name=out sync=false");
    auto out = child(consumer.get(), "out");
    ASSERT_TRUE(play(consumer.get()));
    // A live source with no producer: nothing flows, and nothing fails.
    GstSample* early = pull(out.get(), 200ms);
    EXPECT_EQ(early, nullptr);
    if (early) gst_sample_unref(early);

    ASSERT_TRUE(play(producer.get()));
    expect_samples_then_end(consumer.get(), out.get(), 5, 5s);
    stop(consumer.get());
    stop(producer.get());
}

// A producer that sends three pictures and falls silent (its end is not
// passed on): a consumer with "repeat-after" holds the last picture, sent
// again on a time line that goes on, and says it may be that late; one
// without sends nothing more and adds no latency. A repeat may also come
// between two pictures of a producer held up that long (a busy machine).
TEST_F(InterElements, ASilentProducerLeavesItsLastFrameRepeatedOnlyWhenAsked) {
    struct Case {
        const char* name;
        guint64 repeat_after;
    };
    struct Frame {
        GstClockTime pts;
        std::string picture;
        std::optional<GstClockTime> clock_time;
    };
    for (const Case& c : {Case{"silent-plain", 0}, Case{"silent-held", 50 * GST_MSECOND}}) {
        SCOPED_TRACE(c.name);
        // The ball moves with every picture.
        auto producer = launch(
            "videotestsrc num-buffers=3 is-live=true pattern=ball ! video/x-raw,width=64,height=48 "
            "! quillmoorintersink event-types=\"<custom-downstream>\" producer-name=" +
            std::string(c.name));
        auto consumer = launch("quillmoorintersrc name=src repeat-after=" + std::to_string(c.repeat_after) +
                               " producer-name=" + c.name + " ! appsink name=out sync=false");
        auto out = child(consumer.get(), "out");
        ASSERT_TRUE(play(consumer.get()));
        ASSERT_TRUE(play(producer.get()));
        // The three pictures, then (when held) three more frames.
        std::vector<Frame> frames;
        std::size_t pictures = 0, after_last = 0;
        while (after_last < 3) {
            GstSample* sample = pull(out.get(), pictures < 3 ? 5s : 1s);
            if (!sample) break;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            GstMapInfo map;
            ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            Frame frame{GST_BUFFER_PTS(buffer), std::string(reinterpret_cast<const char*>(map.data), map.size),
                        shared_lib::gst::inter::clock_time_of(buffer)};
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
            if (frames.empty() || frame.picture != frames.back().picture) {
                ++pictures;
            } else {
                EXPECT_GE(frame.pts, frames.back().pts + c.repeat_after) << "a repeat before its time";
            }
            if (pictures == 3 && frames.size() >= 1 && frame.picture == frames.back().picture) ++after_last;
            frames.push_back(std::move(frame));
        }
        auto source = child(consumer.get(), "src");
        auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(source.get(), "src"));
        GstQuery* latency = gst_query_new_latency();
        ASSERT_TRUE(gst_pad_query(pad.get(), latency));
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(latency, &live, &min, &max);
        gst_query_unref(latency);
        stop(consumer.get());
        stop(producer.get());
        EXPECT_TRUE(live);
        EXPECT_EQ(pictures, 3u);
        // Each buffer, a repeat too, tells the clock time its time stands
        // for: the producer's base time on from its running time.
        const GstClockTime base = gst_element_get_base_time(producer.get());
        for (const auto& f : frames) {
            ASSERT_TRUE(f.clock_time);
            EXPECT_EQ(*f.clock_time, f.pts + base);
        }
        if (c.repeat_after == 0) {
            EXPECT_EQ(frames.size(), 3u);
            EXPECT_EQ(min, 0u);
        } else {
            EXPECT_EQ(after_last, 3u) << "the last picture is held";
            EXPECT_GE(min, c.repeat_after);
        }
    }
}

struct SeenEvents {
    std::atomic<int> markers{0};
    std::atomic<int> ignored{0};
};

GstPadProbeReturn count_custom_events(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* seen = static_cast<SeenEvents*>(data);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = gst_event_get_structure(event);
    if (s && gst_structure_has_name(s, "qm-marker")) ++seen->markers;
    if (s && gst_structure_has_name(s, "qm-ignored")) ++seen->ignored;
    return GST_PAD_PROBE_OK;
}

TEST_F(InterElements, ListedEventTypesCrossAndOthersDoNot) {
    auto p = video_pair("events", " event-types=\"<eos, custom-downstream>\"");
    SeenEvents seen;
    GstPad* out_pad = gst_element_get_static_pad(p.out.get(), "sink");
    gst_pad_add_probe(out_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, count_custom_events, &seen, nullptr);
    gst_object_unref(out_pad);
    ASSERT_TRUE(play(p.producer.get()));
    ASSERT_TRUE(play(p.consumer.get()));
    GstSample* first = pull(p.out.get());
    ASSERT_NE(first, nullptr);
    gst_sample_unref(first);

    auto sink = child(p.producer.get(), "sink");
    GstPad* sink_pad = gst_element_get_static_pad(sink.get(), "sink");
    gst_pad_send_event(sink_pad,
                       gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM_OOB, gst_structure_new_empty("qm-ignored")));
    gst_pad_send_event(sink_pad,
                       gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, gst_structure_new_empty("qm-marker")));
    gst_object_unref(sink_pad);
    // The serialized marker reaches the consumer's sink ahead of later buffers.
    for (int i = 0; i < 100 && seen.markers == 0; ++i) {
        if (GstSample* s = pull(p.out.get(), 1s)) gst_sample_unref(s);
    }
    EXPECT_EQ(seen.markers, 1);
    EXPECT_EQ(seen.ignored, 0);

    gst_element_send_event(p.producer.get(), gst_event_new_eos());
    GstMessage* eos = wait_message(p.consumer.get(), GST_MESSAGE_EOS);
    ASSERT_NE(eos, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
    gst_message_unref(eos);
    stop(p.consumer.get());
    stop(p.producer.get());
}

// An end sent to a consumer whose downstream is held up (an encoder behind)
// comes after the buffers it holds by then.
TEST_F(InterElements, AnEndSentToAHeldUpConsumerFollowsWhatItHolds) {
    // The producer's own end is not passed on: the end comes from the test.
    auto producer = launch(
        "videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! "
        "quillmoorintersink producer-name=held-end event-types=\"<flush-stop>\"");
    auto consumer = launch(
        "quillmoorintersrc name=src producer-name=held-end ! "
        "appsink name=out sync=false wait-on-eos=false");
    auto out = child(consumer.get(), "out");
    auto src = child(consumer.get(), "src");
    GstPad* src_pad = gst_element_get_static_pad(src.get(), "src");
    const gulong hold = gst_pad_add_probe(
        src_pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    ASSERT_TRUE(play(consumer.get()));
    ASSERT_TRUE(play(producer.get()));
    GstMessage* produced = wait_message(producer.get(), GST_MESSAGE_EOS);
    ASSERT_NE(produced, nullptr);
    gst_message_unref(produced);

    ASSERT_TRUE(gst_element_send_event(src.get(), gst_event_new_eos()));
    gst_pad_remove_probe(src_pad, hold);
    gst_object_unref(src_pad);
    expect_samples_then_end(consumer.get(), out.get(), 5, 2s);
    stop(consumer.get());
    stop(producer.get());
}

// Counts the frames appsrc throws away from a full queue, from its own log.
class AppSrcDrops {
public:
    AppSrcDrops() {
        category_ = _gst_debug_get_category("appsrc");
        if (category_) {
            old_threshold_ = gst_debug_category_get_threshold(category_);
            gst_debug_category_set_threshold(category_, GST_LEVEL_DEBUG);
        }
        gst_debug_add_log_function(&AppSrcDrops::log, this, nullptr);
        // appsrc's debug lines would otherwise flood the test's output.
        printed_ = gst_debug_remove_log_function(gst_debug_log_default) > 0;
    }
    ~AppSrcDrops() {
        if (printed_) gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
        gst_debug_remove_log_function_by_data(this);
        if (category_) gst_debug_category_set_threshold(category_, old_threshold_);
    }
    AppSrcDrops(const AppSrcDrops&) = delete;
    AppSrcDrops& operator=(const AppSrcDrops&) = delete;

    bool watching() const { return category_ != nullptr; }
    int count() const { return drops_.load(); }

private:
    static void log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                    GstDebugMessage* message, gpointer data) {
        auto* self = static_cast<AppSrcDrops*>(data);
        if (category != self->category_) return;
        const gchar* text = gst_debug_message_get(message);
        if (text && g_str_has_prefix(text, "Dropping old item")) self->drops_.fetch_add(1);
    }

    GstDebugCategory* category_ = nullptr;
    GstDebugLevel old_threshold_ = GST_LEVEL_NONE;
    bool printed_ = false;
    std::atomic<int> drops_{0};
};

// Counts the frames a producer's sink takes in.
struct FramesMade {
    std::atomic<int> count{0};
    bool wait_for(int more, std::chrono::seconds timeout = std::chrono::seconds(20)) const {
        const int target = count.load() + more;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count.load() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// A consumer that is not playing (paused before it ever played, or paused
// again after playing) is handed nothing while the producer runs on: its
// queue would hold half a second and then drop one frame for every frame
// made. Once it plays it has the producer's frames again at once.
TEST_F(InterElements, AConsumerThatIsNotPlayingIsHandedNothingToDrop) {
    auto producer = launch(
        "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
        "quillmoorintersink name=sink producer-name=unwatched");
    auto consumer =
        launch("quillmoorintersrc producer-name=unwatched ! appsink name=out sync=false max-buffers=1 drop=true");
    auto out = child(consumer.get(), "out");
    // After the pipelines: appsrc's debug category exists once one is made.
    AppSrcDrops drops;
    ASSERT_TRUE(drops.watching()) << "appsrc's debug category is missing";
    FramesMade made;
    auto sink = child(producer.get(), "sink");
    GstPad* sink_pad = gst_element_get_static_pad(sink.get(), "sink");
    gst_pad_add_probe(
        sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<FramesMade*>(data)->count.fetch_add(1);
            return GST_PAD_PROBE_OK;
        },
        &made, nullptr);
    gst_object_unref(sink_pad);

    ASSERT_TRUE(play(consumer.get(), GST_STATE_PAUSED));
    ASSERT_TRUE(play(producer.get()));
    // Two seconds of frames: four times what the consumer's queue holds.
    ASSERT_TRUE(made.wait_for(60));
    EXPECT_EQ(drops.count(), 0) << "frames dropped while the consumer was paused before playing";

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(play(consumer.get()));
        GstSample* sample = pull(out.get(), 5s);
        ASSERT_NE(sample, nullptr) << "round " << round << ": nothing came once the consumer played";
        gst_sample_unref(sample);
        ASSERT_TRUE(play(consumer.get(), GST_STATE_PAUSED));
        ASSERT_TRUE(settle_in(consumer.get(), GST_STATE_PAUSED));
        const int before = drops.count();
        ASSERT_TRUE(made.wait_for(60));
        EXPECT_EQ(drops.count(), before) << "round " << round << ": frames dropped while the consumer was paused";
    }
    stop(consumer.get());
    stop(producer.get());
}

// A consumer held up while its producer goes on: a live picture's consumer
// ("max-buffers" 1) goes on from the producer's newest frame, the frames in
// between given up; by default every frame within the bound (half a second
// of them) is kept for it (what a recording takes).
TEST_F(InterElements, AStalledConsumerResumesFromTheNewestFrameOnlyWhenToldTo) {
    constexpr int kFrames = 12;
    struct Case {
        const char* consumer_options;
        bool newest_only;
    };
    const Case cases[] = {{" max-buffers=1", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consumer_options);
        auto producer = launch(
            "appsrc name=frames is-live=true format=time caps=video/x-raw,format=GRAY8,width=16,height=16,"
            "framerate=30/1 ! quillmoorintersink producer-name=stalled sync=false");
        auto consumer = launch(std::string("quillmoorintersrc producer-name=stalled") + c.consumer_options +
                               " ! fakesink name=out sync=false");
        ASSERT_TRUE(play(consumer.get()));
        ASSERT_TRUE(play(producer.get()));
        auto frames = child(producer.get(), "frames");
        auto out = child(consumer.get(), "out");
        const auto seen = frames_after_a_stall(frames.get(), out.get(), kFrames, 16 * 16);
        ASSERT_FALSE(seen.empty()) << "the newest frame never reached the consumer";
        EXPECT_EQ(seen.front(), 0U) << "the frame the consumer held goes on first";
        if (c.newest_only) {
            // The held frame, at most one that was on its way, the newest.
            EXPECT_LE(seen.size(), 3U);
        } else {
            EXPECT_EQ(seen.size(), std::size_t{kFrames});
        }
        stop(producer.get());
        stop(consumer.get());
    }
}

TEST_F(InterElements, ProducersOfDifferentNamesDoNotMix) {
    auto big = launch(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! "
        "quillmoorintersink producer-name=mix-a");
    auto small = launch(
        "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! "
        "quillmoorintersink producer-name=mix-b");
    auto consumer_a = launch("quillmoorintersrc producer-name=mix-a ! appsink name=out sync=false");
    auto consumer_b = launch("quillmoorintersrc producer-name=mix-b ! appsink name=out sync=false");
    for (auto* e : {big.get(), small.get(), consumer_a.get(), consumer_b.get()}) ASSERT_TRUE(play(e));
    auto out_a = child(consumer_a.get(), "out");
    auto out_b = child(consumer_b.get(), "out");
    for (int i = 0; i < 10; ++i) {
        GstSample* a = pull(out_a.get());
        GstSample* b = pull(out_b.get());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(caps_int(a, "width"), 320);
        EXPECT_EQ(caps_int(b, "width"), 160);
        gst_sample_unref(a);
        gst_sample_unref(b);
    }
    for (auto* e : {consumer_a.get(), consumer_b.get(), big.get(), small.get()}) stop(e);
}

TEST_F(InterElements, SecondRunningProducerOfOneNameIsRefused) {
    auto first = launch("videotestsrc is-live=true ! quillmoorintersink producer-name=taken");
    auto second = launch("videotestsrc is-live=true ! quillmoorintersink producer-name=taken");
    ASSERT_TRUE(play(first.get()));
    EXPECT_EQ(gst_element_set_state(second.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    stop(second.get());
    stop(first.get());
    // Once the first has stopped, the name is free again.
    EXPECT_TRUE(play(second.get()));
    stop(second.get());
}

TEST_F(InterElements, RenamingARunningConsumerFollowsTheNewProducer) {
    auto big = launch(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! "
        "quillmoorintersink producer-name=ren-a");
    auto small = launch(
        "videotestsrc is-live=true ! video/x-raw,width=160,height=120 ! "
        "quillmoorintersink producer-name=ren-b");
    auto consumer = launch(
        "quillmoorintersrc name=src producer-name=ren-a ! "
        "appsink name=out sync=false max-buffers=1 drop=true");
    for (auto* e : {big.get(), small.get(), consumer.get()}) ASSERT_TRUE(play(e));
    auto out = child(consumer.get(), "out");
    GstSample* s = pull(out.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(caps_int(s, "width"), 320);
    gst_sample_unref(s);

    g_object_set(child(consumer.get(), "src").get(), "producer-name", "ren-b", nullptr);
    int width = 0;
    for (int i = 0; i < 50 && width != 160; ++i) {
        if (GstSample* next = pull(out.get())) {
            width = caps_int(next, "width");
            gst_sample_unref(next);
        }
    }
    EXPECT_EQ(width, 160);
    for (auto* e : {consumer.get(), big.get(), small.get()}) stop(e);
}

TEST_F(InterElements, PropertiesReadBackAsSet) {
    GstElement* sink = gst_element_factory_make("quillmoorintersink", nullptr);
    ASSERT_NE(sink, nullptr);
    gst_object_ref_sink(sink);
    gchar* name = nullptr;
    g_object_get(sink, "producer-name", &name, nullptr);
    EXPECT_STREQ(name, "default");
    g_free(name);

    GValue types = G_VALUE_INIT;
    g_value_init(&types, GST_TYPE_ARRAY);
    g_object_get_property(G_OBJECT(sink), "event-types", &types);
    ASSERT_EQ(gst_value_array_get_size(&types), 1u);
    EXPECT_EQ(g_value_get_enum(gst_value_array_get_value(&types, 0)), GST_EVENT_EOS);
    g_value_unset(&types);
    gst_object_unref(sink);
}

// Either side may go first; afterwards nothing of either pipeline is alive,
// and the consumer's app source is no longer held by the producer registry.
TEST_F(InterElements, TeardownInEitherOrderReleasesBothPipelines) {
    for (bool producer_first : {true, false}) {
        SCOPED_TRACE(producer_first ? "producer first" : "consumer first");
        auto p = video_pair(producer_first ? "teardown-p" : "teardown-c");
        ASSERT_TRUE(play(p.producer.get()));
        ASSERT_TRUE(play(p.consumer.get()));
        GstSample* s = pull(p.out.get());
        ASSERT_NE(s, nullptr);
        gst_sample_unref(s);

        GoneWatch producer_gone(p.producer.get());
        GoneWatch consumer_gone(p.consumer.get());
        auto consumer_app_source = child(child(p.consumer.get(), "src").get(), "appsrc");
        ASSERT_TRUE(consumer_app_source);
        GoneWatch app_source_gone(consumer_app_source.get());
        consumer_app_source.reset();
        p.out.reset();
        auto& first = producer_first ? p.producer : p.consumer;
        auto& second = producer_first ? p.consumer : p.producer;
        stop(first.get());
        first.reset();
        // The survivor keeps running on its own.
        if (!producer_first) {
            GstMessage* err = wait_message(second.get(), GST_MESSAGE_ERROR, 0s);
            EXPECT_EQ(err, nullptr);
            if (err) gst_message_unref(err);
        }
        stop(second.get());
        second.reset();
        EXPECT_TRUE(producer_gone.wait());
        EXPECT_TRUE(consumer_gone.wait());
        EXPECT_TRUE(app_source_gone.wait());
    }
}

// On the shared clock and base time, a consumer that renders in sync gets
// the producer's timestamps as they are and keeps pace.
TEST_F(InterElements, SharedClockConsumerPlaysInSync) {
    auto producer = launch(
        "videotestsrc is-live=true ! video/x-raw,framerate=30/1 ! "
        "quillmoorintersink producer-name=synced");
    auto consumer = launch("quillmoorintersrc producer-name=synced ! appsink name=out sync=true");
    auto clock = shared_lib::gst::shared_clock();
    for (auto* p : {producer.get(), consumer.get()}) {
        gst_pipeline_use_clock(GST_PIPELINE(p), clock.get());
        gst_element_set_base_time(p, 0);
        gst_element_set_start_time(p, GST_CLOCK_TIME_NONE);
    }
    ASSERT_TRUE(play(consumer.get()));
    ASSERT_TRUE(play(producer.get()));
    auto out = child(consumer.get(), "out");
    for (int i = 0; i < 10; ++i) {
        GstSample* s = pull(out.get(), 5s);
        ASSERT_NE(s, nullptr) << "sample " << i;
        gst_sample_unref(s);
    }
    stop(producer.get());
    stop(consumer.get());
}

}  // namespace

/*
 * Runs audio bridges as live GStreamer pipelines and checks naming, negotiated settings, volume
 * and mute, level metering, timestamps and echo cancelling. Audio goes from a source element into
 * a bridge, then through a named channel into a separate consumer pipeline that ends in an
 * appsink, where the tests pull samples. Asynchronous calls are driven to completion on the
 * calling thread, while the audio itself moves on GStreamer's streaming threads. Hence the tests
 * activate a bridge before they attach a consumer, and wait with a bound for whatever the
 * streaming side produces.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "gst_test_support.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/audio/dsp.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/pipeline/monitor.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/block_on.hpp"

namespace {

using namespace shared_lib::gst;
using namespace shared_lib::gst::audio;
using namespace shared_lib::gst::pipeline;
using shared_lib::AppResult;
using shared_lib::ErrorCode;
using shared_lib::logging::LogCapture;
using shared_lib::media_stream::audio::AudioSettings;
using shared_lib::media_types::AudioDataFormat;

// Blocks until the coroutine has finished: the completion handler runs inside io.run(), which
// returns once no work is left. That is why the handler may capture the local `result` by
// reference and why `result` is read only afterwards.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T r) { result.emplace(std::move(r)); });
    io.run();
    return std::move(*result);
}

// "<channel source> ! appsink": one consumer of a bridge.
struct Consumer {
    // Members are destroyed in reverse order, so the appsink reference goes first, then the
    // pipeline, and the channel last, after the pipeline that reads from it.
    std::shared_ptr<bridge_channel::GstBridgeChannel> channel;
    std::shared_ptr<GstreamerPipeline> pipeline;
    GstRef<GstElement> out;

    // Builds and starts the consumer, so a constructed one is ready for flowing(). The checks are
    // EXPECT and not ASSERT because a fatal assertion returns from its function, which a
    // constructor does not allow; a failed .value() throws instead.
    Consumer(const AudioBridgeExt& bridge, const std::string& name) {
        channel = bridge.request_source_channel(name).value();
        pipeline = GstreamerPipeline::create({.use_shared_clock = true, .disable_start_time = true}).value();
        auto src = bridge_channel::GstBridgeChannel::create_src(channel->channel_element(),
                                                                bridge_channel::BridgeChannelKind::Audio, false)
                       .value();
        // With sync off the appsink hands over each buffer as it arrives instead of holding it
        // until its timestamp comes up on the clock.
        out = gst_element(ElementSpec("appsink").property("sync", false)).value();
        // Upstream first: the same order serves for adding and for linking. Adding has to come
        // first, since elements are linked within a common parent.
        GstElement* chain[] = {src.get(), out.get()};
        EXPECT_TRUE(pipeline->add_elements(chain));
        EXPECT_TRUE(link_elements(chain));
        EXPECT_TRUE(run(channel->activate()));
        EXPECT_TRUE(pipeline->set_state(PipelineState::Playing));
    }

    // Pulls and discards `samples` samples, so later pulls see only newer ones; the first failed
    // pull ends it with false. It looks at arrival alone: silent samples count as flow.
    bool flowing(int samples = 3) const {
        for (int i = 0; i < samples; ++i) {
            GstSample* s = gst_test::pull(out.get());
            if (!s) return false;
            gst_sample_unref(s);
        }
        return true;
    }
};

// A live source produces at the pace of the clock; a non-live one would run as fast as downstream
// accepts.
GstRef<GstElement> live_tone() { return gst_element(ElementSpec("audiotestsrc").property("is-live", true)).value(); }

class AudioBridge : public ::testing::Test {
protected:
    void SetUp() override { gst_test::ensure_gstreamer(); }
};

TEST_F(AudioBridge, NamesFlowAndSettingsLearnedAfterNegotiation) {
    auto bridge = GstAudioBridge::create("cam", live_tone(), true).value();
    EXPECT_EQ(bridge.pipeline()->name(), "audio_bridge::cam");
    EXPECT_TRUE(gst_test::child(bridge.pipeline()->element(), "level::cam"));
    EXPECT_TRUE(gst_test::child(bridge.pipeline()->element(), "volume::cam"));
    // Must be a gboolean, which is an int: g_object_get writes a whole one through the pointer,
    // more than a C++ bool holds.
    gboolean timestamps = FALSE;
    g_object_get(bridge.source(), "do-timestamp", &timestamps, nullptr);
    EXPECT_TRUE(timestamps);

    auto settings = bridge.audio_settings();
    ASSERT_TRUE(settings);
    {
        // The block lets go of what try_read() returned before update_settings() runs further
        // down.
        auto before = settings->try_read();
        ASSERT_TRUE(before);
        EXPECT_EQ((*before)->sample_rate, 0u);
        EXPECT_EQ((*before)->format, AudioDataFormat::Unknown);
    }
    EXPECT_EQ(bridge.video_settings(), nullptr);

    ASSERT_TRUE(run(bridge.activate()));
    Consumer consumer(bridge, "cam-out");
    ASSERT_TRUE(consumer.flowing());
    // The consumer plays silence while the bridge has sent nothing, and the
    // bridge's new branch may hold it out of PLAYING until that branch
    // prerolls: both are awaited, not assumed from the consumer's flow.
    EXPECT_TRUE(gst_test::settle_in(bridge.pipeline()->element(), GST_STATE_PLAYING));
    EXPECT_TRUE(bridge.is_active());
    auto output_pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(bridge.output(), "sink"));
    // The settings are learned from negotiated caps, so update_settings() is called only once the
    // output's sink pad has them.
    ASSERT_TRUE(gst_test::wait_caps(output_pad.get()));
    ASSERT_TRUE(run(bridge.update_settings()));
    auto after = settings->try_read();
    ASSERT_TRUE(after);
    EXPECT_GT((*after)->sample_rate, 0u);
    EXPECT_NE((*after)->format, AudioDataFormat::Unknown);
    EXPECT_GT((*after)->channels, 0u);
}

// Requests are clamped to 0 to 10: -1 gives 0, 12.5 and infinity give 10, and 2.5 passes
// unchanged. NaN, which compares false with both limits, has to come out as 0. The expected values
// are exact in binary floating point, so plain equality is enough.
TEST_F(AudioBridge, VolumeIsClampedAndSharedByClones) {
    auto bridge = GstAudioBridge::create("vol", live_tone(), false).value();
    auto clone = bridge.dyn_clone();
    struct Case {
        float requested;
        float expected;
    };
    for (auto [requested, expected] :
         {Case{-1.0f, 0.0f}, Case{12.5f, 10.0f}, Case{2.5f, 2.5f}, Case{std::numeric_limits<float>::quiet_NaN(), 0.0f},
          Case{std::numeric_limits<float>::infinity(), 10.0f}}) {
        SCOPED_TRACE(requested);
        EXPECT_EQ(bridge.set_volume(requested).value(), expected);
        EXPECT_EQ(clone->volume().value(), expected);
    }
    // set_mute() answers with the resulting state, hence true after muting and false after
    // unmuting. Each change is made through one handle and seen through the other.
    EXPECT_TRUE(clone->set_mute(true).value());
    EXPECT_TRUE(bridge.muted().value());
    EXPECT_FALSE(bridge.set_mute(false).value());
    EXPECT_EQ(clone->pipeline(), bridge.pipeline());
    EXPECT_EQ(clone->debug_form().compact(), R"(AudioBridge { name: "vol" })");
}

TEST_F(AudioBridge, ChannelBridgeCarriesWhatAnotherPipelineWritesToTheChannel) {
    // The inter elements pass audio by channel name within the process, so the writer and the
    // bridge share no link, only the string "file-track".
    auto writer = gst_test::launch("audiotestsrc is-live=true ! interaudiosink channel=file-track");
    auto bridge = GstAudioBridge::from_channel("file-track", false, "file-track").value();
    ASSERT_TRUE(gst_test::play(writer.get()));
    ASSERT_TRUE(run(bridge.activate()));
    Consumer consumer(bridge, "file-track-out");
    EXPECT_TRUE(consumer.flowing());
    // A pipeline has to be brought down to the NULL state before its last reference goes.
    gst_test::stop(writer.get());
}

TEST_F(AudioBridge, MutedTrackStillFlowsAsSilenceAndOneDroppedConsumerLeavesTheOther) {
    auto bridge = GstAudioBridge::create("two", live_tone(), true).value();
    ASSERT_TRUE(run(bridge.activate()));
    // Held by pointer so that one consumer can be destroyed in mid-stream while the other keeps
    // pulling.
    auto kept = std::make_unique<Consumer>(bridge, "two-kept");
    auto dropped = std::make_unique<Consumer>(bridge, "two-dropped");
    ASSERT_TRUE(kept->flowing());
    ASSERT_TRUE(dropped->flowing());
    ASSERT_TRUE(bridge.set_mute(true).value());
    dropped.reset();
    GstSample* sample = nullptr;
    // Samples queued before the mute may still be loud; later ones are silent.
    bool silent = false;
    for (int i = 0; i < 200 && !silent; ++i) {
        sample = gst_test::pull(kept->out.get());
        ASSERT_NE(sample, nullptr);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        // The size check matters because all_of is true for an empty range, so an empty buffer
        // would pass as silence. The buffer is borrowed from the sample, hence unmapped before the
        // sample is released.
        silent = map.size > 0 && std::all_of(map.data, map.data + map.size, [](guint8 b) { return b == 0; });
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(silent);
}

// The bridge's level element reports only while the bus monitor watches.
class LevelHandler : public monitor::PipelineEventHandler {
public:
    void handle_pipeline_event(const WeakGstreamerPipeline&, const std::set<std::string>& source_ids,
                               GstMessage* message) override {
        // Messages without a structure give null here, so the pointer is tested before its name is
        // read.
        const GstStructure* s = gst_message_get_structure(message);
        if (s && std::string_view(gst_structure_get_name(s)) == "level") {
            ++levels;
            ids = source_ids;
        }
    }
    int levels = 0;
    std::set<std::string> ids;
};

TEST_F(AudioBridge, LevelReadingsReachTheBusMonitorOnlyWhileWatched) {
    auto bridge = GstAudioBridge::create("metered", live_tone(), true).value();
    ASSERT_TRUE(run(bridge.activate()));
    Consumer consumer(bridge, "metered-out");
    ASSERT_TRUE(consumer.flowing(10));
    LevelHandler handler;
    monitor::PipelineMonitorMap map;
    // Not watched yet: nothing but state changes on the bus.
    auto bus = bridge.pipeline()->bus().value();
    // gst_bus_pop does not wait: it returns null on an empty bus, which ends the loop. Each popped
    // message is owned here and must be released.
    while (GstMessage* m = gst_bus_pop(bus.get())) {
        const GstStructure* s = gst_message_get_structure(m);
        EXPECT_FALSE(s && std::string_view(gst_structure_get_name(s)) == "level");
        gst_message_unref(m);
    }
    ASSERT_TRUE(monitor::monitor_source_pipeline(map, *bridge.pipeline(), "source-1"));
    // Drained tick by tick as the engines do: a message awaited on the bus
    // would be taken from the drain under test.
    EXPECT_TRUE(test_support::eventually([&] {
        monitor::drain_buses(map, handler);
        return handler.levels > 0;
    }));
    EXPECT_EQ(handler.ids, std::set<std::string>{"source-1"});
}

TEST_F(AudioBridge, GenericBridgeStampsPushedSamplesWithTheSharedRunningTime) {
    AudioSettings settings;
    settings.format = AudioDataFormat::F32LE;
    auto bridge = GenericAudioBridge::create("web", settings, nullptr).value();

    // The first buffer's stamp, handed over from the streaming thread.
    // The probe owns it: it may outlive a failed test.
    struct FirstStamp {
        std::promise<GstClockTime> promise;
        std::atomic<bool> taken{false};
    };
    // Owned by the probe through the destroy callback passed below. The future is taken first,
    // because the object may be gone as soon as the probe has fired.
    auto* first = new FirstStamp;
    auto stamp = first->promise.get_future();
    auto pad = GstRef<GstPad>::adopt(gst_element_get_static_pad(bridge.output(), "sink"));
    // Installed before activation so that no buffer can pass unseen. Returning REMOVE makes the
    // probe fire once and frees its data; the future stays readable, as its value is already set.
    // The `taken` flag guards against a second set_value, which would throw.
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            auto* f = static_cast<FirstStamp*>(data);
            if (!f->taken.exchange(true)) f->promise.set_value(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
            return GST_PAD_PROBE_REMOVE;
        },
        first, [](gpointer data) { delete static_cast<FirstStamp*>(data); });
    ASSERT_TRUE(run(bridge.activate()));
    // Waits up to ten seconds for the state change to settle. Only an outright failure is refused,
    // since a live pipeline may report NO_PREROLL instead of SUCCESS.
    ASSERT_NE(gst_element_get_state(bridge.pipeline()->element(), nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_FAILURE);
    // 7680 zero bytes: 1920 samples of four bytes each, as F32LE needs.
    ASSERT_TRUE(bridge.push_sample(std::vector<std::uint8_t>(1920 * 4, 0)));
    ASSERT_EQ(stamp.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const GstClockTime stamped = stamp.get();
    // GST_CLOCK_TIME_NONE is the largest 64-bit value, so an unstamped buffer would pass the check
    // for greater than zero below.
    ASSERT_NE(stamped, GST_CLOCK_TIME_NONE);
    // Base time 0 on the shared clock: the running time is the clock's time.
    auto clock = GstRef<GstClock>::adopt(gst_element_get_clock(bridge.source()));
    ASSERT_TRUE(clock);
    // The clock is read after the stamp was taken and does not run backwards, so the stamp cannot
    // be later than this reading.
    EXPECT_LE(stamped, gst_clock_get_time(clock.get()));
    EXPECT_GT(stamped, 0u);

    // At end of stream the app source refuses more.
    ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(bridge.source())), GST_FLOW_OK);
    auto refused = bridge.push_sample(std::vector<std::uint8_t>(1920 * 4));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Failed to send sample to source");
    EXPECT_TRUE(refused.error().cause().has_value());
}

TEST_F(AudioBridge, DspProviderHasNoVolumeAndFeedsADeviceThroughItsEchoCanceller) {
    auto provider = run(AudioDspProvider::create());
    ASSERT_TRUE(provider.has_value()) << provider.error().display();
    const GstAudioBridge& own = (*provider)->bridge();
    EXPECT_EQ(own.pipeline()->name(), "audio_bridge::AudioDspProvider");
    auto no_volume = own.set_volume(1.0f);
    ASSERT_FALSE(no_volume.has_value());
    EXPECT_EQ(no_volume.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(no_volume.error().message(), "Volume element not found");
    EXPECT_EQ(no_volume.error().id(), "AudioDspProvider");

    // The locally played mix, as the audio engine sends it.
    auto mix = gst_test::launch(
        "audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=48000,channels=2 ! "
        "quillmoorintersink producer-name=AudioDspProvider");
    // The mix plays into the producer named after the provider before the controller is requested.
    ASSERT_TRUE(gst_test::play(mix.get()));

    // The element's name matters: it becomes the suffix of the controller's id,
    // "dsp_echo_probe::mic0".
    auto device = gst_element(ElementSpec("audiotestsrc").property("name", "mic0").property("is-live", true)).value();
    // Has to exist before the controller is requested, or the log line checked below would be
    // missed.
    LogCapture capture;
    auto controller = run((*provider)->request_new_controller("mic-track", device));
    ASSERT_TRUE(controller.has_value()) << controller.error().display();
    EXPECT_EQ(controller->id, "dsp_echo_probe::mic0");
    EXPECT_TRUE(capture.contains("Created bin: dsp_echo_probe::mic0"));
    EXPECT_EQ(controller->_dsp_channel->name(), "AudioDspProvider::mic-track");

    // The controller's bin stands in as the bridge's source, so the consumer receives the device's
    // audio after the processing.
    auto bridge = GstAudioBridge::create("mic-track", controller->bin, true).value();
    // Leaves echo cancelling as the only one of these three stages switched on. The closing
    // nullptr ends the variadic property list.
    g_object_set(controller->dsp_element.get(), "echo-cancel", TRUE, "noise-suppression", FALSE, "gain-control", FALSE,
                 nullptr);
    ASSERT_TRUE(run(bridge.activate()));
    Consumer consumer(bridge, "mic-out");
    EXPECT_TRUE(consumer.flowing(5));
    EXPECT_EQ(debug_form(std::optional<DspController>{}).compact(), "None");
    gst_test::stop(mix.get());
}

}  // namespace

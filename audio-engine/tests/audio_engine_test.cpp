/*
 * Runs a whole audio engine against a private sound server and known test tones, and checks what
 * is really heard. The fixture builds a small studio with two cameras and an image, starts the
 * engine on a thread pool and lets the test thread block on its coroutines. Tests send messages or
 * sync requests, then measure loudness at a mixer's output or inspect the mixers under the state
 * lock. BusLog collects bus messages, and a custom GStreamer element that refuses to stop provokes
 * a failing shutdown. The last tests cover requests to an engine whose channel is closed.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>

#include "audio_engine/audio_engine.hpp"
#include "mixer_fixture.hpp"
#include "shared_lib/logging/log.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/block_on.hpp"
#include "support/pulse_server.hpp"
#include "support/requirements.hpp"

namespace {

namespace asio = boost::asio;
using namespace mixer_test;
using namespace audio_engine::audio_engine_state;
using shared_lib::gst::pipeline::WeakGstreamerPipeline;
using shared_lib::media_types::AudioMixerId;
using shared_lib::studio::state::StudioSettings;
using shared_lib::utils::sync::notify_channel;

// Records which pipelines posted what on their buses.
class BusLog final : public audio_engine::PipelineEventHandler {
public:
    // An entry is the pipeline name, a space and GStreamer's name for the message type, such as
    // "AudioMixer::vod state-changed"; saw compares whole entries.
    void handle_pipeline_event(const WeakGstreamerPipeline& pipeline, const std::set<std::string>& source_ids,
                               GstMessage* message) override {
        std::lock_guard lock(mutex_);
        seen_.insert(pipeline.name() + " " + GST_MESSAGE_TYPE_NAME(message));
    }
    bool saw(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return seen_.contains(entry);
    }

private:
    // Mutable so that the const saw can lock it; entries are added by the engine while the test
    // thread polls.
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
};

// An element that will not leave PAUSED while `refuse` is set: a mixer
// pipeline holding it cannot be stopped.
struct Stubborn {
    // GObject requires the parent's structure as the first member, here and in the class
    // structure, since both are accessed through casts to the parent type.
    GstElement parent;
};
struct StubbornClass {
    GstElementClass parent_class;
};
// Atomic because a state change may run on a thread other than the test's.
std::atomic<bool> stubborn_refuses{true};
// Defines stubborn_get_type and stubborn_parent_class, both used below, and expects the two init
// functions by exactly these names.
G_DEFINE_TYPE(Stubborn, stubborn, GST_TYPE_ELEMENT)
GstStateChangeReturn stubborn_change_state(GstElement* element, GstStateChange transition) {
    // Only the step from PAUSED down to READY is refused, so the element can be brought up to
    // PLAYING normally.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY && stubborn_refuses) return GST_STATE_CHANGE_FAILURE;
    return GST_ELEMENT_CLASS(stubborn_parent_class)->change_state(element, transition);
}
// Replaces the virtual function for this class; stubborn_change_state calls the parent's version
// for whatever it lets pass.
void stubborn_class_init(StubbornClass* klass) { GST_ELEMENT_CLASS(klass)->change_state = stubborn_change_state; }
void stubborn_init(Stubborn*) {}

// Owns the sound server, the tone provider, the studio state and the engine. The tests reach the
// engine through run, request and with_mixers, which block the test thread until the work on the
// pool is done.
class AudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        gst_test::ensure_gstreamer();
        // The server has to answer before the engine is created: speakers_sink looks for it once,
        // when the Monitor mixer is built, and otherwise settles for a silent sink.
        if (auto why = pulse_.start()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
        provider_ = std::make_shared<ToneProvider>();
        // Different frequencies and levels, so the loudness of a mix tells which of the two tones
        // are in it.
        provider_->add_tone("cam-a", 440.0, 0.4f);
        provider_->add_tone("cam-b", 1000.0, 0.3f);
        graph_test::GraphFixture f;
        f.scene("main");
        f.camera("cam-a", 640, 360);
        f.camera("cam-b", 640, 360);
        f.image("logo");
        // "cam-a" is shown by an active node and "cam-b" by an inactive one, so at first only the
        // former has a reason to be heard.
        f.place("n-a", "cam-a").in("main");
        f.place("n-b", "cam-b").in("main").inactive();
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        studio_ = std::make_shared<shared_lib::async::RwLock<StudioState>>(std::move(s));
        auto engine = run(audio_engine::AudioEngine::create(provider_, studio_, bus_));
        ASSERT_TRUE(engine) << engine.error().display();
        engine_ = std::move(*engine);
    }
    void TearDown() override {
        // engine_ is null if SetUp stopped early or the test gave the engine up. The engine goes
        // before the server that its speakers are connected to.
        if (engine_) run(engine_->destroy());
        engine_.reset();
        pulse_.stop();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the coroutine ends, and rethrows its exception if it has
        // one. Meant for the test thread, as a pool thread waiting here would be lost to the
        // engine.
        return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    }
    // make is a plain function pointer, so the lambdas passed in must not capture anything. The
    // sending half goes into the message as the reply, the receiving half to send.
    template <typename T>
    AppResult<T> request(AudioMessage (*make)(NotifySender<T>)) {
        auto [reply, receiver] = notify_channel<T>();
        return run(engine_->send<T>(make(std::move(reply)), std::move(receiver)).receive());
    }
    // Returns a copy. The lock is tried, not awaited, and the result is used unchecked, so nobody
    // may hold the write lock at this point.
    Source source(const std::string& id) {
        auto studio = studio_->try_read();
        return *(*studio)->graph.source(id).value();
    }
    // Runs `f` on the mixers while holding the engine state's write lock.
    template <typename F>
    void with_mixers(F f) {
        auto state = run(engine_->get_shared_data());
        // The coroutine refers to captures inside the temporary lambda; that is sound here because
        // run returns only after the coroutine has ended, within the same expression.
        run([&]() -> asio::awaitable<void> {
            auto guard = co_await state->write();
            f(guard->mixers);
        }());
    }

    // Declared first and so destroyed last: the engine and the objects it uses are gone before the
    // threads are.
    asio::thread_pool pool_{2};
    test_support::PulseServer pulse_;
    std::shared_ptr<ToneProvider> provider_;
    std::shared_ptr<BusLog> bus_ = std::make_shared<BusLog>();
    SharedStudioState studio_;
    std::shared_ptr<audio_engine::AudioEngine> engine_;
};

TEST_F(AudioEngineTest, SyncMixesSourcesByTheirMixerSetsAndMutesByNodeRefs) {
    auto a = source("cam-a"), b = source("cam-b"), logo = source("logo");
    // Both cameras are assigned to Vod alone, so the Streaming mixer must stay empty below.
    for (auto* s : {&a, &b}) s->as<shared_lib::studio::source::DevicesSource>()->audio->mixers = {AudioMixerId::Vod};
    // Listens under the key that AudioMixer::create gives the Vod mixer's output.
    Listener vod(MediaTrackKey::for_recorder_audio("vod").to_string());

    // The arguments are the sources to keep, those to remove and the ids to monitor.
    auto synced = run(engine_
                          ->sync_resources(std::make_shared<std::vector<Source>>(std::vector<Source>{a, b, logo}),
                                           std::make_shared<std::vector<Source>>(),
                                           std::make_shared<std::set<std::string>>(std::set<std::string>{"cam-a"}))
                          .receive());
    ASSERT_TRUE(synced) << synced.error().display();
    // "cam-b" is shown by an inactive node only.
    EXPECT_NEAR(vod.rms_near(sine_rms(0.4), 0.03), sine_rms(0.4), 0.03);
    with_mixers([](Mixers& mixers) {
        // Two, although only one is heard: a muted source stays linked to its mixer.
        EXPECT_EQ(mixers.at(AudioMixerId::Vod)->sources().size(), 2u);
        EXPECT_TRUE(mixers.at(AudioMixerId::Streaming)->sources().empty());
        // Monitored, and unmuted since an active node shows it.
        ASSERT_TRUE(mixers.at(AudioMixerId::Monitor)->sources().contains("cam-a"));
        // Starts as TRUE so that the check fails if the property is not read.
        gboolean muted = TRUE;
        g_object_get(mixers.at(AudioMixerId::Monitor)->sources().at("cam-a")->mixer_pad(), "mute", &muted, nullptr);
        EXPECT_FALSE(muted);
    });
    // Devices sources publish to the guests; the image has no audio.
    ASSERT_EQ(provider_->published.size(), 2u);
    EXPECT_EQ(provider_->published[0], ToneProvider::key_of("cam-a"));
    EXPECT_EQ(provider_->published[1], ToneProvider::key_of("cam-b"));

    // Showing "cam-b" and asking for new node references makes it heard.
    run([&]() -> asio::awaitable<void> {
        auto studio = co_await studio_->write();
        // Changes the graph only; the mixers' mute states follow on the UpdateMixerNodeRefs
        // request below.
        studio->graph.node_mut("n-b").value()->active = true;
    }());
    ASSERT_TRUE(
        request<void>([](NotifySender<void> r) -> AudioMessage { return message::UpdateMixerNodeRefs{std::move(r)}; }));
    EXPECT_NEAR(vod.rms_near(sine_rms(0.4, 0.3), 0.03), sine_rms(0.4, 0.3), 0.03);

    // Removed from the studio: out of every mixer.
    auto removed = run(engine_
                           ->sync_resources(std::make_shared<std::vector<Source>>(),
                                            std::make_shared<std::vector<Source>>(std::vector<Source>{a}),
                                            std::make_shared<std::set<std::string>>())
                           .receive());
    ASSERT_TRUE(removed);
    // Only "cam-b" is left, which also shows that removing one source does not disturb the other.
    EXPECT_NEAR(vod.rms_near(sine_rms(0.3), 0.03), sine_rms(0.3), 0.03);
    with_mixers([](Mixers& mixers) { EXPECT_FALSE(mixers.at(AudioMixerId::Monitor)->sources().contains("cam-a")); });
    // The bus monitor drained the mixers' buses.
    EXPECT_TRUE(test_support::eventually([&] { return bus_->saw("AudioMixer::vod state-changed"); }));
}

TEST_F(AudioEngineTest, MonitorRequestsAnswerInOrderAndAnUnknownSourceIsAGraphError) {
    // In each pair the first half answers the request and the second waits for the answer.
    auto [r1, w1] = notify_channel<void>();
    auto [r2, w2] = notify_channel<void>();
    auto [r3, w3] = notify_channel<void>();
    // All three are sent before any answer is awaited. The empty monitor at the end depends on the
    // order: if the removal ran before the addition, "cam-b" would remain.
    auto first = engine_->send<void>(message::AddSourceMonitor{"cam-b", std::move(r1)}, std::move(w1));
    auto second = engine_->send<void>(message::AddSourceMonitor{"nobody", std::move(r2)}, std::move(w2));
    auto third = engine_->send<void>(message::RemoveSourceMonitor{"cam-b", std::move(r3)}, std::move(w3));
    EXPECT_TRUE(run(first.receive()));
    auto unknown = run(second.receive());
    // The failed request in the middle must not keep the third from being carried out.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), shared_lib::errors::ErrorKind::Graph);
    EXPECT_TRUE(run(third.receive()));
    with_mixers([](Mixers& mixers) { EXPECT_TRUE(mixers.at(AudioMixerId::Monitor)->sources().empty()); });
    // The sound server's playing processes: none but what plays here.
    auto processes = request<std::vector<SerializableAudioProcess>>(
        [](NotifySender<std::vector<SerializableAudioProcess>> r) -> AudioMessage {
            return message::LoadAudioProcesses{std::move(r)};
        });
    ASSERT_TRUE(processes) << processes.error().display();
    // An empty list passes as well; what is ruled out is a process other than this one.
    for (const auto& process : *processes) EXPECT_EQ(process.pid, getpid());
    EXPECT_TRUE(request<void>(
        [](NotifySender<void> r) -> AudioMessage { return message::StopAudioProcessRecording{std::move(r)}; }));
    // Removing what the monitor does not hold is fine.
    EXPECT_TRUE(request<void>([](NotifySender<void> r) -> AudioMessage {
        return message::RemoveSourceMonitor{"cam-b", std::move(r)};
    }));
}

TEST_F(AudioEngineTest, TheMonitorMixPlaysOnTheSpeakers) {
    // The private server's null sink stands for the speakers; its monitor
    // source hears what plays there.
    Listener speakers("", "pulsesrc device=quillmoor_test.monitor");
    // Silence beforehand, so the tone measured next can only come from the monitor request.
    EXPECT_LT(speakers.rms(), 0.01);
    ASSERT_TRUE(request<void>([](NotifySender<void> r) -> AudioMessage {
        return message::AddSourceMonitor{"cam-b", std::move(r)};
    }));
    // "cam-b" is heard although its node is inactive: the monitor unmutes what is added to it. The
    // accepted range is about 0.162 to 0.262, well clear of silence.
    EXPECT_NEAR(speakers.rms_near(sine_rms(0.3), 0.05), sine_rms(0.3), 0.05);
    ASSERT_TRUE(request<void>([](NotifySender<void> r) -> AudioMessage {
        return message::RemoveSourceMonitor{"cam-b", std::move(r)};
    }));
    // Waits for the level to fall, since audio already buffered towards the server may still play
    // after the removal.
    EXPECT_LT(speakers.rms_near(0, 0.01), 0.01);
}

// The mixing runs on the mixers' own threads: the engine's loop sleeps
// until a request or a message on a mixer's bus wakes it, and handles that
// on the tick it wakes for. Idle, it ticks once a second, so three ticks
// take two seconds or more (at its 60 Hz they would take 50 ms); what a
// change posts on the buses (state changes, latency) is drained first.
TEST_F(AudioEngineTest, TheLoopSleepsUntilARequestOrABusMessageWakesIt) {
    // The start lies somewhere between two ticks, so the first of the three may come at once and
    // only two full intervals are certain. The limit of 1800 ms leaves 200 ms of slack on those
    // two seconds.
    const auto ticks_idly = [&] {
        const auto from = engine_->iterations();
        const auto start = std::chrono::steady_clock::now();
        if (!test_support::eventually([&] { return engine_->iterations() >= from + 3; }, std::chrono::seconds(20)))
            return false;
        return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1800);
    };
    // A busy stretch only makes one measurement fail; it is repeated until one finds the loop idle
    // or 30 seconds have passed.
    const auto settles = [&] { return test_support::eventually(ticks_idly, std::chrono::seconds(30)); };
    EXPECT_TRUE(settles()) << "the idle loop ticks at 60 Hz";

    auto ticks = engine_->iterations();
    ASSERT_TRUE(request<void>([](NotifySender<void> r) -> AudioMessage {
        return message::AddSourceMonitor{"cam-b", std::move(r)};
    }));
    // Two leaves room for an idle tick that happens to fall next to the one the request causes.
    EXPECT_LE(engine_->iterations() - ticks, 2u) << "the request waited for the idle tick";
    // The source keeps playing here, so this shows that running audio alone does not wake the
    // loop.
    EXPECT_TRUE(settles()) << "a monitored tone keeps the loop ticking";

    ticks = engine_->iterations();
    with_mixers([](Mixers& mixers) {
        // Posting hands the message over to the pipeline's bus, and the message owns its
        // structure, so nothing is freed here.
        auto* pipeline = mixers.at(AudioMixerId::Vod)->pipeline()->element();
        gst_element_post_message(
            pipeline, gst_message_new_application(GST_OBJECT(pipeline), gst_structure_new_empty("wake-test")));
    });
    ASSERT_TRUE(test_support::eventually([&] { return bus_->saw("AudioMixer::vod application"); }));
    EXPECT_LE(engine_->iterations() - ticks, 2u) << "the bus message waited for the idle tick";
}

TEST_F(AudioEngineTest, AMixerThatWillNotStopIsReportedAndTheOthersStillStop) {
    // Shared pointers, so that the pipelines can still be examined after the engine has let go of
    // them.
    std::vector<std::shared_ptr<shared_lib::gst::pipeline::GstreamerPipeline>> pipelines;
    GstElement* stubborn = GST_ELEMENT(g_object_new(stubborn_get_type(), nullptr));
    with_mixers([&](Mixers& mixers) {
        for (auto& [id, mixer] : mixers) pipelines.push_back(mixer->pipeline());
        // The Streaming mixer is not started by AudioMixer::activate, so the element has to be
        // raised on its own below; it can refuse only on the way down from PAUSED.
        ASSERT_TRUE(mixers.at(AudioMixerId::Streaming)->pipeline()->add_element(stubborn));
        ASSERT_NE(gst_element_set_state(stubborn, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    });
    // Set again because the end of this test clears it, which matters when the test is repeated in
    // one process.
    stubborn_refuses = true;
    // Capturing has to begin before destroy, whose log lines are what is checked.
    shared_lib::logging::LogCapture logs;
    run(engine_->destroy());
    // Keeps the engine alive while engine_ is cleared, so TearDown does not call destroy again.
    auto destroyed = engine_;
    engine_.reset();  // destroyed once only
    // The success line must be missing when a mixer fails to stop, and the failure must be logged
    // exactly once.
    EXPECT_EQ(logs.count("Audio engine destroyed"), 0u);
    const auto errors = logs.records(audio_engine::kLogTarget, shared_lib::logging::Level::err);
    const auto reported = std::ranges::count_if(
        errors, [](const auto& r) { return r.message.starts_with("Error destroying audio engine: "); });
    EXPECT_EQ(reported, 1);
    const auto state_of = [](GstElement* element) {
        GstState state = GST_STATE_VOID_PENDING;
        // A timeout of zero asks for the current state without waiting for a pending change.
        gst_element_get_state(element, &state, nullptr, 0);
        return state;
    };
    EXPECT_NE(state_of(stubborn), GST_STATE_NULL);
    // Each of the other pipelines must have reached NULL, whichever side of the failing one it
    // came on.
    for (const auto& pipeline : pipelines)
        if (pipeline->name() != "AudioMixer::streaming")
            EXPECT_EQ(state_of(pipeline->element()), GST_STATE_NULL) << pipeline->name();
    // Let it go, so that the pipeline can be released.
    stubborn_refuses = false;
    // With the refusal lifted the Streaming pipeline can go down too; GStreamer wants elements in
    // NULL before their last reference is dropped. For the others this changes nothing.
    for (const auto& pipeline : pipelines) gst_element_set_state(pipeline->element(), GST_STATE_NULL);
}

TEST(AudioEngineChannel, AClosedChannelAnswersAtOnce) {
    // An engine whose state (and with it the receiving end) is gone.
    auto [sender, receiver] = shared_lib::async::unbounded_channel<AudioMessage>();
    // Closed before the engine gets it, so the very first send already fails.
    receiver.close();
    // Built directly and without the fixture: no loop is started and both pointers are null, so
    // the answer has to come from send alone.
    audio_engine::AudioEngine engine(AudioEngineState{nullptr, nullptr, {}, {}, std::move(receiver)},
                                     std::move(sender));
    auto [reply, wait] = notify_channel<void>();
    auto answer = test_support::block_on(
        engine.send<void>(message::UpdateMixerNodeRefs{std::move(reply)}, std::move(wait)).receive());
    ASSERT_FALSE(answer);
    // The caller gets an ordinary Audio error through the same receive call as any other answer,
    // instead of waiting for a reply that cannot come.
    EXPECT_EQ(answer.error().kind(), shared_lib::errors::ErrorKind::Audio);
    EXPECT_EQ(answer.error().message(), "Failed to send audio message, channel closed");
}

TEST_F(AudioEngineTest, AfterDestroyEveryRequestIsAnsweredThatTheEngineIsGone) {
    // engine_ is kept, since the request below still goes through it. TearDown therefore calls
    // destroy a second time, which has to be harmless.
    run(engine_->destroy());
    // The loop is gone: a request must not wait for it.
    auto answered = request<void>(
        [](NotifySender<void> r) -> AudioMessage { return message::StopAudioProcessRecording{std::move(r)}; });
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message(), "Failed to send audio message, channel closed");
    EXPECT_EQ(answered.error().kind(), shared_lib::errors::ErrorKind::Audio);
}

}  // namespace

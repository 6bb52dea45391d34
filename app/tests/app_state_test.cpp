#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>

#include <gst/gst.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "app/settings/audio_engine_settings.hpp"
#include "app/settings/session.hpp"
#include "recorder/recorder.hpp"
#include "recorder_fixture.hpp"
#include "shared_lib/async/cancellation_token.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "support/app_fixture.hpp"
#include "webview/plugins/plugins.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using shared_lib::gst::GstRef;

class AppStateTest : public app_test::AppFixture {};

TEST_F(AppStateTest, BuildsWithTheDefaultSceneAndLogsItsTime) {
    shared_lib::logging::LogCapture log;
    auto state = build_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(log.contains("App state initialized in "));
    EXPECT_EQ(state->session->client_ids().client_id,
              session::derive_id_from_key(state->session->client_ids().client_id_private_key));
    EXPECT_EQ(state->audio_engine_settings->client_ids().client_id, state->session->client_ids().client_id);
    app_test::tear_down(*state, *app);
}

TEST_F(AppStateTest, TheExitWaitsForAStateStillBeingBuiltAndTakesIt) {
    app->begin_build();
    auto closing = std::async(std::launch::async, [this] { return app->close_registry(60s); });
    auto state = build_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(app->manage(state)) << "the exit waits: the state is still taken in";
    EXPECT_EQ(closing.get(), state) << "and handed to the tear-down";
    EXPECT_FALSE(app->manage(state)) << "nothing is registered once the registry is closed";
}

// The state's own parts (the controller's host, its tasks) hold app handles:
// once the exit has taken it out and torn it down, nothing may keep it alive.
TEST_F(AppStateTest, AStateTakenOutAndTornDownIsFreed) {
    manage_state();
    std::weak_ptr<AppState> watched = app->state();
    auto state = app->close_registry();
    ASSERT_EQ(state, watched.lock());
    EXPECT_EQ(app->state(), nullptr) << "the registry still gives the state it handed over";
    app_test::tear_down(*state, *app);
    state.reset();
    EXPECT_TRUE(watched.expired()) << "something still holds the torn-down state";
}

TEST_F(AppStateTest, TheExitStopsWaitingWhenTheBuildFails) {
    app->begin_build();
    auto closing = std::async(std::launch::async, [this] { return app->close_registry(60s); });
    app->end_build();
    EXPECT_EQ(closing.get(), nullptr);
}

TEST_F(AppStateTest, WithoutASoundServerTheMonitorMixIsDroppedAndTheStateStillBuilds) {
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string kept = previous ? previous : "";
    const auto dead = dir / "no-sound-server";
    ::setenv("PULSE_SERVER", ("unix:" + dead.string()).c_str(), 1);
    shared_lib::logging::LogCapture log;
    auto state = build_state();
    if (previous) {
        ::setenv("PULSE_SERVER", kept.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(log.count("No sound server answers: the monitor mix is not played"), 1u);
    EXPECT_TRUE(log.contains("App state initialized in "));
    ASSERT_TRUE(app->manage(state));
    EXPECT_EQ(invoke("is_app_state_ready"), nlohmann::json({{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(state->audio_engine && state->recorder && state->graphics_engine);
}

TEST_F(AppStateTest, TearDownEndsAtItsTimeLimitAndStillRunsTheOthers) {
    shared_lib::async::CancellationToken never;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    std::vector<Teardown> teardowns;
    teardowns.push_back([never, held = std::move(held)]() -> boost::asio::awaitable<void> {
        co_await never.cancelled();
        ++*held;
    });
    teardowns.push_back([finished]() -> boost::asio::awaitable<void> {
        finished->store(true);
        co_return;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_teardowns(runtime, std::move(teardowns), 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(finished->load());
    // The task past the limit still holds what it captured.
    EXPECT_FALSE(watched.expired());
    never.cancel();

    std::vector<Teardown> quick;
    quick.push_back([]() -> boost::asio::awaitable<void> { co_return; });
    quick.push_back([]() -> boost::asio::awaitable<void> {
        co_await boost::asio::this_coro::executor;
        throw std::runtime_error("broken engine");
    });
    EXPECT_TRUE(run_teardowns(runtime, std::move(quick), 5s));
}

// The media stream manager's audio DSP pipeline, which runs from its start.
GstRef<GstElement> dsp_pipeline(const AppState& state) {
    auto loop = state.media_stream_manager->loop();
    return boost::asio::co_spawn(
               boost::asio::system_executor(),
               [loop]() -> boost::asio::awaitable<GstRef<GstElement>> {
                   auto manager_state = co_await loop->ticker()->shared_data->read();
                   co_return GstRef<GstElement>::borrow(manager_state->dsp_provider().bridge().pipeline()->element());
               },
               boost::asio::use_future)
        .get();
}

TEST_F(AppStateTest, DestroyStopsTheMediaStreamManagerAfterTheEnginesThatReadIt) {
    shared_lib::logging::LogCapture log;
    auto state = build_state();
    ASSERT_TRUE(state);
    const auto dsp = dsp_pipeline(*state);
    ASSERT_TRUE(dsp.get());
    GstState current = GST_STATE_VOID_PENDING;
    gst_element_get_state(dsp.get(), &current, nullptr, 5 * GST_SECOND);
    ASSERT_EQ(current, GST_STATE_PLAYING);

    app_test::tear_down(*state, *app);
    EXPECT_EQ(GST_STATE(dsp.get()), GST_STATE_NULL) << "the manager's pipeline still runs";
    EXPECT_EQ(state->media_stream_manager->loop(), nullptr);
    const auto records = log.records();
    const auto first = [&](std::string_view part) {
        return std::ranges::find_if(records, [&](const auto& r) { return r.message.find(part) != std::string::npos; }) -
               records.begin();
    };
    const auto manager_gone = first("Media stream manager stopped");
    ASSERT_LT(manager_gone, std::ssize(records));
    EXPECT_LT(first("Engine "), manager_gone) << "the graphics engine reads the manager's streams until it stops";
    // A command now fails at once instead of waiting for a loop that is gone.
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        boost::asio::co_spawn(runtime->executor(), state->media_stream_manager->sync_lower_third_resources({}),
                              boost::asio::use_future)
            .get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Failed to send MediaStream command message");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // A second destroy (the exit after an explicit one) has nothing left to stop.
    app_test::tear_down(*state, *app);
}

// The current recorder's video encoder tee, whose buffers are encoded frames.
GstRef<GstPad> encoder_output(const AppState& state) {
    auto slot = state.recorder;
    return boost::asio::co_spawn(
               boost::asio::system_executor(),
               [slot]() -> boost::asio::awaitable<GstRef<GstPad>> {
                   auto current = co_await slot->read();
                   auto shared = co_await (*current)->get_shared_data();
                   auto recorder_state = co_await shared->read();
                   co_return GstRef<GstPad>::adopt(
                       gst_element_get_static_pad(recorder_state->video_input().tee(), "sink"));
               },
               boost::asio::use_future)
        .get();
}

TEST_F(AppStateTest, TheRecorderRecordsTheGraphicsEnginesOutputAgainAndAgain) {
    manage_state();
    const auto folder = dir / "recordings";
    std::filesystem::create_directories(folder);
    // A page records only where the user put recordings: here, as if picked
    // in a dialog.
    webview::plugins::picked_folders()->add(folder);
    const auto audio = R"({"mimetype":"Raw","sampleRate":48000,"channels":2,"bitrate":128000,)"
                       R"("layout":"Interleaved","format":"F32LE"})";
    const auto video = R"({"mimetype":"Raw","width":320,"height":180,"framerate":30,"bitrate":800,"format":"bgra"})";
    // The output size follows the recorder's: the programme arrives at 320x180.
    auto config =
        invoke("update_config", fmt::format(R"({{"request":{{"audioSettings":{},"videoSettings":{}}}}})", audio, video))
            .value();
    ASSERT_EQ(config["ok"], true) << config;
    EXPECT_EQ(config["value"]["currentState"]["videoSettings"]["width"], 320);

    // Before the recording starts, a file output in a folder that is not there is refused.
    EXPECT_EQ(invoke("add_file_output", R"({"request":{"filename":"x.mp4","path":"/nonexistent/q"}})").value()["ok"],
              false);

    // Each ended recording leaves a new recorder behind, fed by the same
    // programme and mix: the later ones must be as whole as the first.
    for (const std::string name : {"first.mp4", "second.mp4", "third.mp4"}) {
        SCOPED_TRACE(name);
        auto added = invoke("add_file_output",
                            fmt::format(R"({{"request":{{"filename":"{}","path":"{}"}}}})", name, folder.string()))
                         .value();
        ASSERT_EQ(added["ok"], true) << added;
        auto encoder = encoder_output(*app->state());
        recorder_test::BufferCount frames(encoder.get());
        auto live = invoke("update_recorder_status", R"({"request":"live"})").value();
        ASSERT_EQ(live["ok"], true) << live;
        EXPECT_EQ(live["value"]["currentState"]["status"], "live");
        // Two seconds of the programme at 30 frames a second.
        ASSERT_TRUE(frames.wait_more(60, 30s));

        auto ended = invoke("update_recorder_status", R"({"request":"ended"})").value();
        ASSERT_EQ(ended["ok"], true) << ended;
        ASSERT_EQ(ended["value"]["completedOutputs"].size(), 1u) << ended;
        const long duration = ended["value"]["completedOutputs"][0]["output"]["durationMs"].get<long>();
        EXPECT_GT(duration, 1000) << ended;

        const auto report = recorder_test::discover(folder / name);
        EXPECT_EQ(report.find("corrupt"), std::string::npos) << report;
        EXPECT_NE(report.find("H.264"), std::string::npos) << report;
        EXPECT_NE(report.find("Width: 320"), std::string::npos) << report;
        EXPECT_NE(report.find("Height: 180"), std::string::npos) << report;
        EXPECT_NE(report.find("MPEG-4 AAC"), std::string::npos) << report;
        // Sound and picture cover the same time: neither starts far from the
        // other (further in a sanitizer build, whose encoders fall behind).
        const auto spans = recorder_test::stream_spans(folder / name);
        const double gap = static_cast<double>(shared_lib::utils::stretched(std::chrono::milliseconds(500)).count());
        EXPECT_GT(spans.video_ms, 1000);
        EXPECT_NEAR(static_cast<double>(spans.audio_ms), static_cast<double>(spans.video_ms), gap);
        EXPECT_NEAR(static_cast<double>(duration), static_cast<double>(spans.video_ms), gap);
    }
}

// The media events reach the page however many come at once, also while
// every thread of the program's runtime is taken: nothing queues them on
// the way for a reader that may fall behind.
TEST_F(AppStateTest, EveryMediaEventReachesThePageEvenWhileTheRuntimeIsBusy) {
    manage_state();
    auto emitter = app->state()->media_stream_manager->emitter();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch busy(2);
    for (int i = 0; i < 2; ++i)
        boost::asio::post(runtime->executor(), [&busy, released] {
            busy.count_down();
            released.wait();
        });
    busy.wait();
    constexpr int kBurst = 3000;
    int refused = 0;
    for (int i = 0; i < kBurst; ++i)
        if (!emitter->emit("media_burst", std::to_string(i))) ++refused;
    release.set_value();
    EXPECT_EQ(refused, 0);
    std::vector<int> seen;
    for (const auto& e : emitted())
        if (e.event == "media_burst") seen.push_back(std::stoi(e.payload));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace app

// The graphics engine started headless (EGL surfaceless) on its own loop:
// requests answered through their slots, canvases placed where the page
// reports them, the main canvas drawn after a scene change.

#include "graphics_engine/graphics_engine/options.hpp"
#include "graphics_engine/input_handler/input_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <gst/gst.h>

#include "gst/gst_test_support.hpp"
#include "shared_lib/async/runtime.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/logging/log.hpp"
#include "studio/graph/graph_fixture.hpp"
#include "support/block_on.hpp"
#include "support/end_runtime.hpp"
#include "support/private_fonts.hpp"
#include "support/recording_events.hpp"
#include "support/requirements.hpp"
#include "support/test_camera.hpp"

namespace {

namespace ge = graphics_engine;
namespace studio = shared_lib::studio;
using graph_test::GraphFixture;
using studio::state::StudioState;
using test_support::block_on;
using namespace std::chrono_literals;

using Bgra = std::array<int, 4>;
constexpr Bgra kClear{0, 0, 0, 0};
constexpr Bgra kRed{0, 0, 255, 255};
constexpr Bgra kBlue{255, 0, 0, 255};

// A studio of two scenes, "red" on air, each filled by one shape.
StudioState two_scenes() {
    GraphFixture f;
    f.scene("red-scene");
    f.scene("blue-scene");
    f.shape("red", 1920, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    f.shape("blue", 1920, 1080).as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
    f.place("r", "red").in("red-scene");
    f.place("b", "blue").in("blue-scene");
    f.camera("cam", 1280, 720).as<studio::source::DevicesSource>()->video->mute = true;
    f.place("c", "cam").in("blue-scene");
    StudioState s;
    s.graph = f.graph;
    s.settings.active_scene_id = "red-scene";
    return s;
}

class EngineTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kWidth = 320;
    static constexpr std::uint32_t kHeight = 180;

    static void SetUpTestSuite() { text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR); }

    // The loop's rate.
    virtual double frame_rate() const { return 60.0; }
    // The video textures of the sources' streams: none here.
    virtual ge::graphics_engine_state::MediaLookup media() { return {}; }
    // The media side's internal events: none here.
    virtual std::optional<
        shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::InternalMediaStreamEvent>>
    media_events() {
        return std::nullopt;
    }

    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
        auto instance = shared_lib::gpu::Instance::create();
        if (!instance)
            QUILLMOOR_MISSING(test_support::Component::Gpu,
                              "no EGL surfaceless display: " + instance.error().message());
        studio_ = std::make_shared<shared_lib::async::RwLock<StudioState>>(two_scenes());
        ge::GraphicsEngineOptions options{.instance = *instance,
                                          .surface = instance->create_headless_surface(),
                                          .studio = studio_,
                                          .media = media(),
                                          .media_events = media_events(),
                                          .events = events_,
                                          .frame_sink =
                                              [this](std::uint32_t w, std::uint32_t h, std::vector<std::byte> bgra) {
                                                  std::lock_guard lock(mutex_);
                                                  frame_ = {w, h, std::move(bgra), ++frames_};
                                                  framed_.notify_all();
                                              },
                                          .surface_width = kWidth,
                                          .surface_height = kHeight,
                                          .output_width = kWidth,
                                          .output_height = kHeight,
                                          .frame_rate = frame_rate()};
        auto engine = ge::GraphicsEngine::start(std::move(options));
        ASSERT_TRUE(engine) << engine.error().message();
        engine_ = *engine;
    }
    void TearDown() override {
        if (engine_) engine_->stop();
    }

    struct Frame {
        std::uint32_t width = 0, height = 0;
        std::vector<std::byte> bgra;
        std::uint64_t number = 0;
        Bgra at(std::uint32_t x, std::uint32_t y) const {
            const std::size_t i = (std::size_t{y} * width + x) * 4;
            return {std::to_integer<int>(bgra[i]), std::to_integer<int>(bgra[i + 1]), std::to_integer<int>(bgra[i + 2]),
                    std::to_integer<int>(bgra[i + 3])};
        }
    };

    // The first frame meeting `ready` among those drawn from now on: the
    // engine is asked to draw one now (it draws only what changed), which
    // shows everything queued before the call.
    Frame frame_where(std::function<bool(const Frame&)> ready = {}) {
        std::unique_lock lock(mutex_);
        const auto after = frames_ + 1;
        engine_->redraw();
        const bool came = framed_.wait_for(lock, 20s, [&] { return frames_ >= after && (!ready || ready(frame_)); });
        EXPECT_TRUE(came) << "no such frame within 20 s";
        return frame_;
    }

    template <typename T>
    shared_lib::AppResult<T> await(shared_lib::utils::sync::NotifyReceiver<T> receiver) {
        return block_on(receiver.receive());
    }

    shared_lib::AppResult<void> sync(std::vector<studio::source::Source> changed,
                                     std::vector<studio::node::Node> changed_nodes = {}) {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
        ge::messages::SyncResources message{
            .reply = std::move(tx),
            .changed_sources = std::make_shared<const std::vector<studio::source::Source>>(std::move(changed)),
            .changed_nodes = std::make_shared<const std::vector<studio::node::Node>>(std::move(changed_nodes))};
        return await(engine_->send<void>(std::move(message), std::move(rx)));
    }

    // The shapes: what has a picture without a media stream.
    std::vector<studio::source::Source> shapes() {
        return block_on([this]() -> boost::asio::awaitable<std::vector<studio::source::Source>> {
            auto studio = co_await studio_->read();
            std::vector<studio::source::Source> sources;
            studio->graph.for_each_source([&](const auto& s) {
                if (s.kind() == studio::source::SourceKind::Shape) sources.push_back(s);
            });
            co_return sources;
        }());
    }

    // Whether `check` holds for the engine state, read between frame stages.
    bool engine_state(std::function<bool(const ge::GraphicsEngineState&)> check) {
        auto state = engine_->shared_state();
        return block_on([&]() -> boost::asio::awaitable<bool> {
            auto held = co_await state->read();
            co_return check(*held);
        }());
    }

    shared_lib::utils::sync::NotifyReceiver<std::string> request_managed_window(std::string label) {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<std::string>();
        ge::messages::CreateManagedWindow message{
            .reply = std::move(tx), .theme = ge::messages::ThemeMode::Dark, .config = {.label = std::move(label)}};
        return engine_->send<std::string>(std::move(message), std::move(rx));
    }

    // Changes the studio the engine draws, as an edit would.
    void edit(const std::function<void(StudioState&)>& change) {
        block_on([&]() -> boost::asio::awaitable<void> {
            auto studio = co_await studio_->write();
            change(*studio);
        }());
    }

    void graphics_input(const std::string& payload) { ASSERT_EQ(events_->send("graphics-input", "main", payload), 1); }

    static std::string element(std::string_view type, std::string_view key, double x, double y, double w, double h,
                               int vw = 800, int vh = 450) {
        return fmt::format(
            R"({{"type":"{}","key":{},"coords":{{"viewport":{{"width":{},"height":{}}},"canvasBox":{{"x":{},"y":{},"width":{},"height":{},"top":{},"right":{},"bottom":{},"left":{}}}}}}})",
            type, key, vw, vh, x, y, w, h, y, x + w, y + h, x);
    }

    std::shared_ptr<shared_lib::async::RwLock<StudioState>> studio_;
    std::shared_ptr<engine_test::RecordingEvents> events_ = std::make_shared<engine_test::RecordingEvents>();
    std::shared_ptr<ge::GraphicsEngine> engine_;
    std::mutex mutex_;
    std::condition_variable framed_;
    Frame frame_;
    std::uint64_t frames_ = 0;
};

// An engine whose loop ticks once in five seconds of its own.
class SlowEngineTest : public EngineTest {
protected:
    double frame_rate() const override { return 0.2; }
};

TEST_F(SlowEngineTest, ARequestIsHandledAndDrawnOnATickStartedAtOnce) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        auto answer = await(engine_->update_node_uniforms("no-such-node"));
        EXPECT_FALSE(answer) << "answered by its handler";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "not on the tick due five seconds on";
    }
    // An edit is drawn on the tick that handles it.
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
    ASSERT_TRUE(sync(shapes()));
    edit([](StudioState& s) {
        s.graph.source_mut("red").value()->as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
    });
    ASSERT_TRUE(sync(shapes()));
    const auto answered = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(framed_.wait_for(lock, 20s, [&] { return frames_ > 0 && frame_.at(100, 50) == kBlue; }));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 2500ms) << "drawn without waiting for the next tick";
}

// Whether the engine's next three ticks take two of an idle loop's seconds
// or more (at its 60 fps they take 50 ms); a loaded machine only slows them.
bool ticks_idly(const ge::GraphicsEngine& engine) {
    const auto from = engine.ticks();
    const auto start = std::chrono::steady_clock::now();
    if (!test_support::eventually([&] { return engine.ticks() >= from + 3; }, 20s)) return false;
    return std::chrono::steady_clock::now() - start >= 1800ms;
}
// Whether it goes idle once what came before has been handled.
bool settles_idle(const ge::GraphicsEngine& engine) {
    return test_support::eventually([&] { return ticks_idly(engine); }, 30s);
}

// The red scene drawn on the main canvas, and what has been presented since.
class IdleEngineTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
        ASSERT_TRUE(sync(shapes()));
        frame_where([](const Frame& f) { return f.at(100, 50) == kRed; });
    }
    std::uint64_t drawn() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
};

// With nothing changing the engine neither draws nor ticks at its rate: it
// sleeps until a change wakes it, and draws the change on the tick it wakes
// for. An idle loop still ticks once a second, so three ticks take at least
// two of those seconds (a loop ticking at its 60 fps takes 50 ms).
TEST_F(IdleEngineTest, AnIdleEngineSleepsUntilAChangeAndDrawsThatChangeAtOnce) {
    ASSERT_TRUE(settles_idle(*engine_)) << "the idle engine ticks at its rate";
    const auto frames_before = drawn();
    EXPECT_TRUE(ticks_idly(*engine_));
    EXPECT_EQ(drawn(), frames_before) << "a frame was presented with nothing changed";

    // An edit is drawn on the tick its request wakes, not at the idle tick.
    const auto ticks_at_edit = engine_->ticks();
    edit([](StudioState& s) {
        s.graph.source_mut("red").value()->as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
    });
    ASSERT_TRUE(sync(shapes()));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(framed_.wait_for(lock, 20s, [&] { return frames_ > frames_before && frame_.at(100, 50) == kBlue; }));
    EXPECT_LE(engine_->ticks() - ticks_at_edit, 2u) << "the edit waited for later ticks";
}

// A transition moves the picture by itself: the engine ticks (and draws) at
// its rate until it ends, then sleeps again.
TEST_F(IdleEngineTest, ARunningTransitionIsDrawnAtTheEnginesRateUntilItEnds) {
    const auto before = drawn();
    auto fade = studio::state::make_transition(studio::state::AnimationFade{}, 4000, studio::state::EasingLinear{},
                                               studio::state::TransitionDirection::Forwards);
    ASSERT_TRUE(await(engine_->add_transitions({}, {{"r", fade}})));
    // Four seconds of fading at the engine's rate: far more frames than the
    // four or five of a loop ticking once a second, even where a frame of
    // the software renderer on two busy processors takes 100 ms (one second
    // gave too few frames there).
    ASSERT_TRUE(test_support::eventually([&] { return drawn() >= before + 20; }, 20s))
        << "the fade was not drawn frame after frame";
    EXPECT_TRUE(settles_idle(*engine_)) << "the finished fade keeps the engine ticking";
}

TEST_F(EngineTest, RequestsAreAnsweredInOrderAndAFailureStopsNothing) {
    // The page has placed its canvas: the window is handed the frames.
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
    auto missing = engine_->update_node_uniforms("no-such-node");
    // Fire and forget: the receivers go at once; the later size wins.
    (void)engine_->set_window_size(200, 100);
    (void)engine_->set_window_size(240, 120);
    auto transitions = engine_->add_transitions({}, {});
    auto no_window = request_managed_window("settings");
    auto fonts = engine_->sanitize_font_query({.family_name = "Inter"});

    auto failed = await(std::move(missing));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No node found");
    EXPECT_EQ(failed.error().code(), shared_lib::ErrorCode::NotFound);
    EXPECT_TRUE(await(std::move(transitions)));
    auto refused = await(std::move(no_window));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to create managed window: the engine has no application");
    auto resolved = await(std::move(fonts));
    ASSERT_TRUE(resolved) << resolved.error().message();
    ASSERT_TRUE(resolved->has_value());
    EXPECT_EQ((*resolved)->family_name, "Inter");

    auto frame = frame_where([](const Frame& f) { return f.width == 240; });
    EXPECT_EQ(frame.width, 240u);
    EXPECT_EQ(frame.height, 120u);
}

// Until the page places a canvas a frame shows only the transparent clear,
// which would cover the window's own colour: none is handed on, however
// often the engine draws. The first frame after the page's report is.
TEST_F(EngineTest, NoFrameIsHandedOnBeforeThePagePlacesACanvas) {
    const auto ticks = engine_->ticks();
    engine_->redraw();
    ASSERT_TRUE(test_support::eventually([&] { return engine_->ticks() >= ticks + 2; }, 20s));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(frames_, 0u) << "a frame of the bare clear reached the window";
    }
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
    ASSERT_TRUE(sync(shapes()));
    EXPECT_EQ(frame_where([](const Frame& f) { return f.at(100, 50) == kRed; }).at(100, 50), kRed);
}

TEST_F(EngineTest, AStoppedEngineAnswersEveryRequestWithTheClosedChannel) {
    engine_->stop();
    auto late = await(engine_->set_window_size(10, 10));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Failed to send graphics message, channel closed");
    EXPECT_EQ(late.error().kind(), shared_lib::errors::ErrorKind::Graphics);
}

TEST_F(EngineTest, TheMainCanvasIsDrawnWhereThePageReportsItAndFollowsASceneChange) {
    ASSERT_TRUE(sync(shapes()));
    // 800 × 450 page units on a 320 × 180 surface: everything times 0.4.
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
    auto frame = frame_where([](const Frame& f) { return f.at(100, 50)[2] == 255; });
    EXPECT_EQ(frame.at(45, 25), kRed) << "inside the box (40, 20, 160, 80)";
    EXPECT_EQ(frame.at(195, 95), kRed);
    EXPECT_EQ(frame.at(35, 25), kClear) << "left of the box";
    EXPECT_EQ(frame.at(100, 105), kClear) << "below the box";

    // The scene change alone, with no resource synchronisation after it,
    // puts the newly active scene on air: there and back again.
    for (const auto& [scene, previous, colour] :
         {std::tuple{"blue-scene", "red-scene", kBlue}, std::tuple{"red-scene", "blue-scene", kRed}}) {
        ASSERT_TRUE(block_on([this, scene]() -> boost::asio::awaitable<bool> {
            auto studio = co_await studio_->write();
            co_return studio->select_scene(scene).has_value();
        }()));
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<void>();
        ASSERT_TRUE(await(engine_->send<void>(
            ge::messages::SceneChanged{.reply = std::move(tx), .previous_scene_id = previous}, std::move(rx))));
        frame = frame_where([&](const Frame& f) { return f.at(100, 50) == colour; });
        EXPECT_EQ(frame.at(100, 50), colour) << scene;
        EXPECT_EQ(frame.at(20, 10), kClear) << scene;
    }
}

TEST_F(EngineTest, PreviewCanvasesArePlacedRefusedAndRemovedAsThePageReports) {
    ASSERT_TRUE(sync(shapes()));
    const std::string cam = R"({"canvasId":"preview","sourceId":"cam"})";
    const ge::graphics_engine_state::CanvasKey key{.canvas_id = "preview", .source_id = "cam"};
    graphics_input(element("elementCreated", cam, 200, 100, 270, 200));
    auto placed = [&](std::function<bool(const ge::GraphicsEngineState&)> check) {
        return test_support::eventually([&] { return engine_state(check); });
    };
    EXPECT_TRUE(placed([&](const ge::GraphicsEngineState& s) {
        auto found = s.canvases.find(key);
        if (found == s.canvases.end()) return false;
        const auto rect = found->second.transformer.current_transform();
        // A muted camera: placed like any other, not drawn.
        return found->second.preview_mode == 1 &&
               rect == ge::graphics_engine_state::canvas_state::animation::Rect{80, 40, 108, 80};
    })) << "the muted camera's preview at (80, 40, 108, 80)";

    // A box with a negative size is refused as it is read; the canvas keeps
    // its place and the next report is applied.
    graphics_input(element("elementResized", cam, 10, 10, -5, 20));
    graphics_input(element("elementResized", R"({"canvasId":"other","sourceId":"cam"})", 10, 10, 50, 20));
    EXPECT_TRUE(placed([&](const ge::GraphicsEngineState& s) {
        return s.canvases.contains({.canvas_id = "other", .source_id = "cam"});
    }));
    EXPECT_TRUE(engine_state([&](const ge::GraphicsEngineState& s) {
        return s.canvases.at(key).transformer.target_transform() ==
               ge::graphics_engine_state::canvas_state::animation::Rect{80, 40, 108, 80};
    }));

    graphics_input(R"({"type":"elementDestroyed","key":{"canvasId":"preview","sourceId":"cam"}})");
    EXPECT_TRUE(placed([&](const ge::GraphicsEngineState& s) { return !s.canvases.contains(key); }))
        << "a destroyed element's canvas goes, it is not kept at 1 × 1";
    graphics_input(R"({"type":"elementDestroyed","key":{"canvasId":"main-canvas"}})");
    graphics_input(R"({"type":"elementDestroyed","key":{"canvasId":"other","sourceId":"cam"}})");
    EXPECT_TRUE(placed([&](const ge::GraphicsEngineState& s) {
        return !s.canvases.contains({.canvas_id = "other", .source_id = "cam"});
    }));
    EXPECT_TRUE(engine_state([](const ge::GraphicsEngineState& s) {
        return s.canvases.contains({.canvas_id = "main-canvas"});
    })) << "the main canvas stays whatever the page says";
}

TEST_F(EngineTest, ASoundOnlyNodeOnAirLogsNothingFrameAfterFrame) {
    // An audio file: no picture, so no size, and its node has no graphics.
    edit([](StudioState& s) {
        GraphFixture f;
        f.graph = s.graph;
        f.file("tone").as<studio::source::FileSource>()->video.reset();
        f.place("t", "tone").in("red-scene").without_graphics();
        s.graph = f.graph;
    });
    ASSERT_TRUE(sync(shapes()));
    shared_lib::logging::LogCapture logs;
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 100, 50, 400, 200));
    EXPECT_EQ(frame_where([](const Frame& f) { return f.at(100, 50) == kRed; }).at(100, 50), kRed)
        << "the scene is drawn";
    for (int i = 0; i < 5; ++i) frame_where();
    EXPECT_FALSE(logs.contains("does not have size"));
}

TEST_F(EngineTest, APreviewWhoseNodeIsMissingIsRetriedQuietlyAndAppearsWithTheNode) {
    ASSERT_TRUE(sync(shapes()));
    // The stage is on the page, in a corner away from the cards: the window
    // is handed each frame drawn.
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 700, 400, 100, 50));
    shared_lib::logging::LogCapture logs;
    const auto said = [&](std::string_view target, std::string_view part) {
        return std::ranges::count_if(logs.records(target),
                                     [&](const auto& r) { return r.message.find(part) != std::string::npos; });
    };
    const std::string late = R"({"canvasId":"sourcesPanel","nodeId":"late","sourceId":"cam"})";
    const ge::graphics_engine_state::CanvasKey key{.canvas_id = "sourcesPanel", .source_id = "cam", .node_id = "late"};
    // Ticks that each draw a frame (an idle engine draws none of its own).
    const auto ticks = [&](std::uint64_t count) {
        std::unique_lock lock(mutex_);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto until = frames_ + 1;
            engine_->redraw();
            ASSERT_TRUE(framed_.wait_for(lock, 60s, [&] { return frames_ >= until; })) << "no frame " << i;
        }
    };

    // The page reports a card whose node the studio does not hold (yet).
    graphics_input(element("elementCreated", late, 200, 100, 270, 200));
    ticks(80);
    EXPECT_EQ(said(ge::input_handler::kLogTarget, "Failed to upsert canvas"), 1) << "one warning for one cause";
    const auto lookups = said("shared_lib::errors::application", "No node found");
    EXPECT_GE(lookups, 3) << "still retried";
    EXPECT_LE(lookups, 12) << "retried with growing waits, not on each of 80 ticks";

    // Another cause is told once more: the node now names a missing source.
    edit([](StudioState& s) {
        GraphFixture f;
        f.graph = s.graph;
        f.place("late", "no-such-source").in("red-scene");
        s.graph = f.graph;
    });
    ticks(80);
    EXPECT_EQ(said(ge::input_handler::kLogTarget, "Failed to upsert canvas"), 2);

    // Once the node shows the camera, the canvas is made.
    edit([](StudioState& s) {
        GraphFixture f;
        f.graph = s.graph;
        f.place("late", "cam").in("red-scene");
        s.graph = f.graph;
    });
    EXPECT_TRUE(test_support::eventually(
        [&] { return engine_state([&](const ge::GraphicsEngineState& s) { return s.canvases.contains(key); }); }));
    EXPECT_EQ(said(ge::input_handler::kLogTarget, "Failed to upsert canvas"), 2);
}

}  // namespace

namespace {

TEST_F(EngineTest, TheInspectorPreviewIsClampedToTheWindowAndClearedOnlyForItsNode) {
    ASSERT_TRUE(sync(shapes()));
    // 800 × 450 page units on 320 × 180: a box reaching past the right edge.
    graphics_input(
        R"({"type":"inspectorPreviewUpdated","nodeId":"r","coords":{"viewport":{"width":800,"height":450},"canvasBox":{"x":700,"y":-20,"width":300,"height":100,"top":-20,"right":1000,"bottom":80,"left":700}}})");
    const auto preview_is = [](std::optional<ge::graphics_engine_state::canvas_state::animation::Rect> rect) {
        return [rect](const ge::GraphicsEngineState& s) {
            const auto& preview = s.canvases.at({.canvas_id = "main-canvas"}).inspector_preview;
            if (!rect) return !preview.has_value();
            return preview && preview->node_id == "r" && preview->rect == *rect;
        };
    };
    EXPECT_TRUE(test_support::eventually([&] {
        return engine_state(preview_is({{280, 0, 40, 40}}));
    })) << "x in [0, 320], y in [0, 180], and the box ends at the window's edge";
    // Another node's report leaves this preview alone; its own null clears it.
    graphics_input(R"({"type":"inspectorPreviewUpdated","nodeId":"b","coords":null})");
    graphics_input(R"({"type":"inspectorPreviewUpdated","nodeId":"nowhere","coords":null})");
    graphics_input(R"({"type":"elementDestroyed","key":{"canvasId":"x"}})");
    EXPECT_TRUE(test_support::eventually([&] {
        return engine_state([](const ge::GraphicsEngineState& s) { return !s.canvases.contains({.canvas_id = "x"}); });
    }));
    EXPECT_TRUE(engine_state(preview_is({{280, 0, 40, 40}})));
    graphics_input(R"({"type":"inspectorPreviewUpdated","nodeId":"r"})");
    EXPECT_TRUE(test_support::eventually([&] { return engine_state(preview_is(std::nullopt)); }));
}

}  // namespace

namespace {

TEST_F(EngineTest, TextSourcesAndTextAnswersShareTheEnginesOneBrush) {
    studio::source::Source title;
    edit([&](StudioState& studio) {
        GraphFixture f;
        f.graph = studio.graph;
        f.scene("words");
        auto& text = *f.text("title", 960, 360).as<studio::source::TextSource>();
        text.text = "HH";
        text.font_size = 300.0f;
        text.font_color = {1, 1, 1, 1};
        text.font_query.family_name = "Inter";
        title = *f.graph.source_opt("title");
        f.place("t", "title").in("words");
        studio.graph = f.graph;
        studio.settings.active_scene_id = "words";
    });
    ASSERT_TRUE(sync({title}));
    // The whole page: 1920 × 1080 reference pixels on 320 × 180, the title's
    // box (960 × 360) on (0, 0, 160, 60).
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 0, 0, 800, 450));
    const auto white = [](const Bgra& p) { return p[0] > 200 && p[1] > 200 && p[2] > 200 && p[3] > 200; };
    auto frame = frame_where([&](const Frame& f) {
        for (std::uint32_t y = 0; y < 60; ++y)
            for (std::uint32_t x = 0; x < 160; ++x)
                if (white(f.at(x, y))) return true;
        return false;
    });
    int inside = 0;
    int outside = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x)
            if (white(frame.at(x, y))) ++(x < 161 && y < 61 ? inside : outside);
    EXPECT_GT(inside, 100) << "the two letters' strokes";
    EXPECT_EQ(outside, 0) << "nothing of the text outside its box";
    // The page's region rewrote plain quads only: each glyph quad still
    // samples its own glyph.
    const auto drawn = block_on([&]() -> boost::asio::awaitable<std::vector<ge::passes::Vertex>> {
        auto state = engine_->shared_state();
        auto held = co_await state->read();
        for (const auto& [key, canvas] : held->canvases)
            if (canvas.is_main()) co_return canvas.renderer.resources.textures.at("title").vertices();
        co_return std::vector<ge::passes::Vertex>{};
    }());

    const std::array<float, 4> color{1, 1, 1, 1};
    const shared_lib::fonts::FontQuery inter{.family_name = "Inter"};
    auto measured = await(engine_->calculate_unbounded_text_size(40.0f, color, "measured", inter, "Hello"));
    ASSERT_TRUE(measured) << measured.error().message();
    EXPECT_EQ(measured->id, "measured");
    EXPECT_GT(measured->width, 60u);
    auto fitted = await(engine_->calculate_adaptive_text_size(color, 400, 100, "fitted", inter, "Title"));
    ASSERT_TRUE(fitted) << fitted.error().message();
    EXPECT_LE(fitted->height, 100u);
    EXPECT_GT(fitted->font_size, 50.0f);

    // One brush holds the title's section and both answers'.
    auto slot = block_on([&]() -> boost::asio::awaitable<std::shared_ptr<ge::passes::glyphon_brush::BrushSlot>> {
        auto state = engine_->shared_state();
        auto held = co_await state->read();
        co_return held->brush;
    }());
    std::shared_ptr<const std::vector<text_renderer::GlyphVertex>> quads;
    const auto held = block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
        auto brush = co_await slot->get_brush_mut();
        std::vector<std::string> keys;
        for (std::string key : {"title", "measured", "fitted"})
            if (brush->brush().sections().contains(key)) keys.push_back(key);
        if (const auto* title = brush->brush().sections().peek("title"))
            if (auto built = title->get_built_data()) quads = built->vertices;
        co_return keys;
    }());
    EXPECT_EQ(held, (std::vector<std::string>{"title", "measured", "fitted"}));
    ASSERT_TRUE(quads);
    ASSERT_EQ(drawn.size(), quads->size());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].tex_coords.x, (*quads)[i].tex_coords[0]) << i;
        EXPECT_EQ(drawn[i].tex_coords.y, (*quads)[i].tex_coords[1]) << i;
    }
}

TEST_F(EngineTest, TheFontListIsSortedByNameAndAMissingFamilyResolvesToNothing) {
    auto [tx, rx] = shared_lib::utils::sync::notify_channel<std::vector<shared_lib::fonts::FontFamily>>();
    auto families = await(engine_->send<std::vector<shared_lib::fonts::FontFamily>>(
        ge::messages::GetSystemFonts{.reply = std::move(tx), .locale = "en"}, std::move(rx)));
    ASSERT_TRUE(families) << families.error().message();
    std::vector<std::string> names;
    for (const auto& family : *families) names.push_back(family.get_name("en"));
    EXPECT_TRUE(std::ranges::is_sorted(names));
    const auto inter = std::ranges::find(names, "Inter");
    const auto display = std::ranges::find(names, "Inter Display");
    ASSERT_NE(inter, names.end());
    ASSERT_NE(display, names.end());
    EXPECT_LT(inter, display) << "a name that begins another comes first";
    auto missing = await(engine_->sanitize_font_query({.family_name = "No Such Family"}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
}

// A state made without GPU objects, its messages handled directly.
class EngineStateWithoutGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() { text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR); }

    // `make` builds the message around its reply slot.
    template <typename T>
    shared_lib::AppResult<T> handle(const std::function<ge::GraphicsMessage(ge::messages::Reply<T>)>& make) {
        auto [tx, rx] = shared_lib::utils::sync::notify_channel<T>();
        block_on(state_.handle(make(std::move(tx))));
        return block_on(rx.receive());
    }

    static shared_lib::async::UnboundedReceiver<ge::GraphicsMessage> receiver() {
        return std::move(shared_lib::async::unbounded_channel<ge::GraphicsMessage>().second);
    }
    ge::GraphicsEngineState state_{"main", 1920, 1080, 1920, 1080, nullptr, {}, std::nullopt, receiver()};
};

TEST_F(EngineStateWithoutGpu, TextSizesAndWindowsNeedTheDeviceTheFontsDoNot) {
    using ge::messages::SectionSize;
    auto unbounded = handle<SectionSize>([](auto reply) {
        return ge::messages::CalculateUnboundedTextSize{
            .reply = std::move(reply), .font_size = 20.0f, .text_color = {1, 1, 1, 1}, .text = "x"};
    });
    ASSERT_FALSE(unbounded);
    EXPECT_EQ(unbounded.error().message(), "GPU resources not initialized");
    EXPECT_FALSE(state_.brush->is_built()) << "nothing laid out, so no fonts loaded";
    auto adaptive = handle<SectionSize>([](auto reply) {
        return ge::messages::CalculateAdaptiveTextSize{
            .reply = std::move(reply), .box_width = 10, .box_height = 10, .text = "x"};
    });
    ASSERT_FALSE(adaptive);
    EXPECT_EQ(adaptive.error().message(), "GPU resources not initialized");
    auto window = handle<std::string>([](auto reply) {
        return ge::messages::CreateManagedWindow{.reply = std::move(reply), .config = {.label = "settings"}};
    });
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error().message(), "GPU resources not initialized");

    using Resolved = std::optional<shared_lib::fonts::FontQuery>;
    auto resolved = handle<Resolved>([](auto reply) {
        return ge::messages::SanitizeFontQuery{.reply = std::move(reply), .query = {.family_name = "DejaVu Sans"}};
    });
    ASSERT_TRUE(resolved);
    ASSERT_TRUE(resolved->has_value());
    EXPECT_EQ((*resolved)->family_name, "DejaVu Sans");
    EXPECT_TRUE(state_.brush->is_built());
}

}  // namespace

namespace {

namespace bridge = shared_lib::gst::video::bridge;
using ge::graphics_engine_state::CanvasKey;
using ge::graphics_engine_state::canvas_state::animation::Rect;

// The engine with one real stream: the camera "cam" is a GStreamer test
// source of solid blue, 160 × 90, made in the engine's share group.
class EngineWithVideoTest : public EngineTest {
protected:
    static constexpr Rect kPreviewRect{80, 40, 108, 80};

    void SetUp() override {
        gst_test::ensure_gstreamer();
        runtime_ = shared_lib::async::Runtime::create(2);
        EngineTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // A camera is drawn only at its stream's size.
        edit([](StudioState& studio) {
            auto& video = *studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->video;
            video.width = 160;
            video.height = 90;
        });
        auto device = block_on([&]() -> boost::asio::awaitable<shared_lib::gpu::Device> {
            auto state = engine_->shared_state();
            auto held = co_await state->read();
            co_return held->gpu_resources->device;
        }());
        auto video = make_camera(device);
        ASSERT_TRUE(video) << video.error().message();
        auto shared = std::make_shared<bridge::GlTextureSource>(std::move(*video));
        ASSERT_TRUE(block_on(shared->activate()));
        std::lock_guard lock(video_mutex_);
        video_ = std::move(shared);
    }
    void TearDown() override {
        EngineTest::TearDown();
        std::shared_ptr<bridge::GlTextureSource> video;
        {
            std::lock_guard lock(video_mutex_);
            video = std::move(video_);
        }
        if (video) (void)block_on(video->deactivate());
        test_support::end_runtime(runtime_);
    }

    // The stream of "cam", not yet activated.
    virtual shared_lib::AppResult<bridge::GlTextureSource> make_camera(const shared_lib::gpu::Device& device) {
        return test_support::test_camera("cam", "blue", 160, 90, shared_lib::async::RuntimeHandle(runtime_), device);
    }

    ge::graphics_engine_state::MediaLookup media() override {
        return [this](const studio::source::Source& source) -> std::shared_ptr<bridge::VideoTextureSource> {
            std::lock_guard lock(video_mutex_);
            if (source.id() == "cam") return video_;
            return nullptr;
        };
    }

    static const ge::graphics_engine_state::CanvasState& main_of(const ge::GraphicsEngineState& s) {
        return s.canvases.at({.canvas_id = "main-canvas"});
    }
    static std::optional<shared_lib::gpu::Texture> texture_in(const ge::graphics_engine_state::CanvasState& canvas,
                                                              const std::string& id) {
        const auto& textures = canvas.renderer.resources.textures;
        auto found = textures.find(id);
        if (found == textures.end()) return std::nullopt;
        return found->second.texture();
    }
    std::optional<shared_lib::gpu::Texture> main_texture(const std::string& id) {
        std::optional<shared_lib::gpu::Texture> out;
        engine_state([&](const ge::GraphicsEngineState& s) {
            out = texture_in(main_of(s), id);
            return true;
        });
        return out;
    }

    // The camera's preview canvas, placed at kPreviewRect on the surface.
    const CanvasKey preview_{.canvas_id = "preview", .source_id = "cam"};
    void place_preview() {
        graphics_input(element("elementCreated", R"({"canvasId":"preview","sourceId":"cam"})", 200, 100, 270, 200));
    }
    bool preview_mode_becomes(std::uint8_t mode) {
        return test_support::eventually([&] {
            return engine_state([&](const ge::GraphicsEngineState& s) {
                auto found = s.canvases.find(preview_);
                return found != s.canvases.end() && found->second.preview_mode == mode &&
                       found->second.transformer.target_transform() == kPreviewRect;
            });
        });
    }
    studio::source::Source camera_with_mute(bool mute) {
        studio::source::Source cam;
        edit([&](StudioState& studio) {
            studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->video->mute = mute;
            cam = studio.graph.sources.at("cam");
        });
        return cam;
    }

    std::shared_ptr<shared_lib::async::Runtime> runtime_;
    std::mutex video_mutex_;
    std::shared_ptr<bridge::GlTextureSource> video_;
};

TEST_F(EngineWithVideoTest, ATextureFailureKeepsWhatCameBeforeAndDoesNothingAfter) {
    ASSERT_TRUE(sync(shapes()));
    place_preview();
    ASSERT_TRUE(preview_mode_becomes(1)) << "the muted camera's preview";
    const auto blue_before = main_texture("blue");
    ASSERT_TRUE(blue_before);

    // One edit: the camera unmuted, a clip whose stream is not running, the
    // blue shape recoloured, and a new node of the blue shape.
    std::vector<studio::source::Source> changed;
    std::vector<studio::node::Node> nodes;
    edit([&](StudioState& studio) {
        studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->video->mute = false;
        GraphFixture f;
        f.graph = studio.graph;
        f.file("clip", 640, 360);
        f.place("late", "blue").in("red-scene");
        f.graph.sources.at("blue").as<studio::source::ShapeSource>()->color = {0, 1, 0, 1};
        studio.graph = f.graph;
        changed = {studio.graph.sources.at("cam"), studio.graph.sources.at("clip"), studio.graph.sources.at("blue")};
        nodes = {studio.graph.nodes.at("late")};
    });
    auto failed = sync(changed, nodes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No video stream for the source");
    EXPECT_EQ(failed.error().id(), "clip");

    EXPECT_TRUE(engine_state([&](const ge::GraphicsEngineState& s) {
        const auto& main = main_of(s);
        const auto cam = texture_in(main, "cam");
        const bool camera_done = cam && cam->width() == 160 && cam->height() == 90;
        const bool blue_untouched = texture_in(main, "blue") == blue_before;
        const bool no_clip = !texture_in(main, "clip");
        const bool no_node_resources = !main.renderer.resources.paths_by_node.contains("late");
        const bool preview_kept = s.canvases.at(preview_).preview_mode == 1;
        EXPECT_TRUE(camera_done) << "the source before the failure has its stream's texture";
        EXPECT_TRUE(blue_untouched) << "the source after it keeps its old texture";
        EXPECT_TRUE(no_clip);
        EXPECT_TRUE(no_node_resources) << "node resources come after the textures";
        EXPECT_TRUE(preview_kept) << "canvas upkeep comes last";
        return true;
    }));

    // Without the clip the same edit goes through to the end.
    ASSERT_TRUE(sync({changed[0], changed[2]}, nodes));
    EXPECT_NE(main_texture("blue"), blue_before);
    EXPECT_TRUE(engine_state(
        [](const ge::GraphicsEngineState& s) { return main_of(s).renderer.resources.paths_by_node.contains("late"); }));
    EXPECT_TRUE(preview_mode_becomes(3));
}

TEST_F(EngineWithVideoTest, APreviewIsRebuiltFromTheStreamWhenItsSourceChanges) {
    ASSERT_TRUE(sync(shapes()));
    place_preview();
    ASSERT_TRUE(preview_mode_becomes(1));
    const auto centre = [](const Frame& f) { return f.at(134, 80); };
    const auto blue = [&](const Frame& f) {
        const auto p = centre(f);
        return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200;
    };
    EXPECT_EQ(centre(frame_where()), kClear) << "a muted camera's preview is not drawn";

    ASSERT_TRUE(sync({camera_with_mute(false)}));
    EXPECT_TRUE(preview_mode_becomes(3)) << "rebuilt for the unmuted camera, where it was";
    EXPECT_TRUE(engine_state([&](const ge::GraphicsEngineState& s) {
        const auto texture = texture_in(s.canvases.at(preview_), "cam");
        return texture && texture->width() == 160;
    })) << "the preview samples the camera's stream";
    EXPECT_TRUE(blue(frame_where(blue))) << "the stream's frames fill the preview";
    EXPECT_EQ(frame_where().at(60, 20), kClear) << "outside the preview";

    ASSERT_TRUE(sync({camera_with_mute(true)}));
    EXPECT_TRUE(preview_mode_becomes(1));
    EXPECT_EQ(centre(frame_where([&](const Frame& f) { return !blue(f); })), kClear);
}

// A camera whose scene is not on air and which only a preview shows is no
// longer shown once the preview closes: nothing draws its preview's texture
// any more, and the frame that last drew it must not leave it shown (a page
// in such a scene would go on painting at its full rate). A new preview
// shows it again.
TEST_F(EngineWithVideoTest, ASourceOnlyAPreviewShowsIsNotShownOnceThePreviewCloses) {
    ASSERT_TRUE(sync(shapes()));
    ASSERT_TRUE(sync({camera_with_mute(false)}));
    const auto blue = [](const Frame& f) {
        const auto p = f.at(134, 80);
        return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200;
    };
    const auto shown = [&] {
        std::lock_guard lock(video_mutex_);
        return video_->any_shown();
    };
    for (const char* round : {"the first preview", "a new preview"}) {
        SCOPED_TRACE(round);
        place_preview();
        ASSERT_TRUE(preview_mode_becomes(3));
        EXPECT_TRUE(blue(frame_where(blue))) << "the preview draws the camera";
        EXPECT_TRUE(shown());

        graphics_input(R"({"type":"elementDestroyed","key":{"canvasId":"preview","sourceId":"cam"}})");
        ASSERT_TRUE(test_support::eventually([&] {
            return engine_state([&](const ge::GraphicsEngineState& s) { return !s.canvases.contains(preview_); });
        }));
        EXPECT_FALSE(blue(frame_where([&](const Frame& f) { return !blue(f); })));
        EXPECT_TRUE(test_support::eventually([&] {
            frame_where();
            return !shown();
        })) << "the closed preview's texture is still shown";
        EXPECT_TRUE(engine_state([](const ge::GraphicsEngineState& s) {
            const auto& textures = main_of(s).renderer.resources.textures;
            return textures.contains("cam") && !textures.at("cam").demand()->shown();
        })) << "the programme has the camera's texture and does not show it";
    }
}

// The camera's new frames wake the engine: each is drawn as it comes,
// though nothing else asks for a frame (an engine ticking once a second
// would take thirty seconds for thirty of them).
TEST_F(EngineWithVideoTest, ACamerasNewFramesWakeTheEngineToDrawThem) {
    ASSERT_TRUE(sync(shapes()));
    ASSERT_TRUE(sync({camera_with_mute(false)}));
    place_preview();
    ASSERT_TRUE(preview_mode_becomes(3));
    const auto blue = [](const Frame& f) {
        const auto p = f.at(134, 80);
        return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200;
    };
    EXPECT_TRUE(blue(frame_where(blue)));
    std::unique_lock lock(mutex_);
    const auto before = frames_;
    EXPECT_TRUE(framed_.wait_for(lock, 20s, [&] { return frames_ >= before + 30; }))
        << "the camera's frames were drawn " << frames_ - before << " times";
}

// What a camera's frames cost the engine: a frame that a canvas draws wakes
// it once and is drawn once, whether one canvas draws it or two (the
// programme and a preview); a camera published to the others that nothing
// here draws (its scene is not on air, no preview is open) takes its frames
// without waking the engine at all.
TEST_F(EngineWithVideoTest, ACameraFrameWakesTheEngineOnceAndOnlyWhenDrawn) {
    ASSERT_TRUE(sync(shapes()));
    ASSERT_TRUE(sync({camera_with_mute(false)}));
    // The stage is on the page, in a corner away from the cards: the window
    // is handed each frame drawn.
    graphics_input(element("elementResized", R"({"canvasId":"main-canvas"})", 700, 400, 100, 50));
    frame_where();
    ASSERT_TRUE(engine_state([](const ge::GraphicsEngineState& s) {
        const auto& textures = main_of(s).renderer.resources.textures;
        if (!textures.contains("cam") || textures.at("cam").demand()->shown()) return false;
        // Its frames go on to the other participants.
        textures.at("cam").demand()->pin();
        return true;
    })) << "the programme holds the camera's texture and does not draw it";
    const auto blue = [](const Frame& f) {
        const auto p = f.at(134, 80);
        return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200;
    };
    struct Case {
        const char* name;
        bool preview;
        bool on_air;
    };
    for (const Case c : {Case{"published, drawn nowhere", false, false}, Case{"in a preview", true, false},
                         Case{"on air and in a preview", true, true}}) {
        SCOPED_TRACE(c.name);
        if (c.preview) {
            place_preview();
            ASSERT_TRUE(preview_mode_becomes(3));
            ASSERT_TRUE(blue(frame_where(blue)));
        }
        if (!c.preview)
            ASSERT_TRUE(settles_idle(*engine_)) << "the camera's frames keep waking the engine that does not draw them";
        if (c.on_air) {
            edit([](StudioState& s) { s.settings.active_scene_id = "blue-scene"; });
            ASSERT_TRUE(sync(shapes()));
            ASSERT_TRUE(test_support::eventually([&] {
                return engine_state([](const ge::GraphicsEngineState& s) {
                    return main_of(s).renderer.resources.textures.at("cam").demand()->shown();
                });
            })) << "the programme draws the camera";
        }
        auto sink_pad = shared_lib::gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(video_->app_sink(), "sink"));
        const auto ticks_before = engine_->ticks();
        std::uint64_t drawn_before = 0;
        {
            std::lock_guard lock(mutex_);
            drawn_before = frames_;
        }
        gst_test::BufferCount camera_frames(sink_pad.get());
        ASSERT_TRUE(camera_frames.wait_more(45)) << "the camera's frames reach its texture source";
        const auto frames = camera_frames.seen();
        const auto ticks = engine_->ticks() - ticks_before;
        std::uint64_t drawn = 0;
        {
            std::lock_guard lock(mutex_);
            drawn = frames_ - drawn_before;
        }
        RecordProperty(std::string(c.name) + ": ticks per 100 camera frames", static_cast<int>(100 * ticks / frames));
        if (!c.preview) {
            // An idle engine's tick a second, about one and a half here.
            EXPECT_LE(ticks, frames / 8) << ticks << " ticks for " << frames << " camera frames";
            EXPECT_EQ(drawn, 0u);
            continue;
        }
        EXPECT_LE(ticks, frames + frames / 4 + 3) << ticks << " ticks for " << frames << " camera frames";
        EXPECT_LE(drawn, frames + 2) << "a camera frame drawn twice";
        EXPECT_GE(drawn, frames / 2) << drawn << " frames drawn for " << frames << " camera frames";
    }
}

// What a texture source reports of its own resizes, kept as the media
// stream manager would hand them on to the program.
class ResizeNotices final : public bridge::TextureEventEmitter {
public:
    void send_source_resized(const bridge::SourceTextureUpdate& update) override {
        {
            std::lock_guard lock(mutex_);
            updates_.push_back(update);
        }
        reported_.notify_all();
    }
    // The reports once there are at least `count` (fewer after 20 s).
    std::vector<bridge::SourceTextureUpdate> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        reported_.wait_for(lock, 20s, [&] { return updates_.size() >= count; });
        return updates_;
    }

private:
    std::mutex mutex_;
    std::condition_variable reported_;
    std::vector<bridge::SourceTextureUpdate> updates_;
};

// The camera's stream changes its size by itself (its source's caps change
// mid-stream), as a camera or a shared window may.
class EngineWithResizingVideoTest : public EngineWithVideoTest {
protected:
    void TearDown() override {
        EngineWithVideoTest::TearDown();
        if (size_) gst_object_unref(size_);
    }

    shared_lib::AppResult<bridge::GlTextureSource> make_camera(const shared_lib::gpu::Device& device) override {
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(
            "videotestsrc is-live=true pattern=blue ! capsfilter name=size caps=video/x-raw,width=160,height=90", TRUE,
            &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return std::unexpected(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error,
                                                                                         "no resizing test camera"));
        }
        gst_object_ref_sink(bin);
        size_ = gst_bin_get_by_name(GST_BIN(bin), "size");
        auto video = bridge::GlTextureSource::from_gst_element(
            "cam", notices_, bin, {.width = 160, .height = 90, .framerate = 60.0},
            shared_lib::async::RuntimeHandle(runtime_), bridge::TextureSourceBehaviour::MediaDriven, device);
        gst_object_unref(bin);
        return video;
    }

    std::optional<shared_lib::async::BroadcastReceiver<shared_lib::media_stream::events::InternalMediaStreamEvent>>
    media_events() override {
        return emitter_->internal_subscribe();
    }

    void resize_stream(int width, int height) {
        GstCaps* caps =
            gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
        g_object_set(size_, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }

    std::shared_ptr<ResizeNotices> notices_ = std::make_shared<ResizeNotices>();
    std::shared_ptr<shared_lib::media_stream::events::MediaStreamEmitter> emitter_ =
        std::make_shared<shared_lib::media_stream::events::MediaStreamEmitter>();
    GstElement* size_ = nullptr;
};

TEST_F(EngineWithResizingVideoTest, AStreamThatChangesSizeKeepsBeingDrawnFromATextureOfItsNewSize) {
    ASSERT_TRUE(sync(shapes()));
    place_preview();
    ASSERT_TRUE(sync({camera_with_mute(false)}));
    ASSERT_TRUE(preview_mode_becomes(3));
    const auto width_of = [&](const CanvasKey& canvas) {
        std::uint32_t width = 0;
        engine_state([&](const ge::GraphicsEngineState& s) {
            const auto texture = texture_in(s.canvases.at(canvas), "cam");
            width = texture ? texture->width() : 0;
            return true;
        });
        return width;
    };
    ASSERT_EQ(width_of(preview_), 160u);
    const auto centre = [](const Frame& f) { return f.at(134, 80); };
    const auto blue = [&](const Frame& f) {
        const auto p = centre(f);
        return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200;
    };
    ASSERT_TRUE(blue(frame_where(blue)));

    resize_stream(320, 180);
    // What the program does with the report: the studio takes the new size,
    // then the texture of every canvas that shows the stream is announced.
    // One report per texture: the main canvas's and the preview's.
    const auto reported = notices_->wait_for(2);
    ASSERT_GE(reported.size(), 2u) << "the stream did not report its new size for both canvases";
    EXPECT_EQ(reported.front().width, 320u);
    edit([](StudioState& studio) {
        auto& video = *studio.graph.sources.at("cam").as<studio::source::DevicesSource>()->video;
        video.width = 320;
        video.height = 180;
    });
    for (const auto& update : reported)
        emitter_->internal_send(shared_lib::media_stream::events::VideoTextureUpdatedEvent{update.id});

    const CanvasKey main{.canvas_id = "main-canvas"};
    EXPECT_TRUE(test_support::eventually([&] { return width_of(main) == 320u && width_of(preview_) == 320u; }))
        << "still the texture of the old size: main " << width_of(main) << ", preview " << width_of(preview_);
}

// An engine whose loop would tick once an hour, and a camera on air whose
// picture the test changes: what the engine draws after its first frame
// comes from the camera's frames alone.
class EngineWithVideoOnAnHourlyTickTest : public EngineWithVideoTest {
protected:
    double frame_rate() const override { return 1.0 / 3600; }

    shared_lib::AppResult<bridge::GlTextureSource> make_camera(const shared_lib::gpu::Device& device) override {
        GError* error = nullptr;
        GstElement* bin = gst_parse_bin_from_description(
            "videotestsrc name=picture is-live=true pattern=white ! capsfilter caps=video/x-raw,width=160,height=90",
            TRUE, &error);
        if (error) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return std::unexpected(
                shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::Error, "no test camera"));
        }
        gst_object_ref_sink(bin);
        picture_ = gst_bin_get_by_name(GST_BIN(bin), "picture");
        auto video = bridge::GlTextureSource::from_gst_element("cam", std::make_shared<test_support::NoResizeNotices>(),
                                                               bin, {.width = 160, .height = 90, .framerate = 30},
                                                               shared_lib::async::RuntimeHandle(runtime_),
                                                               bridge::TextureSourceBehaviour::Static, device);
        gst_object_unref(bin);
        return video;
    }
    void TearDown() override {
        EngineWithVideoTest::TearDown();
        if (picture_) gst_object_unref(picture_);
    }

    // Whether a frame handed to the window after the `after`th shows a
    // pixel of the colour within 20 s. The engine is not asked to draw.
    bool a_frame_shows(std::uint64_t after, const std::function<bool(const Bgra&)>& colour) {
        std::unique_lock lock(mutex_);
        return framed_.wait_for(lock, 20s, [&] {
            if (frames_ <= after) return false;
            for (std::uint32_t y = 0; y < frame_.height; ++y)
                for (std::uint32_t x = 0; x < frame_.width; ++x)
                    if (colour(frame_.at(x, y))) return true;
            return false;
        });
    }
    std::uint64_t frames_so_far() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    GstElement* picture_ = nullptr;
};

// A live picture is drawn as its frames come: the engine starts a frame when
// a texture it draws receives one, rather than at its loop's next tick (a
// whole frame interval away at worst; here an hour).
TEST_F(EngineWithVideoOnAnHourlyTickTest, EachNewCameraFrameIsDrawnAsItComesNotOnTheNextTick) {
    ASSERT_TRUE(sync(shapes()));
    place_preview();
    // Requests start ticks: the one that handles this one places the preview.
    ASSERT_TRUE(sync({camera_with_mute(false)}));
    ASSERT_TRUE(preview_mode_becomes(3)) << "the camera's preview";
    ASSERT_TRUE(a_frame_shows(0, [](const Bgra&) { return true; }));

    using Colour = std::function<bool(const Bgra&)>;
    const Colour blue = [](const Bgra& p) { return p[0] > 200 && p[1] < 40 && p[2] < 40 && p[3] > 200; };
    const Colour green = [](const Bgra& p) { return p[0] < 40 && p[1] > 200 && p[2] < 40 && p[3] > 200; };
    for (const auto& [pattern, colour] : {std::pair{"blue", blue}, std::pair{"green", green}}) {
        SCOPED_TRACE(pattern);
        const auto before = frames_so_far();
        gst_util_set_object_arg(G_OBJECT(picture_), "pattern", pattern);
        EXPECT_TRUE(a_frame_shows(before, colour)) << "the camera's new picture did not reach the window";
    }
}

}  // namespace

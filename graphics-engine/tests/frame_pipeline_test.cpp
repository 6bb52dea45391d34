// The frame pipeline's own work: the frame rate it reports, transitions
// advanced by the pre-tick and drawn midway, only what changed drawn, sizes
// applied once, the output buffer announced and read back, and the errors it
// refuses with.

#include "graphics_engine/frame/gpu_pipeline.hpp"

#include <gtest/gtest.h>

#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using ge::frame::frame_info_json;
using ge::frame::FrameCounter;
using graph_test::GraphFixture;
namespace state = studio::state;
namespace texture = ge::passes::texture;

TEST(FrameInfo, RateFromTickTimes) {
    struct Case {
        const char* name;
        int ticks;
        std::chrono::nanoseconds each;
        std::optional<std::string> report;  // after the last tick
    };
    // The expected rate is ticks divided by elapsed seconds, with 60 as the ceiling: 61 / 1.01 is
    // about 60.4 and is reported as 60.0, while 1 / 2.5 gives 0.4. One tick can fill the counting
    // period by itself.
    const std::vector<Case> cases{
        {"exactly one second does not report", 60, std::chrono::nanoseconds(1'000'000'000 / 60), std::nullopt},
        {"61 ticks over 1.01 s are capped at 60", 61, std::chrono::nanoseconds(1'010'000'000 / 61), R"({"fps":60.0})"},
        // 30 × 0.034 summed in f32 is a little under 1.02.
        {"30 ticks over 1.02 s", 30, 34ms, R"({"fps":29.411768})"},
        {"one long tick of 2.5 s", 1, 2500ms, R"({"fps":0.4})"},
    };
    for (const auto& c : cases) {
        FrameCounter counter;
        std::optional<std::string> last;
        // A tick that yields no rate leaves `last` as it was, so a case expecting nullopt passes
        // when no tick of its run reported at all.
        for (int i = 0; i < c.ticks; ++i)
            if (auto fps = counter.count(c.each)) last = frame_info_json(*fps);
        EXPECT_EQ(last, c.report) << c.name;
        if (c.report) {
            // This holds because each reporting case reaches its report on its last tick. 60 ticks
            // of the second case sum to about 0.993 s and 29 ticks of the third to 0.986 s, both
            // under a second; a further tick after the report would make the count non-zero.
            EXPECT_EQ(counter.frames, 0U) << c.name << ": the count starts afresh";
        }
    }
}

class FramePipeline : public RenderTest {
protected:
    // A red full-output shape in "main" with the node transitions given.
    cs::CanvasState& red_scene(std::vector<std::pair<std::string, state::Transition>> transitions = {}) {
        return coloured_scene({1, 0, 0}, std::move(transitions));
    }
    // The same shape in another colour (red, green, blue).
    cs::CanvasState& coloured_scene(std::array<float, 3> colour,
                                    std::vector<std::pair<std::string, state::Transition>> transitions = {}) {
        GraphFixture f;
        f.scene("main");
        f.shape("red", 960, 540).as<studio::source::ShapeSource>()->color = {colour[0], colour[1], colour[2], 1};
        f.place("n", "red").in("main").at(0, 0);
        auto& canvas = main_canvas(studio_of(f));
        // The first list takes transitions keyed by scene and the second those keyed by node. The
        // scene list stays empty here, so what the tests pass in moves or fades the node "n"
        // alone.
        canvas.renderer.animation_composer.add_transitions({}, std::move(transitions));
        return canvas;
    }
    // A 64 × 48 camera "cam" in "main", ten times its size from the top left.
    cs::CanvasState& camera_scene() {
        GraphFixture f;
        f.scene("main");
        f.camera("cam", 64, 48);
        // The camera node covers 640 × 480 from the corner, so the point (300, 200) which the
        // tests sample lies within it. Nothing supplies a picture here; a test queues one in
        // `state_.video_textures`.
        f.place("n-cam", "cam").in("main").scale(10, 10);
        return main_canvas(studio_of(f));
    }
};

// Both transitions sit on the same node and run over the same second, so their effects have to
// combine rather than the later one replace the earlier.
TEST_F(FramePipeline, TransitionsAreDrawnMidway) {
    red_scene({{"n", state::make_transition(state::AnimationFade{}, 1000, state::EasingLinear{},
                                            state::TransitionDirection::Forwards)},
               {"n", state::make_transition(state::AnimationTranslate{{0, 0}, {800, 0}}, 1000, state::EasingLinear{},
                                            state::TransitionDirection::Forwards)}});
    // At half of a linear second the shape, 960 wide, spans x 400 to 1359: 800 is inside it and
    // 200 is not. The expected bytes are blue, green, red, alpha with the colour already scaled by
    // alpha, hence 128 in both red and alpha.
    frame(500ms);
    auto out = output_pixels();
    EXPECT_TRUE(near(at(out, 800, 200), {0, 0, 128, 128}, 3)) << "half faded, moved by 400";
    EXPECT_TRUE(near(at(out, 200, 200), kClear)) << "left behind by the move";
    // By now the move has carried the shape to x 800 to 1759, which still covers the sampled 1000.
    // A clear pixel there therefore comes from the fade and not from the shape having moved away.
    frame(500ms);
    out = output_pixels();
    EXPECT_TRUE(near(at(out, 1000, 200), kClear)) << "faded out at the end and stays so";
}

TEST_F(FramePipeline, ACanvasWithNoChangeIsNotDrawnAgain) {
    auto& canvas = red_scene();
    frame();
    // The first frame has to draw and present once, which gives the counts below a known starting
    // point. Without it, a pipeline that never drew would pass the later checks too.
    ASSERT_EQ(canvas.draws, 1U);
    ASSERT_EQ(pipeline_->surface().presented_frames(), 1U);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(canvas.draws, 1U) << "nothing changed: the canvas keeps its picture";
    EXPECT_EQ(pipeline_->surface().presented_frames(), 1U) << "nor is the window drawn and presented again";
    EXPECT_TRUE(near(at(output_pixels(), 200, 200), kRed)) << "the output (and the recorder) keep the last frame";
    auto shown = pipeline_->surface().read_presented_frame();
    ASSERT_TRUE(shown);
    EXPECT_TRUE(near(pixel(*shown, kWidth, 10, 10), kRed)) << "so does the window";
}

TEST_F(FramePipeline, AnyChangeIsDrawnOnTheNextTick) {
    auto& canvas = camera_scene();
    // This is a copy of the whole state, not a second pointer to the snapshot, so the last step
    // can put back exactly what was there before the edit.
    const StudioState original = *canvas.studio;
    auto filled = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::vector<std::byte> rgba(64 * 48 * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = std::byte{r};
            rgba[i + 1] = std::byte{g};
            rgba[i + 2] = std::byte{b};
            rgba[i + 3] = std::byte{255};
        }
        return rgba;
    };
    // The two textures share one size but differ in colour. `front` is the one the source
    // displays; `spare` stays out of sight until a step exchanges their storage, which makes blue
    // the sign that the exchange was noticed.
    auto front = texture::create_texture_for_data("cam", filled(255, 255, 255), 64, 48, device_, queue());
    auto spare = texture::create_texture_for_data("cam-spare", filled(0, 0, 255), 64, 48, device_, queue());
    ASSERT_TRUE(front && spare);
    // The queued texture is taken up during the next frame, which is why the white check follows a
    // frame() call.
    state_.video_textures.push_back({{canvas.key, "cam", 0}, *front});
    frame();
    ASSERT_TRUE(near(at(output_pixels(), 300, 200), kWhite));

    auto muted = *canvas.studio;
    muted.graph.source_mut("cam").value()->as<studio::source::DevicesSource>()->video->mute = true;
    struct Step {
        const char* name;
        std::function<void()> change;
        std::chrono::nanoseconds elapsed;
        Bgra expected;
    };
    // The steps build on one another and can't be reordered: white turns green by the write, blue
    // by the swap, clear by the mute, then blue again, since undoing the edit restores the studio
    // but not the texture's earlier storage.
    const std::vector<Step> steps{
        {"a camera frame written in place",
         [&] {
             // The write goes straight into the texture already in use. No new entry is queued and
             // `state_.changes` stays put, so the pipeline has to detect the change from the
             // texture itself. A row is 64 × 4 = 256 bytes, without padding.
             ASSERT_TRUE(queue().write_texture({.texture = *front}, filled(0, 255, 0),
                                               {.bytes_per_row = 64 * 4, .rows_per_image = 48}, {64, 48, 1}));
         },
         16ms, kGreen},
        {"a camera frame swapped in", [&] { ASSERT_TRUE(gpu::swap_storage(*front, *spare)); }, 16ms, kBlue},
        {"an edit of the studio (a message replaces the snapshot)",
         [&] {
             // The snapshot is held as const, so an edit puts a new one in its place instead of
             // altering the old one. The change counter is raised along with it; keep the two
             // together when adding a step of this kind.
             canvas.studio = std::make_shared<const StudioState>(muted);
             ++state_.changes;
         },
         16ms, kClear},
        {"the edit undone",
         [&] {
             canvas.studio = std::make_shared<const StudioState>(original);
             ++state_.changes;
         },
         16ms, kBlue},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Settled: nothing is drawn while nothing changes.
        frame();
        // The count is read after one frame has absorbed whatever the previous step left to do.
        // The next frame must not raise it, which ties the single extra draw below to this step's
        // change.
        const auto draws = canvas.draws;
        frame();
        ASSERT_EQ(canvas.draws, draws);
        step.change();
        frame(step.elapsed);
        EXPECT_EQ(canvas.draws, draws + 1) << "drawn on the tick after the change";
        EXPECT_TRUE(near(at(output_pixels(), 300, 200), step.expected, 3));
    }

    // Each step of a transition is a change of its own, until it ends.
    canvas.renderer.animation_composer.add_transition(
        "n-cam", state::make_transition(state::AnimationFade{}, 1000, state::EasingLinear{},
                                        state::TransitionDirection::Forwards));
    // The steps below add up on one clock of 1000 ms: 500 ms leaves half of blue's 255, about 128;
    // 800 ms leaves a fifth, 51; 1100 ms is past the end and leaves nothing. The frame that passes
    // the end still has to draw, or the faint picture of 800 ms would stay.
    const auto before = canvas.draws;
    frame(500ms);
    EXPECT_EQ(canvas.draws, before + 1);
    EXPECT_TRUE(near(at(output_pixels(), 300, 200), {128, 0, 0, 128}, 3)) << "half faded";
    frame(300ms);
    EXPECT_EQ(canvas.draws, before + 2) << "a step with no other change";
    EXPECT_TRUE(near(at(output_pixels(), 300, 200), {51, 0, 0, 51}, 3));
    frame(300ms);
    EXPECT_EQ(canvas.draws, before + 3);
    EXPECT_TRUE(near(at(output_pixels(), 300, 200), kClear)) << "faded out";
    // Whether this frame draws is left open. The count is taken after it, and the frame that
    // follows must leave that count alone.
    frame();
    const auto ended = canvas.draws;
    frame();
    EXPECT_EQ(canvas.draws, ended) << "a finished transition changes nothing more";
}

TEST_F(FramePipeline, AnOutgoingSceneIsDrawnInFrontUntilItsTransitionEnds) {
    GraphFixture f;
    f.scene("main");
    f.scene("old");
    f.shape("red", 1920, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    f.shape("blue", 1920, 1080).as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
    f.place("n-red", "red").in("main");
    f.place("n-blue", "blue").in("old");
    auto& canvas = main_canvas(studio_of(f));
    // The old scene is marked as outgoing by hand and its fade goes into the scene list below,
    // keyed by the same id. Both are needed: one names the scene to keep drawing, the other says
    // how it leaves and when it ends.
    canvas.renderer.outgoing_scene = "old";
    canvas.renderer.animation_composer.add_transitions(
        {{"old", state::make_transition(state::AnimationFade{}, 1000, state::EasingLinear{},
                                        state::TransitionDirection::Forwards)}},
        {});
    // Half-transparent blue over opaque red gives blue 128 and red 255 × 0.5, about 128. Alpha
    // stays 255 because the red beneath is opaque.
    frame(500ms);
    EXPECT_TRUE(near(at(output_pixels(), 500, 500), {128, 0, 128, 255}, 3)) << "half blue in front of red";
    // The total is now 1100 ms, past the fade's 1000. This frame clears `outgoing_scene`; the
    // colour is checked after one more frame, when "main" is drawn alone.
    frame(600ms);
    EXPECT_FALSE(canvas.renderer.outgoing_scene) << "the finished transition ends the outgoing scene";
    frame();
    EXPECT_TRUE(near(at(output_pixels(), 500, 500), kRed));
}

TEST_F(FramePipeline, ANewOutputSizeIsAppliedOnceAndAnnounced) {
    red_scene();
    // One announcement exists before any frame is drawn, for the output the pipeline starts with.
    // The resize adds a second one with `created` false, which tells a replaced texture from a
    // first one.
    ASSERT_EQ(announcements_.size(), 1U);
    EXPECT_TRUE(announcements_[0].created);
    EXPECT_EQ(announcements_[0].key, shared_lib::media_stream::MediaTrackKey::for_recorder_video());
    state_.output_resolution.pending = {100, 100};
    // The second request overwrites the first before a frame takes it up, so 100 × 100 is never
    // applied. The checks below allow one log record in total, and the second frame() shows that
    // the size isn't applied again.
    state_.output_resolution.pending = {192, 108};
    shared_lib::logging::LogCapture logs;
    frame();
    frame();
    EXPECT_EQ(logs.count("Resizing output to: 192x108"), 1U);
    EXPECT_EQ(logs.records(ge::frame::kLogTarget).size(), 1U);
    ASSERT_EQ(announcements_.size(), 2U);
    EXPECT_FALSE(announcements_[1].created);
    EXPECT_EQ(announcements_[1].texture.size(), (gpu::Extent3d{192, 108, 1}));
    // The 960 × 540 shape is half of the 1920 × 1080 reference space each way, so it takes 96 × 54
    // of the new output: x 40 falls inside it and x 120 outside. The row width of 192 is passed
    // because the rows are shorter now.
    const auto out = output_pixels();
    EXPECT_TRUE(near(pixel(out, 192, 40, 20), kRed)) << "the main canvas drawn at the new size";
    EXPECT_TRUE(near(pixel(out, 192, 120, 20), kClear));
}

TEST_F(FramePipeline, ANewWindowSizeReconfiguresTheSurfaceAtLeastOnePixelWide) {
    red_scene();
    state_.window_size.pending = {0, 50};
    frame();
    // The requested width of 0 is recorded as it came; the raise to 1 happens in the surface's
    // configuration. Compare later requests with `current`, not with the configured size.
    EXPECT_EQ(state_.window_size.current, (std::pair<std::uint32_t, std::uint32_t>{0, 50}));
    const auto config = pipeline_->surface().configuration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 1U);
    EXPECT_EQ(config->height, 50U);
    EXPECT_FALSE(state_.window_size.pending);
    auto presented = pipeline_->surface().read_presented_frame();
    ASSERT_TRUE(presented);
    EXPECT_EQ(presented->size(), 1U * 50U * 4U) << "the frame was drawn at the new size";
}

// Every frame drawn into the output while its taker wants them reaches the
// taker once, in order, with its own pixels, size and draw time, also when
// the frames are drawn in a bunch; once the taker wants no more, what the
// ring still holds goes on at once.
TEST_F(FramePipeline, EveryDrawnFrameReachesTheTakerInOrderWithItsPixelsAndDrawTime) {
    frames_wanted_ = true;
    const std::vector<std::pair<std::array<float, 3>, Bgra>> colours{
        {{1, 0, 0}, kRed}, {{0, 1, 0}, kGreen}, {{0, 0, 1}, kBlue}, {{1, 1, 1}, kWhite}, {{1, 0, 0}, kRed}};
    for (const auto& [colour, expected] : colours) {
        // A scene in a new colour gives each frame something to draw, and the colour then
        // identifies the frame when it reaches the taker. Red appears first and last, so those two
        // are told apart by their number.
        coloured_scene(colour);
        frame();
    }
    EXPECT_EQ(taken_.size(), colours.size() - 2) << "the newest two are still on their way from the GPU";
    // The next frame() adds no copy of its own but hands over the two still held: 3 + 2 makes the
    // five expected below. Reading `taken_` before that frame would miss them.
    frames_wanted_ = false;
    frame();
    ASSERT_EQ(taken_.size(), colours.size());
    for (std::size_t i = 0; i < taken_.size(); ++i) {
        SCOPED_TRACE(i);
        // Numbers start at 1 and rise by one, so a lost, doubled or swapped frame shows up here
        // even where two pictures have the same colour.
        EXPECT_EQ(taken_[i].number, i + 1);
        EXPECT_EQ(taken_[i].width, kWidth);
        EXPECT_EQ(taken_[i].height, kHeight);
        EXPECT_TRUE(near(pixel(taken_[i].bgra, kWidth, 10, 10), colours[i].second));
        if (i > 0) EXPECT_GT(taken_[i].drawn_at, taken_[i - 1].drawn_at);
    }
    EXPECT_EQ(taken_.back().bgra, output_pixels());
    frame();
    EXPECT_EQ(taken_.size(), colours.size()) << "nothing is copied for nobody";
    EXPECT_EQ(state_.output->readback.pending(), 0U);
}

// The stream runs at the frame rate: a frame that draws nothing new hands
// over the picture the output keeps, while the taker wants frames.
TEST_F(FramePipeline, WhileWantedEveryFrameHandsOverThePictureAlsoWhenNothingChanged) {
    red_scene();
    frame();
    frame();
    EXPECT_TRUE(taken_.empty());
    EXPECT_EQ(state_.output->readback.pending(), 0U) << "nothing is copied for nobody";
    frames_wanted_ = true;
    // Three frames must give three copies although the canvas isn't drawn again. The draw times
    // checked below still rise, so each copy carries the time of its own frame and not that of the
    // last real drawing.
    for (int i = 0; i < 3; ++i) frame();  // nothing changed: nothing drawn
    frames_wanted_ = false;
    frame();
    ASSERT_EQ(taken_.size(), 3U);
    for (std::size_t i = 0; i < taken_.size(); ++i) {
        EXPECT_TRUE(near(pixel(taken_[i].bgra, kWidth, 10, 10), kRed)) << i;
        if (i > 0) EXPECT_GT(taken_[i].drawn_at, taken_[i - 1].drawn_at) << i;
    }
}

// Frames drawn before a resize keep their own size on the way out, so that
// their taker can tell them from those of the new size.
TEST_F(FramePipeline, FramesDrawnBeforeAResizeComeWithTheirOwnSize) {
    frames_wanted_ = true;
    red_scene();
    frame();
    coloured_scene({0, 1, 0});
    frame();
    // The size changes while the two earlier frames are still on their way from the GPU. They must
    // survive the resize and keep the size they were drawn at, and the third frame is the first of
    // the new one.
    state_.output_resolution.pending = {kWidth / 2, kHeight / 2};
    frame();
    frames_wanted_ = false;
    frame();
    ASSERT_EQ(taken_.size(), 3U);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {taken_[0].width, taken_[0].height}, {taken_[1].width, taken_[1].height}, {taken_[2].width, taken_[2].height}};
    EXPECT_EQ(sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {kWidth, kHeight}, {kWidth, kHeight}, {kWidth / 2, kHeight / 2}}));
    // The bytes are packed tightly, four to a pixel with no padding at the row ends, so the length
    // follows from the frame's own width and height.
    EXPECT_EQ(taken_[2].bgra.size(), std::size_t{kWidth / 2} * (kHeight / 2) * 4);
}

TEST_F(FramePipeline, WithoutGpuResourcesEveryTickFailsButTheRateIsStillCounted) {
    red_scene();
    state_.output.reset();
    std::vector<std::string> events;
    state_.emit = [&](std::string_view name, const std::string& json) -> shared_lib::AppResult<void> {
        events.push_back(std::string(name) + " " + json);
        return {};
    };
    state_.output_resolution.pending = {200, 100};
    // pre_tick and tick are called one at a time so that each one's error can be seen. The
    // pre-tick fails here because a new size waits for an output that doesn't exist.
    auto pre = pipeline_->pre_tick(state_, 16ms);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().message(), "GPU resources not initialized");
    EXPECT_EQ(state_.output_resolution.current, (std::pair<std::uint32_t, std::uint32_t>{200, 100}));
    // The failed attempt has already moved the size from pending to current, so nothing is left to
    // apply and the missing output goes unnoticed. There is no retry on a later tick.
    EXPECT_TRUE(pipeline_->pre_tick(state_, 16ms)) << "the size was taken once";
    // The rate is sent before the tick fails. The two pre-ticks don't count towards it: one tick
    // over 1.1 s gives 0.9090909.
    auto tick = pipeline_->tick(state_, 1100ms);
    ASSERT_FALSE(tick);
    EXPECT_EQ(tick.error().message(), "GPU resources not initialized");
    EXPECT_EQ(events, std::vector<std::string>{R"(frame_info {"fps":0.9090909})"});
}

TEST_F(FramePipeline, VideoTextureUpdatesRebuildTheSourceOnce) {
    auto& canvas = camera_scene();
    // All bytes are 255, so the picture is opaque white, which is what the pixel check below
    // expects.
    auto blue = texture::create_texture_for_data("cam", std::vector<std::byte>(64 * 48 * 4, std::byte{255}), 64, 48,
                                                 device_, queue());
    ASSERT_TRUE(blue);
    const ge::frame::VideoTextureKey key{canvas.key, "cam", 0};
    state_.video_textures.push_back({key, *blue});
    state_.video_textures.push_back({key, *blue});
    // An entry for a canvas that no longer exists is dropped without an error, and so is the
    // repeated entry before it. An unknown source in a canvas that does exist is treated
    // differently: the pre-tick fails, as the end of this test shows.
    state_.video_textures.push_back({{{.canvas_id = "gone"}, "cam", 0}, *blue});
    frame();
    EXPECT_TRUE(state_.video_textures.empty());
    ASSERT_NE(canvas.renderer.resources.get_texture("cam"), nullptr);
    // The source must hold the very texture that was queued, not one with equal pixels. Later
    // writes into that texture then reach the screen without another entry.
    EXPECT_EQ(canvas.renderer.resources.get_texture("cam")->texture(), *blue);
    EXPECT_TRUE(near(at(output_pixels(), 300, 200), kWhite));

    state_.video_textures.push_back({{canvas.key, "no-such-source", 0}, *blue});
    auto pre = pipeline_->pre_tick(state_, 16ms);
    ASSERT_FALSE(pre);
    EXPECT_EQ(pre.error().message(), "No source found");
}

TEST_F(FramePipeline, TexturesOutsideTheDeviceLimitsAreRefused) {
    const auto& layout = pipeline_->bind_group_layouts().texture;
    const std::uint32_t limit = device_.limits().max_texture_dimension_2d;
    // Each pair breaks the range on one side alone, so a check that looked at just the width or
    // just the height would let one of them through.
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 10}, {10, 0}, {limit + 1, 1}}) {
        auto shape = texture::TextureResource::create_for_shape("s", device_, queue(), layout, w, h, {1, 0, 0});
        ASSERT_FALSE(shape) << w << "x" << h;
        EXPECT_EQ(shape.error().code(), shared_lib::ErrorCode::InvalidType);
    }
    // A scene can be passed as a source but has no picture of its own, so creation has to refuse
    // it with an error.
    studio::source::SceneSource scene;
    scene.id = "scene";
    auto refused = texture::TextureResource::create_from_source(scene, device_, queue(), layout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Scene is not a drawable source");
}

TEST_F(FramePipeline, ShapesAndVertexUpdates) {
    const auto& layout = pipeline_->bind_group_layouts().texture;
    auto shape = texture::TextureResource::create_for_shape("s", device_, queue(), layout, 2, 3, {1.0f, 0.5f, 1.5f});
    ASSERT_TRUE(shape);
    auto bytes = device_.read_texture(shape->texture());
    ASSERT_TRUE(bytes);
    // 0.5 becomes 127, since 127.5 is cut and not rounded, and 1.5 is held at 255. Alpha is 255
    // although the colour has three parts. The vertices keep the colour as given, 1.5 included.
    EXPECT_EQ((std::vector<int>{std::to_integer<int>((*bytes)[0]), std::to_integer<int>((*bytes)[1]),
                                std::to_integer<int>((*bytes)[2]), std::to_integer<int>((*bytes)[3])}),
              (std::vector<int>{255, 127, 255, 255}));
    EXPECT_EQ(shape->vertices()[0].color, glm::vec3(1.0f, 0.5f, 1.5f));

    auto six = std::vector<ge::passes::Vertex>(6);
    auto refused = shape->update_vertex_data(six, device_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Vertices must be a multiple of 4");
    // Eight vertices are two quads, and each quad takes two triangles of three indices, hence 12.
    // The vertex set back by three quad depths makes the resource's depth four: that distance and
    // one quad depth more.
    auto eight = std::vector<ge::passes::Vertex>(8);
    eight[5].position.z = -3.0f * texture::kQuadDepth;
    ASSERT_TRUE(shape->update_vertex_data(eight, device_));
    EXPECT_EQ(shape->index_count(), 12U);
    EXPECT_FLOAT_EQ(shape->depth(), 4.0f * texture::kQuadDepth);

    // Moving the resource into an optional lets the test destroy it early with reset(), while the
    // duplicate lives on. `shape` is not to be used after this line.
    std::optional<texture::TextureResource> first(std::move(*shape));
    auto copy = first->duplicate(device_, layout);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->texture(), first->texture()) << "duplicates share the picture";
    first.reset();
    EXPECT_TRUE(device_.read_texture(copy->texture())) << "dropping one holder leaves the other's picture";
}

}  // namespace

namespace {

// The output's frame is its canvas drawn into a cleared target with every
// node blended, and the window shows that frame blended over its clear.
// Under a picture that covers the output opaquely the pipeline skips the
// clear, draws that picture without blending and copies the frame into the
// window; each case must give the pixels of the general way, drawn here
// into a target of its own, over an output that still holds a red frame
// (which a clear skipped wrongly would leave showing).
class OpaqueBottomLayer : public FramePipeline {
protected:
    struct Bottom {
        // The defaults describe the picture that covers the output opaquely. Each slower case
        // departs from them in one field, so a failure points at the one condition that was
        // missed.
        std::uint8_t texel_alpha = 255;
        float node_alpha = 1.0f;
        float x = 0.0f;  // reference pixels
        float corner_radius = 0.0f;
        bool rotated = false;
    };

    // A 192 × 108 gradient image stretched over the reference space, and over
    // it a translucent image and a shape.
    StudioState layered(const Bottom& b) {
        GraphFixture f;
        f.scene("main");
        f.image("back", 192, 108);
        std::vector<std::byte> back(192 * 108 * 4);
        for (std::size_t i = 0; i < back.size(); i += 4) {
            // Red counts the columns and green twice the rows, so a picture that is shifted,
            // flipped or scaled wrongly gives other bytes. Pixel 200 is column 8 of row 1 and gets
            // red 8, green 2. The largest values, 191 and 214, fit in a byte.
            back[i] = static_cast<std::byte>(i / 4 % 192);
            back[i + 1] = static_cast<std::byte>(i / 4 / 192 * 2);
            back[i + 2] = std::byte{128};
            back[i + 3] = std::byte{b.texel_alpha};
        }
        images_["back"] = std::move(back);
        f.image("pip", 200, 100);
        auto pip = stripes();
        // Starting at index 3 and stepping by 4 touches the alpha bytes alone. With 160 the layer
        // beneath shows through, so an error in the bottom picture or in the blending also shows
        // here.
        for (std::size_t i = 3; i < pip.size(); i += 4) pip[i] = std::byte{160};
        images_["pip"] = std::move(pip);
        f.shape("box", 300, 200).as<studio::source::ShapeSource>()->color = {0, 0, 1, 1};
        // A higher order lies further back: 9 puts this picture beneath the image at 5 and the
        // shape at 4. At ten times its size it is 1920 × 1080 and fills the reference space, so an
        // x of 20 uncovers a strip on the left.
        auto bottom = f.place("n-back", "back").in("main").at(b.x, 0).scale(10, 10).alpha(b.node_alpha).order(9);
        if (b.corner_radius > 0.0f)
            bottom.graphics().corner_radius =
                studio::node::CornerRadius{b.corner_radius, b.corner_radius, b.corner_radius, b.corner_radius};
        if (b.rotated) bottom.rotate(180);
        f.place("n-pip", "pip").in("main").at(300, 200).scale(3, 3).order(5);
        f.place("n-box", "box").in("main").at(1400, 700).order(4);
        return studio_of(f);
    }

    // The canvas drawn the general way: a cleared target, every node blended.
    std::vector<std::byte> drawn_in_general(cs::CanvasState& canvas) {
        namespace wp = ge::passes;
        const auto& layouts = pipeline_->bind_group_layouts();
        auto target = wp::texture::RenderTextureResource::create("general", width_, height_,
                                                                 pipeline_->surface_format(), device_, layouts.texture);
        auto pipelines =
            wp::NodePipelines::create(device_, layouts, pipeline_->surface_format(), wp::DepthTarget::None);
        auto projection = wp::ProjectionResource::create(width_, height_, device_, layouts);
        auto encoder = device_.create_command_encoder("general");
        EXPECT_TRUE(target && pipelines && projection && encoder);
        // An ASSERT macro would return without a value, which a function with a result can't do.
        // The failure is recorded by EXPECT above, and the empty result keeps the code below from
        // using a missing object.
        if (!target || !pipelines || !projection || !encoder) return {};
        {
            // The pass lives in a block of its own so that it ends before the encoder is finished.
            // Drawing has to stay inside that block.
            auto pass = target->begin_render_pass(*encoder);
            wp::NodePass nodes(pass, *pipelines, width_, height_);
            pass.set_bind_group(2, projection->bind_group());
            canvas.draw(nodes, queue(), width_, height_);
        }
        auto commands = encoder->finish();
        EXPECT_TRUE(commands && queue().submit({std::move(*commands)}));
        auto bytes = device_.read_texture(target->texture());
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::vector<std::byte>{};
    }

    // Bytes further apart than `tolerance`.
    static std::size_t differing(const std::vector<std::byte>& a, const std::vector<std::byte>& b, int tolerance) {
        // A size mismatch fails the test here, and the loop then stops at the shorter buffer, so
        // it never reads past an end.
        EXPECT_EQ(a.size(), b.size());
        std::size_t n = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (std::abs(std::to_integer<int>(a[i]) - std::to_integer<int>(b[i])) > tolerance) ++n;
        return n;
    }
};

TEST_F(OpaqueBottomLayer, AnyBottomLayerGivesThePixelsOfTheGeneralWay) {
    struct Case {
        const char* name;
        Bottom bottom;
        bool fast;  // whether the output is known opaque, so drawn without clear and copied to the window
    };
    // The half-turned picture still covers the output, yet it is expected to go the general way:
    // the shortcut is taken for the plain placement, and a missed shortcut costs work but no
    // pixels.
    const std::vector<Case> cases{
        {"an opaque picture over the whole output", {}, true},
        {"the same turned half round, still over it all", {.rotated = true}, false},
        {"a picture with translucent texels", {.texel_alpha = 128}, false},
        {"an opaque picture at half opacity", {.node_alpha = 0.5f}, false},
        {"an opaque picture that leaves a strip on the left", {.x = 20.0f}, false},
        {"an opaque picture with rounded corners", {.corner_radius = 100.0f}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The canvases are emptied so that no layer of the previous case remains, and the red
        // frame is drawn and checked before the scene under test. Without that known leftover, a
        // clear skipped wrongly could pass unseen.
        state_.canvases.clear();
        red_scene();
        frame();
        ASSERT_TRUE(near(at(output_pixels(), 10, 10), kRed));
        auto& canvas = main_canvas(layered(c.bottom));
        frame();
        EXPECT_EQ(state_.output->opaque, c.fast);
        const auto output = output_pixels();
        const auto general = drawn_in_general(canvas);
        EXPECT_EQ(differing(output, general, 0), 0u) << "bytes of the output unlike the general way's";
        // The window: the general way's frame blended over the window's
        // transparent clear.
        std::vector<std::byte> window = general;
        // Colour is multiplied by alpha and divided by 255, with 127 added to round to the nearest
        // value: 128 at alpha 128 gives 16511 / 255, so 64. At alpha 255 the value comes out
        // unchanged, which is why an opaque frame can be copied instead of blended.
        for (std::size_t i = 0; i < window.size(); i += 4) {
            const int a = std::to_integer<int>(window[i + 3]);
            for (std::size_t k = 0; k < 3; ++k)
                window[i + k] = static_cast<std::byte>((std::to_integer<int>(window[i + k]) * a + 127) / 255);
        }
        auto shown = pipeline_->surface().read_presented_frame();
        ASSERT_TRUE(shown);
        // One step of difference is allowed because the blend is worked out here in whole numbers
        // and by the GPU in its own arithmetic. The output above had to match byte for byte, since
        // both of its sides were drawn by the GPU.
        EXPECT_EQ(differing(*shown, window, 1), 0u) << "bytes of the window unlike the general way's";
    }
}

}  // namespace

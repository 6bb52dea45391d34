// The frame pipeline run by a real tick loop on its own thread.

#include "graphics_engine/frame/tickable_pipeline.hpp"

#include <condition_variable>
#include <mutex>

#include "support/block_on.hpp"
#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using ge::frame::TickablePipeline;
using graph_test::GraphFixture;
using test_support::block_on;

class RenderLoop : public shared_lib::application_loop::ApplicationLoopExt<RenderLoop, FrameState> {
public:
    using ApplicationLoopExt::ApplicationLoopExt;
};

class TickLoop : public RenderTest {};

TEST_F(TickLoop, TheLoopDrawsFramesAndReportsTheRateOnItsOwnThread) {
    GraphFixture f;
    f.scene("main");
    f.shape("red", 960, 1080).as<studio::source::ShapeSource>()->color = {1, 0, 0, 1};
    f.place("n", "red").in("main");
    main_canvas(studio_of(f));
    // Taken before state_ is moved into the loop below, as the callback and the checks have no
    // other way to the output texture afterwards.
    const gpu::Texture output = state_.output->render_texture.texture();

    // The callback captures these locals by reference, so they are declared before the loop and
    // outlive it.
    std::mutex mutex;
    std::condition_variable reported;
    std::vector<std::string> events;
    std::optional<Bgra> seen;
    // Runs inside the tick, on the loop's thread, which holds the device.
    state_.emit = [&, device = device_](std::string_view name, const std::string& json) -> shared_lib::AppResult<void> {
        auto bytes = device.read_texture(output);
        std::lock_guard lock(mutex);
        events.push_back(std::string(name) + " " + json);
        // A failed read leaves seen as it was, and a later report overwrites it, so seen holds the
        // last good pixel while events keeps every report.
        if (bytes) seen = pixel(*bytes, kWidth, 10, 10);
        reported.notify_all();
        return {};
    };

    RenderLoop loop("render", 16ms, std::move(state_));
    block_on(loop.register_tickable(std::make_unique<TickablePipeline>(std::move(*pipeline_))));
    // This thread lets go of the device before the loop's thread starts ticking with it; from here
    // on the test checks only bytes the callback has copied out.
    ASSERT_TRUE(device_.detach());
    block_on(loop.run(false));
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a report that came before the wait began. A timeout fails the
        // test without returning, so the loop is still stopped.
        EXPECT_TRUE(reported.wait_for(lock, 10s, [&] { return !events.empty(); }))
            << "a report after a second of ticks";
    }
    block_on(loop.stop());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].starts_with(R"(frame_info {"fps":)")) << events[0];
    ASSERT_TRUE(seen);
    EXPECT_TRUE(near(*seen, kRed)) << "the frames before the report drew the main canvas";
}

}  // namespace

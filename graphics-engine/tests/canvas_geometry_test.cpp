// Page geometry to surface pixels: the scale of a canvas box onto the
// window surface and the cut of a panel element to its scrolling panel.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "graphics_engine/graphics_engine_state/graphics_engine_state.hpp"
#include "graphics_engine/input_handler/input_event.hpp"
#include "graphics_engine/input_handler/input_handler.hpp"

namespace {

namespace geo = graphics_engine::geometry;
using graphics_engine::graphics_engine_state::scale_to_surface;

// Checks two pure geometry steps with hand-computed boxes: scaling a page box onto the surface,
// and cutting a panel element to its panel. The scaling cases run from a table through one
// parameterised test, while the clipping cases build a panel and an element directly. A last test
// replays saved input events through the reader, then clips each element of the panel it gets
// back. No window or GPU object is made here, and the tests share no state.
struct ScaleCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
    // only characters that GoogleTest accepts there.
    std::string name;
    geo::DomRect box;
    geo::Size2D viewport;
    std::uint32_t surface_width, surface_height;
    // Position and size are limited to the surface, but the four edges are only scaled. In the cut
    // case x = 900 * 2 = 1800 and the width of 600 shrinks to 2000 - 1800 = 200, yet right stays
    // 1200 * 2 = 2400.
    geo::DomRect expected;
};

class ScaleToSurface : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleToSurface, KeepsTheBoxOnTheSurface) {
    const auto& c = GetParam();
    geo::CanvasCoordinates coords{.viewport = c.viewport, .canvas_box = c.box};
    EXPECT_EQ(scale_to_surface(coords, c.surface_width, c.surface_height), c.expected);
}

// A negative origin moves to 0 without shortening the box: x = -50 with width 100 gives x = 0 and
// still width 100. An origin past the surface stops at its edge, so 1200 becomes 1000 and no width
// is left.
INSTANTIATE_TEST_SUITE_P(
    Table, ScaleToSurface,
    ::testing::Values(
        ScaleCase{"DoubledFromHalfTheViewport",
                  {.x = 10, .y = 20, .width = 100, .height = 50, .top = 20, .right = 110, .bottom = 70, .left = 10},
                  {1000, 500},
                  2000,
                  1000,
                  {.x = 20, .y = 40, .width = 200, .height = 100, .top = 40, .right = 220, .bottom = 140, .left = 20}},
        ScaleCase{
            "CutAtTheSurfaceEdge",
            {.x = 900, .y = 400, .width = 300, .height = 300, .top = 400, .right = 1200, .bottom = 700, .left = 900},
            {1000, 500},
            2000,
            1000,
            {.x = 1800,
             .y = 800,
             .width = 200,
             .height = 200,
             .top = 800,
             .right = 2400,
             .bottom = 1400,
             .left = 1800}},
        ScaleCase{"NegativeOriginBecomesZero",
                  {.x = -50, .y = -10, .width = 100, .height = 40, .top = -10, .right = 50, .bottom = 30, .left = -50},
                  {1000, 500},
                  1000,
                  500,
                  {.x = 0, .y = 0, .width = 100, .height = 40, .top = -10, .right = 50, .bottom = 30, .left = -50}},
        ScaleCase{
            "BeyondTheSurfaceHasNoSize",
            {.x = 1200, .y = 10, .width = 100, .height = 40, .top = 10, .right = 1300, .bottom = 50, .left = 1200},
            {1000, 500},
            1000,
            500,
            {.x = 1000, .y = 10, .width = 0, .height = 40, .top = 10, .right = 1300, .bottom = 50, .left = 1200}}),
    [](const auto& info) { return info.param.name; });

TEST(PanelClip, AnElementWhoseTopQuarterIsScrolledOutStartsAtThePanelsTop) {
    geo::PanelCoordinates panel{
        .id = "elements",
        .viewport = {800, 600},
        .panel_box = {
            .x = 0, .y = 100, .width = 300, .height = 400, .top = 100, .right = 300, .bottom = 500, .left = 0}};
    geo::PanelElementCoordinates element{
        .key = {.canvas_id = "e"},
        .canvas_box = {
            .x = 10, .y = 80, .width = 200, .height = 80, .top = 80, .right = 210, .bottom = 160, .left = 10}};
    const auto clipped = graphics_engine::input_handler::clip_to_panel(element, panel);
    EXPECT_EQ(clipped.canvas_box,
              (geo::DomRect{
                  .x = 10, .y = 100, .width = 200, .height = 60, .top = 100, .right = 210, .bottom = 160, .left = 10}));
    // The panel starts at 100 and the element at 80, so 20 of its 80 units are hidden: v starts at
    // 20 / 80 = 0.25 and the height left is 60. Cutting the box without moving v would squeeze the
    // whole texture into the smaller box.
    EXPECT_EQ(clipped.uv_start, (std::array<float, 2>{0.0f, 0.25f}));
    EXPECT_EQ(clipped.uv_end, (std::array<float, 2>{1.0f, 1.0f}));
    EXPECT_EQ(clipped.viewport, panel.viewport);

    // The top at 510 lies below the panel's bottom at 500, so nothing overlaps and the height must
    // end at 0, not at a negative value.
    element.canvas_box = {
        .x = 10, .y = 510, .width = 200, .height = 80, .top = 510, .right = 210, .bottom = 590, .left = 10};
    EXPECT_EQ(graphics_engine::input_handler::clip_to_panel(element, panel).canvas_box.height, 0.0)
        << "scrolled out completely";
}

// Events the input reader's fuzzing found: a panel whose elements include
// one of zero width (or height), which the page reports while it lays out.
// Such an element is hidden, and no element's texture region is anything
// but a part of its texture.
TEST(PanelClip, AnElementWithoutASizeIsHiddenAndEveryTextureRegionStaysInItsTexture) {
    const std::filesystem::path folder = QUILLMOOR_IMAGE_FUZZ_REGRESSIONS "/input_event";
    std::size_t read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration; the empty
        // braces make the end-of-stream iterator.
        const std::string payload((std::istreambuf_iterator<char>(in)), {});
        auto event = graphics_engine::input_handler::read_input_event(payload);
        ASSERT_TRUE(event) << event.error().text();
        // The pointer refers into the event, which must outlive the loop over its elements.
        const auto* panel = std::get_if<geo::PanelCoordinates>(&*event);
        ASSERT_TRUE(panel);
        ++read;
        bool unsized = false;
        for (const auto& element : panel->elements) {
            const auto clipped = graphics_engine::input_handler::clip_to_panel(element, *panel);
            for (float uv : {clipped.uv_start[0], clipped.uv_start[1], clipped.uv_end[0], clipped.uv_end[1]}) {
                // A division by a zero size can give NaN or infinity, so this is checked apart
                // from the range.
                EXPECT_TRUE(std::isfinite(uv)) << element.key.canvas_id;
                EXPECT_GE(uv, 0.0f) << element.key.canvas_id;
                EXPECT_LE(uv, 1.0f) << element.key.canvas_id;
            }
            if (element.canvas_box.width == 0 || element.canvas_box.height == 0) {
                unsized = true;
                // One zero dimension is enough, as such a box covers no area.
                EXPECT_TRUE(clipped.canvas_box.width == 0 || clipped.canvas_box.height == 0)
                    << element.key.canvas_id << " has no size and is drawn";
            }
        }
        // Without this, an event with no unsized element would pass without testing the hiding
        // rule.
        EXPECT_TRUE(unsized) << "the event names an element without a size";
    }
    // An empty folder would otherwise pass with nothing checked.
    EXPECT_GT(read, 0u) << "no events in " << folder;
}

}  // namespace

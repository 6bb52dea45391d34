// The "graphics-input" reader: accepted forms, the records they make, and
// the exact texts of refused payloads.

#include "graphics_engine/input_handler/input_event.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

namespace {

namespace ih = graphics_engine::input_handler;
namespace geo = graphics_engine::geometry;

// The edges agree with the origin and size: right is 10 + 300 and bottom is 20.5 + 200. The
// ResizedAndCreated test repeats these numbers, so change both together.
constexpr std::string_view kBox =
    R"({"x":10,"y":20.5,"width":300,"height":200,"top":20.5,"right":310,"bottom":220.5,"left":10})";

// The viewport is pasted in as raw JSON text, so a case can pass spellings such as 1920.0 or 1e3
// that a numeric parameter would lose. Doubled braces are fmt's escape for a literal one. The
// elementCreated event has the same fields, so only the type differs.
std::string resized(std::string_view type, std::string_view viewport = R"({"width":1920,"height":1080})") {
    return fmt::format(
        R"({{"type":"{}","key":{{"canvasId":"c1","nodeId":"n1"}},"coords":{{"viewport":{},"canvasBox":{}}}}})", type,
        viewport, kBox);
}

// The name becomes part of the test's name, so it must be unique in the table and made only of
// letters, digits and underscores.
struct Refused {
    std::string name;
    std::string payload;
    std::string text;
};

class InputEventRefusal : public ::testing::TestWithParam<Refused> {};

// The text is compared whole, so wording, quoting and column numbers are all fixed by the table.
TEST_P(InputEventRefusal, NamesTheFaultExactly) {
    auto read = ih::read_input_event(GetParam().payload);
    ASSERT_FALSE(read) << GetParam().payload;
    EXPECT_EQ(read.error().text(), GetParam().text);
}

const std::string kKey = R"({"canvasId":"c1"})";

// Faults in the tag or the outer JSON end with a position; faults inside the payload have none.
// The column is that of the last character read: in SecondType the repeated "type" closes its
// quote at column 33. Array lengths leave out the tag, so an array holding only "elementDestroyed"
// has length 0. Widths must be written as integers, which is why 1920.0 and 1e3 are refused
// although their values are whole. A repeated member is a fault even when both values are equal.
INSTANTIATE_TEST_SUITE_P(
    Table, InputEventRefusal,
    ::testing::Values(
        Refused{"NoType", "{}", "missing field `type` at line 1 column 2"},
        Refused{"EmptyArray", "[]", "missing field `type` at line 1 column 2"},
        Refused{"SecondType", R"({"type":"elementDestroyed","type":"elementDestroyed"})",
                "duplicate field `type` at line 1 column 33"},
        Refused{"CapitalTag", R"({"type":"ElementResized"})",
                "unknown variant `ElementResized`, expected one of `elementResized`, `elementCreated`, "
                "`elementDestroyed`, `elementsPanelScrolled`, `inspectorPreviewUpdated` at line 1 column 24"},
        Refused{"NumericTag", R"({"type":3})",
                "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        Refused{"NotAContainer", "true",
                "invalid type: boolean `true`, expected internally tagged enum InputEvent at line 1 column 4"},
        Refused{"Trailing", R"({"type":"elementDestroyed","key":{"canvasId":"c1"}} x)",
                "trailing characters at line 1 column 53"},
        Refused{"DestroyedArrayShort", R"(["elementDestroyed"])",
                "invalid length 0, expected struct ElementDestroyedPayload with 1 element"},
        Refused{"DestroyedArrayLong", R"(["elementDestroyed",{"canvasId":"c1"},1])",
                "invalid length 2, expected 1 element in sequence"},
        Refused{"PreviewArrayShort", R"(["inspectorPreviewUpdated","n1"])",
                "invalid length 1, expected struct InspectorPreviewUpdatedPayload with 2 elements"},
        Refused{"FractionalWidth", resized("elementResized", R"({"width":1920.0,"height":1080})"),
                "invalid type: floating point `1920.0`, expected u32"},
        Refused{"NegativeWidth", resized("elementResized", R"({"width":-1,"height":1080})"),
                "invalid value: integer `-1`, expected u32"},
        Refused{"ExponentWidth", resized("elementResized", R"({"width":1e3,"height":1080})"),
                "invalid type: floating point `1000.0`, expected u32"},
        Refused{
            "StringX",
            R"({"type":"elementsPanelScrolled","id":"p","viewport":{"width":1,"height":1},"panelBox":{"x":"10","y":0,"width":0,"height":0,"top":0,"right":0,"bottom":0,"left":0},"elements":[]})",
            "invalid type: string \"10\", expected f64"},
        Refused{
            "MissingLeft",
            R"({"type":"elementsPanelScrolled","id":"p","viewport":{"width":1,"height":1},"panelBox":{"x":0,"y":0,"width":0,"height":0,"top":0,"right":0,"bottom":0},"elements":[]})",
            "missing field `left`"},
        Refused{"TwoKeys", R"({"type":"elementDestroyed","key":{"canvasId":"a"},"key":{"canvasId":"b"}})",
                "duplicate field `key`"},
        Refused{
            "ElementsNotArray",
            R"({"type":"elementsPanelScrolled","id":"p","viewport":{"width":1,"height":1},"panelBox":{"x":0,"y":0,"width":0,"height":0,"top":0,"right":0,"bottom":0,"left":0},"elements":{}})",
            "invalid type: map, expected a sequence"},
        Refused{"NodeIdNotString", R"({"type":"inspectorPreviewUpdated","nodeId":5})",
                "invalid type: integer `5`, expected a string"},
        Refused{"CoordsNotRecord", R"({"type":"elementResized","key":{"canvasId":"c"},"coords":7})",
                "invalid type: integer `7`, expected struct CanvasCoordinates"}),
    [](const auto& info) { return info.param.name; });

TEST(InputEventReading, DestroyedReadsFromEitherMemberOrderAndFromAnArray) {
    // In the second payload the tag comes after the key, so the reader cannot rely on seeing the
    // type first. Its unknown member "extra" holds nested values and must be skipped whole. The
    // third form gives the members by position, after the tag.
    for (const std::string payload : {R"({"type":"elementDestroyed","key":{"canvasId":"c1"}})",
                                      R"({"key":{"canvasId":"c1"},"type":"elementDestroyed","extra":[1,{"a":2}]})",
                                      R"(["elementDestroyed",{"canvasId":"c1"}])"}) {
        auto read = ih::read_input_event(payload);
        ASSERT_TRUE(read) << payload << ": " << read.error().text();
        // get_if gives null when the variant holds another event, so a wrong type fails here with
        // the payload shown, where std::get would throw.
        auto* destroyed = std::get_if<ih::ElementDestroyedPayload>(&*read);
        ASSERT_NE(destroyed, nullptr) << payload;
        EXPECT_EQ(destroyed->key, (geo::CanvasKey{.canvas_id = "c1"})) << payload;
    }
}

TEST(InputEventReading, ResizedAndCreatedStayDistinctWithTheWholeBoxVisible) {
    auto resized_event = ih::read_input_event(resized("elementResized"));
    auto created_event = ih::read_input_event(resized("elementCreated"));
    ASSERT_TRUE(resized_event) << resized_event.error().text();
    ASSERT_TRUE(created_event) << created_event.error().text();
    // Both payloads carry the same fields, so only the alternative held tells the events apart.
    // The indexes also fix the order of the variant: resized first, created second.
    ASSERT_EQ(resized_event->index(), 0u);
    ASSERT_EQ(created_event->index(), 1u);
    const auto& payload = std::get<ih::ElementResizedPayload>(*resized_event);
    EXPECT_EQ(payload.key, (geo::CanvasKey{.canvas_id = "c1", .node_id = "n1"}));
    EXPECT_EQ(payload.coords.viewport, (geo::Size2D{1920, 1080}));
    EXPECT_EQ(
        payload.coords.canvas_box,
        (geo::DomRect{
            .x = 10, .y = 20.5, .width = 300, .height = 200, .top = 20.5, .right = 310, .bottom = 220.5, .left = 10}));
    // The payload has no uv members; the reader fills in the full range, from 0, 0 to 1, 1.
    EXPECT_EQ(payload.coords.uv_start, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(payload.coords.uv_end, (std::array<float, 2>{1, 1}));
    const auto& created = std::get<ih::ElementCreatedPayload>(*created_event);
    EXPECT_EQ(created.coords.canvas_box, payload.coords.canvas_box);
}

TEST(InputEventReading, PreviewCoordsAbsentOrNullReadAsNone) {
    // The object form may leave coords out, but the array form may not: PreviewArrayShort above
    // shows ["inspectorPreviewUpdated","n1"] refused for its length. An array therefore needs an
    // explicit null to say there are no coordinates.
    for (const std::string payload : {R"({"type":"inspectorPreviewUpdated","nodeId":"n"})",
                                      R"({"type":"inspectorPreviewUpdated","nodeId":"n","coords":null})",
                                      R"(["inspectorPreviewUpdated","n",null])"}) {
        auto read = ih::read_input_event(payload);
        ASSERT_TRUE(read) << payload << ": " << read.error().text();
        const auto& preview = std::get<ih::InspectorPreviewUpdatedPayload>(*read);
        EXPECT_EQ(preview.node_id, "n");
        EXPECT_FALSE(preview.coords) << payload;
    }
}

TEST(InputEventReading, PanelElementsKeepTheirOrderAndAnEmptyListReads) {
    // Boxes are given here as arrays, in the order x, y, width, height, top, right, bottom, left.
    // In [1,2,3,4,2,4,6,1] the right edge is 1 + 3 and the bottom edge 2 + 4.
    auto read = ih::read_input_event(
        R"({"type":"elementsPanelScrolled","id":"panel","viewport":{"width":800,"height":600},"panelBox":[0,0,100,100,0,100,100,0],"elements":[{"key":{"canvasId":"a"},"canvasBox":[1,2,3,4,2,4,6,1]},{"key":["b",null,"n"],"canvasBox":[0,0,0,0,0,0,0,0]}]})");
    ASSERT_TRUE(read) << read.error().text();
    const auto& panel = std::get<geo::PanelCoordinates>(*read);
    EXPECT_EQ(panel.id, "panel");
    // The count is asserted first because the lines below index both elements.
    ASSERT_EQ(panel.elements.size(), 2u);
    EXPECT_EQ(panel.elements[0].key.canvas_id, "a");
    EXPECT_EQ(panel.elements[0].canvas_box.height, 4.0);
    // The key is an array as well: "b" is the canvas id, the null leaves the middle member as it
    // is by default, and "n" is the node id. The comparison covers the whole key, so a value
    // landing in the wrong place would show.
    EXPECT_EQ(panel.elements[1].key, (geo::CanvasKey{.canvas_id = "b", .node_id = "n"}));
    // An empty array is a valid list of elements, unlike the empty object that ElementsNotArray
    // has refused.
    auto empty = ih::read_input_event(
        R"({"type":"elementsPanelScrolled","id":"p","viewport":{"width":1,"height":1},"panelBox":[0,0,0,0,0,0,0,0],"elements":[]})");
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(std::get<geo::PanelCoordinates>(*empty).elements.empty());
}

TEST(InputEventReading, ReceivedAtIsTheMomentOfReading) {
    // Taken from the steady clock, as the stamps are, so the values can be compared and a change
    // of the system time cannot upset their order.
    const auto before = std::chrono::steady_clock::now();
    auto first = ih::read_input_event(resized("elementResized"));
    auto second = ih::read_input_event(resized("elementResized"));
    ASSERT_TRUE(first && second);
    const auto a = std::get<ih::ElementResizedPayload>(*first).coords.received_at;
    const auto b = std::get<ih::ElementResizedPayload>(*second).coords.received_at;
    EXPECT_GE(a, before);
    // Strictly later: two events read one after the other must not share a stamp, even when their
    // payloads are identical.
    EXPECT_GT(b, a);
}

// Shares the naming rule of Refused; accepted is the verdict expected for this box in this
// viewport.
struct BoxCase {
    std::string name;
    geo::DomRect box;
    geo::Size2D viewport;
    bool accepted;
};

class CanvasBoxCheck : public ::testing::TestWithParam<BoxCase> {};

TEST_P(CanvasBoxCheck, RefusesWhatCannotBePlaced) {
    // Only the verdict is compared here. The messages are checked through the reader in the last
    // test, so a case refused for the wrong reason would still pass this one.
    EXPECT_EQ(bool(geo::check_canvas_box(GetParam().box, GetParam().viewport)), GetParam().accepted);
}

// A negative origin is fine, since a canvas may lie partly outside the window, but a negative size
// is not. NaN needs a check of its own because every ordered comparison with it is false, so a
// test for width < 0 would let it through. Absurd is finite and positive, and is refused for its
// magnitude alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CanvasBoxCheck,
    ::testing::Values(BoxCase{"Plain", {.x = 10, .y = 10, .width = 100, .height = 50}, {800, 600}, true},
                      BoxCase{"NegativeOrigin", {.x = -30, .y = -5, .width = 100, .height = 50}, {800, 600}, true},
                      BoxCase{"NaNWidth", {.width = std::nan("")}, {800, 600}, false},
                      BoxCase{"InfiniteX", {.x = INFINITY, .width = 1, .height = 1}, {800, 600}, false},
                      BoxCase{"NegativeHeight", {.width = 10, .height = -1}, {800, 600}, false},
                      BoxCase{"Absurd", {.width = 1e9, .height = 10}, {800, 600}, false},
                      BoxCase{"ZeroViewport", {.width = 10, .height = 10}, {0, 600}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// Ties the box check to the reader: a payload that is well-formed JSON with the right members is
// still refused when its box or viewport cannot be used.
TEST(InputEventReading, ABoxNoCanvasMayTakeIsRefusedAsItIsRead) {
    // Each payload has a single fault, so the expected text is not a matter of which check runs
    // first. The cases cover the four events that carry boxes. In the last, panelBox is sound and
    // only the element's height is -1, so the boxes in the list must be checked too. The value
    // 1e300 is a finite double, so it is refused for its reach, with the same text that names
    // finite numbers.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"type":"elementResized","key":{"canvasId":"c"},"coords":{"viewport":{"width":800,"height":600},"canvasBox":[0,0,-4,10,0,0,10,0]}})",
         "Canvas box must not have a negative size"},
        {R"({"type":"elementCreated","key":{"canvasId":"c"},"coords":{"viewport":{"width":0,"height":600},"canvasBox":[0,0,4,10,0,4,10,0]}})",
         "Canvas viewport must have a size between 1 and 65536"},
        {R"({"type":"inspectorPreviewUpdated","nodeId":"n","coords":{"viewport":{"width":800,"height":600},"canvasBox":[1e300,0,4,10,0,4,10,0]}})",
         "Canvas box must hold finite numbers within the window's reach"},
        {R"({"type":"elementsPanelScrolled","id":"p","viewport":{"width":800,"height":600},"panelBox":[0,0,100,100,0,100,100,0],"elements":[{"key":{"canvasId":"a"},"canvasBox":[0,0,10,-1,0,10,0,0]}]})",
         "Canvas box must not have a negative size"},
    };
    for (const auto& [payload, text] : cases) {
        auto read = ih::read_input_event(payload);
        ASSERT_FALSE(read) << payload;
        EXPECT_EQ(read.error().text(), text) << payload;
    }
}

}  // namespace

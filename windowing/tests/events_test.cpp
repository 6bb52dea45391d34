/*
 * Feeds JSON text to deserialize and checks the resulting events, their indexes and the wording of
 * errors. One table holds accepted inputs in object and array form, the other rejected inputs with
 * the expected start of the message. A last case checks the position reported for a syntax error.
 */
#include "windowing/window/events.hpp"

#include <gtest/gtest.h>

namespace {

using namespace shared_lib::windowing::window::events;

// The edges agree with the size: right is 1 + 300 = 301 and bottom is 2.5 + 200 = 202.5. The
// fraction shows that coordinates are read as doubles.
const std::string kRect = R"({"x":1,"y":2.5,"width":300,"height":200,"top":2.5,"right":301,"bottom":202.5,"left":1})";
const DomRect kRectValue{1, 2.5, 300, 200, 2.5, 301, 202.5, 1};

TEST(ManagedWindowEventTest, EveryVariantReadsFromItsObjectForm) {
    struct Case {
        std::string text;
        ManagedWindowEvent event;
        std::int64_t index;
    };
    // Beyond one entry per variant, the table pins looser rules: the type may follow other keys,
    // unknown keys are skipped, and an array gives the tag first and then the fields in order. A
    // webviewReady has no index field, so its "index":5 is ignored and -1 comes back.
    const std::vector<Case> cases = {
        {R"({"type":"gpu","resourceId":"cam","transform":)" + kRect + R"(,"index":4,"visible":true})",
         GpuSurfaceEvent{"cam", kRectValue, 4, true}, 4},
        {R"({"type":"gpuDestroy","resourceId":"cam"})", GpuDestroyEvent{"cam"}, -1},
        {R"({"type":"gpuReady","resourceId":"cam"})", GpuReadyEvent{"cam"}, -1},
        {R"({"type":"ready","transform":)" + kRect + R"(,"index":1})", ReadyEvent{kRectValue, 1}, 1},
        {R"({"type":"scroll","deltaX":-4,"deltaY":7,"index":2})", ScrollEvent{-4, 7, 2}, 2},
        {R"({"type":"transform","transform":)" + kRect + R"(,"index":9})", WindowTransformEvent{kRectValue, 9}, 9},
        {R"({"type":"show","wodalId":"a","index":3})", ShowEvent{"a", 3}, 3},
        {R"({"type":"hide","index":3})", HideEvent{3}, 3},
        {R"({"index":3,"type":"hide"})", HideEvent{3}, 3},
        {R"({"type":"hide","index":3,"extra":{"any":[1,2]}})", HideEvent{3}, 3},
        {R"({"type":"hide","index":-1})", HideEvent{-1}, -1},
        {R"({"type":"webviewReady"})", WebviewReady{}, -1},
        {R"({"type":"webviewReady","index":5,"whatever":null})", WebviewReady{}, -1},
        {R"( ["show","a",3] )", ShowEvent{"a", 3}, 3},
        {R"(["gpu","cam",[1,2.5,300,200,2.5,301,202.5,1],4,false])", GpuSurfaceEvent{"cam", kRectValue, 4, false}, 4},
    };
    for (const auto& c : cases) {
        auto event = deserialize(c.text);
        ASSERT_TRUE(event) << c.text << ": " << event.error().text();
        EXPECT_EQ(*event, c.event) << c.text;
        EXPECT_EQ(event_index(*event), c.index) << c.text;
    }
}

TEST(ManagedWindowEventTest, FaultsAreReportedWithTheReadersOwnMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The numeric entries sit outside the field's range: 3000000000 is above the 32-bit maximum of
    // 2147483647, and 9223372036854775808 is one more than a signed 64-bit integer holds. In array
    // form the tag is not counted, so ["show","a"] has length 1.
    const std::vector<Case> cases = {
        {R"({"type":"hide"})", "missing field `index`"},
        {R"({"type":"Hide","index":1})",
         "unknown variant `Hide`, expected one of `gpu`, `gpuDestroy`, `gpuReady`, `ready`, `scroll`, `transform`, "
         "`show`, `hide`, `webviewReady`"},
        {R"({"type":"hide","type":"hide","index":1})", "duplicate field `type`"},
        {R"({"type":"show","wodalId":"a","index":1,"index":2})", "duplicate field `index`"},
        {R"({"index":1})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type":"scroll","deltaX":1.5,"deltaY":0,"index":1})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"type":"scroll","deltaX":3000000000,"deltaY":0,"index":1})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"type":"hide","index":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"gpu","resourceId":"cam","transform":)" + kRect + R"(,"index":1,"visible":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"gpu","resourceId":"cam","transform":{"x":1,"y":2,"width":3,"height":4,"top":2,"right":4,"bottom":6},"index":1,"visible":true})",
         "missing field `left`"},
        {R"(["show","a"])", "invalid length 1, expected struct ShowEvent with 2 elements"},
        {R"(["hide",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"("hide")", "invalid type: string \"hide\", expected internally tagged enum ManagedWindowEvent"},
        {R"({"type":"hide","index":1} {"type":"hide","index":2})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto event = deserialize(c.text);
        ASSERT_FALSE(event) << c.text;
        // Only the start is compared, so the reader may add details after the expected text.
        EXPECT_TRUE(event.error().message.starts_with(c.message))
            << c.text << "\n  got: " << event.error().message << "\n want: " << c.message;
    }
    auto syntax = deserialize("{\"type\":\"hide\",\n\"index\":}");
    ASSERT_FALSE(syntax);
    // Line and column count from 1: on the second line "index": fills eight columns, and the stray
    // brace is in the ninth.
    EXPECT_EQ(syntax.error().position, (shared_lib::json::Position{2, 9})) << syntax.error().text();
}

}  // namespace

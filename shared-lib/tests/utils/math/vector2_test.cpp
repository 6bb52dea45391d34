/*
 * Checks the debug and JSON forms of a pair of floats, including the refusal of incomplete,
 * wrongly typed and non-finite values.
 */
#include "shared_lib/utils/math/vector2.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/json_outcome.hpp"

namespace {

using json_test::kBuffered;
using json_test::kDirect;
using json_test::outcome;
using shared_lib::utils::math::Vector2;

TEST(Vector2, DebugForm) {
    // A float cannot hold 0.1 exactly; the short form is expected, not the digits of the nearest
    // stored value.
    EXPECT_EQ((Vector2{1.0f, 0.1f}).debug_form().compact(), "Vector2 { x: 1.0, y: 0.1 }");
    EXPECT_EQ((Vector2{-2.5f, 1e20f}).debug_form().compact(), "Vector2 { x: -2.5, y: 1e20 }");
}

TEST(Vector2, JsonForm) {
    EXPECT_EQ(outcome<Vector2>(R"({"y":-2.5,"x":1})", kDirect), R"(ok {"x":1.0,"y":-2.5})");
    EXPECT_EQ(outcome<Vector2>(R"([0.1,30])", kBuffered), R"(ok {"x":0.1,"y":30.0})");
    EXPECT_EQ(outcome<Vector2>(R"({"x":1})", kBuffered), "missing field `y`");
    EXPECT_EQ(outcome<Vector2>(R"({"x":"1","y":2})", kBuffered), "invalid type: string \"1\", expected f32");
    // JSON has no notation for infinity, so writing has to fail.
    EXPECT_FALSE(shared_lib::json::to_text(Vector2{std::numeric_limits<float>::infinity(), 0.0f}));
}

}  // namespace

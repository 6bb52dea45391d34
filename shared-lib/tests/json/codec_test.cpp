/*
 * Pins down how JSON text is read into C++ types, down to the exact wording of errors. The table
 * tests pair a text with either "ok" and the value read, or the message expected and the column it
 * is reported at. They go from integers and floats to strings, optionals and containers. The
 * remaining tests cover the wording of null, positions in multi-line text, the precedence of
 * syntax errors and the conversion to an application error.
 */
#include "shared_lib/json/codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json_outcome.hpp"

namespace {

using namespace json_test;

// The spelling of a number decides its type, not its value: "7.0" and "3e1" are whole numbers but
// still count as floating point, and so does "-0". A negative or too large integer is an invalid
// value, whereas a wrong kind is an invalid type.
TEST(JsonCodec, UnsignedIntegersOnlyFromIntegersInRange) {
    // The third string is the error column. For a scalar it is the column of its last character,
    // so "-1" gives 2; for an array or object it is the number of characters before the bracket,
    // so "  {}" also gives 2.
    expect_outcomes<std::uint32_t>({
        both("7", "ok 7"),
        both("4294967295", "ok 4294967295"),
        both("7.0", "invalid type: floating point `7.0`, expected u32", "3"),
        both("3e1", "invalid type: floating point `30.0`, expected u32", "3"),
        both("-0", "invalid type: floating point `-0.0`, expected u32", "2"),
        both("-1", "invalid value: integer `-1`, expected u32", "2"),
        both("4294967296", "invalid value: integer `4294967296`, expected u32", "10"),
        both("\"7\"", "invalid type: string \"7\", expected u32", "3"),
        both(R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected u32)", "8"),
        both("null", "invalid type: unit value, expected u32", "4"),
        both("true", "invalid type: boolean `true`, expected u32", "4"),
        both("[1]", "invalid type: sequence, expected u32", "0"),
        both("  {}", "invalid type: map, expected u32", "2"),
    });
    expect_outcomes<std::uint8_t>({
        both("255", "ok 255"),
        both("256", "invalid value: integer `256`, expected u8", "3"),
    });
    expect_outcomes<std::uint16_t>({
        both("65536", "invalid value: integer `65536`, expected u16", "5"),
    });
    // One above the 64-bit maximum no longer fits an integer, so it turns into a floating point
    // number and fails by type rather than by range.
    expect_outcomes<std::uint64_t>({
        both("18446744073709551615", "ok 18446744073709551615"),
        both("18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64", "20"),
    });
}

TEST(JsonCodec, SignedIntegersInRange) {
    expect_outcomes<std::int32_t>({
        both("-2147483648", "ok -2147483648"),
        both("-2147483649", "invalid value: integer `-2147483649`, expected i32", "11"),
        both("2147483648", "invalid value: integer `2147483648`, expected i32", "10"),
        both("1.5", "invalid type: floating point `1.5`, expected i32", "3"),
    });
    // 9223372036854775808 is 2^63: too large for i64 but within unsigned 64 bits, so it is still
    // reported as an integer out of range.
    expect_outcomes<std::int64_t>({
        both("9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "19"),
        both("-9223372036854775808", "ok -9223372036854775808"),
    });
}

TEST(JsonCodec, FloatsFromAnyNumber) {
    // Integers are accepted and become floats. 1e39 is above the largest float, about 3.4e38, and
    // is refused instead of becoming infinity.
    expect_outcomes<float>({
        both("0.1", "ok 0.1"),
        both("1", "ok 1.0"),
        both("-3", "ok -3.0"),
        both("1e39", "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32", "4"),
        both("\"x\"", "invalid type: string \"x\", expected f32", "3"),
    });
    expect_outcomes<double>({
        both("1e20", "ok 1e20"),
        both("0.000015", "ok 0.000015"),
        both("true", "invalid type: boolean `true`, expected f64", "4"),
        both("null", "invalid type: unit value, expected f64", "4"),
    });
}

TEST(JsonCodec, BooleansStringsAndOptionals) {
    expect_outcomes<bool>({
        both("false", "ok false"),
        both("\"a\"", "invalid type: string \"a\", expected a boolean", "3"),
    });
    expect_outcomes<std::string>({
        both(R"("tab\tquote\"")", R"(ok "tab\tquote\"")"),
        both("1.5", "invalid type: floating point `1.5`, expected a string", "3"),
    });
    // Null gives an empty optional; anything else is read as the inner type, so the error for 5
    // asks for a string and does not mention null.
    expect_outcomes<std::optional<std::string>>({
        both("null", "ok null"),
        both("\"x\"", "ok \"x\""),
        both("5", "invalid type: integer `5`, expected a string", "1"),
    });
}

TEST(JsonCodec, Containers) {
    // An error inside an element carries the element's own position: -2 ends at column 5 of
    // "[1,-2]".
    expect_outcomes<std::vector<std::uint32_t>>({
        both("[]", "ok []"),
        both("[1, 2]", "ok [1,2]"),
        both("{}", "invalid type: map, expected a sequence", "0"),
        both("[1,-2]", "invalid value: integer `-2`, expected u32", "5"),
    });
    expect_outcomes<std::set<std::string>>({
        both(R"(["b","a","b"])", R"(ok ["a","b"])"),
    });
    // The last of several equal keys wins, so "b" ends as 3, and the result comes out in key
    // order.
    expect_outcomes<std::map<std::string, std::int32_t>>({
        both(R"({"b":1,"a":-2,"b":3})", R"(ok {"a":-2,"b":3})"),
        both("[]", "invalid type: sequence, expected a map", "0"),
    });
}

TEST(JsonCodec, NullCanBeWordedAsNull) {
    // The replacement text takes the place of "unit value" in the message. Outcomes in this
    // context carry no line and column.
    auto ctx = kBuffered.with_null_text("null");
    EXPECT_EQ(outcome<std::string>("null", ctx), "invalid type: null, expected a string");
    EXPECT_EQ(outcome<float>("null", ctx), "invalid type: null, expected f32");
}

TEST(JsonCodec, PositionsCountLinesAndColumns) {
    EXPECT_EQ(outcome<std::vector<std::uint32_t>>("[\n  1,\n  2.5\n]", kDirect),
              "invalid type: floating point `2.5`, expected u32 at line 3 column 5");
    // The inner array opens its line, so no characters stand before it and the column is 0.
    EXPECT_EQ(outcome<std::vector<std::uint32_t>>("[\n[1]]", kDirect),
              "invalid type: sequence, expected u32 at line 2 column 0");
}

TEST(JsonCodec, SyntaxErrorsComeBeforeTypeErrors) {
    // The whole text is parsed before it is read.
    EXPECT_EQ(outcome<std::vector<std::uint32_t>>("[\"x\", ]", kDirect), "trailing comma at line 1 column 7");
}

// The message gains the position as text, while the cause keeps line and column apart from it. An
// out-of-range value also maps to the InvalidType code.
TEST(JsonCodec, ReadErrorBecomesAnAppError) {
    auto error = shared_lib::json::from_text<std::uint32_t>("-1").error().into_app_error();
    EXPECT_EQ(error.message(), "invalid value: integer `-1`, expected u32 at line 1 column 2");
    EXPECT_EQ(error.code(), shared_lib::ErrorCode::InvalidType);
    ASSERT_TRUE(error.cause());
    EXPECT_EQ(error.cause()->debug.compact(),
              "Error(\"invalid value: integer `-1`, expected u32\", line: 1, column: 2)");
}

}  // namespace

/*
 * Pins the exact JSON text that the append helpers and the Writer produce. The number tests call
 * append_f32 and append_f64 directly, while the others drive a Writer that appends to a string the
 * test owns, so that string has to outlive the writer. A writer is used in document order, key
 * before value and each begin matched by its end, and finish() then tells whether the text may be
 * used. The last tests pass parsed documents through write_value and write_generic to compare
 * their key order and number forms.
 */
#include "shared_lib/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/logging/log.hpp"

#include <nlohmann/json.hpp>

namespace {

using shared_lib::json::NonFinite;
using shared_lib::json::Writer;

std::string f32_text(float v) {
    std::string out;
    shared_lib::json::append_f32(out, v);
    return out;
}

std::string f64_text(double v) {
    std::string out;
    shared_lib::json::append_f64(out, v);
    return out;
}

TEST(JsonWriter, F32InShortestForm) {
    struct Case {
        float v;
        const char* text;
    };
    // Each text has the fewest digits that still read back as the same float, so a third needs
    // eight of them. Whole numbers keep ".0" in plain form to stay recognisable as floats, but not
    // in exponent form: 30.0 against 1e13. Negative zero keeps its sign.
    const Case cases[] = {
        {0.1f, "0.1"},
        {30.0f, "30.0"},
        {0.5f, "0.5"},
        {-2.5f, "-2.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {16777215.0f, "16777215.0"},
        {-16777215.0f, "-16777215.0"},
        {1920.0f, "1920.0"},
        {-3.0f, "-3.0"},
        {1.0f / 3.0f, "0.33333334"},
        // Plain decimals for decimal exponents -6 to 12, exponent form beyond.
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1.5e13f, "1.5e13"},
        {1e-6f, "0.000001"},
        {1.25e-6f, "0.00000125"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

TEST(JsonWriter, F64InShortestForm) {
    struct Case {
        double v;
        const char* text;
    };
    // The switch to exponent form depends on the type: 1e-6 is plain as an f32 but "1e-6" here,
    // and 1e13 would still be plain here. The sum 0.1 + 0.2 needs 17 digits because it is a
    // different double from 0.3.
    const Case cases[] = {
        {0.1, "0.1"},
        {0.3, "0.3"},
        {30.0, "30.0"},
        {-1.0, "-1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {16777215.0, "16777215.0"},
        {123456789.0, "123456789.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        // Plain decimals for decimal exponents -5 to 15, exponent form beyond.
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {1e20, "1e20"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
}

TEST(JsonWriter, WidenedF32sShowTheirF64Digits) {
    std::string out;
    // Widened turns a float into a double before looking for the shortest digits, so 0.1f shows
    // the error it carries, while 48.0f is exact in both types and looks the same. An f64 is not
    // affected.
    Writer w(out, NonFinite::Refuse, shared_lib::json::F32Form::Widened);
    w.begin_array();
    w.f32(0.1f);
    w.f32(48.0f);
    w.f64(0.1);
    w.end_array();
    EXPECT_EQ(out, "[0.10000000149011612,48.0,0.1]");
}

TEST(JsonWriter, CompactStructureAndEscapes) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("a\"b");
    w.string("q\"\\/\b\f\n\r\t\x01\x1f\x7f é");
    w.key("list");
    w.begin_array();
    w.unsigned_integer(18446744073709551615u);
    // The lowest 64-bit integer has no literal of its own, since the minus sign would apply to a
    // positive number that is out of range. It is therefore reached as -9223372036854775807 - 1.
    w.signed_integer(-9223372036854775807 - 1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.null();
    w.boolean(false);
    w.end_array();
    w.key("n");
    w.f32(1.0f);
    w.end_object();
    ASSERT_TRUE(w.finish());
    EXPECT_EQ(out,
              "{\"a\\\"b\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\","
              "\"list\":[18446744073709551615,-9223372036854775808,{},[],null,false],\"n\":1.0}");
}

// Long texts are scanned in blocks: every escaped character must be found
// wherever it stands, next to bytes that only look alike (0x7f, UTF-8, '!', '#', ']').
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfLongTexts) {
    struct Case {
        char c;
        std::string escaped;
    };
    const Case cases[] = {{'"', "\\\""},    {'\\', "\\\\"}, {'\n', "\\n"}, {'\x00', "\\u0000"}, {'\x1f', "\\u001f"},
                          {'\x7f', "\x7f"}, {'!', "!"},     {'#', "#"},    {']', "]"},          {'\xc3', "\xc3"}};
    const std::string filler = "abcdefghijklmnopqrstuvwxy";  // 25 bytes: three blocks and a tail
    for (const auto& c : cases) {
        // The upper bound is inclusive: at 25 the character is appended after the whole filler,
        // which covers the very end of the tail.
        for (std::size_t at = 0; at <= filler.size(); ++at) {
            std::string text = filler;
            text.insert(at, 1, c.c);
            std::string out;
            shared_lib::json::append_quoted(out, text);
            EXPECT_EQ(out, "\"" + filler.substr(0, at) + c.escaped + filler.substr(at) + "\"")
                << static_cast<int>(c.c) << " at " << at;
        }
    }
    std::string out;
    shared_lib::json::append_quoted(out, std::string(16, '\x01'));
    EXPECT_EQ(out.size(), 2u + 16u * 6u);
}

TEST(JsonWriter, NonFiniteNumbersFollowTheWritersChoice) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        std::string nulled;
        Writer as_null(nulled, NonFinite::WriteNull);
        as_null.begin_array();
        as_null.f64(v);
        as_null.f32(static_cast<float>(v));
        as_null.end_array();
        EXPECT_TRUE(as_null.finish());
        EXPECT_EQ(nulled, "[null,null]");

        // Created anew for each value, so the count of one record below belongs to this writer
        // alone.
        shared_lib::logging::LogCapture logs;
        std::string refused;
        Writer refusing(refused);
        refusing.begin_object();
        refusing.key("alpha");
        refusing.f64(v);
        // Calls after a refusal are still allowed. The second bad number, under beta, must not
        // replace the error already kept for alpha.
        refusing.key("beta");
        refusing.f32(static_cast<float>(v));
        refusing.end_object();
        EXPECT_TRUE(refusing.failed());
        auto result = refusing.finish();
        ASSERT_FALSE(result);
        // The first refusal is the one reported, and it is logged once.
        EXPECT_EQ(result.error().message(), "Cannot write a non-finite number as JSON (member `alpha`)");
        EXPECT_EQ(logs.records("shared_lib::errors::application").size(), 1u);
    }
}

TEST(JsonWriter, DocumentsWriteBackInTheirOrder) {
    // The repeated key b is kept both times and in place. Numbers are formatted anew rather than
    // copied, so 2.50 comes out as 2.5, while integers gain no ".0".
    auto doc = shared_lib::json::Document::parse(R"( {"b": [1, -2, 2.50, "x"], "a": null, "b": true} )");
    std::string out;
    Writer w(out);
    shared_lib::json::write_value(w, doc->root());
    EXPECT_EQ(out, R"({"b":[1,-2,2.5,"x"],"a":null,"b":true})");
}

TEST(JsonWriter, GenericValuesHaveSortedKeysAndOurNumberForms) {
    // Unlike the document itself, the generic value holds one entry per key: the later z wins, so
    // 1e20 gives way to 2.
    auto doc = shared_lib::json::Document::parse(R"({"z":1e20,"a":{"y":[0.1,-3],"x":"s"},"z":2})");
    nlohmann::json generic = shared_lib::json::to_generic(doc->root());
    EXPECT_EQ(generic.dump(), R"({"a":{"x":"s","y":[0.1,-3]},"z":2})");
    // Puts back a number whose form tells the two writers apart: nlohmann's own dump would give
    // 1e+20, write_generic gives 1e20.
    generic["z"] = 1e20;
    std::string out;
    Writer w(out);
    shared_lib::json::write_generic(w, generic);
    EXPECT_EQ(out, R"({"a":{"x":"s","y":[0.1,-3]},"z":1e20})");
}

}  // namespace

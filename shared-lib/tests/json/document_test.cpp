/*
 * Checks the parsed document tree directly, before any conversion to C++ types. Parsing yields
 * either a document, whose values are reached from the root through its children, or an error
 * whose text includes line and column. The tests cover member order, number classification, string
 * escapes, source positions, syntax errors and the nesting limit. The last one checks that a value
 * taken from a document stays usable after the document is moved.
 */
#include "shared_lib/json/document.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace {

using shared_lib::json::Document;
using shared_lib::json::Kind;
using shared_lib::json::Position;
using shared_lib::json::Value;

// Repeated keys are kept as separate members in source order, each with its own value: the first
// "b" is 1 and the third member, "b" again, is 3. Choosing between them is left to the code that
// reads the tree.
TEST(JsonDocument, KeepsMemberOrderAndRepeatedMembers) {
    auto doc = Document::parse(R"({"b":1,"a":2,"b":3,"c":{"z":null,"y":[true,false]}})");
    ASSERT_TRUE(doc) << doc.error().text();
    std::vector<std::string> keys;
    for (Value m : doc->root().children()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "c"}));
    auto it = doc->root().children().begin();
    EXPECT_EQ((*it).as_unsigned(), 1u);
    ++it;
    ++it;
    EXPECT_EQ((*it).as_unsigned(), 3u);
    ++it;
    Value c = *it;
    ASSERT_EQ(c.size(), 2u);
    // Children are reached by stepping an iterator, so incrementing begin() once gives the second
    // child.
    Value y = *++c.children().begin();
    EXPECT_EQ(y.key(), "y");
    ASSERT_TRUE(y.is_array());
    EXPECT_TRUE((*y.children().begin()).as_bool());
}

TEST(JsonDocument, NumberKindsAndTexts) {
    struct Case {
        const char* text;
        Kind kind;
        double value;
    };
    // Integers without a minus sign are Unsigned up to 2^64-1, and negative ones are Signed down
    // to -2^63; beyond either limit they become Float. A fraction or an exponent makes a number
    // Float even when its value is whole. "-0" is Float because an integer could not keep its
    // sign.
    const Case cases[] = {
        {"7", Kind::Unsigned, 7},
        {"18446744073709551615", Kind::Unsigned, 18446744073709551615.0},
        {"18446744073709551616", Kind::Float, 18446744073709551616.0},  // too large for 64 bits
        {"-5", Kind::Signed, -5},
        {"-9223372036854775808", Kind::Signed, -9223372036854775808.0},
        {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
        {"-0", Kind::Float, -0.0},
        {"7.0", Kind::Float, 7.0},
        {"3e1", Kind::Float, 30.0},
        {"1E-2", Kind::Float, 0.01},
        {"-2.5e+3", Kind::Float, -2500.0},
        {"1e-400", Kind::Float, 0.0},  // underflow reads as zero
    };
    for (const auto& c : cases) {
        auto doc = Document::parse(c.text);
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
        Value v = doc->root();
        // The kind check is needed beside the value: as doubles, 18446744073709551615 and
        // 18446744073709551616 both round to 2^64, so the value alone cannot tell those rows
        // apart.
        EXPECT_EQ(v.kind(), c.kind) << c.text;
        EXPECT_EQ(v.as_double(), c.value) << c.text;
        // The source spelling is kept, so "3e1" comes back as written and not as 30.
        EXPECT_EQ(v.number_text(), c.text);
    }
    // Negative and positive zero compare equal, so the table cannot show that the sign survived;
    // signbit can.
    auto neg_zero = Document::parse("-0");
    EXPECT_TRUE(std::signbit(neg_zero->root().as_double()));
}

TEST(JsonDocument, StringsDecodeEscapes) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u4e2d")", "é中"}, {R"("\ud83d\ude00")", "😀"},
        {"\"é raw\"", "é raw"},       {R"("")", ""},
    };
    for (const auto& c : cases) {
        auto doc = Document::parse(c.text);
        ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
        EXPECT_EQ(doc->root().as_string(), c.value) << c.text;
    }
    // Keys decode the same way.
    auto doc = Document::parse(R"({"k\u0065y":1})");
    EXPECT_EQ((*doc->root().children().begin()).key(), "key");
}

TEST(JsonDocument, ValuesKnowWhereTheyStand) {
    auto doc = Document::parse("{\n  \"a\": [1, \"xy\"],\n  \"bb\" : {}\n}");
    ASSERT_TRUE(doc);
    Value root = doc->root();
    EXPECT_EQ(root.start(), (Position{1, 1}));
    EXPECT_EQ(root.end(), (Position{4, 1}));
    Value a = *root.children().begin();
    EXPECT_EQ(a.key_end(), (Position{2, 5}));
    EXPECT_EQ(a.start(), (Position{2, 8}));
    EXPECT_EQ(a.end(), (Position{2, 16}));
    Value xy = *++a.children().begin();
    EXPECT_EQ(xy.start(), (Position{2, 12}));
    EXPECT_EQ(xy.end(), (Position{2, 15}));
    Value bb = *++root.children().begin();
    EXPECT_EQ(bb.key_end(), (Position{3, 6}));
    EXPECT_EQ(bb.start(), (Position{3, 10}));
}

TEST(JsonDocument, SyntaxErrorsReadLikeTheReferenceReader) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\uZZZZ")", "invalid escape at line 1 column 7"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // encoded surrogate
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        auto doc = Document::parse(c.text);
        // Stops the test if a text is accepted, since there would be no error to read below.
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().text(), c.error) << c.text;
    }
}

// 127 levels are the deepest accepted, for arrays and objects alike; the syntax error table shows
// the 128th opening bracket being refused. The innermost 1 is a scalar and adds no level.
TEST(JsonDocument, NestingUpToTheLimitIsAccepted) {
    std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(Document::parse(deep));
    std::string deep_objects;
    for (int i = 0; i < 127; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(127, '}');
    EXPECT_TRUE(Document::parse(deep_objects));
}

// A Value taken before the move must still read the same data afterwards, so it cannot depend on
// the address of the Document object itself.
TEST(JsonDocument, ValuesSurviveMovingTheDocument) {
    auto doc = Document::parse(R"(["x"])");
    Value x = *doc->root().children().begin();
    // Moves the document out of the parse result, so from here on the tree is reached through
    // moved and not through doc.
    Document moved = std::move(*doc);
    EXPECT_EQ(x.as_string(), "x");
    EXPECT_EQ(moved.root().size(), 1u);
}

}  // namespace

/*
 * Checks unions whose variant is named by a `type` member or by the first element of an array.
 * Reading has two stages, the envelope with its tag and then the payload, and the tests are split
 * the same way. Envelope faults carry a column when read directly; payload faults carry none in
 * either mode, because the payload is read as held content. The remaining tests cover the
 * completion step of Banner and unions inside a list.
 */
#include "shared_lib/json/tagged_union.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json_outcome.hpp"
#include "json/sample_types.hpp"

namespace json_union_test {

namespace json = shared_lib::json;

using json_samples::Banner;
using json_samples::Change;

namespace {

using namespace json_test;

const char* const kSetName = R"(ok {"type":"setName","id":"a","name":"c"})";
// Shared ending of the unknown tag messages. The names stand in the order of the union's table, so
// a new variant has to be added here too.
const char* const kAllTags = "expected one of `setName`, `rebalance`, `banner`";

// The tag may follow the members it governs, as in `{"text":"t","type":"banner"}`, so those
// members must be kept until the variant is known. In array form the tag comes first and the
// payload fields follow in table order. Both forms are written back as an object with `type` in
// front.
TEST(JsonTaggedUnion, TagAnywhereAndPositionalForm) {
    const std::vector<ModeCase> cases = {
        both(R"({"type":"setName","id":"a","name":"c"})", kSetName),
        both(R"({"id":"a","name":"c","type":"setName"})", kSetName),
        both(R"({"id":"a","type":"setName","extra":[1,2],"name":"c"})", kSetName),
        both(R"(["setName","a","c",null])", kSetName),
        both(R"(["setName","a","c","right"])", R"(ok {"type":"setName","id":"a","name":"c","side":"right"})"),
        // The payload is held content: it takes {"name":{}} even when the envelope is read directly.
        both(R"({"type":"setName","id":"a","name":"c","side":{"left":{}}})",
             R"(ok {"type":"setName","id":"a","name":"c","side":"left"})"),
        both(R"({"type":"rebalance","extra":[1,2]})", R"(ok {"type":"rebalance"})"),
        both(R"(["rebalance"])", R"(ok {"type":"rebalance"})"),
        both(R"({"text":"t","type":"banner"})", R"(ok {"type":"banner","text":"t"})"),
        // Variant indexes are accepted from held content only.
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
         R"(ok {"type":"rebalance"})"},
        {R"([0,"a","c",null])", "invalid type: integer `0`, expected variant identifier at line 1 column 2", kSetName},
    };
    expect_outcomes<Change>(cases);
}

TEST(JsonTaggedUnion, EnvelopeFaults) {
    // Three variants make 0 to 2 the valid indexes, so held content refuses 3 as out of range,
    // while the direct reader refuses any of these numbers by type. Neither -1 nor 1.0 counts as
    // an index, even in held content.
    const std::vector<ModeCase> cases = {
        both(R"({"id":"a"})", "missing field `type`", "10"),
        both("[]", "missing field `type`", "2"),
        both(R"({"type":"rebalance","type":"rebalance"})", "duplicate field `type`", "26"),
        both(R"({"type":"SetName"})", std::string("unknown variant `SetName`, ") + kAllTags, "17"),
        both(R"(["nope"])", std::string("unknown variant `nope`, ") + kAllTags, "7"),
        {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        both(R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier", "10"),
        both(R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier", "11"),
        both(R"({"type":null})", "invalid type: unit value, expected variant identifier", "12"),
        both(R"({"type":{}})", "invalid type: map, expected variant identifier", "8"),
        both(R"("x")", "invalid type: string \"x\", expected internally tagged enum Change", "3"),
        both("5", "invalid type: integer `5`, expected internally tagged enum Change", "1"),
        // The tag is read where it stands: its fault comes before later ones and
        // before any fault of the payload.
        both(R"({"id":5,"type":"nope"})", std::string("unknown variant `nope`, ") + kAllTags, "21"),
        both(R"({"type":"nope","type":"setName"})", std::string("unknown variant `nope`, ") + kAllTags, "14"),
    };
    expect_outcomes<Change>(cases);
    // The context can change how a null is worded in messages: "null" here, where the plain
    // buffered context says "unit value".
    EXPECT_EQ(outcome<Change>("null", kBuffered.with_null_text("null")),
              "invalid type: null, expected internally tagged enum Change");
}

// Lengths leave out the tag: `["setName","a","c",null,"d"]` has five elements but reports 4
// against the 3 fields of SetName. A short setName is described as a variant of Change, a short
// banner as the record Banner itself.
TEST(JsonTaggedUnion, PayloadFaultsCarryNoPosition) {
    // No case passes a column, so both() expects the bare message from the direct reader as well.
    const std::vector<ModeCase> cases = {
        both(R"({"type":"setName","id":5})", "invalid type: integer `5`, expected a string"),
        both(R"({"type":"setName","id":"a"})", "missing field `name`"),
        both(R"({"type":"setName","id":"a","id":"b"})", "duplicate field `id`"),
        both(R"(["setName","a"])", "invalid length 1, expected struct variant Change::SetName with 3 elements"),
        both(R"(["setName","a","c",null,"d"])", "invalid length 4, expected 3 elements in sequence"),
        both(R"(["rebalance",1])", "invalid length 1, expected 0 elements in sequence"),
        both(R"(["banner"])", "invalid length 0, expected struct Banner with 1 element"),
        both(R"(["banner","t","u"])", "invalid length 2, expected 1 element in sequence"),
        both(R"({"type":"banner"})", "missing field `text`"),
    };
    expect_outcomes<Change>(cases);
}

TEST(JsonTaggedUnion, RecordsCompleteWhatTheJsonDoesNotCarry) {
    auto change = json::from_text<Change>(R"({"text":"t","type":"banner"})");
    ASSERT_TRUE(change);
    // Exactly 1 shows that the completion function ran, and ran once, although the record was
    // reached through the union.
    EXPECT_EQ(std::get<Banner>(*change).reads, 1);
    // The same step applies when the record is read on its own and in array form, where the lone
    // element is its text.
    auto banner = json::from_text<Banner>(R"(["t"])");
    EXPECT_EQ(banner->reads, 1);
    // Nothing is completed when reading fails.
    EXPECT_FALSE(json::from_text<Banner>(R"({})"));
}

// List elements may mix the two forms: the second one is given as `["rebalance"]` and comes back
// as an object.
TEST(JsonTaggedUnion, UnionsNestInRecordsAndLists) {
    EXPECT_EQ(outcome<std::vector<Change>>(R"([{"type":"banner","text":"t"},["rebalance"]])", kDirect),
              R"(ok [{"type":"banner","text":"t"},{"type":"rebalance"}])");
}

}  // namespace
}  // namespace json_union_test

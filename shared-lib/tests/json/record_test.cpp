/*
 * Checks how records and the enumerations inside them are read and written back. Sample, Flags and
 * IdKeyPair each have a field table, and the case tables run them through expect_outcomes, which
 * reads every text directly and from held content. Both modes often give the same message, with a
 * column added in the direct one; where they part, a case spells out both texts. The last two
 * tests start from values in memory and look at the writer alone, apart from one read of its
 * output.
 */
#include "shared_lib/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_outcome.hpp"
#include "json/sample_types.hpp"
#include "shared_lib/json/enumeration.hpp"

namespace json_record_test {

namespace json = shared_lib::json;
using json_samples::Inner;
using json_samples::Side;

// Three values make an unknown name answer with "expected one of" and a list; Side with two values
// gives "`left` or `right`", and Only with a single value just names it.
enum class Shade { Light, Dark, DeepBlue };
enum class Only { Removed };

// The order of the entries is the order in which the fault message lists the names: light, dark,
// deepBlue.
const json::EnumSpec<Shade>& json_enum(std::type_identity<Shade>) {
    static const json::EnumSpec<Shade> spec{
        {Shade::Light, "light"}, {Shade::Dark, "dark"}, {Shade::DeepBlue, "deepBlue"}};
    return spec;
}
const json::EnumSpec<Only>& json_enum(std::type_identity<Only>) {
    static const json::EnumSpec<Only> spec{{Only::Removed, "removed"}};
    return spec;
}

// Brings together the kinds of field whose rules differ: required, optional, defaulted, a nested
// record and a list.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    // Null and missing both read as absent, and an absent note is not written. Compare
    // Flags::headline, whose table entry asks for a null instead.
    std::optional<std::string> note;
    // This initial value is the default that a missing ratio keeps, hence the 1.5 in several
    // expected texts. Changing it changes those results.
    float ratio = 1.5f;
    Inner inner;
    // Required like any plain field: an empty list must be given as `[]`, since a missing member
    // is a fault and not an empty list.
    std::vector<Shade> shades;
};

// The order here fixes the array form, the written order and the search for missing fields.
// Inserting a field shifts the later array positions and the "6 elements" in the messages.
const json::RecordSpec<Sample>& json_record(std::type_identity<Sample>) {
    static const json::RecordSpec<Sample> spec{"Sample",
                                               {
                                                   json::field<&Sample::name>("name"),
                                                   json::field<&Sample::count>("count"),
                                                   json::field<&Sample::note>("note"),
                                                   json::field<&Sample::ratio>("ratio", json::defaulted),
                                                   json::field<&Sample::inner>("inner"),
                                                   json::field<&Sample::shades>("shades"),
                                               }};
    return spec;
}

// With every member optional, a case can give a single member and look at its enumeration form
// without meeting a missing field.
struct Flags {
    std::optional<std::string> headline;
    std::optional<Side> side;
    std::optional<Only> only;
};

// null_when_absent keeps `headline` in the output as null, so it appears in the expected texts
// even when the input never mentions it. The two unmarked fields vanish when absent.
const json::RecordSpec<Flags>& json_record(std::type_identity<Flags>) {
    static const json::RecordSpec<Flags> spec{"Flags",
                                              {
                                                  json::field<&Flags::headline>("headline", json::null_when_absent),
                                                  json::field<&Flags::side>("side"),
                                                  json::field<&Flags::only>("only"),
                                              }};
    return spec;
}

// Written with a constant "type" member that reading ignores.
struct IdKeyPair {
    std::string id;
    std::string key;
};
// Supplies only the value; the key comes from the table entry. The record argument is unused
// because the text is the same for every pair.
void write_pair_type(json::Writer& w, const IdKeyPair&) { w.string("IdKeyPair"); }
// The write_only entry takes no array position and is not counted: the array form is `["a","b"]`,
// and the messages speak of 2 elements although the table has three entries.
const json::RecordSpec<IdKeyPair>& json_record(std::type_identity<IdKeyPair>) {
    static const json::RecordSpec<IdKeyPair> spec{"IdKeyPair",
                                                  {
                                                      json::write_only<&write_pair_type>("type"),
                                                      json::field<&IdKeyPair::id>("id"),
                                                      json::field<&IdKeyPair::key>("key"),
                                                  }};
    return spec;
}

namespace {

using namespace json_test;

// Leaves out the optional note and is otherwise in table order, so that reading and writing it
// back yields the same JSON, as the next constant states.
const char* const kFull = R"({"name":"a","count":2,"ratio":0.5,"inner":{"width":3},"shades":["dark"]})";
const char* const kFullOut = R"(ok {"name":"a","count":2,"ratio":0.5,"inner":{"width":3},"shades":["dark"]})";

// Each accepted form is checked by writing the value back, so different spellings of one record
// must meet in one text. In `["a",2,null,0.5,[3,null],["dark"]]` the nulls stand for note and the
// inner label, both of which are absent from the output.
TEST(JsonRecord, ObjectAndArrayForms) {
    const std::vector<ModeCase> cases = {
        both(kFull, kFullOut),
        // Members in any order; unknown keys skipped with whatever they hold.
        both(
            R"({"shades":["dark"],"zzz":{"x":[1,{"y":2}]},"inner":{"width":3,"other":null},"ratio":0.5,"count":2,"name":"a"})",
            kFullOut),
        // A key repeated that the record does not know is skipped too.
        both(R"({"x":1,"x":2,"name":"a","count":2,"ratio":0.5,"inner":{"width":3},"shades":["dark"]})", kFullOut),
        // Optional: null or missing is absent, and absent is left out.
        both(R"({"name":"a","count":2,"note":null,"inner":{"width":3,"label":null},"shades":[]})",
             R"(ok {"name":"a","count":2,"ratio":1.5,"inner":{"width":3},"shades":[]})"),
        both(R"({"name":"a","count":2,"note":"n","inner":{"width":3,"label":"l"},"shades":[]})",
             R"(ok {"name":"a","count":2,"note":"n","ratio":1.5,"inner":{"width":3,"label":"l"},"shades":[]})"),
        // Array form: every field in order, optional ones included; nested records too.
        both(R"(["a",2,null,0.5,[3,null],["dark"]])", kFullOut),
        both(R"(["a",2,"n",0.5,{"width":3},[]])",
             R"(ok {"name":"a","count":2,"note":"n","ratio":0.5,"inner":{"width":3},"shades":[]})"),
        // Enumeration values: strings, or one-key objects.
        both(R"({"name":"a","count":2,"inner":{"width":3},"shades":["light",{"deepBlue":null}]})",
             R"(ok {"name":"a","count":2,"ratio":1.5,"inner":{"width":3},"shades":["light","deepBlue"]})"),
    };
    expect_outcomes<Sample>(cases);
}

// The columns show how far the direct reader had come. In `{"name":"a","name":5}` column 18 is the
// closing quote of the second key, so the 5 was not reached; in `{"name":"a"}` column 12 is the
// closing brace, since a field is known to be missing only once the object ends.
TEST(JsonRecord, FaultsInTheOrderTheyAreMet) {
    // A short array reports the index of the field it could not fill, which need not be the number
    // of elements given. `["a",2,null]` has three; ratio at index 3 takes its default, and inner
    // at index 4 has none, hence "invalid length 4". For an array that is too long, the direct
    // reader stops at the first surplus element, while held content knows the full count.
    const std::vector<ModeCase> cases = {
        // A known key twice fails at the second key, before its value is read.
        both(R"({"name":"a","name":5})", "duplicate field `name`", "18"),
        both(R"({"count":1,"count":"x"})", "duplicate field `count`", "18"),
        // Values fail at once, before anything is found missing.
        both(R"({"count":"x"})", "invalid type: string \"x\", expected u32", "12"),
        both(R"({"count":2,"name":null})", "invalid type: unit value, expected a string", "22"),
        // Missing: the first required field in table order, after the last member.
        both(R"({"name":"a"})", "missing field `count`", "12"),
        both(R"({"shades":[],"inner":{"width":1}})", "missing field `name`", "33"),
        both(R"({"name":"a","count":1,"inner":{"width":1}})", "missing field `shades`", "42"),
        // A defaulted member takes no null.
        both(R"({"name":"a","count":1,"ratio":null,"inner":{"width":1},"shades":[]})",
             "invalid type: unit value, expected f32", "34"),
        // Nested faults pass through unchanged.
        both(R"({"name":"a","count":1,"inner":{"width":-1},"shades":[]})", "invalid value: integer `-1`, expected u32",
             "41"),
        both(R"({"name":"a","count":1,"inner":{},"shades":[]})", "missing field `width`", "32"),
        both(R"({"name":"a","count":1,"inner":[],"shades":[]})",
             "invalid length 0, expected struct Inner with 2 elements", "32"),
        both(R"({"name":"a","count":1,"inner":7,"shades":[]})", "invalid type: integer `7`, expected struct Inner",
             "31"),
        // Array form too short: the first field with no element.
        both(R"(["a",2])", "invalid length 2, expected struct Sample with 6 elements", "7"),
        both("[]", "invalid length 0, expected struct Sample with 6 elements", "2"),
        // ... a missing defaulted element is filled, the next required one counts.
        both(R"(["a",2,null])", "invalid length 4, expected struct Sample with 6 elements", "12"),
        // Array form too long.
        {R"(["a",2,null,0.5,[3,null],[],"extra"])", "trailing characters at line 1 column 29",
         "invalid length 7, expected 6 elements in sequence"},
        {R"(["a",2,null,0.5,[3,null,9],[]])", "trailing characters at line 1 column 25",
         "invalid length 3, expected 2 elements in sequence"},
        // Neither object nor array.
        both("5", "invalid type: integer `5`, expected struct Sample", "1"),
        both(R"("s")", "invalid type: string \"s\", expected struct Sample", "3"),
        both("null", "invalid type: unit value, expected struct Sample", "4"),
    };
    expect_outcomes<Sample>(cases);
}

// A one-key object names the value and must hold a unit. The direct reader fails as soon as the
// text departs from that form: with both left and right given, it stops at column 20, the end of
// the first null. Held content already has the whole object, so it reports the map itself as
// unfit.
TEST(JsonRecord, EnumerationForms) {
    const std::vector<ModeCase> cases = {
        both(R"({"side":"left"})", R"(ok {"headline":null,"side":"left"})"),
        both(R"({"side":{"right":null}})", R"(ok {"headline":null,"side":"right"})"),
        // An empty object as the unit value: buffered content only.
        {R"({"side":{"right":{}}})", "invalid type: map, expected unit at line 1 column 17",
         R"(ok {"headline":null,"side":"right"})"},
        both(R"({"side":{"right":true}})", "invalid type: boolean `true`, expected unit", "21"),
        // Names are matched exactly; the list of names depends on how many there are.
        both(R"({"side":"Left"})", "unknown variant `Left`, expected `left` or `right`", "14"),
        both(R"({"side":{"up":null}})", "unknown variant `up`, expected `left` or `right`", "13"),
        both(R"({"only":"x"})", "unknown variant `x`, expected `removed`", "11"),
        both(R"({"only":"removed","headline":"h"})", R"(ok {"headline":"h","only":"removed"})"),
        // Other forms.
        {R"({"side":{"left":null,"right":null}})", "expected value at line 1 column 20",
         "invalid value: map, expected map with a single key"},
        {R"({"side":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
        {R"({"side":1})", "expected value at line 1 column 9", "invalid type: integer `1`, expected string or map"},
        {R"({"side":["left"]})", "expected value at line 1 column 9", "invalid type: sequence, expected string or map"},
    };
    expect_outcomes<Flags>(cases);
    std::vector<Shade> shades;
    // Compares `message`, which leaves out the position that text() would add. `Dark` differs from
    // a known name only in its capital and is still unknown.
    EXPECT_EQ(shared_lib::json::from_text<Shade>(R"("Dark")").error().message,
              "unknown variant `Dark`, expected one of `light`, `dark`, `deepBlue`");
}

// A known field given twice would be a duplicate fault, yet `type` may come twice and hold a
// string or a number, because reading treats it as an unknown key.
TEST(JsonRecord, WriteOnlyMembersAreIgnoredWhenRead) {
    // Always shows the constant written by write_pair_type, never the "x" or 5 that an input gave
    // for `type`.
    const char* const pair = R"(ok {"type":"IdKeyPair","id":"a","key":"b"})";
    expect_outcomes<IdKeyPair>({
        both(R"({"id":"a","key":"b"})", pair),
        both(R"({"type":"x","id":"a","type":5,"key":"b"})", pair),
        both(R"(["a","b"])", pair),
        both(R"(["a"])", "invalid length 1, expected struct IdKeyPair with 2 elements", "5"),
        {R"(["a","b","c"])", "trailing characters at line 1 column 10",
         "invalid length 3, expected 2 elements in sequence"},
        both(R"({"type":"IdKeyPair","id":"a"})", "missing field `key`", "29"),
    });
}

// A Flags with nothing set still writes headline, as null, while side and only leave no trace.
TEST(JsonRecord, WriterLeavesOutOrNullsAbsentMembers) {
    Flags flags;
    EXPECT_EQ(*shared_lib::json::to_text(flags), R"({"headline":null})");
    // Set before headline on purpose of the check: the output follows the table, not the order of
    // assignment.
    flags.side = Side::Right;
    flags.headline = "h";
    EXPECT_EQ(*shared_lib::json::to_text(flags), R"({"headline":"h","side":"right"})");
}

// JSON has no notation for NaN, so the writer either fails or puts a null in its place, depending
// on the NonFinite argument.
TEST(JsonRecord, NonFiniteNumbersAreRefusedOrWrittenAsNull) {
    Sample sample;
    sample.ratio = std::numeric_limits<float>::quiet_NaN();
    auto refused = shared_lib::json::to_text(sample);
    // Has to be an ASSERT, since the next line asks for an error that exists only when writing
    // failed.
    ASSERT_FALSE(refused);
    // The message names the member, which lets a caller find the bad number in a larger record.
    EXPECT_EQ(refused.error().message(), "Cannot write a non-finite number as JSON (member `ratio`)");
    // With WriteNull the same value is written in full. The null is a one-way replacement: ratio
    // is defaulted but not optional, so it refuses a null when read.
    auto nulled = shared_lib::json::to_text(sample, shared_lib::json::NonFinite::WriteNull);
    ASSERT_TRUE(nulled);
    EXPECT_EQ(*nulled, R"({"name":"","count":0,"ratio":null,"inner":{"width":0},"shades":[]})");
    // And a written null does not read back as a number.
    EXPECT_EQ(outcome<Sample>(*nulled, kBuffered), "invalid type: unit value, expected f32");
}

}  // namespace
}  // namespace json_record_test

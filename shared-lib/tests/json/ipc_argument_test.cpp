/*
 * Pins where a value read as an IPC argument departs from the same text read as held content.
 * Panel carries the record cases and Change the tagged union cases; their tables go through
 * expect_held_outcomes, which reads a text once in buffered mode and once through
 * read_ipc_argument and compares both results as strings. The IPC outcomes match a tree with one
 * member per key in byte order, a shape the first test checks by itself through sorted_text. The
 * last test takes its argument out of a parsed call instead of from a text of its own.
 */
#include "shared_lib/json/ipc_argument.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json_outcome.hpp"
#include "json/sample_types.hpp"

namespace json_ipc_test {

namespace json = shared_lib::json;

using json_samples::Change;
using json_samples::Inner;
using json_samples::Side;

// With index_when_buffered, the number 1 reads as Monitor from held content, while the IPC reader
// still refuses it. Side has no such option and refuses 1 in both readers, so the Panel cases
// cover both settings.
enum class Mixer { Vod, Monitor };
// The std::type_identity argument only selects the overload. Keeping the function in Mixer's
// namespace lets argument-dependent lookup find it. The static table is built on the first call
// and lives until the program ends, so the returned reference stays valid.
const json::EnumSpec<Mixer>& json_enum(std::type_identity<Mixer>) {
    static const json::EnumSpec<Mixer> spec{{{Mixer::Vod, "vod"}, {Mixer::Monitor, "monitor"}},
                                            json::EnumOptions{.index_when_buffered = true}};
    return spec;
}

// Declared out of key order, so that table order and sorted order differ.
struct Panel {
    std::string name;
    std::uint32_t count = 0;
    // May be missing from an object, but still needs its element in the array form: `["a",1]`
    // stops at this third field and reports length 2.
    std::optional<Side> side;
    Inner inner;
    std::optional<Mixer> mixer;
};
// Table order sets the place of each element in the array form, the order of members when written
// back and which missing field is named first. By key the order would be count, inner, mixer,
// name, side, so moving an entry here can change the expected texts below.
const json::RecordSpec<Panel>& json_record(std::type_identity<Panel>) {
    static const json::RecordSpec<Panel> spec{"Panel",
                                              {
                                                  json::field<&Panel::name>("name"),
                                                  json::field<&Panel::count>("count"),
                                                  json::field<&Panel::side>("side"),
                                                  json::field<&Panel::inner>("inner"),
                                                  json::field<&Panel::mixer>("mixer"),
                                              }};
    return spec;
}

namespace {

using namespace json_test;

// Parses the text, copies its tree with sorted keys and writes the copy back, so that order and
// dropped duplicates show up in a plain string comparison.
std::string sorted_text(std::string_view text) {
    auto doc = json::Document::parse(text);
    EXPECT_TRUE(doc) << text;
    // EXPECT_TRUE records the failure but does not stop, and ASSERT_TRUE cannot be used in a
    // function that returns a value. Without this return the next line would use a document that
    // was never parsed.
    if (!doc) return {};
    auto tree = json::Document::with_sorted_keys(doc->root());
    std::string out;
    json::Writer w(out);
    json::write_value(w, tree.root());
    return out;
}

TEST(JsonValueTree, ObjectsHoldOneMemberPerKeyInByteOrder) {
    // Upper case before lower case, multi-byte UTF-8 last; the last of a
    // repeated key wins wherever it stood; arrays keep their order.
    EXPECT_EQ(sorted_text(R"({"b":1,"a":{"y":[{"d":1,"c":2},3],"x":null},"B":2,"b":[],"\u00e9":4,"ab":5})"),
              R"({"B":2,"a":{"x":null,"y":[{"c":2,"d":1},3]},"ab":5,"b":[],"é":4})");
    // Repeated objects are replaced whole, not merged: the 1 and the object with z 1 and 2 leave
    // nothing behind, and z is 3 because the third `k` says so.
    EXPECT_EQ(sorted_text(R"({"k":1,"k":{"z":1,"z":2},"k":{"z":3,"y":[]}})"), R"({"k":{"y":[],"z":3}})");
    EXPECT_EQ(sorted_text(R"([{},[],"s",-1,2.5,true])"), R"([{},[],"s",-1,2.5,true])");
    // Escaped keys sort by their decoded bytes.
    EXPECT_EQ(sorted_text(R"({"\u0062":1,"a\n":2,"a":3})"), R"({"a":3,"a\n":2,"b":1})");
}

// Members come back in table order, and the absent side and mixer are left out, so several
// differently written inputs can share this one result.
const char* const kPanel = R"(ok {"name":"a","count":1,"inner":{"width":2}})";

// Where the two readers differ, the cause can be traced by sorting the keys first. In
// `{"name":5,"count":"x"}` held content meets name and complains of the 5; by key, count comes
// before name, so the IPC reader complains of "x". With width given as 2 and then -1, only the -1
// is left to be refused.
TEST(JsonIpcArgument, ReadsLikeHeldContentWithThreeDifferences) {
    // same() expects one text from both readers. A braced entry lists the input, then the held
    // content outcome, then the IPC outcome.
    const std::vector<HeldCase> cases = {
        same(R"({"inner":{"width":2},"count":1,"name":"a"})", kPanel),
        // A key given twice keeps its last value; only that value is read.
        {R"({"name":"x","count":1,"name":"a","inner":{"width":2}})", "duplicate field `name`", kPanel},
        {R"({"count":"x","name":"a","count":1,"inner":{"width":2}})", "invalid type: string \"x\", expected u32",
         kPanel},
        {R"({"name":"a","count":1,"inner":{"width":2,"width":-1}})", "duplicate field `width`",
         "invalid value: integer `-1`, expected u32"},
        // Members are examined in key order: the first fault met differs.
        {R"({"name":5,"count":"x"})", "invalid type: integer `5`, expected a string",
         "invalid type: string \"x\", expected u32"},
        {R"({"side":"up","inner":7})", "unknown variant `up`, expected `left` or `right`",
         "invalid type: integer `7`, expected struct Inner"},
        // Missing fields are still looked for in table order.
        same("{}", "missing field `name`"),
        same(R"({"name":"a","inner":{"width":2}})", "missing field `count`"),
        // Surplus elements of a positional form.
        same(R"(["a",1,null,[2,null],null])", kPanel),
        same(R"(["a",1])", "invalid length 2, expected struct Panel with 5 elements"),
        {R"(["a",1,null,[2,null],null,"extra"])", "invalid length 6, expected 5 elements in sequence",
         "invalid length 6, expected fewer elements in array"},
        {R"(["a",1,null,[2,null,9],null])", "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected fewer elements in array"},
        // An enumeration's one-member object must hold null.
        same(R"({"name":"a","count":1,"inner":[2,null],"side":{"right":null}})",
             R"(ok {"name":"a","count":1,"side":"right","inner":{"width":2}})"),
        {R"({"name":"a","count":1,"inner":[2,null],"side":{"right":{}}})",
         R"(ok {"name":"a","count":1,"side":"right","inner":{"width":2}})", "invalid type: map, expected unit"},
        {R"({"name":"a","count":1,"inner":[2,null],"side":{"right":null,"right":null}})",
         "invalid value: map, expected map with a single key",
         R"(ok {"name":"a","count":1,"side":"right","inner":{"width":2}})"},
        same(R"({"name":"a","count":1,"inner":[2,null],"side":{"left":null,"right":null}})",
             "invalid value: map, expected map with a single key"),
        same(R"({"name":"a","count":1,"inner":[2,null],"side":{}})",
             "invalid value: map, expected map with a single key"),
        same(R"({"name":"a","count":1,"inner":[2,null],"side":{"up":{}}})",
             "unknown variant `up`, expected `left` or `right`"),
        same(R"({"name":"a","count":1,"inner":[2,null],"side":1})",
             "invalid type: integer `1`, expected string or map"),
        // Value descriptions and number rules are those of held content.
        same(R"({"name":"a","count":4.0,"inner":[2,null]})", "invalid type: floating point `4.0`, expected u32"),
        same(R"({"name":"a","count":-0,"inner":[2,null]})", "invalid type: floating point `-0.0`, expected u32"),
        same(R"({"name":"a","count":4294967296,"inner":[2,null]})",
             "invalid value: integer `4294967296`, expected u32"),
        same(R"({"name":null,"count":1,"inner":[2,null]})", "invalid type: unit value, expected a string"),
        // A value index names an enumeration value in held content only.
        {R"({"name":"a","count":1,"inner":[2,null],"mixer":1})",
         R"(ok {"name":"a","count":1,"inner":{"width":2},"mixer":"monitor"})",
         "invalid type: integer `1`, expected string or map"},
        same("7", "invalid type: integer `7`, expected struct Panel"),
    };
    expect_held_outcomes<Panel>(cases);
}

// The tag follows the rule of the last value too: setName followed by rebalance gives rebalance.
// Unlike an enumeration's value index, a variant index as the tag is accepted by both readers, so
// 1 selects rebalance, the second variant counted from 0.
TEST(JsonIpcArgument, TaggedUnions) {
    const char* const set_name = R"(ok {"type":"setName","id":"i","name":"n"})";
    const std::vector<HeldCase> cases = {
        same(R"({"name":"n","id":"i","type":"setName"})", set_name),
        same(R"({"type":1})", R"(ok {"type":"rebalance"})"),
        {R"({"type":"setName","type":"rebalance"})", "duplicate field `type`", R"(ok {"type":"rebalance"})"},
        {R"({"type":"setName","id":"i","name":"x","name":"n"})", "duplicate field `name`", set_name},
        same(R"({"id":"i"})", "missing field `type`"),
        same(R"({"type":"setName","id":"i"})", "missing field `name`"),
        same(R"(["setName","i","n",null])", set_name),
        // What a union holds besides its tag is read as held content in
        // every mode.
        same(R"(["setName","i","n",null,"x"])", "invalid length 4, expected 3 elements in sequence"),
        same(R"(["rebalance",1])", "invalid length 1, expected 0 elements in sequence"),
    };
    expect_held_outcomes<Change>(cases);
}

// Uses the overload of read_ipc_argument that takes a value of an existing tree; the table cases
// above pass text.
TEST(JsonIpcArgument, ReadsAnArgumentOfAParsedCall) {
    auto call =
        json::Document::parse(R"({"panel":{"count":1,"name":"a","inner":{"width":2},"count":3},"other":[1,2]})");
    ASSERT_TRUE(call);
    std::optional<json::Value> argument;
    // Picks the argument by its key among the members of the call. The neighbouring `other` shows
    // that the rest of the call does not disturb the reading.
    for (json::Value member : call->root().children())
        if (member.key() == "panel") argument = member;
    ASSERT_TRUE(argument);
    // The call was parsed with the ordinary parser and gives count as 1 and then 3. Reading 3
    // instead of a duplicate field fault shows that the IPC rules apply below the argument, not
    // just to a text read from its start.
    auto panel = json::read_ipc_argument<Panel>(*argument);
    ASSERT_TRUE(panel) << panel.error().text();
    EXPECT_EQ(panel->name, "a");
    EXPECT_EQ(panel->count, 3u);
    EXPECT_EQ(panel->inner.width, 2u);

    // Maps are read from the same value tree.
    using Counts = std::map<std::string, std::uint32_t>;
    // A repeated map key keeps its last value as a record member does: b is 1 and then 3, and 3
    // remains.
    EXPECT_EQ(ipc_outcome<Counts>(R"({"b":1,"a":2,"b":3})"), R"(ok {"a":2,"b":3})");
    // The text's own syntax faults keep their place.
    EXPECT_EQ(ipc_outcome<Panel>(R"({"name":)"), "EOF while parsing a value at line 1 column 8");
}

}  // namespace
}  // namespace json_ipc_test

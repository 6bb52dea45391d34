/*
 * Takes state changes from value to JSON text and back, and pins the text, the accepted forms and
 * the error messages. full_example builds a change of a given kind with its fields filled in,
 * text_of writes it, and reread reads a text and writes the result again. Since reread returns
 * either that text or "error: " with the message, a single string comparison covers success and
 * failure alike. The first test walks the whole table of kinds, and the others pin chosen texts
 * and refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;
namespace c = shared_lib::studio::state::change;

// One node and one source: a graph's maps are written in their hash order,
// which differs between copies once a map holds more than one entry.
GraphFixture sample_graph() {
    GraphFixture f;
    f.camera("cam", 1280, 720, "peer");
    f.place("n-cam", "cam").in("main");
    return f;
}

// Every field holds a value, optional ones included, so that the written
// object has one member per field and its array form one element per field.
template <typename T>
void fill(std::string_view member, T& v) {
    // An optional is given a value first and then filled by a second call on what it holds, under
    // the same member name.
    if constexpr (json::detail::kIsOptional<T>) {
        v.emplace();
        fill(member, *v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The value is derived from the member's name, "id-1" for id and "key-1" for key, so a
        // string read into another field's place changes the text.
        v = std::string(member) + "-1";
    } else if constexpr (std::is_same_v<T, bool>) {
        v = true;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        v = 7;
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // 0.25 is exact in binary, so float and double fields print the same digits and come back
        // unchanged.
        v = 0.25f;
    } else if constexpr (std::is_same_v<T, Rgba>) {
        v = {0.1f, 0.2f, 0.3f, 1.0f};
    } else if constexpr (std::is_same_v<T, IdKeyPairs>) {
        v = {{"a", "ka"}, {"b", "kb"}};
    } else if constexpr (std::is_same_v<T, MixerSet>) {
        v = {media_types::AudioMixerId::Vod, media_types::AudioMixerId::Monitor};
    } else if constexpr (std::is_same_v<T, graph::SourceGraph>) {
        v = sample_graph().graph;
    } else if constexpr (std::is_same_v<T, source::Source>) {
        v = sample_graph().graph.sources.at("cam");
    } else if constexpr (std::is_same_v<T, NewPlaceholders>) {
        NewPlaceholder p{"n-cam", "k2", "k1", sample_graph().graph.sources.at("cam")};
        v = {p};
    } else if constexpr (std::is_same_v<T, SetActiveCommentPayload>) {
        v = {"comment-1", sample_graph().graph};
    } else if constexpr (std::is_same_v<T, LayoutChange>) {
        v = {"lay", "k", source::LayoutName::PipTop};
    }
}

StateChange full_example(std::size_t index) {
    StateChange change;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I == index ? void(change.value.template emplace<I>()) : void()), ...);
    }
    (std::make_index_sequence<kStateChangeKinds>{});
    // Visits the alternative just emplaced and hands each of its fields to fill by reference,
    // under its JSON member name.
    std::visit(
        [](auto& kind) {
            c::for_each_field(kind, [](std::string_view member, std::string_view, auto& v) { fill(member, v); });
        },
        change.value);
    return change;
}

// A change that can't be written is recorded as a failure and becomes an empty string, so the
// calling test runs on to its comparison.
std::string text_of(const StateChange& change) {
    auto text = state_change_to_text(change);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

std::string reread(std::string_view text) {
    auto change = state_change_from_text(text);
    if (!change) return "error: " + change.error().message;
    return text_of(*change);
}

// The array form of a written object: the tag, then every member's value.
std::string array_form(std::string_view object_text) {
    // Relies on the written object having its type member first, because the array form takes its
    // tag from element 0. The member names are dropped and the values copied over in their written
    // order.
    auto doc = json::Document::parse(object_text);
    EXPECT_TRUE(doc.has_value());
    std::string out;
    json::Writer w(out, json::NonFinite::WriteNull);
    w.begin_array();
    for (json::Value member : doc->root().children()) json::write_value(w, member);
    w.end_array();
    return out;
}

// The three forms are the object, the array, and the object with the tag given as its index.
// Whichever form is read, writing it again must give the object form with the tag's name.
TEST(StateChangeJson, EveryKindIsWrittenAndReadBackByteForByteInAllThreeForms) {
    for (std::size_t i = 0; i < kStateChangeKinds; ++i) {
        const StateChange change = full_example(i);
        ASSERT_EQ(change.index(), i);
        const std::string text = text_of(change);
        SCOPED_TRACE(text);
        const std::string head = "{\"type\":\"" + std::string(kStateChangeTags[i]) + "\"";
        // Stops the test if the text starts otherwise, since the numeric form below is made by
        // cutting off exactly this many characters.
        ASSERT_EQ(text.substr(0, head.size()), head);
        EXPECT_EQ(reread(text), text);
        EXPECT_EQ(reread(array_form(text)), text);
        // For index 0 the start {"type":"addBanner" becomes {"type":0 and the rest of the text is
        // kept as it is.
        const std::string numeric = "{\"type\":" + std::to_string(i) + text.substr(head.size());
        EXPECT_EQ(reread(numeric), text);
    }
}

TEST(StateChangeJson, FieldsFollowTheTableOrderAndOptionalRules) {
    // An empty optional follows one of two rules, depending on the field: headline and url are
    // written as null, while mutedByClientId and the active comment's payload are left out. A
    // whole float keeps its ".0", and an id and key pair carries a type member of its own.
    const std::vector<std::pair<StateChange, std::string>> cases = {
        {c::SetNodeName{"a", "b", "c"}, R"({"type":"setNodeName","id":"a","key":"b","name":"c"})"},
        {c::RebalanceSceneSortOrder{}, R"({"type":"rebalanceSceneSortOrder"})"},
        {c::RenameClient{"c1", "k", "Ann", std::nullopt},
         R"({"type":"renameClient","id":"c1","key":"k","name":"Ann","headline":null})"},
        {c::SetClientAvatar{"c1", "k", std::nullopt}, R"({"type":"setClientAvatar","id":"c1","key":"k","url":null})"},
        {c::SetAudioMute{"s", "k", true, std::nullopt}, R"({"type":"setAudioMute","id":"s","key":"k","mute":true})"},
        {c::SetActiveComment{}, R"({"type":"setActiveComment"})"},
        {c::SetNodeAlpha{"n", "k", 1.0f}, R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":1.0})"},
        {c::SetShapeColor{"s", "k", {1.0f, 0.5f, 0.0f, 1.0f}},
         R"({"type":"setShapeColor","id":"s","key":"k","color":[1.0,0.5,0.0,1.0]})"},
        {c::UpdateFileSourcesPlaybackState{{{"f", "k"}}, {}, source::PlaybackState{}},
         std::string(
             R"({"type":"updateFileSourcesPlaybackState","sources":[{"type":"IdKeyPair","id":"f","key":"k"}],)") +
             R"("hiddenNodes":[],"playbackState":)" + json::to_text(source::PlaybackState{}).value() + "}"},
    };
    for (const auto& [change, expected] : cases) {
        EXPECT_EQ(text_of(change), expected);
        // Reads the expected text rather than the one just written, so reading is checked on its
        // own even when writing goes wrong.
        EXPECT_EQ(reread(expected), expected);
    }
}

// The changes are made straight from their structs, not through StateChange::build, so it is the
// writer that refuses here. The three lines cover a float, a double and one element of a colour.
TEST(StateChangeJson, AChangeWithANonFiniteNumberIsRefused) {
    EXPECT_FALSE(state_change_to_text(c::SetNodeAlpha{"n", "k", std::numeric_limits<float>::quiet_NaN()}).has_value());
    EXPECT_FALSE(
        state_change_to_text(c::SetAudioVolume{"s", "k", std::numeric_limits<double>::infinity()}).has_value());
    EXPECT_FALSE(state_change_to_text(c::SetTextFontColor{"t", "k", {0.0f, std::nanf(""), 0.0f, 1.0f}}).has_value());
}

std::string all_tags() {
    std::string out;
    // Builds the list from the tag table, as `addBanner`, `...`, so the expected message follows
    // when a kind is added or renamed.
    for (auto tag : kStateChangeTags) out += (out.empty() ? "`" : ", `") + std::string(tag) + "`";
    return out;
}

TEST(StateChangeJson, ReadingForms) {
    const std::string set_node_name = R"({"type":"setNodeName","id":"a","key":"b","name":"c"})";
    const std::string remove_node = R"({"type":"removeNode","id":"a"})";
    const std::string rebalance = R"({"type":"rebalanceSceneSortOrder"})";
    // The lengths in array errors leave out the tag: ["setNodeName","a","b"] has three elements
    // and is reported as length 2 of 3. Unknown object members are dropped, but surplus array
    // elements are refused, even for a kind without fields. A numeric tag is an index from 0 to
    // 66, so 67 fails, and 4294967296 is one more than a u32 can hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"id":"a","key":"b","type":"setNodeName","name":"c"})", set_node_name},
        {R"(["setNodeName","a","b","c"])", set_node_name},
        {R"(["setNodeName","a","b"])",
         "error: invalid length 2, expected struct variant StateChange::SetNodeName with 3 elements"},
        {R"(["setNodeName","a","b","c","d"])", "error: invalid length 4, expected 3 elements in sequence"},
        {R"(["removeNode"])",
         "error: invalid length 0, expected struct variant StateChange::RemoveNode with 1 element"},
        {R"(["removeNode","a","b"])", "error: invalid length 2, expected 1 element in sequence"},
        {R"({"type":"rebalanceSceneSortOrder","extra":[1,2]})", rebalance},
        {R"(["rebalanceSceneSortOrder"])", rebalance},
        {R"(["rebalanceSceneSortOrder",1])", "error: invalid length 1, expected 0 elements in sequence"},
        {R"({"type":40,"id":"a","key":"b","name":"c"})", R"({"type":"setSourceName","id":"a","key":"b","name":"c"})"},
        {R"({"type":67})", "error: invalid value: integer `67`, expected variant index 0 <= i < 67"},
        {R"({"type":-1})", "error: invalid type: integer `-1`, expected variant identifier"},
        {R"({"type":null})", "error: invalid type: null, expected variant identifier"},
        {R"({"type":"SetNodeName"})", "error: unknown variant `SetNodeName`, expected one of " + all_tags()},
        {R"({"id":"a"})", "error: missing field `type`"},
        {R"([])", "error: missing field `type`"},
        {R"({"type":"removeNode","type":"removeNode","id":"a"})", "error: duplicate field `type`"},
        {R"({"type":"removeNode","id":"a","extra":true})", remove_node},
        {R"({"type":"removeNode","id":"a","id":"b"})", "error: duplicate field `id`"},
        {R"({"type":"setNodeName","id":"a","key":"b"})", "error: missing field `name`"},
        {R"({"type":"setNodeAlpha","id":"a","key":"b","alpha":null})", "error: invalid type: null, expected f32"},
        {R"({"type":"setNodeSortOrder","id":"a","sortOrder":-1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"type":"setNodeSortOrder","id":"a","sortOrder":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"setNodeAlpha","id":"a","key":"b","alpha":1})",
         R"({"type":"setNodeAlpha","id":"a","key":"b","alpha":1.0})"},
        {R"({"type":"setAudioMute","id":"s","key":"k","mute":false,"mutedByClientId":null})",
         R"({"type":"setAudioMute","id":"s","key":"k","mute":false})"},
        {R"({"type":"updateFileSourcesPlaybackState","sources":[["f","k"],{"id":"g","key":"l","type":"x"}],)"
         R"("hiddenNodes":{},"playbackState":"playing"})",
         "error: invalid type: map, expected a sequence"},
        {R"({"type":"setSourcesError","sources":[["f"]]})",
         "error: invalid length 1, expected struct IdKeyPair with 2 elements"},
        {"null", "error: invalid type: null, expected internally tagged enum StateChange"},
        {R"("setNodeName")",
         "error: invalid type: string \"setNodeName\", expected internally tagged enum StateChange"},
        {"3", "error: invalid type: integer `3`, expected internally tagged enum StateChange"},
        {"true", "error: invalid type: boolean `true`, expected internally tagged enum StateChange"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(reread(input), expected) << input;
}

}  // namespace

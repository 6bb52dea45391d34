/*
 * Checks CanvasKey as a JSON value and as a key of a hash map. The JSON table gives each input two
 * expected outcomes, one for each way of reading: the messages of the first end in a position,
 * those of the second have none. The other tests build keys directly and check that equality and
 * hash agree on which identifiers are present and which member holds them.
 */
#include "shared_lib/utils/math/canvas_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "json/json_outcome.hpp"

namespace {

using json_test::kBuffered;
using json_test::kDirect;
using json_test::outcome;
using shared_lib::utils::math::CanvasKey;

TEST(CanvasKey, ReadsObjectsAndThreeElementArrays) {
    // Only canvasId is required; the other two may be absent or null and are written as null
    // either way. In the position-carrying messages, a missing field points at the closing brace
    // (column 16 of {"sourceId":"s"}), a duplicate at the end of the repeated key (37), and a
    // surplus array element at its first character (14).
    const std::vector<json_test::ModeCase> cases = {
        {R"({"canvasId":"c"})", R"(ok {"canvasId":"c","sourceId":null,"nodeId":null})",
         R"(ok {"canvasId":"c","sourceId":null,"nodeId":null})"},
        {R"({"nodeId":"n","canvasId":"c","sourceId":null,"other":[1]})",
         R"(ok {"canvasId":"c","sourceId":null,"nodeId":"n"})", R"(ok {"canvasId":"c","sourceId":null,"nodeId":"n"})"},
        {R"(["c",null,"n"])", R"(ok {"canvasId":"c","sourceId":null,"nodeId":"n"})",
         R"(ok {"canvasId":"c","sourceId":null,"nodeId":"n"})"},
        {R"(["c","s"])", "invalid length 2, expected struct CanvasKey with 3 elements at line 1 column 9",
         "invalid length 2, expected struct CanvasKey with 3 elements"},
        {R"(["c","s","n","x"])", "trailing characters at line 1 column 14",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"canvasId":"c","nodeId":"n","nodeId":"n"})", "duplicate field `nodeId` at line 1 column 37",
         "duplicate field `nodeId`"},
        {R"({"sourceId":"s"})", "missing field `canvasId` at line 1 column 16", "missing field `canvasId`"},
        {R"({"canvasId":null})", "invalid type: unit value, expected a string at line 1 column 16",
         "invalid type: unit value, expected a string"},
        {R"({"canvasId":"c","sourceId":5})", "invalid type: integer `5`, expected a string at line 1 column 28",
         "invalid type: integer `5`, expected a string"},
        {"5", "invalid type: integer `5`, expected struct CanvasKey at line 1 column 1",
         "invalid type: integer `5`, expected struct CanvasKey"},
        {R"("c")", "invalid type: string \"c\", expected struct CanvasKey at line 1 column 3",
         "invalid type: string \"c\", expected struct CanvasKey"},
    };
    json_test::expect_outcomes<CanvasKey>(cases);
}

TEST(CanvasKey, OnlyCanvasIdEqualsAKeyWithoutSourceOrNode) {
    auto key = shared_lib::json::from_text<CanvasKey>(R"({"canvasId":"c"})");
    // Stops the test when parsing failed, because the lines below dereference the result.
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (CanvasKey{"c", std::nullopt, std::nullopt}));
    EXPECT_EQ(std::hash<CanvasKey>{}(*key), std::hash<CanvasKey>{}(CanvasKey{"c", std::nullopt, std::nullopt}));
}

TEST(CanvasKey, AbsentAndEmptyIdentifiersAreDifferentKeys) {
    CanvasKey absent{"c", std::nullopt, std::nullopt};
    CanvasKey empty_source{"c", std::string(), std::nullopt};
    CanvasKey empty_node{"c", std::nullopt, std::string()};
    EXPECT_NE(absent, empty_source);
    EXPECT_NE(empty_source, empty_node);
    // Unequal keys are allowed to share a hash, so these checks ask for more than a map needs: the
    // hash has to take in whether an identifier is present, not just its characters.
    EXPECT_NE(std::hash<CanvasKey>{}(absent), std::hash<CanvasKey>{}(empty_source));
    EXPECT_NE(std::hash<CanvasKey>{}(empty_source), std::hash<CanvasKey>{}(empty_node));
    // The fourth assignment uses a key equal to the first, so it overwrites 1 with 4 instead of
    // adding an entry; three entries remain.
    std::unordered_map<CanvasKey, int> canvases;
    canvases[absent] = 1;
    canvases[empty_source] = 2;
    canvases[empty_node] = 3;
    canvases[CanvasKey{"c", std::nullopt, std::nullopt}] = 4;
    EXPECT_EQ(canvases.size(), 3u);
    EXPECT_EQ(canvases.at(absent), 4);
    // Source and node are not interchangeable.
    EXPECT_NE((CanvasKey{"c", "x", std::nullopt}), (CanvasKey{"c", std::nullopt, "x"}));
    // A symmetric mix, such as a plain XOR of the member hashes, would give both keys the same
    // hash and fail here.
    EXPECT_NE(std::hash<CanvasKey>{}(CanvasKey{"c", "x", std::nullopt}),
              std::hash<CanvasKey>{}(CanvasKey{"c", std::nullopt, "x"}));
}

TEST(CanvasKey, DebugForm) {
    CanvasKey key{"c", std::nullopt, "n\"1"};
    // The debug form uses snake_case names, unlike the camelCase of the JSON, and escapes the
    // quote inside the value.
    EXPECT_EQ(key.debug_form().compact(), R"(CanvasKey { canvas_id: "c", source_id: None, node_id: Some("n\"1") })");
}

}  // namespace

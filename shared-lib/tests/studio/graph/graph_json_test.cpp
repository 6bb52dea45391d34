/*
 * Pins the JSON form of SourceGraph: which maps are written, which document shapes are read back,
 * and the exact wording of several read failures. Graphs come from the fixture, text_of turns them
 * into text and the tests parse that text again, while the table of document forms goes through
 * read_error. Run-time nodes are not persisted, so a graph that has been read back holds none.
 */
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace {

using namespace shared_lib;
using studio::graph::SourceGraph;

std::string text_of(const SourceGraph& g) { return json::to_text(g).value(); }

// An empty result stands for a successful read, so accepted and rejected documents can share one
// table.
std::string read_error(std::string_view text, json::Mode mode = json::Mode::Direct) {
    auto g = json::from_text<SourceGraph>(text, json::ReadContext(mode));
    return g ? "" : g.error().text();
}

TEST(GraphJson, RoundTripKeepsPersistedMapsOnly) {
    graph_test::GraphFixture f;
    f.scene("scene1");
    f.image("img1");
    f.place("n1", "img1").in("scene1").at(10, 20);
    f.place("n2", "img1").in("scene1").dynamic();
    auto text = text_of(f.graph);
    auto back = json::from_text<SourceGraph>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->nodes.size(), f.graph.nodes.size());
    EXPECT_EQ(back->sources.size(), f.graph.sources.size());
    EXPECT_TRUE(back->dynamic_nodes.empty());
    // Hashed maps: compare entry by entry, not the documents' member order.
    for (const auto& [id, source] : f.graph.sources)
        EXPECT_EQ(json::to_text(back->sources.at(id)).value(), json::to_text(source).value()) << id;
    for (const auto& [id, node] : f.graph.nodes)
        EXPECT_EQ(json::to_text(back->nodes.at(id)).value(), json::to_text(node).value()) << id;

    // With run-time nodes alone, both members are still written as empty objects; the reader
    // refuses a document that lacks sources.
    SourceGraph only_dynamic;
    only_dynamic.dynamic_nodes = f.graph.dynamic_nodes;
    EXPECT_EQ(text_of(only_dynamic), R"({"nodes":{},"sources":{}})");
}

TEST(GraphJson, DocumentForms) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and mark where the reader noticed the problem: {"nodes":{}} has 12
    // characters, so the missing field is reported at the closing brace. A repeated member is
    // reported at the closing quote of its second name, column 19.
    const Case cases[] = {
        {R"({"sources":{},"nodes":{},"other":[1,2]})", ""},
        {R"([{},{}])", ""},
        {R"({"nodes":{}})", "missing field `sources` at line 1 column 12"},
        {R"([{}])", "invalid length 1, expected struct SourceGraph with 2 elements at line 1 column 4"},
        {R"({"nodes":{},"nodes":{},"sources":{}})", "duplicate field `nodes` at line 1 column 19"},
        {R"(5)", "invalid type: integer `5`, expected struct SourceGraph at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
    EXPECT_EQ(read_error(R"([{},{},{}])", json::Mode::Buffered), "invalid length 3, expected 2 elements in sequence");
}

TEST(GraphJson, MemberNamesAreTheKeys) {
    graph_test::GraphFixture f;
    f.image("img1");
    auto text = text_of(f.graph);
    // A source stored under another name stays under that name.
    auto renamed = std::string(text);
    // The 7 characters are two quotes, img1 and the colon. Searching with the colon finds the
    // member name and not a string value.
    renamed.replace(renamed.find("\"img1\":"), 7, "\"other\":");
    auto g = json::from_text<SourceGraph>(renamed);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE(g->sources.contains("other"));
    EXPECT_FALSE(g->sources.contains("img1"));
}

}  // namespace

/*
 * Drives the commands that set or respace the sort orders of scenes, banners and nodes, and checks
 * three results of a call: the reply, the published studio and the text sent to the sink. The
 * fixture fills the studio directly before a test runs, so the events and sent texts a test counts
 * come from its own commands. Two tests set an order at the edge of the 32-bit range, one respaces
 * whole families, and the last sends bad requests and expects the graph unchanged. Commands within
 * a test share one studio, so later steps see what earlier ones wrote.
 */
#include <gtest/gtest.h>

#include "shared_lib/studio/graph/iter.hpp"
#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;

// A studio whose scenes are the default one at 1 and "five", "nine" and
// "seven" at 5, 9 and 7; a banner both in the banner list and in the graph.
class SortOrders : public StudioCommands {
protected:
    void SetUp() override {
        StudioCommands::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before the studio is touched.
        if (IsSkipped() || HasFailure()) return;
        default_scene = active_scene();
        with_studio([&](StudioState& s) {
            (*s.graph.source_mut(default_scene))->as<src::SceneSource>()->sort_order = 1;
            // The insertion order five, nine, seven differs from the numeric order, so a result
            // sorted by order cannot come from insertion order by chance.
            for (const auto& [id, order] : {std::pair{"five", 5u}, {"nine", 9u}, {"seven", 7u}}) {
                s.graph.upsert_source(src::SceneSource{.id = id,
                                                       .key = std::string("k-") + id,
                                                       .name = id,
                                                       .width = 1920,
                                                       .height = 1080,
                                                       .sort_order = order});
            }
            src::BannerSource banner{.id = "banner", .key = "k-banner", .content = "Hello", .sort_order = 3};
            // The banner list and the graph hold separate copies; the test of
            // set_banner_sort_order checks that both take the new value.
            s.banners.emplace("banner", banner);
            s.graph.upsert_source(banner);
            return 0;
        });
        // put returns the id of the node it creates, not the source id "words"; the node commands
        // need the former.
        text_node = put(
            src::TextSource{
                .id = "words", .key = "k-words", .name = "T", .text = "x", .font_size = 10, .width = 10, .height = 10},
            default_scene);
    }

    // Gives 0 for a scene the reply lacks. The orders the callers expect are far above 0, so a
    // missing scene shows up as a failed comparison, and the const reply is never indexed with an
    // absent key.
    std::uint32_t scene_order(const json& reply, const std::string& id) {
        return reply.contains(id) ? reply[id]["sortOrder"].get<std::uint32_t>() : 0;
    }

    std::string default_scene;
    std::string text_node;
};

TEST_F(SortOrders, SceneOrdersAnswerTheMapOfEveryScene) {
    const auto reply = ok("set_scene_sort_order", R"({"id":"nine","sortOrder":4294967295})");
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.size(), 4u);
    // The whole object is compared, so an extra or missing field fails too, and "k-nine" shows
    // that the key set by the fixture was left alone.
    EXPECT_EQ(reply["nine"], json({{"type", "scene"},
                                   {"id", "nine"},
                                   {"key", "k-nine"},
                                   {"name", "nine"},
                                   {"dynamic", false},
                                   {"width", 1920},
                                   {"height", 1080},
                                   {"sortOrder", 4294967295u}}))
        << "no change key is written";
    EXPECT_EQ(source_in(last_studio(), "nine")["sortOrder"], 4294967295u);
    EXPECT_EQ(sink->sent(),
              std::vector<std::string>{R"({"type":"setSceneSortOrder","id":"nine","sortOrder":4294967295})"});

    const auto banner_reply = ok("set_banner_sort_order", R"({"id":"banner","sortOrder":12})");
    EXPECT_EQ(banner_reply.size(), 4u) << "the scenes, not the banners";
    EXPECT_EQ(scene_order(banner_reply, "nine"), 4294967295u);
    const auto studio = last_studio();
    EXPECT_EQ(studio["banners"]["banner"]["sortOrder"], 12);
    EXPECT_EQ(source_in(studio, "banner")["sortOrder"], 12) << "the graph's copy follows";
    EXPECT_EQ(sink->sent().back(), R"({"type":"setBannerSortOrder","id":"banner","sortOrder":12})");
    EXPECT_EQ(studio_events().size(), 2u);
}

// Respacing gives rank n from the top the order 4294967295 - n * 0x100000. The old scene orders 9,
// 7, 5, 1 rank nine, seven, five, default, so "nine" gets 4293918719 and the default scene
// 4290772991.
TEST_F(SortOrders, RespacingKeepsTheOrderOfTheFamily) {
    // Four scenes: steps of 0x100000 down from the top of the range.
    const auto reply = ok("rebalance_scene_sort_order");
    EXPECT_EQ(scene_order(reply, "nine"), 4294967295u - 0x100000u);
    EXPECT_EQ(scene_order(reply, "seven"), 4294967295u - 2 * 0x100000u);
    EXPECT_EQ(scene_order(reply, "five"), 4294967295u - 3 * 0x100000u);
    EXPECT_EQ(scene_order(reply, default_scene), 4294967295u - 4 * 0x100000u);
    EXPECT_EQ(reply["nine"]["key"], "k-nine");
    EXPECT_EQ(sink->sent(), std::vector<std::string>{R"({"type":"rebalanceSceneSortOrder"})"});

    // Two children with equal orders (the text's and this one) get distinct
    // ones; the scene's children keep the order the walk gave them.
    const auto second =
        put(src::ShapeSource{.id = "shape", .key = "k", .name = "S", .width = 10, .height = 10}, default_scene);
    const auto children = with_studio([&](StudioState& s) {
        std::vector<std::string> ids;
        for (auto& item : shared_lib::studio::graph::iterate_from_source(s.graph, default_scene)) {
            // Keeps the scene's direct children; their place in this list, taken before the
            // command runs, is the rank checked below.
            if (item.node->parent_source_id == default_scene) ids.push_back(item.node->id);
        }
        return ids;
    });
    const auto second_key = with_studio([&](StudioState& s) { return s.graph.node_opt(second)->key; });
    EXPECT_EQ(ok("rebalance_node_sort_order", json({{"parentSourceId", default_scene}}).dump()), nullptr);
    const auto studio = last_studio();
    ASSERT_GE(children.size(), 2u);
    for (std::size_t i = 0; i < children.size(); ++i) {
        // The first child of the walk gets the highest order: index 0 gives 4293918719, index 1
        // gives 4292870143.
        EXPECT_EQ(node_in(studio, children[i])["sortOrder"], 4294967295u - 0x100000u * (i + 1)) << i;
    }
    EXPECT_EQ(node_in(studio, second)["key"], second_key);
    EXPECT_EQ(sink->sent().back(),
              fmt::format(R"({{"type":"rebalanceNodeSortOrder","parentSourceId":"{}"}})", default_scene));

    // Nothing under an unknown parent: still published and sent.
    const auto events = studio_events().size();
    EXPECT_EQ(ok("rebalance_node_sort_order", R"({"parentSourceId":"nope"})"), nullptr);
    EXPECT_EQ(studio_events().size(), events + 1);
    EXPECT_EQ(sink->sent().back(), R"({"type":"rebalanceNodeSortOrder","parentSourceId":"nope"})");
}

TEST_F(SortOrders, ANodeTakesItsOrderWithoutAKeyAndTheEngineIsToldOfTheMoves) {
    const auto key = with_studio([&](StudioState& s) { return s.graph.node_opt(text_node)->key; });
    // Both ends of the 32-bit range; 0 must be stored as a real order, not taken for a missing
    // one.
    for (const std::uint32_t order : {4294967295u, 0u}) {
        EXPECT_EQ(ok("set_node_sort_order", json({{"id", text_node}, {"sortOrder", order}}).dump()), nullptr);
        const auto node = node_in(last_studio(), text_node);
        EXPECT_EQ(node["sortOrder"], order);
        EXPECT_EQ(node["key"], key);
        EXPECT_EQ(sink->sent().back(),
                  fmt::format(R"({{"type":"setNodeSortOrder","id":"{}","sortOrder":{}}})", text_node, order));
    }
    EXPECT_EQ(studio_events().size(), 2u);
}

struct SortRefusal {
    const char* name;
    const char* command;
    const char* args;
    // A plain string when an argument is refused, an object when the graph lookup fails; json
    // holds either.
    json error;
};

TEST_F(SortOrders, RefusalsChangeNothing) {
    // The argument cases need no existing target, as with the id "n": the expected answer is about
    // the number, so arguments are read before the graph is searched.
    const SortRefusal cases[] = {
        {"above the range", "set_node_sort_order", R"({"id":"n","sortOrder":4294967296})",
         "invalid args `sortOrder` for command `set_node_sort_order`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"negative", "set_scene_sort_order", R"({"id":"nine","sortOrder":-1})",
         "invalid args `sortOrder` for command `set_scene_sort_order`: invalid value: integer `-1`, expected u32"},
        {"fraction", "set_banner_sort_order", R"({"id":"banner","sortOrder":1.5})",
         "invalid args `sortOrder` for command `set_banner_sort_order`: invalid type: floating point `1.5`, expected "
         "u32"},
        {"integral float", "set_node_sort_order", R"({"id":"n","sortOrder":7.0})",
         "invalid args `sortOrder` for command `set_node_sort_order`: invalid type: floating point `7.0`, expected "
         "u32"},
        {"no parent", "rebalance_node_sort_order", "{}",
         "invalid args `parentSourceId` for command `rebalance_node_sort_order`: command rebalance_node_sort_order "
         "missing required key parentSourceId"},
        {"no such node", "set_node_sort_order", R"({"id":"nope","sortOrder":1})",
         graph_error("NotFound", "No node found", "nope")},
        {"no such scene", "set_scene_sort_order", R"({"id":"nope","sortOrder":1})",
         graph_error("NotFound", "No source found", "nope")},
        {"not a scene", "set_scene_sort_order", R"({"id":"words","sortOrder":1})",
         graph_error("InvalidType", "Source is not a scene", "words")},
        {"no such banner", "set_banner_sort_order", R"({"id":"nope","sortOrder":1})",
         graph_error("NotFound", "Banner not found", "nope")},
    };
    const auto before = with_studio([](StudioState& s) { return s.graph.debug_form().compact(); });
    // The cases run on one studio without a reset, so a single comparison after the loop covers
    // them together.
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.name;
    EXPECT_EQ(with_studio([](StudioState& s) { return s.graph.debug_form().compact(); }), before);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

}  // namespace
}  // namespace app::commands::studio

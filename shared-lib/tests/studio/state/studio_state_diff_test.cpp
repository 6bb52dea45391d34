/*
 * Compares pairs of studio states and checks the resulting StudioStateDiff, which holds sets of
 * added, updated and removed ids for sources, nodes and clients, and one flag for the settings.
 * The tests of between() start from small_studio(); the others build a diff directly with add() or
 * update_nodes() and join diffs with extend(). Map entries are compared by their change key alone,
 * settings by their values, so a changed value without a new key is noticed in the settings but
 * not in a node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;

StudioState small_studio() {
    GraphFixture f;
    f.scene("main");
    f.image("img");
    f.text("txt");
    f.place("n-img", "img").in("main");
    f.place("n-txt", "txt").in("main");
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    s.upsert_client(Client{std::nullopt, "A", std::nullopt, "a", "ka", Role::Owner, std::nullopt});
    return s;
}

TEST(StudioStateDiff, EqualStatesGiveAnEmptyDiffAndLogZeroCounts) {
    logging::LogCapture capture;
    const auto s = small_studio();
    EXPECT_EQ(StudioStateDiff::between(s, s), StudioStateDiff::empty());
    // The count lines are written at debug level, so they can be checked only where that level is
    // on.
    if (logging::enabled(kStudioLogTarget, logging::Level::debug)) {
        EXPECT_EQ(capture.count("Sources diff: added: 0, updated: 0, removed: 0"), 1u);
        EXPECT_EQ(capture.count("Nodes diff: added: 0, updated: 0, removed: 0"), 1u);
        EXPECT_EQ(capture.count("Clients diff: added: 0, updated: 0, removed: 0"), 1u);
        EXPECT_EQ(capture.count("Settings changed: false"), 1u);
    }
}

TEST(StudioStateDiff, EntriesCountAsUpdatedByChangeKeyOnly) {
    const auto before = small_studio();
    auto after = before;
    after.graph.nodes.at("n-img").key = "new-key";   // updated
    // Code that edits a node has to renew its key as well, or a diff will not show the edit.
    after.graph.nodes.at("n-txt").graphics->x = 99;  // same key: not updated
    after.graph.sources.erase("txt");                // removed
    GraphFixture extra;
    extra.shape("shp");
    after.graph.sources.insert_or_assign("shp", extra.graph.sources.at("shp"));              // added
    after.graph.dynamic_sources.insert_or_assign("overlay", extra.graph.sources.at("shp"));  // run time: ignored
    // Both clients end up with the key "kb". Entries are paired by id before keys are compared, so
    // a counts as updated and b as added.
    after.clients.at("a").key = "kb";
    after.upsert_client(Client{std::nullopt, "B", std::nullopt, "b", "kb", Role::Guest, std::nullopt});

    const auto d = StudioStateDiff::between(before, after);
    EXPECT_EQ(d.nodes.updated, (std::unordered_set<std::string>{"n-img"}));
    EXPECT_TRUE(d.nodes.added.empty());
    EXPECT_EQ(d.sources.removed, (std::unordered_set<std::string>{"txt"}));
    EXPECT_EQ(d.sources.added, (std::unordered_set<std::string>{"shp"}));
    EXPECT_TRUE(d.sources.updated.empty());
    EXPECT_EQ(d.clients.updated, (std::unordered_set<std::string>{"a"}));
    EXPECT_EQ(d.clients.added, (std::unordered_set<std::string>{"b"}));
    EXPECT_FALSE(d.settings_changed);
}

TEST(StudioStateDiff, SettingsComparedValueByValue) {
    struct Case {
        const char* name;
        void (*edit)(StudioSettings&);
        bool changed;
    };
    const Case cases[] = {
        {"nothing", [](StudioSettings&) {}, false},
        {"layouts swapped", [](StudioSettings& s) { std::swap(s.layouts[0], s.layouts[1]); }, true},
        {"active comment", [](StudioSettings& s) { s.active_comment_id = "c"; }, true},
        {"border colour", [](StudioSettings& s) { s.theme.border.color[2] = 1; }, true},
        {"NaN channel", [](StudioSettings& s) { s.theme.primary_color[0] = std::numeric_limits<float>::quiet_NaN(); },
         true},
        {"transition", [](StudioSettings& s) { s.scene_transition = SceneTransition::Cut; }, true},
    };
    for (const auto& c : cases) {
        // Fresh states for each case keep one edit from carrying over into the next.
        auto before = small_studio();
        auto after = before;
        c.edit(after.settings);
        // Without this edit the two sides would differ by an ordinary value, and the case would
        // not show that NaN is unequal even to itself.
        if (std::string(c.name) == "NaN channel") c.edit(before.settings);  // NaN on both sides still differs
        const auto d = StudioStateDiff::between(before, after);
        EXPECT_EQ(d.settings_changed, c.changed) << c.name;
        EXPECT_TRUE(d.sources.added.empty() && d.nodes.updated.empty() && d.clients.updated.empty()) << c.name;
    }
}

TEST(StudioStateDiff, AddRecordsOwnIdsOfBothMaps) {
    GraphFixture f;
    f.image("img");
    f.place("n-img", "img").in("main");
    auto g = f.graph;
    // The map key and the record's own id now differ, and add() has to report the id, img.
    g.sources.insert_or_assign("stored-under-another-key", g.sources.at("img"));
    g.sources.erase("img");
    // g was copied from f.graph, so img is still there after the erase from g.
    g.dynamic_sources.insert_or_assign("dyn", f.graph.sources.at("img"));
    const auto d = StudioStateDiff::add(g);
    EXPECT_EQ(d.sources.added, (std::unordered_set<std::string>{"img"}));
    EXPECT_EQ(d.nodes.added, (std::unordered_set<std::string>{"n-img"}));
    EXPECT_TRUE(d.sources.updated.empty() && d.nodes.removed.empty());
}

TEST(StudioStateDiff, ExtendIsAUnionAndOrsTheSettingsFlag) {
    // n1 is in both diffs and appears once in the union.
    auto a = StudioStateDiff::update_nodes("n1");
    auto b = StudioStateDiff::update_nodes("n1");
    b.nodes.updated.insert("n2");
    b.settings_changed = true;
    a.extend(b);
    EXPECT_EQ(a.nodes.updated, (std::unordered_set<std::string>{"n1", "n2"}));
    EXPECT_TRUE(a.settings_changed);
    const auto copy = a;
    a.extend(StudioStateDiff::empty());
    EXPECT_EQ(a, copy);
    EXPECT_EQ(StudioStateDiff::update_nodes("").nodes.updated, (std::unordered_set<std::string>{""}));
}

}  // namespace

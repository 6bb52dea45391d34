/*
 * Exercises the operations that change a StudioState: building the default and preview studios,
 * spacing banner sort orders, removing clients and sources, inserting and removing subgraphs,
 * switching scenes, and setting layouts, comments and banners. Where a graph is needed, a test
 * builds it with GraphFixture, copies it into a state, calls the operation and checks the state,
 * the returned value or both, often a list of node id and transition pairs. New nodes arrive as a
 * separate graph from a second fixture, whose parent ids refer to sources already in the state.
 * Refusals come back as errors and are compared by message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;

utils::rand::ChaChaKey key_of(std::uint8_t b) {
    utils::rand::ChaChaKey k{};
    k.fill(b);
    return k;
}

TEST(DefaultStudio, OneDynamicSceneHoldingASoloLayout) {
    auto ids = IdSource::from_key(key_of(1));
    const auto s = StudioState::with_default_scene(ids);
    // The two sources are the scene and the solo layout; the one node places the layout in the
    // scene.
    ASSERT_EQ(s.graph.sources.size(), 2u);
    ASSERT_EQ(s.graph.nodes.size(), 1u);
    EXPECT_TRUE(s.banners.empty());
    EXPECT_TRUE(s.clients.empty());
    EXPECT_TRUE(s.graph.dynamic_nodes.empty());
    EXPECT_TRUE(s.graph.dynamic_sources.empty());

    const auto* scene = s.graph.scene(s.settings.active_scene_id).value();
    EXPECT_EQ(scene->name, "Dynamic Scene");
    EXPECT_TRUE(scene->dynamic);
    EXPECT_EQ(scene->width, 1920u);
    EXPECT_EQ(scene->height, 1080u);
    EXPECT_EQ(scene->sort_order, 2u);

    const node::Node& n = s.graph.nodes.begin()->second;
    const auto layout = s.graph.layout(scene->id);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->name, source::LayoutName::Solo);
    EXPECT_EQ(n.parent_source_id, scene->id);
    EXPECT_EQ(n.source_id, layout->id);
    // The node id starts with ten characters of the layout's id and an underscore, which leaves 13
    // of its 24 characters.
    EXPECT_EQ(n.id.substr(0, 11), layout->id.substr(0, 10) + "_");
    EXPECT_EQ(n.id.size(), 24u);
    EXPECT_EQ(n.name, "solo");
    // This is 0xFFFFFFFF - 0x100000, the same place a banner rebalance gives to its highest entry
    // when the full step fits.
    EXPECT_EQ(n.sort_order, 4293918719u);
    EXPECT_TRUE(n.active);
    ASSERT_TRUE(n.graphics);
    EXPECT_EQ(n.graphics->show_transition.direction, TransitionDirection::Backwards);
    EXPECT_EQ(n.graphics->hide_transition.direction, TransitionDirection::Forwards);
    EXPECT_EQ(n.graphics->show_transition.duration, 500u);
    EXPECT_EQ(s.settings, StudioSettings::make(scene->id));
}

TEST(DefaultStudio, KeyedIdsReproduceTheStudioAndSystemIdsNeverRepeat) {
    auto a_ids = IdSource::from_key(key_of(7));
    auto b_ids = IdSource::from_key(key_of(7));
    EXPECT_TRUE(same_studio(StudioState::with_default_scene(a_ids), StudioState::with_default_scene(b_ids)));

    const auto x = StudioState::with_default_scene();
    const auto y = StudioState::with_default_scene();
    // Ids and keys of both studios share one set, where insert() reports false on a repeat, so a
    // clash between an id and a key is caught too.
    std::set<std::string> seen;
    for (const auto* s : {&x, &y}) {
        for (const auto& [id, src] : s->graph.sources) {
            EXPECT_TRUE(seen.insert(id).second);
            EXPECT_TRUE(seen.insert(std::visit([](const auto& r) { return r.key; }, src.variant())).second);
        }
        for (const auto& [id, n] : s->graph.nodes) {
            EXPECT_TRUE(seen.insert(id).second);
            EXPECT_TRUE(seen.insert(n.key).second);
        }
    }
    // Each studio has two sources and one node, each with an id and a key: 3 x 2 x 2 studios = 12.
    EXPECT_EQ(seen.size(), 12u);
}

TEST(PreviewStudio, OneSmallStaticScene) {
    const auto s = StudioState::with_preview_scene();
    ASSERT_EQ(s.graph.sources.size(), 1u);
    EXPECT_TRUE(s.graph.nodes.empty());
    const auto* scene = s.graph.scene(s.settings.active_scene_id).value();
    EXPECT_EQ(scene->name, "Preview Scene");
    EXPECT_FALSE(scene->dynamic);
    EXPECT_EQ(scene->width, 270u);
    EXPECT_EQ(scene->height, 200u);
}

source::BannerSource banner(std::string id, std::uint32_t sort_order) {
    source::BannerSource b;
    b.id = std::move(id);
    b.sort_order = sort_order;
    return b;
}

TEST(Banners, RebalanceSpacesFromTheTopHighestFirst) {
    StudioState s;
    s.rebalance_banner_sort_order();  // nothing to do
    // Added out of order, so the result must come from the old sort orders and not from insertion.
    s.upsert_banner(banner("five", 5));
    s.upsert_banner(banner("nine", 9));
    s.upsert_banner(banner("seven", 7));
    GraphFixture f;
    // The graph has its own record of this banner, and the rebalance has to write the new order
    // there as well as in the banner map.
    f.banner("seven", source::BannerType::Banner);
    s.graph = f.graph;
    s.rebalance_banner_sort_order();
    // The highest old order stays highest: 9, 7 and 5 end one, two and three steps of 0x100000
    // below 0xFFFFFFFF.
    EXPECT_EQ(s.banners.at("nine").sort_order, 0xFFFFFFFFu - 0x100000u);
    EXPECT_EQ(s.banners.at("seven").sort_order, 0xFFFFFFFFu - 2 * 0x100000u);
    EXPECT_EQ(s.banners.at("five").sort_order, 0xFFFFFFFFu - 3 * 0x100000u);
    EXPECT_EQ(s.graph.sources.at("seven").as<source::BannerSource>()->sort_order, 0xFFFFFFFFu - 2 * 0x100000u);
}

TEST(Banners, RebalanceOfManyBannersShrinksTheStepAndNeverWraps) {
    StudioState s;
    // At the full step 4096 banners would need 4096 x 0x100000 = 2^32, one more than 0xFFFFFFFF,
    // so the last would wrap.
    for (std::uint32_t i = 0; i < 4096; ++i) s.upsert_banner(banner("b" + std::to_string(i), i));
    s.rebalance_banner_sort_order();
    EXPECT_EQ(s.banners.at("b4095").sort_order, 0xFFFFFFFFu - 0xFFF00u);
    // The lowest banner ends at 0xFFFFF, still above zero, after 4096 steps.
    EXPECT_EQ(s.banners.at("b0").sort_order, 0xFFFFFu);
}

TEST(Banners, SortOrderOfAMissingBannerFails) {
    StudioState s;
    auto r = s.set_banner_sort_order("nope", 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Banner not found");
}

TEST(Clients, RemovingAGuestKeepsCamerasOfStaticScenesAndDropsTheRest) {
    GraphFixture f;
    f.scene("static");
    f.scene("dyn");
    f.graph.sources.at("dyn").as<source::SceneSource>()->dynamic = true;
    f.group("g");
    f.camera("cam", 1280, 720, "guest");
    f.screen("share", 1920, 1080, "guest");
    f.camera("cam2", 1280, 720, "guest");
    f.place("n-g", "g").in("static");
    f.place("n-cam", "cam").in("g");  // static scene through a group
    f.place("n-share", "share").in("static");
    f.place("n-cam2", "cam2").in("dyn");
    f.place("n-loop", "g").in("g");  // a cycle the upward walk must survive
    StudioState s;
    s.graph = f.graph;
    s.upsert_client(Client{std::nullopt, "G", std::nullopt, "guest", "k", Role::Guest, std::nullopt});
    auto removed = s.remove_client("guest");
    ASSERT_TRUE(removed);
    // cam stays because it is a camera reached from a static scene, through its group. share hangs
    // in the same static scene but is a screen, and cam2 is placed only in a dynamic scene, so
    // both go.
    EXPECT_TRUE(s.graph.sources.contains("cam"));
    EXPECT_FALSE(s.graph.sources.contains("share"));
    EXPECT_FALSE(s.graph.sources.contains("cam2"));
    EXPECT_TRUE(removed->second.sources.contains("share"));
    EXPECT_FALSE(s.remove_client("guest"));
}

TEST(Sources, RemoveSourceRefusals) {
    struct Case {
        std::string source;
        bool guest_connected;
        // The id of the client making the request: a connected guest's camera can be removed when
        // that guest is the one asking.
        std::string local;
        std::string error;  // empty: removed
    };
    const Case cases[] = {
        {"img", false, "me", "Source does not require explicit removal"},
        {"cam", true, "me", "Cannot remove a remote client source while the client is connected"},
        {"cam", true, "guest", ""},
        {"cam", false, "me", ""},
        {"extra", false, "me", "Source does not require explicit removal"},
        {"missing", false, "me", "No source found"},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        f.image("img");
        f.camera("cam", 1280, 720, "guest");
        // Differs from cam by its id and the last argument, which turns the removal into a
        // refusal.
        f.camera("extra", 1280, 720, "guest", true);
        f.place("n-cam", "cam").in("main");
        StudioState s;
        s.graph = f.graph;
        if (c.guest_connected)
            s.upsert_client(Client{std::nullopt, "G", std::nullopt, "guest", "k", Role::Guest, std::nullopt});
        auto r = s.remove_source(c.source, c.local);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.source;
            EXPECT_FALSE(s.graph.sources.contains(c.source));
        } else {
            ASSERT_FALSE(r) << c.source;
            EXPECT_EQ(r.error().message(), c.error);
            // A refusal leaves the graph with its four sources: main, img, cam and extra.
            EXPECT_EQ(s.graph.sources.size(), 4u);
        }
    }
}

TEST(Subgraphs, InsertionSwitchesTheActiveLayout) {
    struct Case {
        source::LayoutName before;
        bool camera_child;
        std::string inserted;  // "file" or "camera"
        source::LayoutName after;
    };
    using source::LayoutName;
    // A file joining a solo layout gives Cinema, or ScreenLeft when a camera is already there. A
    // camera joining Cinema gives Group, and NewsLeft stays as it is.
    const Case cases[] = {
        {LayoutName::Solo, false, "file", LayoutName::Cinema},
        {LayoutName::Solo, true, "file", LayoutName::ScreenLeft},
        {LayoutName::Cinema, false, "camera", LayoutName::Group},
        {LayoutName::NewsLeft, false, "file", LayoutName::NewsLeft},
    };
    for (const auto& c : cases) {
        GraphFixture f;
        f.scene("main");
        f.layout("lay", c.before);
        // A known key, so that the check below can tell whether the layout was given a new one.
        f.graph.sources.at("lay").as<source::LayoutSource>()->key = "key-lay";
        f.place("n-lay", "lay").in("main");
        if (c.camera_child) {
            f.camera("cam0");
            f.place("n-cam0", "cam0").in("lay");
        }
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        GraphFixture sub;
        if (c.inserted == "file")
            sub.file("new");
        else
            sub.camera("new");
        // lay exists only in the studio's graph; the new node refers to it by id and is joined on
        // insertion.
        sub.place("n-new", "new").in("lay");
        auto [change, transitions] = s.insert_subgraph(sub.graph);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->layout_name, c.after);
        EXPECT_EQ(change->id, "lay");
        // Compares two booleans: the key is renewed exactly when the layout name changes.
        EXPECT_EQ(change->key != "key-lay", c.before != c.after);
        ASSERT_FALSE(transitions.empty());
        EXPECT_EQ(transitions[0].first, "n-new");  // the inserted node's own, then the layout's moves
    }
}

TEST(SceneSwitch, FadesTheScenesAndMovesSourcesPlacedInBoth) {
    struct Case {
        SceneTransition setting;
        std::uint64_t duration;
        std::size_t moves;
    };
    // Only a fade lasts 500; the other two use a duration of 1, and only a move adds node
    // transitions.
    for (const Case c :
         {Case{SceneTransition::Cut, 1, 0}, Case{SceneTransition::Fade, 500, 0}, Case{SceneTransition::Move, 1, 2}}) {
        GraphFixture f;
        f.scene("a");
        f.scene("b");
        f.image("shared");
        f.image("only-b");
        f.place("n-a", "shared").in("a").at(100, 100).scale(1, 1);
        f.place("n-b", "shared").in("b").at(0, 50).scale(0.5f, 0.5f);
        f.place("n-only", "only-b").in("b");
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("a");
        s.settings.scene_transition = c.setting;
        auto r = s.select_scene("b");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->previous_scene_id, "a");
        ASSERT_EQ(r->scene_transitions.size(), 2u);
        // The scene being left comes first and runs forwards; the one being entered runs
        // backwards.
        EXPECT_EQ(r->scene_transitions[0].first, "a");
        EXPECT_EQ(r->scene_transitions[0].second.direction, TransitionDirection::Forwards);
        EXPECT_EQ(r->scene_transitions[1].second.direction, TransitionDirection::Backwards);
        EXPECT_EQ(r->scene_transitions[1].second.duration, c.duration);
        ASSERT_EQ(r->node_transitions.size(), c.moves);
        if (c.moves == 2) {
            // Both ends are measured from the placement in b: (100, 100) - (0, 50) = (100, 50),
            // and a scale of 1 against 0.5 gives 2.
            EXPECT_EQ(std::get<AnimationTranslate>(r->node_transitions[0].second.animation_type).end,
                      (AnimationXY{100, 50}));
            EXPECT_EQ(std::get<AnimationScale>(r->node_transitions[1].second.animation_type).end, (AnimationXY{2, 2}));
        }
        EXPECT_TRUE(s.select_scene("b")->scene_transitions.empty());  // same scene again
    }
    StudioState s;
    EXPECT_EQ(s.select_scene("nope").error().message(), "Scene not found");
}

TEST(Subgraphs, RemovalMovesTheLayoutsRemainingChildren) {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", source::LayoutName::Group);
    f.camera("c1");
    f.camera("c2");
    f.place("n-lay", "lay").in("main");
    f.place("n-c1", "c1").in("lay").order(2);
    f.place("n-c2", "c2").in("lay").order(1);
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    auto [removed, transitions] = s.remove_node_subgraph("n-c2");
    EXPECT_TRUE(removed.nodes.contains("n-c2"));
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(transitions.empty());
    for (const auto& [id, t] : transitions) EXPECT_EQ(id, "n-c1");
}

TEST(Layouts, ASourceWithoutASizeTakesItsSlotButHasNoMove) {
    GraphFixture f;
    f.scene("main");
    f.layout("lay", source::LayoutName::Group);
    f.camera("sized", 1280, 720);
    f.camera("empty", 0, 0, "guest");  // a peer's camera that reports no picture size yet
    f.place("n-lay", "lay").in("main");
    f.place("n-empty", "empty").in("lay").order(2);
    f.place("n-sized", "sized").in("lay").order(1);
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    auto moves = s.set_layout("lay", "k2", source::LayoutName::Cropped);
    ASSERT_TRUE(moves);
    bool sized_moved = false;
    for (const auto& [id, t] : *moves) {
        // The picture of n-empty is 0 by 0, which would make a scale a division by zero, so it
        // must have no transition, and the scales that do appear must be finite.
        EXPECT_NE(id, "n-empty");
        sized_moved |= id == "n-sized";
        const auto* scale = std::get_if<AnimationScale>(&t.animation_type);
        if (scale) {
            EXPECT_TRUE(std::isfinite(scale->end.x) && std::isfinite(scale->end.y)) << id;
        }
    }
    EXPECT_TRUE(sized_moved) << "the sized camera goes from the spaced grid to the gapless one";
}

TEST(Comments, ActiveBannerReplacesTheCommentAndTickersLeaveItAlone) {
    GraphFixture f;
    f.scene("main");
    f.banner("tick", source::BannerType::Ticker);
    f.place("n-tick", "tick").in("main");
    StudioState s;
    s.graph = f.graph;

    GraphFixture comment;
    comment.text("comment");
    comment.place("n-comment", "comment").in("main");
    s.set_active_comment(SetActiveCommentPayload{"comment", comment.graph});
    EXPECT_EQ(s.settings.active_comment_id, "comment");

    // No graph is passed, so the ticker on air is removed and nothing takes its place.
    s.set_active_banner(source::BannerType::Ticker, "main", std::nullopt);
    EXPECT_FALSE(s.graph.nodes.contains("n-tick"));
    EXPECT_EQ(s.settings.active_comment_id, "comment");

    GraphFixture b;
    b.banner("ban", source::BannerType::Banner);
    b.place("n-ban", "ban").in("main");
    // A banner takes the place of the comment: the active id is cleared and the comment's node
    // leaves the graph.
    s.set_active_banner(source::BannerType::Banner, "main", b.graph);
    EXPECT_TRUE(s.graph.nodes.contains("n-ban"));
    EXPECT_FALSE(s.settings.active_comment_id);
    EXPECT_FALSE(s.graph.nodes.contains("n-comment"));
}

}  // namespace

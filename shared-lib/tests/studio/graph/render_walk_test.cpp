/*
 * Tests the walk that prepares a source graph for drawing. On top of the plain walk it places
 * overlays on cameras, assigns layout places, multiplies alpha, applies transitions and narrows
 * clip quads. The values it adds live in an extension type supplied by the caller; StandInExt
 * fills that role here, so the tests can read the results without the real renderer. Most tests
 * build a small scene, collect the items by node id through walk_all and compare the accumulators.
 */
#include <gtest/gtest.h>

#include <map>

#include "graph_fixture.hpp"
#include "shared_lib/studio/graph/render_walk.hpp"

namespace {

using namespace graph_test;
using graph::FilterDecision;
using graph::IterAccumulator;
using graph::Quad;

// A small stand-in for the render core's extension: the fields the walk
// reads and writes, built from the node as the render core builds them.
struct StandInExt {
    std::optional<node::GraphicsNodeBorder> border;
    std::optional<std::array<float, 4>> corner_radius;
    std::optional<Quad> clip;
    node::Crop crop = node::CropStretch{};
    // Neutral start value, since alpha is multiplied on the way down.
    float alpha = 1.0f;
    // The whole plane cuts nothing off, so a node without a clipping parent keeps its full quad.
    Quad parent_clip = graph::whole_plane();
    bool in_transition = false;
    bool is_avatar_background = false;
    bool overflow_hidden = false;
    bool clipped = false;

    // Creates the extension for one node from its graphics, its source and the matrix m. A node
    // without graphics keeps the defaults above.
    static std::optional<StandInExt> from(const Node& n, const Source& s, const graph::Mat4& m, const void*) {
        StandInExt e;
        if (n.graphics) {
            e.alpha = n.graphics->alpha;
            e.crop = n.graphics->crop;
            e.border = n.graphics->border;
            e.overflow_hidden = n.graphics->overflow == node::NodeOverflow::Hidden;
        }
        if (auto size = s.size()) {
            auto map = [&](float x, float y) {
                glm::vec4 v = m * glm::vec4(x, y, 0, 1);
                return glm::vec2{v.x, v.y};
            };
            const float w = static_cast<float>(size->first);
            const float h = static_cast<float>(size->second);
            // The corners go round from the top left by way of the top right, so index 2 is the
            // bottom right. A source without a size gets no clip at all.
            e.clip = Quad{map(0, 0), map(w, 0), map(w, h), map(0, h)};
        }
        // Both conditions are needed: the kind and the id prefix together mark the shape behind an
        // avatar.
        e.is_avatar_background = s.kind() == source::SourceKind::Shape && s.id().starts_with("bg_avatar_");
        return e;
    }

    // Stand-in for the render core's transition: a fade at its progress.
    static void apply_transition(const state::Transition& t, const Source&, IterAccumulator<StandInExt>& acc) {
        // Multiplies instead of assigning, so the fade combines with the alpha already gathered.
        // At progress 0.5 the alpha is halved and the node counts as in transition; at 1.0 it no
        // longer does.
        acc.ext.alpha *= t.last_progress;
        acc.ext.in_transition = t.last_progress < 1.0f;
    }
};

using Transitions = std::map<std::string, std::vector<state::Transition>>;

// Runs the walk to its end and copies the items into a map, so they can be looked up in any order.
// A node yielded twice would keep its first item. Items point at nodes of the graph, which must
// stay alive while they are used.
std::map<std::string, graph::IterNode<StandInExt>> walk_all(const SourceGraph& g, std::string_view root,
                                                            const Transitions& transitions = {}) {
    std::map<std::string, graph::IterNode<StandInExt>> out;
    for (auto& item : graph::render_walk<StandInExt>(g, root, std::nullopt, transitions))
        out.emplace(item.node->id, item);
    return out;
}

// A camera with its three overlays. psx is the camera's horizontal scale, and a negative value
// mirrors it. The sort orders make the headline come before the display name, whose position
// depends on it.
GraphFixture devices_with_overlays(float psx, std::uint32_t headline_w = 400) {
    GraphFixture f;
    f.scene("s");
    f.camera("cam", 1920, 1080, "c1");
    f.text("name_headline_c1", headline_w, 90);
    f.text("display_name_c1", 400, 108);
    f.shape("bg_avatar_cam", 1920, 1080);
    f.place("n-cam", "cam").in("s").scale(psx, 1);
    f.place("headline", "name_headline_c1").in("cam").order(3);
    f.place("display", "display_name_c1").in("cam").order(2);
    f.place("avatar", "bg_avatar_cam").in("cam").order(1).scale(0.5f, 0.5f);
    return f;
}

TEST(RenderWalk, NameHeadlineAndDisplayName) {
    struct Case {
        const char* name;
        float psx;
        std::uint32_t headline_w;
        float x, y, sx, alpha;
    };
    // A 90 high headline at y 970 ends at 1060, 20 above the camera's lower edge. Under a mirrored
    // parent x becomes 1920 - 40 = 1880 and the scale -1, so the two flips cancel and the text
    // reads normally. A width of 3000 plus 80 exceeds 1920, which gives a scale of 1920 / 3080,
    // about 0.623.
    const std::vector<Case> cases{
        {"plain", 1, 400, 40, 970, 1, 1},
        {"mirrored", -1, 400, 1920 - 40, 970, -1, 1},
        {"too wide: shrunk to the parent width", 1, 3000, 40, 970, 1920.0f / (80 + 3000), 1},
    };
    for (const auto& c : cases) {
        auto f = devices_with_overlays(c.psx, c.headline_w);
        auto items = walk_all(f.graph, "s");
        const auto& h = items.at("headline").accumulator;
        EXPECT_FLOAT_EQ(h.x, c.x) << c.name;
        EXPECT_FLOAT_EQ(h.scale_x, c.sx) << c.name;
        EXPECT_FLOAT_EQ(h.ext.alpha, c.alpha) << c.name;
        if (c.headline_w == 400) {
            EXPECT_FLOAT_EQ(h.y, c.y) << c.name;
        }
        // The display name sits right above the headline placed before it.
        const auto& d = items.at("display").accumulator;
        // Its own height is subtracted and 4 units are given back as overlap. With scale 1 and the
        // headline at 970 that makes 970 - 108 + 4 = 866.
        EXPECT_FLOAT_EQ(d.y, h.y - 108 * d.scale_y + 4 * d.scale_y) << c.name;
    }
}

TEST(RenderWalk, SmallHeadlineIsHidden) {
    auto f = devices_with_overlays(0.1f, 3000);
    auto items = walk_all(f.graph, "s");
    // The headline is still yielded under the camera scaled to 0.1; it is hidden by a zero alpha
    // and not by being left out.
    EXPECT_EQ(items.at("headline").accumulator.ext.alpha, 0.0f);
}

TEST(RenderWalk, AvatarBackgroundFollowsTheParentsSigns) {
    auto f = devices_with_overlays(-1);
    // The border is set on the camera's node, and the avatar background is expected to take it
    // over.
    f.graphics("n-cam").border = node::GraphicsNodeBorder{4, {1, 0, 0}};
    auto items = walk_all(f.graph, "s");
    const auto& a = items.at("avatar").accumulator;
    // The node keeps its own size of 0.5 and takes the sign of each parent axis. Mirrored, it
    // extends to the left, so its x starts at the camera's right edge, 1920.
    EXPECT_EQ(a.scale_x, -0.5f);
    EXPECT_EQ(a.scale_y, 0.5f);
    EXPECT_EQ(a.x, 1920.0f);
    EXPECT_EQ(a.y, 0.0f);
    EXPECT_EQ(a.ext.border, f.graphics("n-cam").border);
}

TEST(RenderWalk, LayoutChildrenTakeSlotsInChildOrder) {
    GraphFixture f;
    f.scene("s");
    f.layout("lay", source::LayoutName::Solo, 1920, 1080);
    f.camera("cam1", 1280, 720);
    f.camera("cam2", 1280, 720);
    f.camera("cam3", 1280, 720);
    f.image("under");
    f.place("n-lay", "lay").in("s");
    f.place("first", "cam1").in("lay").order(3);
    f.place("off", "cam3").in("lay").order(2).inactive();
    f.place("second", "cam2").in("lay").order(1);
    f.place("below-second", "under").in("cam2");
    // The inactive node uses up no place, and Solo's single place goes to the highest sort order.
    // The node below cam2 is lost as well, since second was the way to reach it.
    auto items = walk_all(f.graph, "s");
    ASSERT_TRUE(items.contains("first"));
    EXPECT_FALSE(items.contains("off"));
    EXPECT_FALSE(items.contains("second"));  // Solo has one place
    EXPECT_FALSE(items.contains("below-second"));
    const auto& a = items.at("first").accumulator;
    // The 1280x720 camera fills the 1920x1080 layout: 1920 / 1280 = 1080 / 720 = 1.5. The layout
    // also sets the crop to fill.
    EXPECT_FLOAT_EQ(a.scale_x, 1.5f);
    EXPECT_FLOAT_EQ(a.scale_y, 1.5f);
    EXPECT_TRUE(std::holds_alternative<node::CropFill>(a.ext.crop));
    EXPECT_EQ(a.rotation, 0.0f);
}

// A camera whose owner is not in the studio is neither drawn in a layout nor
// counted: the present cameras share the places as if it were not there.
TEST(RenderWalk, ALayoutLeavesOutTheMediaOfAnAbsentOwner) {
    struct Case {
        source::LayoutName name;
        float scale;  // of each present 1280 x 720 camera
    };
    // With both absent sources left out, one camera remains in either layout and fills it at 1.5.
    // Their sort orders of 3 and 2 would otherwise put them ahead of the present camera.
    for (const Case c : {Case{source::LayoutName::Solo, 1.5f}, Case{source::LayoutName::Group, 1.5f}}) {
        GraphFixture f;
        f.scene("s");
        f.layout("lay", c.name, 1920, 1080);
        f.camera("gone-cam", 1280, 720, "gone");
        f.screen("gone-screen", 1920, 1080, "gone");
        f.camera("here-cam", 1280, 720, "here");
        f.place("n-lay", "lay").in("s");
        f.place("gone", "gone-cam").in("lay").order(3);
        f.place("gone-share", "gone-screen").in("lay").order(2);
        f.place("here", "here-cam").in("lay").order(1);
        // The owner's id is stored in two kinds of source, so cameras and screens are checked
        // separately; for other kinds both pointers are null and the source counts as present.
        const graph::AbsentOwner absent = [](const Source& s) {
            const auto* d = s.as<source::DevicesSource>();
            const auto* sc = s.as<source::ScreenSource>();
            return (d && d->client_id == "gone") || (sc && sc->client_id == "gone");
        };
        const Transitions none;
        std::map<std::string, graph::IterNode<StandInExt>> items;
        // walk_all has no parameter for the predicate, so the walk is called directly with the
        // arguments before it spelled out.
        for (auto& item :
             graph::render_walk<StandInExt, Transitions, void>(f.graph, "s", std::nullopt, none, nullptr, absent))
            items.emplace(item.node->id, item);
        EXPECT_FALSE(items.contains("gone"));
        EXPECT_FALSE(items.contains("gone-share"));
        ASSERT_TRUE(items.contains("here"));
        const auto& a = items.at("here").accumulator;
        EXPECT_FLOAT_EQ(a.scale_x, c.scale);
        EXPECT_FLOAT_EQ(a.x, 0.0f);
        EXPECT_FLOAT_EQ(a.y, 0.0f);
        // Nobody absent: the earlier camera keeps the first place.
        const auto all = walk_all(f.graph, "s");
        EXPECT_TRUE(all.contains("gone"));
        // Solo has room for the earlier camera alone, while Group has a place for each of them.
        EXPECT_EQ(all.contains("here"), c.name == source::LayoutName::Group);
    }
}

TEST(RenderWalk, DecisionsForScenesEffectsAndPlainNodes) {
    GraphFixture f;
    f.scene("s");
    f.scene("inner", 1280, 720);
    f.image("img");
    f.place("n-inner", "inner").in("s").order(3);
    f.place("in-inner", "img").in("inner");
    f.place("blurred", "img").in("s").order(2).blur(5);
    f.place("plain-scene", "inner").in("s").order(1).without_graphics();
    // A nested scene is yielded but not entered, whether its node has graphics or not, so in-inner
    // stays out by both ways that lead to it.
    auto items = walk_all(f.graph, "s");
    EXPECT_TRUE(items.contains("n-inner"));
    EXPECT_TRUE(items.contains("blurred"));
    EXPECT_TRUE(items.contains("plain-scene"));
    EXPECT_FALSE(items.contains("in-inner"));
}

TEST(RenderWalk, AlphaTransitionsAndClipping) {
    GraphFixture f;
    f.scene("s");
    f.group("g", 100, 100);
    f.image("inside", 50, 50);
    f.image("outside", 50, 50);
    f.place("n-g", "g").in("s").alpha(0.5f).overflow_hidden();
    f.place("child", "inside").in("g").alpha(0.5f).order(2);
    f.place("far", "outside").in("g").at(500, 500).overflow_hidden().order(1);
    // Transitions are looked up by node id. The fade stands at half its progress.
    Transitions transitions{{"child",
                             {state::Transition{state::AnimationFade{}, 500, state::EasingLinear{}, 0.5f,
                                                state::TransitionDirection::Forwards}}}};
    auto items = walk_all(f.graph, "s", transitions);
    const auto& child = items.at("child").accumulator;
    // Three halves meet here: the group's alpha, the child's own alpha and the fade, 0.5 * 0.5 *
    // 0.5 = 0.125.
    EXPECT_FLOAT_EQ(child.ext.alpha, 0.125f);
    EXPECT_TRUE(child.ext.in_transition);
    EXPECT_TRUE(child.ext.clipped);
    ASSERT_TRUE(child.ext.clip);
    // The child is 50x50 and does not hide its overflow, so it carries the group's quad, which
    // ends at 100, and not its own.
    EXPECT_EQ((*child.ext.clip)[2], (glm::vec2{100, 100}));  // the parent's clip
    // The node starts at 500 and the group's clip ends at 100, so nothing is left of the
    // intersection. The item is still yielded, with an empty clip.
    EXPECT_FALSE(items.at("far").accumulator.ext.clip);
}

TEST(RenderWalk, CyclicGraphEnds) {
    GraphFixture f;
    f.group("g");
    f.place("self", "g").in("g");
    auto walk = graph::render_walk<StandInExt>(f.graph, "g", std::nullopt, Transitions{});
    // Counts the steps so that a walk stuck in the group fails at the tenth item instead of
    // hanging.
    int n = 0;
    while (walk.next()) ASSERT_LT(++n, 10);
    EXPECT_TRUE(walk.cycle_detected());
}

}  // namespace

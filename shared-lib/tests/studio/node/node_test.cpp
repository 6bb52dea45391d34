/*
 * Pins how nodes are built, how they are placed on the canvas and how nodes and transitions look
 * as JSON. The builder tests fix names, ids and starting values; the geometry tests send points
 * through node_transform and compare the results with expected coordinates. The JSON tests
 * assemble texts from nested string helpers, graphics_with inside node_with, and read_outcome
 * folds a parse and a rewrite into one string. Comparing whole strings makes member order, number
 * format and error wording part of the contract. The tests share nothing but constant strings, so
 * they do not depend on the order they run in.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <glm/vec4.hpp>
#include <nlohmann/json.hpp>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/node/path.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace {

using namespace shared_lib::studio;
using node::Crop;
using node::GraphicsNodeBuilder;
using node::Node;
using node::NodeBuilder;
using node::NodePath;
using source::Source;

// ---- builders --------------------------------------------------------------------

TEST(NodeBuilder, NameComesFromTheSourceKind) {
    // The expected name depends on the kind: banner and comment give a fixed word, a layout gives
    // the spelling of its LayoutName (PipBottom becomes "pipBottom"), and an image passes on its
    // own name, including the non-ASCII character.
    source::BannerSource banner;
    banner.id = "banner1";
    source::CommentSource comment;
    comment.id = "comment1";
    source::LayoutSource layout;
    layout.id = "layout1";
    layout.name = source::LayoutName::PipBottom;
    source::ImageSource image;
    image.id = "image1";
    image.name = "Logo é";
    struct Case {
        Source source;
        std::string name;
    };
    const std::vector<Case> cases{{banner, "Banner"}, {comment, "Comment"}, {layout, "pipBottom"}, {image, "Logo é"}};
    for (const auto& c : cases) {
        Node n = NodeBuilder::from_source(c.source, "parent", 7).build();
        EXPECT_EQ(n.name, c.name);
        EXPECT_EQ(n.source_id, c.source.id());
        EXPECT_EQ(n.parent_source_id, "parent");
        EXPECT_EQ(n.sort_order, 7u);
        EXPECT_TRUE(n.active);
        EXPECT_FALSE(n.graphics);
        // The key is a second identifier, separate from the id, with the same 24-byte length that
        // random_id produces.
        EXPECT_NE(n.key, n.id);
        EXPECT_EQ(n.key.size(), 24u);
    }
}

// Building must not use up the builder or draw new values: two builds of one builder compare
// equal. The return value of with_graphics is dropped here, so the call has to change the builder
// in place for the next build to carry graphics.
TEST(NodeBuilder, BuildingTwiceGivesEqualNodesAndGraphicsAttach) {
    source::ImageSource image;
    image.id = "image1";
    auto b = NodeBuilder::from_source(image, "p", 1);
    EXPECT_EQ(b.build(), b.build());
    b.with_graphics(GraphicsNodeBuilder::defaults());
    EXPECT_TRUE(b.build().graphics);
}

// An id is up to ten bytes of the source id, an underscore, then filler up to 24 bytes in total.
// For "abcdefghijklm" the prefix stops after "j"; "abc" fits whole, leaving 20 bytes of filler.
// The limit counts bytes but must not split a UTF-8 character, so the kept part may be only nine
// bytes long.
TEST(NodeRandomId, PrefixAndLength) {
    struct Case {
        std::string source_id;
        std::string prefix;
        std::size_t length;
    };
    const std::vector<Case> cases{
        {"", "_", 24},
        {"abc", "abc_", 24},
        {"abcdefghijklm", "abcdefghij_", 24},
        {"abcdefghij", "abcdefghij_", 24},
        // The tenth byte falls inside "é" (two bytes at 9 and 10): the cut goes before it.
        {"abcdefghié", "abcdefghi_", 24},
        {"abcdefghéz", "abcdefghé_", 24},
    };
    for (const auto& c : cases) {
        std::string id = Node::random_id(c.source_id);
        EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix) << c.source_id;
        EXPECT_EQ(id.size(), c.length) << c.source_id;
    }
    // Two ids from the same source must differ, so the part after the underscore cannot be derived
    // from the source id alone.
    EXPECT_NE(Node::random_id("abc"), Node::random_id("abc"));
}

// Appending and prepending have to meet in the same path, whichever end it is grown from. An empty
// path gains its leading slash with the first node, so no root is needed beforehand.
TEST(NodePath, BuildsAndCompares) {
    EXPECT_EQ(NodePath::root_node("a").append_node("b").text(), "/a/b");
    EXPECT_EQ(NodePath::root_node("b").prepend_node("a"), NodePath::root_node("a").append_node("b"));
    EXPECT_EQ(NodePath{}.append_node("c").text(), "/c");
}

// These values are what a node gets when nobody sets anything: unscaled, opaque, uncropped by any
// rectangle. The two transitions differ in direction, showing runs backwards and hiding runs
// forwards, so swapping them would be caught here.
TEST(GraphicsNodeBuilder, StartingValues) {
    auto g = GraphicsNodeBuilder{}.build().value();
    EXPECT_EQ(g.x, 0.0f);
    EXPECT_EQ(g.scale_x, 1.0f);
    EXPECT_EQ(g.scale_y, 1.0f);
    EXPECT_TRUE(g.lock_aspect_ratio);
    EXPECT_FALSE(g.border);
    EXPECT_EQ(g.alpha, 1.0f);
    EXPECT_TRUE(std::holds_alternative<node::CropStretch>(g.crop));
    EXPECT_TRUE(g.effects.empty());
    EXPECT_EQ(g.overflow, node::NodeOverflow::Visible);
    EXPECT_EQ(g.show_transition.duration, 500u);
    EXPECT_EQ(g.show_transition.direction, state::TransitionDirection::Backwards);
    EXPECT_EQ(g.hide_transition.direction, state::TransitionDirection::Forwards);
    EXPECT_TRUE(std::holds_alternative<state::AnimationFade>(g.hide_transition.animation_type));
    EXPECT_TRUE(std::holds_alternative<state::EasingLinear>(g.hide_transition.easing));
}

// The check happens in build(), not on assignment, so values can hold an infinity until then. The
// message names the member by its JSON spelling, `scaleY`, rather than by the C++ field.
TEST(GraphicsNodeBuilder, RefusesNonFiniteValues) {
    GraphicsNodeBuilder b;
    b.values.scale_y = std::numeric_limits<float>::infinity();
    auto r = b.build();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Non-finite value for `scaleY`");
    // The first fault must be cleared before the second is planted; otherwise the error could
    // still be about the scale. For a bad number inside an effect the message names the whole
    // list, not the effect or its radius.
    b.values.scale_y = 1.0f;
    b.values.effects.push_back(node::BlurEffect{std::nanf(""), true});
    EXPECT_EQ(b.build().error().message(), "Non-finite value for `effects`");
}

// ---- geometry ------------------------------------------------------------------------

struct TransformCase {
    const char* name;
    std::uint32_t w, h;
    Crop crop;
    // The position is where the unrotated top left corner lands, the rotation is in degrees, and
    // the scales multiply the pixel size.
    float x, y, rotation, sx, sy;
    std::vector<std::array<float, 4>> points;  // px, py -> expected x, y
};

// Rotation turns about the centre of the scaled node, not its origin. In "rotated 90" the centre
// is (10 + 50*2, 20 + 25*2) = (110, 70). The corner (0, 0) lies (-100, -50) from it, the turn
// makes that (50, -100), and the result is (160, -30). In "rect crop" the 200x100 node shrinks
// into the rectangle starting at (50, 50) and measuring 100x50, so its far corner lands on (150,
// 100).
TEST(NodeTransform, MapsCornerPoints) {
    const std::vector<TransformCase> cases{
        {"scaled", 100, 50, node::CropStretch{}, 10, 20, 0, 2, 2, {{0, 0, 10, 20}, {100, 50, 210, 120}}},
        {"rotated 90",
         100,
         50,
         node::CropStretch{},
         10,
         20,
         90,
         2,
         2,
         {{0, 0, 160, -30}, {100, 50, 60, 170}, {50, 25, 110, 70}}},
        {"rotated 180", 100, 100, node::CropFit{}, 0, 0, 180, 1, 1, {{0, 0, 100, 100}, {100, 100, 0, 0}}},
        {"rect crop",
         200,
         100,
         node::RectCrop{0.25f, 0.5f, 0.5f, 0.5f},
         0,
         0,
         0,
         1,
         1,
         {{0, 0, 50, 50}, {200, 100, 150, 100}}},
        {"user crop ignored", 200, 100, node::UserCrop{1, 2, 3, 4}, 0, 0, 0, 1, 1, {{200, 100, 200, 100}}},
    };
    for (const auto& c : cases) {
        auto m = node::node_transform(c.w, c.h, c.crop, c.x, c.y, c.rotation, c.sx, c.sy);
        for (const auto& p : c.points) {
            // The fourth component must be 1 for the translation in the matrix to take effect;
            // with 0 the point would only be scaled and rotated.
            glm::vec4 v = m * glm::vec4(p[0], p[1], 0.0f, 1.0f);
            EXPECT_NEAR(v.x, p[2], 1e-3) << c.name;
            EXPECT_NEAR(v.y, p[3], 1e-3) << c.name;
        }
    }
}

// The centre is that of the cropped rectangle, not of the whole node: 0.25*200 + 100/2 = 100
// across and 0.5*100 + 50/2 = 75 down.
TEST(NodeTransform, CropCenter) {
    auto c = node::crop_center(200, 100, node::RectCrop{0.25f, 0.5f, 0.5f, 0.5f}, 0, 0, 0, 1, 1);
    EXPECT_NEAR(c.x, 100.0f, 1e-4);
    EXPECT_NEAR(c.y, 75.0f, 1e-4);
    EXPECT_NEAR(c.z, 0.0f, 1e-6);
    // No size: the placed origin rather than a division by zero.
    auto z = node::crop_center(0, 100, node::RectCrop{0.25f, 0.5f, 0.5f, 0.5f}, 5, 6, 0, 1, 1);
    // Exact comparison is deliberate: a zero width has to return the given position unchanged,
    // with no arithmetic that could bring in a NaN.
    EXPECT_EQ(z.x, 5.0f);
    EXPECT_EQ(z.y, 6.0f);
}

// ---- JSON ---------------------------------------------------------------------------

std::string read_outcome(const std::string& text) {
    // Buffered mode is used so that the expected errors are bare messages, with no line and column
    // to keep in step with the text.
    auto n = shared_lib::json::from_text<Node>(text, shared_lib::json::ReadContext{shared_lib::json::Mode::Buffered});
    if (!n) return n.error().text();
    // The parsed node is written out again, so dropped members, filled-in defaults and normalised
    // numbers show up in the compared string.
    return "ok " + node::to_json_text(*n);
}

// Holds the two transition members with a comma between them but none at either end; the callers
// add the outer commas.
const std::string kTransitions =
    R"("showTransition":{"animationType":{"type":"fade"},"duration":500,"easing":{"type":"linear"},"direction":"backwards"},)"
    R"("hideTransition":{"animationType":{"type":"fade"},"duration":500,"easing":{"type":"linear"},"direction":"forwards"})";

// The tail supplies everything after the transitions, and leaving a member out of it is how the
// tests provoke missing-field errors. It is inserted as raw text, so it need not be valid for a
// node.
std::string graphics_with(const std::string& tail) {
    return R"({"x":0.1,"y":0.0,"rotation":0.0,"scaleX":1.0,"scaleY":1.0,"lockAspectRatio":true,"alpha":1.0,)" +
           kTransitions + "," + tail + "}";
}

// An empty argument leaves the member out entirely, while "null" writes an explicit null; the
// reader has to treat both as no graphics.
std::string node_with(const std::string& graphics) {
    return R"({"id":"n","key":"k","name":"N","active":true,"sortOrder":5,"sourceId":"s","parentSourceId":"p")" +
           (graphics.empty() ? std::string() : ",\"graphics\":" + graphics) + "}";
}

const std::string kPlainTail = R"("crop":{"type":"stretch"},"effects":[],"overflow":"visible")";

// Fields left unset here still appear in the text, such as "active":true. Floats take their
// shortest float form, so 0.1f is written as 0.1, and whole floats keep a decimal point while
// integers such as the border width do not.
TEST(NodeJson, WrittenForms) {
    Node n;
    n.id = "n";
    n.key = "k";
    n.name = "N";
    n.sort_order = 5;
    n.source_id = "s";
    n.parent_source_id = "p";
    EXPECT_EQ(node::to_json_text(n), node_with(""));
    n.graphics = GraphicsNodeBuilder::defaults();
    n.graphics->x = 0.1f;
    EXPECT_EQ(node::to_json_text(n), node_with(graphics_with(kPlainTail)));
    n.graphics->border = node::GraphicsNodeBorder{3, {1.0f, 0.5f, 0.0f}};
    n.graphics->corner_radius = node::CornerRadius{1, 2, 3, 4};
    n.graphics->crop = node::RectCrop{0.25f, 0.5f, 0.5f, 0.5f};
    n.graphics->effects.push_back(node::BlurEffect{4.0f, false});
    n.graphics->overflow = node::NodeOverflow::Hidden;
    // The object is spelled out in full because the border is written between the aspect lock and
    // alpha, a place graphics_with cannot fill.
    EXPECT_EQ(node::to_json_text(n),
              node_with(R"({"x":0.1,"y":0.0,"rotation":0.0,"scaleX":1.0,"scaleY":1.0,"lockAspectRatio":true,)"
                        R"("border":{"width":3,"color":[1.0,0.5,0.0]},"alpha":1.0,)"
                        R"("cornerRadius":{"topLeft":1.0,"topRight":2.0,"bottomRight":3.0,"bottomLeft":4.0},)" +
                        kTransitions +
                        R"(,"crop":{"type":"rect","x":0.25,"y":0.5,"width":0.5,"height":0.5},)"
                        R"("effects":[{"type":"blur","radius":4.0,"active":false}],"overflow":"hidden"})"));
    // JSON has no NaN, so it is written as null. That does not survive a round trip: a null where
    // an f32 is expected is refused when read.
    n.graphics->alpha = std::nanf("");
    EXPECT_NE(node::to_json_text(n).find(R"("alpha":null)"), std::string::npos);
}

// Accepted inputs are looser than the written form: unknown members are dropped, a variant may be
// given by index (crop 3 is "rect") or as a one-key map, and a blur without "active" becomes
// active. Numbers are strict: sortOrder takes 4294967295 but refuses 4294967296, -1 and 1.0. A
// node given as an array must have all eight elements, so absent graphics need an explicit null
// there.
TEST(NodeJson, ReadingCases) {
    struct Case {
        std::string text;
        std::string outcome;  // "ok" prefix or the error text
    };
    const std::string ok_plain = "ok " + node_with(graphics_with(kPlainTail));
    const std::vector<Case> cases{
        {node_with(""), "ok " + node_with("")},
        {node_with("null"), "ok " + node_with("")},
        {node_with(graphics_with(kPlainTail)), ok_plain},
        {node_with(graphics_with(R"("border":null,"cornerRadius":null,)" + kPlainTail)), ok_plain},
        {node_with(graphics_with(R"("crop":{"type":"fit","left":1},"effects":[],"overflow":"visible")")),
         "ok " + node_with(graphics_with(R"("crop":{"type":"fit"},"effects":[],"overflow":"visible")"))},
        {node_with(graphics_with(
             R"("crop":{"type":3,"x":0,"y":0,"width":1,"height":1},"effects":[],"overflow":{"hidden":null})")),
         "ok " +
             node_with(graphics_with(
                 R"("crop":{"type":"rect","x":0.0,"y":0.0,"width":1.0,"height":1.0},"effects":[],"overflow":"hidden")"))},
        {node_with(
             graphics_with(R"("crop":{"type":"stretch"},"effects":[{"type":"blur","radius":2}],"overflow":"visible")")),
         "ok " +
             node_with(graphics_with(
                 R"("crop":{"type":"stretch"},"effects":[{"type":"blur","radius":2.0,"active":true}],"overflow":"visible")"))},
        {"{}", "missing field `id`"},
        {node_with("{}"), "missing field `x`"},
        {node_with(graphics_with(R"("crop":{"type":"stretch"},"overflow":"visible")")), "missing field `effects`"},
        {node_with(graphics_with(R"("effects":[],"overflow":"visible")")), "missing field `crop`"},
        {node_with(graphics_with(
             R"("crop":{"type":"userCrop","left":0,"right":0,"top":0},"effects":[],"overflow":"visible")")),
         "missing field `bottom`"},
        {node_with(graphics_with(R"("crop":{"left":0},"effects":[],"overflow":"visible")")), "missing field `type`"},
        {node_with(graphics_with(R"("crop":{"type":5},"effects":[],"overflow":"visible")")),
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {node_with(graphics_with(R"("crop":{"type":"stretch"},"effects":[{"type":"blur"}],"overflow":"visible")")),
         "missing field `radius`"},
        {node_with(
             graphics_with(R"("crop":{"type":"stretch"},"effects":[{"type":"glow","radius":1}],"overflow":"visible")")),
         "unknown variant `glow`, expected `blur`"},
        {node_with(graphics_with(R"("crop":{"type":"stretch"},"effects":[],"overflow":"Hidden")")),
         "unknown variant `Hidden`, expected `visible` or `hidden`"},
        {node_with(graphics_with(R"("crop":{"type":"stretch"},"effects":[],"overflow":{})")),
         "invalid value: map, expected map with a single key"},
        {node_with(
             graphics_with(R"("crop":{"type":"stretch"},"effects":[],"overflow":{"visible":null,"hidden":null})")),
         "invalid value: map, expected map with a single key"},
        {R"({"id":"n","key":"k","name":"N","active":true,"sortOrder":1.0,"sourceId":"s","parentSourceId":"p"})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"id":"n","key":"k","name":"N","active":true,"sortOrder":-1,"sourceId":"s","parentSourceId":"p"})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"id":"n","key":"k","name":"N","active":true,"sortOrder":4294967296,"sourceId":"s","parentSourceId":"p"})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"n","key":"k","name":"N","active":"true","sortOrder":1,"sourceId":"s","parentSourceId":"p"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"id":5,"key":"k","name":"N","active":true,"sortOrder":1,"sourceId":"s","parentSourceId":"p"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":"n","id":"m"})", "duplicate field `id`"},
        {R"(["n","k","N",true,4294967295,"s","p",null])",
         R"(ok {"id":"n","key":"k","name":"N","active":true,"sortOrder":4294967295,"sourceId":"s","parentSourceId":"p"})"},
        {R"(["n","k","N",true,1,"s","p"])", "invalid length 7, expected struct Node with 8 elements"},
        {node_with(R"({"x":null})"), "invalid type: unit value, expected f32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

// Text written from a transition must match its input byte for byte. last_progress is not part of
// that text and is zero after a read, so it acts as runtime state rather than stored data.
TEST(TransitionJson, PayloadsRoundTripAndErrors) {
    using shared_lib::json::from_text;
    const std::string translate =
        R"({"animationType":{"type":"translate","start":{"x":0.0,"y":0.0},"end":{"x":0.0,"y":20.0}},"duration":500,"easing":{"type":"easeOut"},"direction":"backwards"})";
    auto t = from_text<state::Transition>(translate);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(shared_lib::json::to_text(*t).value(), translate);
    EXPECT_EQ(t->last_progress, 0.0f);

    auto missing = from_text<state::Transition>(R"({"direction":"forwards"})");
    EXPECT_EQ(missing.error().message, "missing field `animationType`");
    // Corner radii are given as arrays here, and whole numbers are accepted for them; the next
    // case shows that three values instead of four are refused.
    auto spring = from_text<state::Transition>(
        R"({"animationType":{"type":"cornerRadius","start":[1,2,3,4],"end":[0,0,0,0]},"duration":1,"easing":{"type":"spring","bounce":0.5},"direction":"forwards"})");
    ASSERT_TRUE(spring) << spring.error().text();
    EXPECT_EQ(std::get<state::EasingSpring>(spring->easing).bounce, 0.5f);
    auto short_corners = from_text<state::Transition>(
        R"({"animationType":{"type":"cornerRadius","start":[1,2,3],"end":[0,0,0,0]},"duration":1,"easing":{"type":"linear"},"direction":"forwards"})");
    EXPECT_FALSE(short_corners);
}

}  // namespace

namespace {

// The value form differs from the text form in two ways. Members come out sorted by key instead of
// in declaration order, and a float is widened to double, so 0.1f becomes roughly 0.1000000015 and
// no longer equals 0.1. Code that compares the two forms must allow for both.
TEST(NodeJson, ValueFormSortsKeysAndWidensFloats) {
    Node n;
    n.id = "n";
    n.graphics = GraphicsNodeBuilder::defaults();
    n.graphics->x = 0.1f;
    n.graphics->y = std::nanf("");
    auto v = node::to_json_value(n);
    EXPECT_EQ(v.begin().key(), "active");
    EXPECT_EQ(std::prev(v.end()).key(), "sourceId");
    EXPECT_EQ(v["graphics"]["x"].get<double>(), static_cast<double>(0.1f));
    EXPECT_NE(v["graphics"]["x"].get<double>(), 0.1);
    EXPECT_TRUE(v["graphics"]["y"].is_null());
    EXPECT_EQ(v["sortOrder"].get<std::uint32_t>(), 0u);
    EXPECT_EQ(v["graphics"].begin().key(), "alpha");
}

}  // namespace

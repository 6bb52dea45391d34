/*
 * Checks the studio commands that edit one node: position, transform, alpha, aspect lock,
 * rotation, scale, border, corner radius, crop and effects. The tests place sources in the studio,
 * run commands through ok() or refused(), and then compare three views of the outcome: the node in
 * the graph, the latest studio event and the last message in the sink. The node's key ties these
 * together, since a successful edit replaces it and the message repeats it. Events and messages
 * pile up through a test, so the loops that count them take the counts just before the call. One
 * test goes further and looks at pixels of the programme.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shared_lib/json/codec.hpp"
#include "shared_lib/studio/node/node.hpp"
#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;

namespace node = shared_lib::studio::node;

// A 200 x 100 shape placed at (10, 20) in the active scene, and what the
// node looks like in the studio now.
class NodeProperties : public StudioCommands {
protected:
    // The running number gives each shape a source id of its own, so a loop can ask for a new,
    // unedited node for every case. The returned id is the one the commands take.
    std::string shape_node(node::Crop crop = node::CropStretch{}) {
        node::GraphicsNodeData graphics;
        graphics.x = 10;
        graphics.y = 20;
        graphics.crop = crop;
        return put(src::ShapeSource{.id = "shape-" + std::to_string(++made_),
                                    .key = "k",
                                    .name = "Shape",
                                    .color = {1, 0, 0, 1},
                                    .width = 200,
                                    .height = 100},
                   active_scene(), graphics);
    }
    // Brings the stored node into the same JSON form that the events carry, so the two can be
    // compared whole. An unknown id gives null.
    json node_now(const std::string& id) {
        return with_studio([&](StudioState& s) {
            const auto* found = s.graph.node_opt(id);
            return found ? json::parse(shared_lib::json::to_text(*found).value()) : json();
        });
    }

    int made_ = 0;
};

// `expected` holds the members that must have these values.
void expect_members(const json& actual, const json& expected, const std::string& what) {
    // Only the listed members are looked at, so a case can leave out what it has no opinion on.
    // Surplus members go unnoticed here and need a size check by the caller. A member missing from
    // `actual` reads as null, which does not pass for a number, a text or an object.
    for (const auto& [key, value] : expected.items()) {
        // The commands take f32 numbers, and a value such as 0.005 comes back slightly off as a
        // double, hence the tolerance. Writing an expected number as 30.0 rather than 30 is what
        // picks this branch.
        if (value.is_number_float()) {
            EXPECT_NEAR(actual.value(key, json()).get<double>(), value.get<double>(), 1e-3) << what << " " << key;
        } else {
            EXPECT_EQ(actual.value(key, json()), value) << what << " " << key;
        }
    }
}

// One accepted edit and its two results. `graphics` may name just some of the node's members,
// while `change` has to be complete apart from the id and the key.
struct EditCase {
    const char* name;
    const char* command;
    json args;  // "id" is added
    json graphics;
    // Without "key" (the node's new key is expected there); null: nothing is
    // emitted or sent.
    json change;
};

// Commands with a `finished` flag store their value in either case but publish only when it is
// true. Those without the flag publish on each call.
TEST_F(NodeProperties, EditsStoreTheirValuesWithAFreshKeyAndPublishAsTheGestureEnds) {
    // Position, rotation and scale edits are all sent as a whole setNodeTransform. This starts
    // from the untouched shape's transform and lets a case override what it changes: the rotation
    // case ends up with x 10, y 20, rotation 45 and both scales 1.
    const auto transform = [](const char* values) {
        json c =
            json::parse(R"({"type":"setNodeTransform","x":10.0,"y":20.0,"rotation":0.0,"scaleX":1.0,"scaleY":1.0})");
        c.update(json::parse(values));
        return c;
    };
    const auto j = [](const char* text) { return json::parse(text); };
    // Scaling about (210, 120) gives x = 210 + (10 - 210) * 2 = -190 and y = 120 + (20 - 120) * 2
    // = -80. A scale of 0.0001 would leave the shape 200 * 0.0001 = 0.02 wide, so it is raised to
    // 1 / 200 = 0.005, one pixel. Exactly 0 is stored as given, and then the position stays put on
    // both axes, although the rule above would move y to 500 + (20 - 500) * 3 = -940. Alpha is not
    // clamped: 1.5 and -0.5 go through as they are.
    const EditCase cases[] = {
        {"position", "set_node_position", j(R"({"x":30,"y":40.5,"finished":true})"), j(R"({"x":30.0,"y":40.5})"),
         transform(R"({"x":30.0,"y":40.5})")},
        {"position mid-gesture", "set_node_position", j(R"({"x":30,"y":40,"finished":false})"),
         j(R"({"x":30.0,"y":40.0})"), json()},
        {"transform", "set_node_transform", j(R"({"x":1,"y":2,"scaleX":0.5,"scaleY":0.25,"rotation":90})"),
         j(R"({"x":1.0,"y":2.0,"scaleX":0.5,"scaleY":0.25,"rotation":90.0})"),
         transform(R"({"x":1.0,"y":2.0,"scaleX":0.5,"scaleY":0.25,"rotation":90.0})")},
        {"alpha above one", "set_node_alpha", j(R"({"alpha":1.5})"), j(R"({"alpha":1.5})"),
         j(R"({"type":"setNodeAlpha","alpha":1.5})")},
        {"alpha below zero", "set_node_alpha", j(R"({"alpha":-0.5})"), j(R"({"alpha":-0.5})"),
         j(R"({"type":"setNodeAlpha","alpha":-0.5})")},
        {"aspect lock", "set_node_lock_aspect_ratio", j(R"({"lockAspectRatio":false})"),
         j(R"({"lockAspectRatio":false})"), j(R"({"type":"setNodeLockAspectRatio","lockAspectRatio":false})")},
        {"rotation", "set_node_rotation", j(R"({"rotation":45,"finished":true})"),
         j(R"({"x":10.0,"y":20.0,"rotation":45.0})"), transform(R"({"rotation":45.0})")},
        {"rotation mid-gesture", "set_node_rotation", j(R"({"rotation":45,"finished":false})"),
         j(R"({"rotation":45.0})"), json()},
        // The bottom-right corner (210, 120) stays where it was.
        {"scale about a corner", "set_node_scale",
         j(R"({"originX":210,"originY":120,"scaleX":2,"scaleY":2,"finished":true})"),
         j(R"({"x":-190.0,"y":-80.0,"scaleX":2.0,"scaleY":2.0})"),
         transform(R"({"x":-190.0,"y":-80.0,"scaleX":2.0,"scaleY":2.0})")},
        {"scale below a pixel", "set_node_scale",
         j(R"({"originX":0,"originY":0,"scaleX":0.0001,"scaleY":1,"finished":false})"),
         j(R"({"scaleX":0.005,"scaleY":1.0})"), json()},
        {"scale to zero", "set_node_scale", j(R"({"originX":500,"originY":500,"scaleX":0,"scaleY":3,"finished":true})"),
         j(R"({"x":10.0,"y":20.0,"scaleX":0.0,"scaleY":3.0})"), transform(R"({"scaleX":0.0,"scaleY":3.0})")},
    };
    for (const auto& c : cases) {
        const auto id = shape_node();
        // The old key and both counts are taken once the shape is in place, so that only the
        // command's own effects are measured.
        const auto before = node_now(id);
        const auto events = studio_events().size();
        const auto sent = sink->sent().size();
        json args = c.args;
        args["id"] = id;
        EXPECT_EQ(ok(c.command, args.dump()), nullptr) << c.name;
        const auto after = node_now(id);
        // The key has to change even when nothing is published, as in the mid-gesture cases.
        EXPECT_NE(after["key"], before["key"]) << c.name;
        EXPECT_EQ(after["key"].get<std::string>().size(), 24u) << c.name;
        expect_members(after["graphics"], c.graphics, c.name);
        // In the middle of a gesture the graph already holds the value, but neither list may have
        // grown.
        if (c.change.is_null()) {
            EXPECT_EQ(studio_events().size(), events) << c.name;
            EXPECT_EQ(sink->sent().size(), sent) << c.name;
            continue;
        }
        // A failure has to end the test here, because last_studio() and back() below read the
        // entries being counted.
        ASSERT_EQ(studio_events().size(), events + 1) << c.name;
        // Comparing the whole node, key included, shows that the event was made after the edit was
        // stored and that nothing touched the node later.
        EXPECT_EQ(node_in(last_studio(), id), after) << c.name << ": the event shows the edit";
        ASSERT_EQ(sink->sent().size(), sent + 1) << c.name;
        const auto change = json::parse(sink->sent().back());
        json expected = c.change;
        expected["id"] = id;
        expected["key"] = after["key"];
        // expect_members() does not see surplus members, so equal sizes are needed to prove that
        // the message holds these members and no others.
        EXPECT_EQ(change.size(), expected.size()) << c.name << ": " << change;
        expect_members(change, expected, c.name);
    }
}

TEST_F(NodeProperties, TheLastCallOfAGesturePublishesTheStateAsItThenIs) {
    const auto id = shape_node();
    // Both unfinished calls leave their values in the graph. The position (1, 2) is overwritten by
    // the last call's (5, 6), while the 30 degrees stay.
    EXPECT_EQ(ok("set_node_position", json({{"id", id}, {"x", 1}, {"y", 2}, {"finished", false}}).dump()), nullptr);
    EXPECT_EQ(ok("set_node_rotation", json({{"id", id}, {"rotation", 30}, {"finished", false}}).dump()), nullptr);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_EQ(ok("set_node_position", json({{"id", id}, {"x", 5}, {"y", 6}, {"finished", true}}).dump()), nullptr);
    // Three calls make one message. It is built from the stored node, not from the last call's
    // arguments, which hold no rotation.
    ASSERT_EQ(sink->sent().size(), 1u);
    const auto change = json::parse(sink->sent()[0]);
    EXPECT_EQ(change["x"], 5.0);
    EXPECT_EQ(change["rotation"], 30.0) << "the rotation of the earlier call travels along";
}

TEST_F(NodeProperties, ARotatedRectangleCutKeepsItsCentre) {
    // The left half of the top half, centred at (60, 45); turned half round
    // about the node's centre (110, 70) it would land at (160, 95).
    const auto id = shape_node(node::RectCrop{0, 0, 0.5f, 0.5f});
    // To keep the visible part's centre at (60, 45), the node has to move by (60 - 160, 45 - 95) =
    // (-100, -50). That takes x from 10 to -90 and y from 20 to -30. Without a cut the two centres
    // are the same point, which is why x and y stay at 10 and 20 in the rotation case of the edit
    // table.
    EXPECT_EQ(ok("set_node_rotation", json({{"id", id}, {"rotation", 180}, {"finished", true}}).dump()), nullptr);
    const auto graphics = node_now(id)["graphics"];
    EXPECT_NEAR(graphics["x"].get<double>(), -90.0, 1e-3);
    EXPECT_NEAR(graphics["y"].get<double>(), -30.0, 1e-3);
    EXPECT_EQ(graphics["rotation"], 180.0);
}

// In these tables a refusal is plain text when the arguments could not be read, and an object when
// they could but the edit was turned down.
struct NodeRefusal {
    const char* name;
    const char* command;
    json args;
    json error;  // an AppError object, or the refusal text
};

// Runs all refusals against one studio and compares the graph before and after, so an edit that
// was half applied would show even if its error were the right one.
TEST_F(NodeProperties, RefusalsChangeNothingAndPublishNothing) {
    const auto id = shape_node();
    // Placed without graphics, so the commands that edit graphics find nothing to change on this
    // node.
    const auto plain = put(src::ShapeSource{.id = "plain", .key = "k", .name = "P", .width = 10, .height = 10},
                           active_scene(), std::nullopt);
    // A devices source without video has no size, and turning a node needs the size to find the
    // centre. The error for it names the source, "mic", whereas the one for a node without
    // graphics names the node.
    const auto no_video = put(src::DevicesSource{.id = "mic", .key = "k", .name = "Mic"}, active_scene());
    // With no width given, the smallest allowed scale, one over the width, cannot be worked out.
    const auto empty_text =
        put(src::TextSource{.id = "empty", .key = "k", .name = "T", .font_size = 40}, active_scene());
    // 3e38 still fits an f32, whose largest value is about 3.4e38. Scaling by 10 would need a font
    // size of 3e39, which does not fit, so the edit is refused instead of storing infinity.
    const auto big_text = put(
        src::TextSource{
            .id = "big", .key = "k", .name = "T", .text = "x", .font_size = 3e38f, .width = 10, .height = 10},
        active_scene());
    const auto not_graphics = graph_error("InvalidType", "Node is not a graphics node", plain);
    // The last three cases fail while the arguments are read. They use a valid node id, so nothing
    // but the bad argument can be the reason. Leaving out `finished` is an error and does not
    // count as false.
    const NodeRefusal cases[] = {
        {"no such node",
         "set_node_alpha",
         {{"id", "nope"}, {"alpha", 1}},
         graph_error("NotFound", "No node found", "nope")},
        {"no such node",
         "set_node_position",
         {{"id", "nope"}, {"x", 1}, {"y", 1}, {"finished", true}},
         graph_error("NotFound", "No node found", "nope")},
        {"no such node",
         "set_node_scale",
         {{"id", "nope"}, {"originX", 0}, {"originY", 0}, {"scaleX", 1}, {"scaleY", 1}, {"finished", true}},
         graph_error("NotFound", "No node found", "nope")},
        {"no such node",
         "set_node_rotation",
         {{"id", "nope"}, {"rotation", 1}, {"finished", true}},
         graph_error("NotFound", "No node found", "nope")},
        {"no graphics",
         "set_node_transform",
         {{"id", plain}, {"x", 1}, {"y", 1}, {"scaleX", 1}, {"scaleY", 1}, {"rotation", 0}},
         not_graphics},
        {"no graphics", "set_node_lock_aspect_ratio", {{"id", plain}, {"lockAspectRatio", true}}, not_graphics},
        {"no graphics", "set_node_rotation", {{"id", plain}, {"rotation", 1}, {"finished", true}}, not_graphics},
        // The node's key stays as it was too: a refused edit leaves nothing behind.
        {"camera without video",
         "set_node_rotation",
         {{"id", no_video}, {"rotation", 1}, {"finished", true}},
         graph_error("InvalidType", "devices source does not have size", "mic")},
        // No pixel of a source without width to keep a scale above.
        {"source without width",
         "set_node_scale",
         {{"id", empty_text}, {"originX", 0}, {"originY", 0}, {"scaleX", 2}, {"scaleY", 2}, {"finished", false}},
         graph_error("Error", "Size must not be zero", "empty")},
        {"font size beyond f32",
         "set_node_scale",
         {{"id", big_text}, {"originX", 0}, {"originY", 0}, {"scaleX", 10}, {"scaleY", 10}, {"finished", true}},
         graph_error("InvalidType", "Non-finite value for `fontSize`", "big")},
        {"number beyond f32",
         "set_node_position",
         {{"id", id}, {"x", 1e39}, {"y", 0}, {"finished", true}},
         "invalid args `x` for command `set_node_position`: invalid value: floating point "
         "`1000000000000000000000000000000000000000.0`, expected f32"},
        {"string for a number",
         "set_node_alpha",
         {{"id", id}, {"alpha", "1"}},
         "invalid args `alpha` for command `set_node_alpha`: invalid type: string \"1\", expected f32"},
        {"missing finished",
         "set_node_scale",
         {{"id", id}, {"originX", 0}, {"originY", 0}, {"scaleX", 1}, {"scaleY", 1}},
         "invalid args `finished` for command `set_node_scale`: command set_node_scale missing required key finished"},
    };
    // This snapshot has to come after the last put(), or the test's own sources would count as a
    // change.
    const auto studio_before = with_studio([](StudioState& s) { return s.graph.debug_form().compact(); });
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args.dump()), c.error) << c.name << " " << c.command;
    EXPECT_EQ(with_studio([](StudioState& s) { return s.graph.debug_form().compact(); }), studio_before);
    // Placing the sources published nothing either, so both lists must be empty and not merely
    // unchanged.
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// ---- border and corner radius ----------------------------------------------------------------

class NodeOutlines : public StudioOnAir {};

TEST_F(NodeProperties, MalformedBordersAndCornersAreRefused) {
    const auto id = shape_node();
    // A border's width is a whole number from 0 up, its colour has exactly three channels, and all
    // four corners must be given. The last case shows that a null border is well formed: it gets
    // past the reading of the arguments and fails only because of the node.
    const NodeRefusal cases[] = {
        {"fractional width",
         "set_node_border",
         {{"id", id}, {"border", {{"width", 2.5}, {"color", {1, 0, 0}}}}},
         "invalid args `border` for command `set_node_border`: invalid type: floating point `2.5`, expected u32"},
        {"negative width",
         "set_node_border",
         {{"id", id}, {"border", {{"width", -1}, {"color", {1, 0, 0}}}}},
         "invalid args `border` for command `set_node_border`: invalid value: integer `-1`, expected u32"},
        {"two colour channels",
         "set_node_border",
         {{"id", id}, {"border", {{"width", 1}, {"color", {1, 0}}}}},
         "invalid args `border` for command `set_node_border`: invalid length 2, expected an array of length 3"},
        {"three corners",
         "set_node_corner_radius",
         {{"id", id}, {"cornerRadius", {{"topLeft", 1}, {"topRight", 1}, {"bottomRight", 1}}}},
         "invalid args `cornerRadius` for command `set_node_corner_radius`: missing field `bottomLeft`"},
        {"no such node",
         "set_node_border",
         {{"id", "nope"}, {"border", nullptr}},
         graph_error("NotFound", "No node found", "nope")},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args.dump()), c.error) << c.name;
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// A stopped engine reveals the order of the steps. A border is stored, published and then handed
// to the engine; effects are stored, handed over and published last. For both, the message to the
// sink waits until the engine has taken the edit, so a failed hand-over leaves the edit in the
// graph but unsent.
TEST_F(NodeProperties, WithoutTheGraphicsEngineBordersAndEffectsStayUnsent) {
    const auto id = shape_node();
    state->graphics_engine->stop();
    EXPECT_EQ(refused("set_node_border", json({{"id", id}, {"border", {{"width", 4}, {"color", {0, 1, 0}}}}}).dump()),
              graphics_channel_closed());
    ASSERT_EQ(studio_events().size(), 1u) << "the border was published with the edit";
    EXPECT_EQ(node_in(last_studio(), id)["graphics"]["border"]["width"], 4);

    EXPECT_EQ(refused("set_node_effects", json({{"id", id}, {"effects", {{{"type", "blur"}, {"radius", 5}}}}}).dump()),
              graphics_channel_closed());
    EXPECT_EQ(studio_events().size(), 1u) << "effects are published only after the engine";
    // Read from the graph, because the latest event is still the border's. The effect's `active`
    // was not given and is stored as true.
    const auto now = node_now(id);
    EXPECT_EQ(now["graphics"]["effects"], json::parse(R"([{"type":"blur","radius":5.0,"active":true}])"));
    // The effects edit gave the node a new key that no event has shown yet.
    EXPECT_NE(now["key"], node_in(last_studio(), id)["key"]);
    EXPECT_TRUE(sink->sent().empty());

    // A crop asks nothing of the engine.
    EXPECT_EQ(ok("set_node_crop", json({{"id", id}, {"crop", {{"type", "fit"}}}}).dump()), nullptr);
    // The one message is the crop's, as the two refused commands before it added none.
    EXPECT_EQ(sink->sent().size(), 1u);
}

// ---- crop and effects ----------------------------------------------------------------------------

struct CropCase {
    const char* name;
    json crop;
    json stored;
};

// Crops have no `finished` flag, so each accepted call is published and sent at once.
TEST_F(NodeProperties, CropsAreStoredSentAndPublished) {
    const CropCase cases[] = {
        {"fit", {{"type", "fit"}}, {{"type", "fit"}}},
        {"fill", {{"type", "fill"}}, {{"type", "fill"}}},
        {"user crop",
         {{"type", "userCrop"}, {"left", 10}, {"right", 10}, {"top", 0}, {"bottom", 0}},
         {{"type", "userCrop"}, {"left", 10.0}, {"right", 10.0}, {"top", 0.0}, {"bottom", 0.0}}},
        {"rect",
         {{"type", "rect"}, {"x", 0.25}, {"y", 0}, {"width", 0.5}, {"height", 1}},
         {{"type", "rect"}, {"x", 0.25}, {"y", 0.0}, {"width", 0.5}, {"height", 1.0}}},
    };
    for (const auto& c : cases) {
        // The events of earlier cases were made before this node existed, so an event that shows
        // it must come from this call.
        const auto id = shape_node();
        EXPECT_EQ(ok("set_node_crop", json({{"id", id}, {"crop", c.crop}}).dump()), nullptr) << c.name;
        const auto node = node_in(last_studio(), id);
        EXPECT_EQ(node["graphics"]["crop"], c.stored) << c.name;
        // The whole message is compared, and its key must be the one in the event, so both tell of
        // the same edit.
        EXPECT_EQ(json::parse(sink->sent().back()),
                  json({{"type", "setNodeCrop"}, {"id", id}, {"key", node["key"]}, {"crop", c.stored}}))
            << c.name;
    }
    // No node has the id "n", yet the errors are about the arguments, because these are read
    // before the node is looked up. Only the last case has well-formed arguments and so gets as
    // far as reporting the missing node. Kinds are matched by exact case: `Fit` is not `fit`.
    const NodeRefusal refusals[] = {
        {"rect without height",
         "set_node_crop",
         {{"id", "n"}, {"crop", {{"type", "rect"}, {"x", 0}, {"y", 0}, {"width", 640}}}},
         "invalid args `crop` for command `set_node_crop`: missing field `height`"},
        {"capitalised kind",
         "set_node_crop",
         {{"id", "n"}, {"crop", {{"type", "Fit"}}}},
         "invalid args `crop` for command `set_node_crop`: unknown variant `Fit`, expected one of `fit`, `fill`, "
         "`userCrop`, `rect`, `stretch`"},
        {"no crop",
         "set_node_crop",
         {{"id", "n"}},
         "invalid args `crop` for command `set_node_crop`: command set_node_crop missing required key crop"},
        {"blur without radius",
         "set_node_effects",
         {{"id", "n"}, {"effects", {{{"type", "blur"}}}}},
         "invalid args `effects` for command `set_node_effects`: missing field `radius`"},
        {"shadow",
         "set_node_effects",
         {{"id", "n"}, {"effects", {{{"type", "shadow"}, {"radius", 3}}}}},
         "invalid args `effects` for command `set_node_effects`: unknown variant `shadow`, expected `blur`"},
        {"no such node",
         "set_node_crop",
         {{"id", "nope"}, {"crop", {{"type", "fit"}}}},
         graph_error("NotFound", "No node found", "nope")},
    };
    // The accepted crops have already filled both lists, so the counts must stay as they are here
    // instead of being zero.
    const auto events = studio_events().size();
    const auto sent = sink->sent().size();
    for (const auto& c : refusals) EXPECT_EQ(refused(c.command, c.args.dump()), c.error) << c.name;
    EXPECT_EQ(studio_events().size(), events);
    EXPECT_EQ(sink->sent().size(), sent);
}

TEST_F(NodeOutlines, EffectsReachTheEngineBeforeTheyAreSent) {
    struct Case {
        const char* name;
        json effects;
        json stored;
    };
    // The cases run on one node, each finding the effects of the one before. The second must end
    // with two blurs, not three, and the third with none, so a new list replaces the old one. The
    // given order is kept, and an effect without `active` is stored as active.
    const Case cases[] = {
        {"one blur",
         {{{"type", "blur"}, {"radius", 12}}},
         json::parse(R"([{"type":"blur","radius":12.0,"active":true}])")},
        {"two blurs in order",
         {{{"type", "blur"}, {"radius", 2}, {"active", false}}, {{"type", "blur"}, {"radius", 9}}},
         json::parse(R"([{"type":"blur","radius":2.0,"active":false},{"type":"blur","radius":9.0,"active":true}])")},
        {"none", json::array(), json::array()},
    };
    const auto id = fill_with("[1,0,0,1]");
    // Unless the red fill is in the programme, the answers to the effects calls say little about a
    // working engine, so the test ends here if it is not.
    ASSERT_EQ(middle_becomes(kRed), kRed);
    for (const auto& c : cases) {
        const auto events = studio_events().size();
        EXPECT_EQ(ok("set_node_effects", json({{"id", id}, {"effects", c.effects}}).dump()), nullptr) << c.name;
        EXPECT_EQ(studio_events().size(), events + 1) << c.name;
        const auto node = node_in(last_studio(), id);
        EXPECT_EQ(node["graphics"]["effects"], c.stored) << c.name;
        EXPECT_EQ(json::parse(sink->sent().back()),
                  json({{"type", "setNodeEffects"}, {"id", id}, {"key", node["key"]}, {"effects", c.stored}}))
            << c.name;
    }
}

// ---- what the programme shows ------------------------------------------------------------------

TEST_F(NodeOutlines, ACropAndRoundedCornersShowInTheProgramme) {
    const auto id = fill_with("[1,0,0,1]");
    EXPECT_EQ(middle_becomes(kRed), kRed);
    // The same pixel is read again after the rounding, so it has to be shown as covered first.
    EXPECT_EQ(pixel_becomes(4, 4, kRed), kRed) << "square corners at first";

    // A radius of 300 of the scene's 1080 lines: 50 of the programme's 180.
    EXPECT_EQ(
        ok("set_node_corner_radius",
           json({{"id", id},
                 {"cornerRadius", {{"topLeft", 300}, {"topRight", 300}, {"bottomRight", 300}, {"bottomLeft", 300}}}})
               .dump()),
        nullptr);
    // The corner's circle has its centre at (50, 50) and a radius of 50. The pixel (4, 4) is about
    // 65 away from that centre and so falls outside. On a programme 320 wide, (315, 175) is its
    // mirror image in the opposite corner.
    EXPECT_EQ(pixel_becomes(4, 4, kClear), kClear) << "the top-left corner rounded off";
    EXPECT_EQ(pixel_becomes(315, 175, kClear), kClear) << "the bottom-right corner rounded off";
    // The curve ends at x = 50, so at x = 60 the lines near the top are filled.
    EXPECT_EQ(pixel_becomes(60, 10, kRed), kRed) << "the top edge past the curve";

    // Only the left half of the picture, drawn where the picture was.
    EXPECT_EQ(
        ok("set_node_crop",
           json({{"id", id}, {"crop", {{"type", "rect"}, {"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 1}}}}).dump()),
        nullptr);
    EXPECT_EQ(pixel_becomes(240, 90, kClear), kClear) << "the right half cut away";
    EXPECT_EQ(pixel_becomes(80, 90, kRed), kRed) << "the left half still shown";
}

}  // namespace
}  // namespace app::commands::studio

/*
 * Runs the commands that name a source, edit a text or pick a shape type, and compares what each
 * leaves behind: the reply, the studio in the last event and the change handed to the sink. An
 * accepted edit gives the source a new key, and the sent change has to carry that same key. A test
 * therefore reads last_studio() and sink->sent().back() straight after a command, before the next
 * one supplies a newer event and change. Sources that the tests lay out with put() raise no event
 * and send nothing, so event and change counts belong to the commands alone. The later tests
 * measure real text and look at drawn pixels.
 */
#include <gtest/gtest.h>

#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;

namespace node = shared_lib::studio::node;

// Opaque blue and 1920x1080, two values the later checks lean on: a circle's corner radius is
// expected to be 540, half of the 1080 height, and the drawn middle is expected to be blue.
src::ShapeSource square(std::string id) {
    return src::ShapeSource{
        .id = std::move(id), .key = "k-shape", .name = "Square", .color = {0, 0, 1, 1}, .width = 1920, .height = 1080};
}

// Keeps the name sent apart from the name stored, because the two may differ: a layout sent "Mine"
// still shows "solo", while the change sent on carries "Mine".
struct NameCase {
    const char* name;
    std::string id;
    std::string sent_name;
    json stored_name;  // null: the kind keeps no name of its own
};

// The same shape is renamed twice, so the empty name has to replace "Blue square" and is not taken
// as "leave the name alone". The layout case shows that a kind without a free name still accepts
// the command, takes a new key and sends the change.
TEST_F(StudioCommands, NamesAreStoredWithAFreshKeyAndSent) {
    put(square("shape"));
    put(src::LayoutSource{.id = "lay", .key = "k-lay", .name = src::LayoutName::Solo, .width = 1920, .height = 1080});
    const NameCase cases[] = {
        {"shape", "shape", "Blue square", "Blue square"},
        {"empty name", "shape", "", ""},
        {"layout keeps its name", "lay", "Mine", "solo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok("set_source_name", json({{"id", c.id}, {"name", c.sent_name}}).dump()), nullptr) << c.name;
        const auto source = source_in(last_studio(), c.id);
        EXPECT_EQ(source["name"], c.stored_name) << c.name;
        // The sources start with the keys "k-shape" and "k-lay", 7 and 5 characters long, so a
        // length of 24 tells a newly made key from the one the test put in.
        EXPECT_EQ(source["key"].get<std::string>().size(), 24u) << c.name;
        // The key is taken from the stored source and not written out, since it is new on each
        // run; the comparison ties the sent change to the state it came from.
        EXPECT_EQ(json::parse(sink->sent().back()),
                  json({{"type", "setSourceName"}, {"id", c.id}, {"key", source["key"]}, {"name", c.sent_name}}))
            << c.name;
    }
    // One event per command and none from the two put() calls: three cases give three events.
    EXPECT_EQ(studio_events().size(), 3u);
}

// The error is JSON because refusals come in two forms: an object for errors found while running
// the command, and a plain string when an argument cannot be read into its type.
struct TextRefusal {
    const char* name;
    const char* command;
    json args;
    json error;
};

// All the cases run against one studio, which works only because a refused command leaves it
// untouched; a case that succeeded would alter what the later ones meet and fail the comparison at
// the end.
TEST_F(StudioCommands, TextAndShapeRefusalsChangeNothing) {
    put(square("shape"));
    put(src::TextSource{.id = "words", .key = "k", .name = "T", .text = "x", .font_size = 10, .width = 1, .height = 1});
    put(src::ImageSource{
        .id = "picture", .key = "k", .name = "P", .url = "https://a.test/p.png", .width = 1, .height = 1});
    // The id is null because the shape type is judged before the source is looked up: the case
    // with the id "nope" and the type "triangle" gets this error and not "No source found".
    const json invalid_shape = {{"Generic",
                                 {{"InvalidType",
                                   {{"errorCode", "InvalidType"},
                                    {"errorType", "Application"},
                                    {"id", nullptr},
                                    {"message", "Invalid shape type"}}}}}};
    // The caps are tested from just above or well above: 16 * 1024 + 1 is 16385 bytes against a
    // limit of 16384, and 4096 is over the font size limit of 2048. A text being added has no id
    // yet, so its error carries null where the edit of "words" carries the id. The channel 1e39 is
    // a valid JSON number but lies beyond the largest f32, about 3.4e38, so it fails while the
    // arguments are read.
    const TextRefusal cases[] = {
        {"text of a picture",
         "set_text_text",
         {{"id", "picture"}, {"text", "Hi"}},
         graph_error("InvalidType", "Source is not a text", "picture")},
        {"size of nothing",
         "set_text_font_size",
         {{"id", "nope"}, {"fontSize", 4}},
         graph_error("NotFound", "No source found", "nope")},
        {"colour of a shape",
         "set_text_font_color",
         {{"id", "shape"}, {"fontColor", {1, 0, 0, 1}}},
         graph_error("InvalidType", "Source is not a text", "shape")},
        // TextRefusal before the engine lays them out.
        {"text beyond its cap",
         "set_text_text",
         {{"id", "words"}, {"text", std::string(16 * 1024 + 1, 'w')}},
         graph_error("Error", "Text is longer than 16384 bytes", "words")},
        {"size beyond its cap",
         "set_text_font_size",
         {{"id", "words"}, {"fontSize", 4096}},
         graph_error("Error", "Font size is above 2048", "words")},
        {"new text beyond its cap",
         "add_text_source",
         {{"args", {{"text", std::string(16 * 1024 + 1, 'w')}, {"fontSize", 100}, {"fontColor", {1, 1, 1, 1}}}}},
         graph_error("Error", "Text is longer than 16384 bytes")},
        {"name of nothing",
         "set_source_name",
         {{"id", "nope"}, {"name", "x"}},
         graph_error("NotFound", "No source found", "nope")},
        {"capitalised shape", "set_shape_type", {{"id", "shape"}, {"shapeType", "Circle"}}, invalid_shape},
        {"unknown shape", "set_shape_type", {{"id", "nope"}, {"shapeType", "triangle"}}, invalid_shape},
        {"shape of a text",
         "set_shape_type",
         {{"id", "words"}, {"shapeType", "circle"}},
         graph_error("InvalidType", "Source is not a shape", "words")},
        {"size as a string",
         "set_text_font_size",
         {{"id", "words"}, {"fontSize", "48"}},
         "invalid args `fontSize` for command `set_text_font_size`: invalid type: string \"48\", expected f32"},
        {"three channels",
         "set_text_font_color",
         {{"id", "words"}, {"fontColor", {1, 0, 0}}},
         "invalid args `fontColor` for command `set_text_font_color`: invalid length 3, expected an array of length 4"},
        {"five channels",
         "set_text_font_color",
         {{"id", "words"}, {"fontColor", {1, 0, 0, 1, 0}}},
         "invalid args `fontColor` for command `set_text_font_color`: invalid length 5, expected fewer elements in "
         "array"},
        {"channel beyond f32",
         "set_text_font_color",
         {{"id", "words"}, {"fontColor", {1e39, 0, 0, 1}}},
         "invalid args `fontColor` for command `set_text_font_color`: invalid value: floating point "
         "`1000000000000000000000000000000000000000.0`, "
         "expected f32"},
    };
    // Taken after the sources are put in and before the first command, so any trace a refused
    // command left in the graph would show up as a difference in this text.
    const auto before = with_studio([](StudioState& s) { return s.graph.debug_form().compact(); });
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args.dump()), c.error) << c.name;
    EXPECT_EQ(with_studio([](StudioState& s) { return s.graph.debug_form().compact(); }), before);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// Two kinds of edit part ways when the engine is gone. Shape type and colour are written to the
// studio first and fail afterwards, so the new values remain although the caller gets an error.
// New words need a measured box before they can be stored, so they fail with the old text in
// place. In both cases no event is raised and nothing is sent.
TEST_F(StudioCommands, WithoutTheGraphicsEngineTextAndShapeEditsStayUnsent) {
    const auto node = put(square("shape"), active_scene());
    put(src::TextSource{.id = "words", .key = "k", .name = "T", .text = "x", .font_size = 10, .width = 1, .height = 1});
    // Has to come before the commands: from here on an edit that needs the engine is answered with
    // the closed channel error.
    state->graphics_engine->stop();
    const json closed = graphics_channel_closed();
    EXPECT_EQ(refused("set_shape_type", R"({"id":"shape","shapeType":"circle"})"), closed);
    EXPECT_EQ(refused("set_text_font_color", R"({"id":"words","fontColor":[0,1,0,1]})"), closed);
    EXPECT_EQ(refused("set_text_text", R"({"id":"words","text":"longer"})"), closed) << "cannot be measured";
    // The tuple holds copies, so the checks below do not reach into the graph after the callback
    // has returned.
    const auto [shape, corners, colour, text] = with_studio([&](StudioState& s) {
        return std::tuple{s.graph.source_opt("shape")->as<src::ShapeSource>()->shape_type,
                          s.graph.node_opt(node)->graphics->corner_radius,
                          s.graph.source_opt("words")->as<src::TextSource>()->font_color,
                          s.graph.source_opt("words")->as<src::TextSource>()->text};
    });
    EXPECT_EQ(shape, src::ShapeType::Circle) << "the edit stays";
    // The node was put in with the shape and follows its type even though the command failed: 1080
    // / 2 = 540 on each corner.
    EXPECT_EQ(corners, (node::CornerRadius{540, 540, 540, 540}));
    EXPECT_EQ(colour, (std::array<float, 4>{0, 1, 0, 1}));
    EXPECT_EQ(text, "x") << "nothing changes before the measurement";
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// ---- against engines that measure and draw --------------------------------------------------------

class TextOnAir : public StudioOnAir {
protected:
    // A text node of the active scene; its node and source ids.
    std::pair<std::string, std::string> add_text(const std::string& text, int font_size) {
        // The new ids are not in the reply, which is null, so the node is looked up in the last
        // studio by its kind and not by its words. Both tests using this add a single text, which
        // keeps the lookup unambiguous. A missing field yields an empty string, hence the callers'
        // check that the id is not empty.
        EXPECT_EQ(ok("add_text_source",
                     json({{"args", {{"text", text}, {"fontSize", font_size}, {"fontColor", {1, 1, 1, 1}}}}}).dump()),
                  nullptr);
        const auto node = node_of_kind(last_studio(), active_scene(), "text");
        return {node.value("id", ""), node.value("sourceId", "")};
    }
};

// Follows one text through new words, a new size and a new colour. The first two change its box,
// so their sent changes include width and height; the colour change has neither.
TEST_F(TextOnAir, NewWordsAndSizesAreMeasuredAndStoredWithTheirBox) {
    const auto [node_id, id] = add_text("Hi", 40);
    ASSERT_FALSE(id.empty()) << last_studio();
    // The box measured for "Hi" at size 40. Widths are only compared with each other, as exact
    // pixel counts would depend on the font in use.
    const auto first = source_in(last_studio(), id);
    const auto node_before = node_in(last_studio(), node_id);

    EXPECT_EQ(ok("set_text_text", json({{"id", id}, {"text", "Hi there, everyone"}}).dump()), nullptr);
    auto text = source_in(last_studio(), id);
    EXPECT_EQ(text["text"], "Hi there, everyone");
    EXPECT_GT(text["width"].get<int>(), first["width"].get<int>());
    EXPECT_EQ(node_in(last_studio(), node_id)["graphics"], node_before["graphics"]) << "the node keeps its place";
    EXPECT_EQ(json::parse(sink->sent().back()), json({{"type", "setTextText"},
                                                      {"id", id},
                                                      {"key", text["key"]},
                                                      {"text", "Hi there, everyone"},
                                                      {"width", text["width"]},
                                                      {"height", text["height"]}}));

    // Kept before the size goes from 40 to 80, so that the growth is due to the size alone, with
    // the words unchanged.
    const auto wide = text["width"].get<int>();
    EXPECT_EQ(ok("set_text_font_size", json({{"id", id}, {"fontSize", 80}}).dump()), nullptr);
    text = source_in(last_studio(), id);
    EXPECT_EQ(text["fontSize"], 80.0);
    EXPECT_GT(text["width"].get<int>(), wide);
    EXPECT_EQ(json::parse(sink->sent().back()), json({{"type", "setTextFontSize"},
                                                      {"id", id},
                                                      {"key", text["key"]},
                                                      {"fontSize", 80.0},
                                                      {"width", text["width"]},
                                                      {"height", text["height"]}}));
    // The first call sent the integer 80 and this one the float 80.0; both have to be read as the
    // same f32 and measure to the same width.
    EXPECT_EQ(ok("set_text_font_size", json({{"id", id}, {"fontSize", 80.0}}).dump()), nullptr);
    EXPECT_EQ(source_in(last_studio(), id)["width"], text["width"]) << "80 and 80.0 are one size";

    // A channel of 2 lies above the usual range of 0 to 1 and must come back as 2.0, neither
    // clamped nor refused.
    EXPECT_EQ(ok("set_text_font_color", json({{"id", id}, {"fontColor", {2, 0, 0, 1}}}).dump()), nullptr);
    text = source_in(last_studio(), id);
    EXPECT_EQ(text["fontColor"], json({2.0, 0.0, 0.0, 1.0})) << "stored as sent";
    EXPECT_EQ(
        json::parse(sink->sent().back()),
        json({{"type", "setTextFontColor"}, {"id", id}, {"key", text["key"]}, {"fontColor", {2.0, 0.0, 0.0, 1.0}}}));
}

// While a scaling gesture runs, a text node is scaled like other nodes; when it finishes, the
// scale is folded into the font size and the node returns to a scale of 1. Leaving the scale in
// place as well would enlarge the text twice.
TEST_F(TextOnAir, TheLastScaleOfATextBecomesItsFontSize) {
    const auto [node_id, id] = add_text("Hi", 40);
    ASSERT_FALSE(id.empty()) << last_studio();
    // A baseline, so that changes sent while adding the text do not count: the whole gesture may
    // add exactly one.
    const auto sent = sink->sent().size();
    const auto scale = [&](double sx, double sy, bool finished) {
        return ok("set_node_scale", json({{"id", node_id},
                                          {"originX", 0},
                                          {"originY", 0},
                                          {"scaleX", sx},
                                          {"scaleY", sy},
                                          {"finished", finished}})
                                        .dump());
    };
    EXPECT_EQ(scale(1.5, 1.5, false), nullptr);
    EXPECT_EQ(sink->sent().size(), sent) << "scaled like any node until the gesture ends";
    // A copy taken in mid-gesture. Its x and y are what the final change has to carry, since the
    // origin stays at 0, 0 and the last step does not move the node.
    const auto placed = with_studio([&](StudioState& s) { return *s.graph.node_opt(node_id)->graphics; });
    EXPECT_EQ(placed.scale_x, 1.5f);

    // Scales are absolute and do not build on the step before: 40 * 2 = 80, where multiplying by
    // the earlier 1.5 too would give 120. The vertical 3 differs from the horizontal 2 on purpose,
    // as it would also lead to 120 if it were used.
    EXPECT_EQ(scale(2, 3, true), nullptr);
    const auto studio = last_studio();
    const auto text = source_in(studio, id);
    const auto node = node_in(studio, node_id);
    EXPECT_EQ(text["fontSize"], 80.0) << "the horizontal scale alone sets the size";
    EXPECT_EQ(node["graphics"]["scaleX"], 1.0);
    EXPECT_EQ(node["graphics"]["scaleY"], 1.0);
    // Node and source are changed together and share one new key, which is why the single change
    // below has only one key for both.
    EXPECT_EQ(node["key"], text["key"]);
    ASSERT_EQ(sink->sent().size(), sent + 1);
    EXPECT_EQ(json::parse(sink->sent().back()), json({{"type", "setTextNodeScale"},
                                                      {"nodeId", node_id},
                                                      {"sourceId", id},
                                                      {"key", node["key"]},
                                                      {"x", placed.x},
                                                      {"y", placed.y},
                                                      {"fontSize", 80.0},
                                                      {"width", text["width"]},
                                                      {"height", text["height"]}}));
}

// Two nodes in different scenes show the one source "shape". Setting its type must reach both,
// including the node outside the active scene.
TEST_F(StudioOnAir, AShapeTypeRoundsEveryNodeThatShowsIt) {
    const auto first = put(square("shape"), active_scene());
    const auto other_scene = add_scene_named("Other");
    const auto second = put(square("shape"), other_scene);
    const auto keys = [&] {
        return with_studio([&](StudioState& s) {
            return std::pair{s.graph.node_opt(first)->key, s.graph.node_opt(second)->key};
        });
    };
    const auto node_keys = keys();
    const json round = {{"topLeft", 540.0}, {"topRight", 540.0}, {"bottomRight", 540.0}, {"bottomLeft", 540.0}};
    // The circle comes first so that the rectangle has rounding to take away; null corners then
    // show that the 540 radius was cleared and not just never set.
    for (const auto& [type, corners] : {std::pair{"circle", round}, std::pair{"rectangle", json()}}) {
        EXPECT_EQ(ok("set_shape_type", json({{"id", "shape"}, {"shapeType", type}}).dump()), nullptr) << type;
        const auto studio = last_studio();
        EXPECT_EQ(source_in(studio, "shape")["shapeType"], type);
        EXPECT_EQ(node_in(studio, first)["graphics"]["cornerRadius"], corners) << type;
        EXPECT_EQ(node_in(studio, second)["graphics"]["cornerRadius"], corners) << type;
        // Only the type is sent, without the corner radii, although the nodes' graphics change
        // along with it.
        EXPECT_EQ(json::parse(sink->sent().back()), json({{"type", "setShapeType"},
                                                          {"id", "shape"},
                                                          {"key", source_in(studio, "shape")["key"]},
                                                          {"shapeType", type}}));
    }
    EXPECT_EQ(keys(), node_keys) << "the nodes' keys stay";
    // Drawn round: the shape covers the programme, its corners are cut away.
    EXPECT_EQ(ok("set_shape_type", R"({"id":"shape","shapeType":"circle"})"), nullptr);
    // With a radius of 540 the corner's arc is centred on (540, 540). The point (2, 2) is 538 away
    // on both axes, about 761 in a straight line, so it falls outside the arc and shows the clear
    // background.
    EXPECT_EQ(pixel_becomes(2, 2, kClear), kClear);
    EXPECT_EQ(middle_becomes(kBlue), kBlue);
}

}  // namespace
}  // namespace app::commands::studio

/*
 * Runs studio commands by name with JSON arguments and checks what each one leaves behind. `ok`
 * and `refused` hand back the command's answer or its error; `studio_events` and `last_studio`
 * show the state that was published; `sink->sent()` holds the messages for the other participants,
 * in order. Tests edit the graph directly through `with_studio` when they need a state that no
 * command should announce. Many checks count messages or read the last one, so adding a command to
 * a test shifts the numbers after it. The `on_air` tests go further and check drawn pixels,
 * requests to the image service and the local copies of images.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;

// One refused call: the command, its arguments as raw JSON text and the exact error. Failures to
// read arguments are answered as a plain string, unlike the graph errors further down, which are
// JSON objects.
struct StudioRefusal {
    const char* command;
    const char* args;
    const char* text;
};

// Every case fails while the arguments are being read, so the ids in them need not exist. The
// texts are compared whole, including the backticks and the name of the offending key, so any
// rewording of an argument error has to be matched here.
TEST_F(StudioCommands, MalformedArgumentsAreRefusedBeforeAnythingHappens) {
    const StudioRefusal cases[] = {
        {"add_scene", R"({"name":"A"})",
         "invalid args `dynamic` for command `add_scene`: command add_scene missing required key dynamic"},
        {"add_scene", R"({"name":3,"dynamic":true})",
         "invalid args `name` for command `add_scene`: invalid type: integer `3`, expected a string"},
        {"select_scene", R"({"id":5})",
         "invalid args `id` for command `select_scene`: invalid type: integer `5`, expected a string"},
        {"set_node_active", R"({"id":"n","active":"yes"})",
         "invalid args `active` for command `set_node_active`: invalid type: string \"yes\", expected a boolean"},
        {"add_placeholder_source", R"({"name":"P","headline":null,"assigned":false,"linkId":null,"sceneId":"s"})",
         "invalid args `linkId` for command `add_placeholder_source`: invalid type: unit value, expected a string"},
        {"add_shape_source",
         R"({"args":{"shapeType":"triangle","color":[1,1,1,1],"width":1,"height":1,"cornerRadius":0}})",
         "invalid args `args` for command `add_shape_source`: unknown variant `triangle`, expected `rectangle` or "
         "`circle`"},
        {"add_shape_source", R"({"args":{"shapeType":"circle","color":[1,1,1],"width":1,"height":1,"cornerRadius":0}})",
         "invalid args `args` for command `add_shape_source`: invalid length 3, expected an array of length 4"},
        {"add_browser_source", R"({"args":{"url":"https://a.test","width":800}})",
         "invalid args `args` for command `add_browser_source`: missing field `height`"},
        {"add_browser_source", R"({"args":{"url":"https://a.test","width":-1,"height":600}})",
         "invalid args `args` for command `add_browser_source`: invalid value: integer `-1`, expected u32"},
        {"add_file_source", R"({"filePath":"/a.mp4"})",
         "invalid args `isRemote` for command `add_file_source`: command add_file_source missing required key "
         "isRemote"},
        {"duplicate_source_node", R"({"nodeId":"n"})",
         "invalid args `parentSourceId` for command `duplicate_source_node`: command duplicate_source_node missing "
         "required key parentSourceId"},
        {"get_studio_state", R"({"id":3})",
         "invalid args `id` for command `get_studio_state`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.command << " " << c.args;
    // Checked once after the whole loop: a single published state or sent message from any of the
    // cases fails the test.
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// One well-formed call that names an id the graph does not hold, with the structured error
// expected for it.
struct Missing {
    const char* command;
    const char* args;
    json error;
};

// The arguments parse here, so the refusal comes from looking up the target. The message depends
// on the kind of lookup: a missing `sceneId` gives "Scene not found" for a nested scene but "No
// source found" for a placeholder.
TEST_F(StudioCommands, MissingTargetsAnswerTheGraphErrorAndPublishNothing) {
    const Missing cases[] = {
        {"select_scene", R"({"id":"nope"})", graph_error("NotFound", "Scene not found", "nope")},
        {"set_node_active", R"({"id":"nope","active":false})", graph_error("NotFound", "No node found", "nope")},
        {"remove_source", R"({"id":"nope"})", graph_error("NotFound", "No source found", "nope")},
        {"add_nested_scene_source", R"({"sceneId":"nope"})", graph_error("NotFound", "Scene not found", "nope")},
        {"add_graphics_node", R"({"sourceId":"nope"})", graph_error("NotFound", "No source found", "nope")},
        {"duplicate_source_node", R"({"nodeId":"nope","parentSourceId":"p"})",
         graph_error("NotFound", "No node found", "nope")},
        {"add_placeholder_source", R"({"name":"P","assigned":false,"linkId":"l","sceneId":"nope"})",
         graph_error("NotFound", "No source found", "nope")},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command;
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// A page source's address reaches every participant: a script address is
// refused before anything is added or sent, however its scheme is written.
TEST_F(StudioCommands, PageSourcesWithAScriptAddressAreRefused) {
    // Counts the sources inside `with_studio`, so the same reading can be taken before and after
    // the refused calls.
    const auto sources = [&] { return with_studio([](StudioState& s) { return s.graph.sources.size(); }); };
    const auto before = sources();
    // The spellings cover letter case, a leading space and control character, and a tab or line
    // break inside the scheme. URL parsers in browsers drop those characters, so comparing only
    // the plain prefix would let such an address through. The escape `\x01` ends before the `j`,
    // which is no hex digit.
    for (const char* url : {"javascript:alert(1)", "JavaScript:alert(1)", " \x01javascript:alert(1)",
                            "java\tscript:alert(1)", "jav\r\nascript:alert(1)"}) {
        const json args = {{"args", {{"url", url}, {"width", 1280}, {"height", 720}}}};
        EXPECT_EQ(message_of(refused("add_browser_source", args.dump())), "Invalid page address") << url;
    }
    EXPECT_EQ(sources(), before);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// Any other address is kept as given, the empty one too; the page host opens
// only web pages, so such a page shows nothing, and the source is still added.
TEST_F(StudioCommands, PageSourcesKeepAnyOtherAddress) {
    // The last address begins with the word `javascript` but has no colon after it, so it is not a
    // script address. A check that looked only for the word would wrongly refuse it.
    for (const char* url : {"", "file:///etc/passwd", "about:blank", "javascript-notes.test/page"}) {
        const json args = {{"args", {{"url", url}, {"width", 1280}, {"height", 720}}}};
        EXPECT_EQ(ok("add_browser_source", args.dump()), nullptr) << url;
        const bool kept = with_studio([&](StudioState& s) {
            // Searches all sources for a page with exactly this address. `as` gives null for
            // sources of another kind, hence the test of `page` before its `url` is read.
            return std::ranges::any_of(s.graph.sources, [&](const auto& entry) {
                const auto* page = entry.second.template as<src::BrowserSource>();
                return page && page->url == url;
            });
        });
        EXPECT_TRUE(kept) << url;
    }
}

// A change made with no session still succeeds for the caller; the only trace of the unsent
// message is a log line.
TEST_F(StudioCommands, WithoutASessionChangesAreLoggedAsNotSent) {
    // Replaces the recording sink, so this test cannot look at `sink->sent()` and reads the log
    // instead. The capture has to exist before the command runs, or the line would be missed.
    state->multiplayer_sink = multiplayer::not_connected_sink();
    shared_lib::logging::LogCapture log;
    const auto scene = active_scene();
    EXPECT_EQ(ok("select_scene", json({{"id", scene}}).dump()), nullptr);
    const auto line = fmt::format("MultiplayerManager.sendError: no session to send SetActiveSceneId of {} to", scene);
    EXPECT_EQ(log.count(line), 1u);
}

// Adding a scene also adds a layout source and the node that places it, and peers receive all
// three in one message.
TEST_F(StudioCommands, AddSceneWithItsLayout) {
    EXPECT_EQ(ok("add_scene", R"({"name":"Second","dynamic":true})"), nullptr);
    const auto studio = last_studio();
    // Stays null unless a scene of that name is found, which the assertion after the loop relies
    // on. The new id is not in the command's answer, which is null, so the scene has to be found
    // by name.
    json scene;
    for (const auto& [id, source] : studio["graph"]["sources"].items()) {
        if (source["type"] == "scene" && source["name"] == "Second") scene = source;
    }
    ASSERT_FALSE(scene.is_null());
    EXPECT_EQ(scene["width"], 1920);
    EXPECT_EQ(scene["height"], 1080);
    EXPECT_EQ(scene["dynamic"], true);
    const auto layout_node = node_of_kind(studio, scene["id"], "layout");
    ASSERT_FALSE(layout_node.is_null());
    // One step of 0x100000 below the largest 32-bit value: 0xFFFFFFFF - 0x00100000 = 0xFFEFFFFF.
    // The first child thus has room above it and a great deal below.
    EXPECT_EQ(layout_node["sortOrder"], 0xFFEFFFFFu);
    EXPECT_EQ(layout_node["graphics"]["x"], 0.0);
    EXPECT_EQ(layout_node["graphics"]["scaleX"], 1.0);
    EXPECT_EQ(source_in(studio, layout_node["sourceId"])["name"], "solo");

    const auto sent = sink->sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto change = json::parse(sent[0]);
    // Peers must receive the same objects that were published, keys and sort orders included, so
    // whole JSON values are compared rather than single fields.
    EXPECT_EQ(change["subgraph"]["sources"][scene["id"].get<std::string>()], scene);
    EXPECT_EQ(change["subgraph"]["nodes"][layout_node["id"].get<std::string>()], layout_node);
    // Two sources, the scene and its layout, but one node: a scene stands in the graph by itself,
    // and only the layout needs a node to sit under it.
    EXPECT_EQ(change["subgraph"]["sources"].size(), 2u);
    EXPECT_EQ(change["subgraph"]["nodes"].size(), 1u);
    // 0x100000 above the highest scene before it.
    const auto default_order =
        with_studio([](StudioState& s) { return s.graph.scene(s.settings.active_scene_id).value()->sort_order; });
    EXPECT_EQ(scene["sortOrder"], default_order + 0x100000u);
}

// A nested scene is scaled to fit the scene that shows it, and nesting is refused as soon as it
// would make a scene contain itself, directly or through another scene.
TEST_F(StudioCommands, NestedScenesFitTheActiveSceneAndCyclesAreRefused) {
    ASSERT_EQ(ok("add_scene", R"({"name":"Small","dynamic":false})"), nullptr);
    std::string small;
    const auto shown = last_studio();
    for (const auto& [id, source] : shown["graph"]["sources"].items()) {
        if (source["name"] == "Small") small = id;
    }
    // Resizes the scene straight in the graph, which publishes and sends nothing; the message
    // counts below depend on that. A size other than 1920x1080 is needed for the fit to show as a
    // scale other than 1.
    with_studio([&](StudioState& s) {
        auto* scene = (*s.graph.source_mut(small))->as<src::SceneSource>();
        scene->width = 1280;
        scene->height = 720;
        return 0;
    });
    const auto active = active_scene();
    EXPECT_EQ(ok("add_nested_scene_source", json({{"sceneId", small}}).dump()), nullptr);
    const auto studio = last_studio();
    json nested;
    for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
        if (node["sourceId"] == small) nested = node;
    }
    ASSERT_FALSE(nested.is_null());
    EXPECT_EQ(nested["parentSourceId"], active);
    // 1920 / 1280 and 1080 / 720 are both 1.5, so the nested scene fills the active one exactly
    // and no offset is left on either axis.
    EXPECT_EQ(nested["graphics"]["scaleX"], 1.5);
    EXPECT_EQ(nested["graphics"]["x"], 0.0);
    EXPECT_EQ(nested["graphics"]["y"], 0.0);
    // The first message is the added scene and the second the nested node. Refused commands must
    // not add to this list.
    ASSERT_EQ(sink->sent().size(), 2u);
    expect_add_subgraph(sink->sent()[1], studio, nested);

    // Baseline for the refusals below; the one permitted selection between them is allowed for as
    // `events + 1`.
    const auto events = studio_events().size();
    const auto cycle = graph_error("Error", "Cycle detected", nullptr);
    // The active scene into itself, and the active scene into a scene it shows.
    EXPECT_EQ(refused("add_nested_scene_source", json({{"sceneId", active}}).dump()), cycle);
    // The active scene already shows `small`. Once `small` is selected, adding the first scene to
    // it would close the loop first, small, first.
    EXPECT_EQ(ok("select_scene", json({{"id", small}}).dump()), nullptr);
    EXPECT_EQ(refused("add_nested_scene_source", json({{"sceneId", active}}).dump()), cycle);
    // The same loop asked for through the general command, with the target scene given by id. The
    // check therefore has to hold for every way of adding a node, not just for nested scenes.
    EXPECT_EQ(refused("add_graphics_node", json({{"sourceId", active}, {"sceneId", small}}).dump()), cycle);
    EXPECT_EQ(studio_events().size(), events + 1);  // the scene selection only
    // Three messages in all: the added scene, the nested node and the scene selection. None of the
    // three refusals sent one.
    EXPECT_EQ(sink->sent().size(), 3u);
}

// A placeholder takes half the scene in each direction and is centred. At 0.5 it covers 960x540 of
// 1920x1080, so (1920 - 960) / 2 = 480 and (1080 - 540) / 2 = 270.
TEST_F(StudioCommands, PlaceholderFitsHalfTheScene) {
    const auto scene = active_scene();
    const json args = {
        {"name", "Guest"}, {"headline", nullptr}, {"assigned", true}, {"linkId", "L1"}, {"sceneId", scene}};
    EXPECT_EQ(ok("add_placeholder_source", args.dump()), nullptr);
    const auto studio = last_studio();
    const auto node = node_of_kind(studio, scene, "placeholder");
    ASSERT_FALSE(node.is_null());
    EXPECT_EQ(node["graphics"]["scaleX"], 0.5);
    EXPECT_EQ(node["graphics"]["scaleY"], 0.5);
    EXPECT_EQ(node["graphics"]["x"], 480.0);
    EXPECT_EQ(node["graphics"]["y"], 270.0);
    const auto& placeholder = source_in(studio, node["sourceId"]);
    // A null headline may be left out of the JSON or written as null; both count as no headline.
    EXPECT_FALSE(placeholder.contains("headline") && !placeholder["headline"].is_null()) << placeholder;
    EXPECT_EQ(placeholder["linkId"], "L1");
    EXPECT_EQ(placeholder["assigned"], true);
    ASSERT_EQ(sink->sent().size(), 1u);
    expect_add_subgraph(sink->sent()[0], studio, node);
}

// A duplicated text gets a source of its own, while a duplicated image is a second node on the
// same source. The difference matters for edits, which would otherwise reach both copies of a
// text, and for what peers have to be sent.
TEST_F(StudioCommands, DuplicatesCopyTextSourcesAndShareOthers) {
    const auto scene = active_scene();
    src::TextSource text{.id = "text-one",
                         .key = "k",
                         .name = "Text",
                         .text = "Hello",
                         .font_size = 40.0f,
                         .font_color = {1, 1, 1, 1},
                         .width = 200,
                         .height = 50};
    src::ImageSource image{
        .id = "image-one", .key = "k", .name = "logo", .url = "https://img.test/a.png", .width = 100, .height = 100};
    // One starting position for both nodes, away from zero so that an offset added by the
    // duplication can be told from a position set afresh.
    shared_lib::studio::node::GraphicsNodeData at;
    at.x = 10.0f;
    at.y = 20.0f;
    put(text, scene, at);
    put(image, scene, at);
    std::string text_node;
    std::string image_node;
    // Finds the node ids through their sources, as the command takes a node and not a source.
    with_studio([&](StudioState& s) {
        s.graph.for_each_node_entry([&](const std::string&, const shared_lib::studio::node::Node& n) {
            if (n.source_id == "text-one") text_node = n.id;
            if (n.source_id == "image-one") image_node = n.id;
        });
        return 0;
    });

    const auto text_copy = ok("duplicate_source_node", json({{"nodeId", text_node}, {"parentSourceId", scene}}).dump());
    ASSERT_TRUE(text_copy.is_string());
    // `rfind` with position 0 tests for a prefix: the new node's id begins with the id of the
    // source it was copied from, followed by an underscore.
    EXPECT_EQ(text_copy.get<std::string>().rfind("text-one_", 0), 0u);
    auto studio = last_studio();
    // May refer into `studio`, so it must not be read once `studio` is assigned again for the
    // image below.
    const auto& copied = node_in(studio, text_copy);
    EXPECT_NE(copied["sourceId"], "text-one");
    EXPECT_EQ(source_in(studio, copied["sourceId"])["text"], "Hello");
    // The copy is moved by 100 on both axes, 10 to 110 and 20 to 120, so it does not hide the
    // original.
    EXPECT_EQ(copied["graphics"]["x"], 110.0);
    EXPECT_EQ(copied["graphics"]["y"], 120.0);

    const auto image_copy =
        ok("duplicate_source_node", json({{"nodeId", image_node}, {"parentSourceId", scene}}).dump());
    studio = last_studio();
    EXPECT_EQ(node_in(studio, image_copy)["sourceId"], "image-one");
    const auto sent = sink->sent();
    ASSERT_EQ(sent.size(), 2u);
    expect_add_subgraph(sent[0], studio, node_in(studio, text_copy));
    expect_add_subgraph(sent[1], studio, node_in(studio, image_copy));
    // The shared image source is already known to peers, so the message holds the new node and an
    // empty set of sources.
    EXPECT_EQ(json::parse(sent[1])["subgraph"]["sources"], json::object());
}

// Arguments for one shape and the size, name, corners and placement they should lead to.
struct ShapeCase {
    const char* args;
    unsigned width;
    unsigned height;
    const char* name;
    // Null where no corners are expected, otherwise one radius for each corner.
    json corner_radius;
    // The smaller of the two ratios that fit the shape to the scene's width and height.
    double scale;
    // Left edge once the scaled shape is centred. Only x varies, since each case fills the full
    // height and leaves y at 0.
    double x;
};

TEST_F(StudioCommands, ShapesFitTheSceneWithTheirCorners) {
    const json corners12 = {{"topLeft", 12.0}, {"topRight", 12.0}, {"bottomRight", 12.0}, {"bottomLeft", 12.0}};
    // A circle's radius is half its side as drawn, not as asked for: 100 * 10.8 = 1080, and half
    // of that is 540. The `cornerRadius` of 3 in its arguments is ignored.
    const json circle = {{"topLeft", 540.0}, {"topRight", 540.0}, {"bottomRight", 540.0}, {"bottomLeft", 540.0}};
    // The circle takes both sides from its width, and an odd size goes down to an even one, so
    // 101x30 becomes 100x100. For 800x600 the ratios are 1920 / 800 = 2.4 and 1080 / 600 = 1.8;
    // the smaller wins, the shape is 1440 wide, and (1920 - 1440) / 2 = 240 is its x.
    const ShapeCase cases[] = {
        {R"({"shapeType":"circle","color":[1,0,0,1],"width":101,"height":30,"cornerRadius":3})", 100, 100, "Circle",
         circle, 10.8, 420.0},
        {R"({"shapeType":"rectangle","color":[0,1,0,1],"width":100,"height":100,"cornerRadius":0})", 100, 100,
         "Rectangle", nullptr, 10.8, 420.0},
        {R"({"shapeType":"rectangle","color":[0,1,0,1],"width":800,"height":600,"cornerRadius":12})", 800, 600,
         "Rectangle", corners12, 1.8, 240.0},
    };
    const auto scene = active_scene();
    for (const auto& c : cases) {
        // Takes the previous case's shape away, so that the lookup by kind below can only find the
        // new one. The ids are collected first because removing nodes while walking the graph
        // would change what is being walked.
        with_studio([](StudioState& s) {
            const auto shapes =
                s.graph.node_ids_by([](const auto& n) { return n.name == "Circle" || n.name == "Rectangle"; });
            for (const auto& id : shapes) {
                s.remove_node_subgraph(id);
            }
            return 0;
        });
        // Doubled braces are literal ones to `fmt`, so the case's JSON lands as the value of
        // `args` in an outer object.
        EXPECT_EQ(ok("add_shape_source", fmt::format(R"({{"args":{}}})", c.args)), nullptr) << c.args;
        const auto studio = last_studio();
        const auto node = node_of_kind(studio, scene, "shape");
        ASSERT_FALSE(node.is_null()) << c.args;
        const auto& shape = source_in(studio, node["sourceId"]);
        EXPECT_EQ(shape["width"], c.width) << c.args;
        EXPECT_EQ(shape["height"], c.height) << c.args;
        EXPECT_EQ(shape["name"], c.name) << c.args;
        // The null default makes a missing `cornerRadius` equal to the null expected for a radius
        // of 0.
        EXPECT_EQ(node["graphics"].value("cornerRadius", json()), c.corner_radius) << c.args;
        // 10.8 and 1.8 have no exact binary form, so the scale needs a tolerance; the positions
        // come out as whole numbers and are compared exactly.
        EXPECT_NEAR(node["graphics"]["scaleX"].get<double>(), c.scale, 1e-5) << c.args;
        EXPECT_EQ(node["graphics"]["x"], c.x) << c.args;
        EXPECT_EQ(node["graphics"]["y"], 0.0) << c.args;
        EXPECT_EQ(node["graphics"]["showTransition"], json({{"animationType", {{"type", "fade"}}},
                                                            {"duration", 500},
                                                            {"easing", {{"type", "linear"}}},
                                                            {"direction", "backwards"}}));
        expect_add_subgraph(sink->sent().back(), studio, node);
    }
}

// The page's address serves as its name and as its audio device's name, and the source is tied to
// this session's client id. 1280x720 scales by 1.5 to fill the scene, as for the nested scene
// above.
TEST_F(StudioCommands, BrowserSourcesFitTheSceneAndJoinTheMonitor) {
    EXPECT_EQ(ok("add_browser_source", R"({"args":{"url":"https://page.test/","width":1280,"height":720}})"), nullptr);
    const auto studio = last_studio();
    const auto node = node_of_kind(studio, active_scene(), "browser");
    ASSERT_FALSE(node.is_null());
    EXPECT_EQ(node["graphics"]["scaleX"], 1.5);
    EXPECT_EQ(node["graphics"]["x"], 0.0);
    EXPECT_EQ(node["graphics"]["y"], 0.0);
    const auto& browser = source_in(studio, node["sourceId"]);
    EXPECT_EQ(browser["name"], "https://page.test/");
    EXPECT_EQ(browser["clientId"], state->session->client_ids().client_id);
    EXPECT_EQ(browser["audio"]["deviceName"], "https://page.test/");
    EXPECT_EQ(browser["audio"]["mixers"], json::array({"vod"}));
    EXPECT_EQ(browser["video"]["width"], 1280);
    EXPECT_EQ(browser["video"]["framerate"], 0.0);
    // The stream id is made separately from the source's id and key; none of them may stand in for
    // another.
    EXPECT_NE(browser["id"], browser["streamId"]);
    EXPECT_NE(browser["key"], browser["streamId"]);
    expect_add_subgraph(sink->sent().back(), studio, node);

    // Only a direct request removes it: removing its node prunes it.
    const std::string id = browser["id"];
    // A source that goes with its last node cannot be removed by itself. The refusal carries its
    // id, and the source is still there for `remove_node` to take away.
    EXPECT_EQ(refused("remove_source", json({{"id", id}}).dump()),
              graph_error("InvalidType", "Source does not require explicit removal", id));
    // The engines' answer aside (this build may not open pages), the removal is published and sent.
    invoke("remove_node", json({{"id", node["id"]}}).dump());
    EXPECT_FALSE(last_studio()["graph"]["sources"].contains(id));
    // Peers are told of the node only; no second message is sent for the source that was pruned
    // with it.
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"removeNode","id":"{}"}})", node["id"].get<std::string>()));
}

// A zero side would make the fit divide by zero, so it is refused while the graph is still
// untouched.
TEST_F(StudioCommands, ZeroSizesAreRefusedBeforeAnythingIsAdded) {
    const auto reply = refused("add_browser_source", R"({"args":{"url":"https://page.test/","width":0,"height":600}})");
    EXPECT_EQ(reply["Graph"]["inner"]["message"], "Cannot place a source of zero width or height");
    EXPECT_EQ(reply["Graph"]["inner"]["errorCode"], "InvalidType");
    // The width of 1 is not zero as given: sizes go down to an even number, so 1 becomes 0, just
    // as 101 became 100 above. The check must therefore come after the rounding. The height of 5
    // does not help, as a circle uses its width for both sides.
    EXPECT_EQ(refused("add_shape_source",
                      R"({"args":{"shapeType":"circle","color":[1,1,1,1],"width":1,"height":5,"cornerRadius":0}})")
                  ["Graph"]["inner"]["message"],
              "Cannot place a source of zero width or height");
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// Selecting a scene and hiding a node each publish the new state and send a short message with
// only the ids and values that changed.
TEST_F(StudioCommands, SelectSceneAndNodeVisibilityArePublishedAndSent) {
    const auto first = active_scene();
    ASSERT_EQ(ok("add_scene", R"({"name":"Second","dynamic":false})"), nullptr);
    std::string second;
    const auto shown = last_studio();
    for (const auto& [id, source] : shown["graph"]["sources"].items()) {
        if (source["name"] == "Second") second = id;
    }
    EXPECT_EQ(ok("select_scene", json({{"id", second}}).dump()), nullptr);
    EXPECT_EQ(last_studio()["settings"]["activeSceneId"], second);
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"setActiveSceneId","id":"{}"}})", second));

    // Goes back to the first scene, whose layout node is the one hidden next.
    EXPECT_EQ(ok("select_scene", json({{"id", first}}).dump()), nullptr);
    const auto layout_node = node_of_kind(last_studio(), first, "layout");
    const std::string node_id = layout_node["id"];
    EXPECT_EQ(ok("set_node_active", json({{"id", node_id}, {"active", false}}).dump()), nullptr);
    const auto hidden = last_studio()["graph"]["nodes"][node_id];
    EXPECT_EQ(hidden["active"], false);
    // Changing a node gives it a new key, and the message to peers carries that same key, so both
    // sides hold the same version of the node.
    EXPECT_NE(hidden["key"], layout_node["key"]);
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"setNodeActive","id":"{}","key":"{}","active":false}})",
                                               node_id, hidden["key"].get<std::string>()));
}

// New nodes go below the lowest sibling. When too little room is left there, the siblings are
// spaced out again first, and peers must do the same before they receive the new node.
TEST_F(StudioCommands, AFullParentIsRespacedAndThePeersAreToldFirst) {
    const auto scene = active_scene();
    src::ShapeSource low{.id = "low-shape",
                         .key = "k",
                         .name = "Low",
                         .color = {1, 1, 1, 1},
                         .width = 10,
                         .height = 10,
                         .shape_type = src::ShapeType::Rectangle};
    put(low, scene);
    with_studio([&](StudioState& s) {
        // Puts the sibling at 2, nearly at the bottom of the unsigned range, which leaves no room
        // for a full step of 0x100000 below it. It is set directly in the graph, so peers are sent
        // nothing.
        for (const auto& id : s.graph.node_ids_by([](const auto& n) { return n.source_id == "low-shape"; })) {
            (*s.graph.node_mut(id))->sort_order = 2;
        }
        return 0;
    });
    EXPECT_EQ(ok("add_shape_source",
                 R"({"args":{"shapeType":"rectangle","color":[1,1,1,1],"width":10,"height":10,"cornerRadius":0}})"),
              nullptr);
    const auto sent = sink->sent();
    ASSERT_EQ(sent.size(), 2u);
    // Only the parent's id is sent, so each peer works out the new spacing itself. The order of
    // the two messages matters: the added node's sort order was chosen against the re-spaced
    // siblings.
    EXPECT_EQ(sent[0], fmt::format(R"({{"type":"rebalanceNodeSortOrder","parentSourceId":"{}"}})", scene));
    EXPECT_EQ(json::parse(sent[1])["type"], "addSubgraph");
    // The new node sits below every re-spaced sibling.
    const auto studio = last_studio();
    // Starts at the largest value so that the first sibling always replaces it. The added node is
    // told from its siblings by being in the message just sent.
    std::uint32_t lowest_sibling = 0xFFFFFFFF;
    json added;
    for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
        if (node["parentSourceId"] != scene) continue;
        if (json::parse(sent[1])["subgraph"]["nodes"].contains(id)) {
            added = node;
        } else {
            lowest_sibling = std::min(lowest_sibling, node["sortOrder"].get<std::uint32_t>());
        }
    }
    ASSERT_FALSE(added.is_null());
    EXPECT_LT(added["sortOrder"].get<std::uint32_t>(), lowest_sibling);
    // Without the new spacing, only 0 and 1 were free below the sibling, so a value above 1 shows
    // that the node was placed after it.
    EXPECT_GT(added["sortOrder"].get<std::uint32_t>(), 1u);
}

// Scene selection and node visibility must also reach the media side as events, which name the
// nodes that go on or off the programme.
TEST_F(StudioCommands, SceneChangesAndActivationsReachTheMediaStreamManager) {
    // Subscribed before any edit, so no event can be missed; the ones from the set-up are drained
    // further down.
    auto events = state->media_stream_manager->emitter()->internal_subscribe();
    // A real clip is needed because the file is probed when it is added: ten frames of H.264 in a
    // Matroska file are enough.
    const auto video = encode(dir / "clip.mkv",
                              "videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=320,height=240,"
                              "framerate=30/1 ! x264enc speed-preset=ultrafast ! h264parse ! matroskamux");
    EXPECT_EQ(ok("add_file_source", json({{"filePath", video.string()}, {"isRemote", false}}).dump()), nullptr);
    std::string file_node;
    with_studio([&](StudioState& s) {
        s.graph.for_each_node_entry([&](const std::string&, const shared_lib::studio::node::Node& n) {
            if (s.graph.source_opt(n.source_id)->kind() == src::SourceKind::File) file_node = n.id;
        });
        return 0;
    });
    // Added after the file, which therefore lies in the first scene. With nothing in the new
    // scene, selecting it should only take nodes off the programme.
    const auto second = add_scene_named("Empty");
    // What the set-up's edits published is not under test.
    while (events.try_receive()) {}
    EXPECT_EQ(ok("select_scene", json({{"id", second}}).dump()), nullptr);
    // Read without waiting, so the event has to be out by the time the command has answered.
    auto changed = events.try_receive();
    ASSERT_TRUE(changed);
    const auto* scene_changed = std::get_if<shared_lib::media_stream::events::SceneChangedEvent>(&*changed);
    ASSERT_NE(scene_changed, nullptr);
    EXPECT_TRUE(scene_changed->activated.empty());
    // The first scene's layout and the file under it go off the programme.
    bool file_deactivated = false;
    for (const auto& entry : scene_changed->deactivated) file_deactivated |= entry.node.id == file_node;
    EXPECT_TRUE(file_deactivated);

    // The file's scene is no longer the active one, yet the change is still announced.
    EXPECT_EQ(ok("set_node_active", json({{"id", file_node}, {"active", false}}).dump()), nullptr);
    // The file's own events (its probe, its stream) may come in between on a
    // busy machine: the activation is the one under test.
    std::optional<shared_lib::media_stream::events::NodeActivationEvent> activation;
    while (auto event = events.try_receive()) {
        if (const auto* a = std::get_if<shared_lib::media_stream::events::NodeActivationEvent>(&*event)) {
            // Copied, since the event it points into ends with this turn of the loop.
            activation = *a;
            break;
        }
    }
    ASSERT_TRUE(activation);
    const auto* activated = &*activation;
    EXPECT_EQ(activated->node.id, file_node);
    EXPECT_FALSE(activated->node.active);
    EXPECT_EQ(activated->source.kind(), src::SourceKind::File);
}

// Follows a video file and then a sound file from disk into the graph: the name, the size, the
// frame or sample rate and which streams exist all come from probing the file.
TEST_F(StudioCommands, FileSourcesAreProbedAndPlaced) {
    // `add_file_source` takes no scene and works on the active one, so the new scene is selected
    // first; the file is then looked up directly under it.
    const auto scene = add_scene_named("Plain");
    ASSERT_EQ(ok("select_scene", json({{"id", scene}}).dump()), nullptr);
    const auto video = encode(dir / "clip one.mkv",
                              "videotestsrc num-buffers=30 ! video/x-raw,format=I420,width=1280,height=720,"
                              "framerate=30/1 ! x264enc speed-preset=ultrafast ! h264parse ! matroskamux");
    EXPECT_EQ(ok("add_file_source", json({{"filePath", video.string()}, {"isRemote", false}}).dump()), nullptr);
    auto studio = last_studio();
    const auto node = node_of_kind(studio, scene, "file");
    ASSERT_FALSE(node.is_null());
    const auto& file = source_in(studio, node["sourceId"]);
    // The shown name keeps its extension and its space, while the address in `deviceName` is a
    // file URI with the space written as `%20`.
    EXPECT_EQ(file["name"], "clip one.mkv");
    EXPECT_EQ(file["playbackState"], "stopped");
    EXPECT_EQ(file["video"]["deviceName"], "file://" + (dir / "clip%20one.mkv").string());
    EXPECT_EQ(file["video"]["width"], 1280);
    EXPECT_EQ(file["video"]["framerate"], 30.0);
    // The clip has no sound, so its audio part is missing or null.
    EXPECT_FALSE(file.contains("audio") && !file["audio"].is_null());
    EXPECT_EQ(node["graphics"]["scaleX"], 1.5);
    expect_add_subgraph(sink->sent().back(), studio, node);
    // A local file plays on the monitor until it goes.
    const std::string file_id = file["id"];
    // A local file is put on the monitor when it is added. Removing its node must take it off
    // again, which is checked below once the source has been pruned.
    EXPECT_EQ(state->audio_engine_settings->get_monitor_source_ids()->count(file_id), 1u);
    EXPECT_EQ(ok("remove_node", json({{"id", node["id"]}}).dump()), nullptr);
    EXPECT_FALSE(last_studio()["graph"]["sources"].contains(file_id));
    EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"removeNode","id":"{}"}})", node["id"].get<std::string>()));
    EXPECT_EQ(state->audio_engine_settings->get_monitor_source_ids()->count(file_id), 0u);

    const auto sound =
        encode(dir / "tone.wav", "audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2 ! wavenc");
    EXPECT_EQ(ok("add_file_source", json({{"filePath", sound.string()}, {"isRemote", false}}).dump()), nullptr);
    studio = last_studio();
    json audio_node;
    for (const auto& [id, n] : studio["graph"]["nodes"].items()) {
        if (source_in(studio, n["sourceId"])["name"] == "tone.wav") audio_node = n;
    }
    ASSERT_FALSE(audio_node.is_null());
    // Sound has nothing to draw, so its node has no `graphics` at all instead of an empty
    // placement.
    EXPECT_FALSE(audio_node.contains("graphics")) << audio_node;
    const auto& tone = source_in(studio, audio_node["sourceId"]);
    EXPECT_EQ(tone["audio"]["sampleRate"], 48000);
    EXPECT_EQ(tone["audio"]["volume"], 1.0);
    EXPECT_EQ(tone["audio"]["mixers"], json::array({"vod"}));
}

// Three ways to fail, at different steps: a remote address, a path with no last part to take a
// name from, and a file that exists but holds no media. All leave the state and the peers alone.
TEST_F(StudioCommands, FilesThatCannotBeAddedChangeNothing) {
    const auto events = studio_events().size();
    EXPECT_EQ(message_of(refused("add_file_source", R"({"filePath":"https://cdn.test/a.mp4","isRemote":true})")),
              "Remote URIs are not supported yet");
    EXPECT_EQ(message_of(refused("add_file_source", R"({"filePath":"/","isRemote":false})")),
              "Failed to get file name from URI");
    const auto notes = dir / "notes.txt";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // file is probed.
    std::ofstream(notes) << "plain text, not media\n";
    EXPECT_EQ(message_of(refused("add_file_source", json({{"filePath", notes.string()}, {"isRemote", false}}).dump())),
              "Failed to get media details");
    EXPECT_EQ(studio_events().size(), events);
    EXPECT_TRUE(sink->sent().empty());
}

// Opening a FIFO blocks until a writer comes, a folder or a device never
// ends as media: each is refused at once, and a command behind it in the
// page's order answers meanwhile.
TEST_F(StudioCommands, APathThatIsNoRegularFileIsRefusedWithoutHoldingOtherCommands) {
    const auto fifo = dir / "clip.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Lets go of an opener left waiting on the FIFO, should one be.
    struct Release {
        std::filesystem::path fifo;
        ~Release() {
            if (const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK); fd >= 0) ::close(fd);
        }
    } release{fifo};
    struct Case {
        std::filesystem::path path;
        const char* message;
    };
    const Case cases[] = {
        {fifo, "Not a regular file: a FIFO"},
        {dir.path(), "Not a regular file: a folder"},
        {"/dev/zero", "Not a regular file: a character device"},
    };
    const auto events = studio_events().size();
    for (const auto& c : cases) {
        // Dispatched by hand rather than through `ok` or `refused`, so the test can go on to
        // another command while this reply is still outstanding.
        auto [responder, added] = app_test::awaited_reply("add_file_source");
        webview::Invocation call{.command = "add_file_source",
                                 .args = json({{"filePath", c.path.string()}, {"isRemote", false}}).dump(),
                                 .window_label = "main",
                                 .webview_label = "main"};
        ASSERT_TRUE(app::commands::dispatch(*app, std::move(call), responder));
        // Dispatched after it, on the same command order.
        EXPECT_EQ(ok("is_app_state_ready"), nullptr) << c.path;
        const auto limit = shared_lib::utils::stretched(std::chrono::seconds(10));
        ASSERT_EQ(added.wait_for(limit), std::future_status::ready) << c.path;
        const auto reply = json::parse(added.get());
        EXPECT_EQ(reply["ok"], false) << reply;
        EXPECT_EQ(message_of(reply["error"]), c.message) << reply;
    }
    EXPECT_EQ(studio_events().size(), events);
    EXPECT_TRUE(sink->sent().empty());
}

// With the engine stopped, its message channel is closed. Text and images need the engine before
// they can be placed, so the failure must come back before the graph is changed.
TEST_F(StudioCommands, WithoutTheGraphicsEngineTextAndImagesAreRefused) {
    state->graphics_engine->stop();
    const auto closed = json({{"Graphics",
                               {{"Error",
                                 {{"errorCode", "Error"},
                                  {"errorType", "Graphics"},
                                  {"id", nullptr},
                                  {"message", "Failed to send graphics message, channel closed"}}}}}});
    EXPECT_EQ(refused("add_text_source", R"({"args":{"text":"Hi","fontSize":40,"fontColor":[1,1,1,1]}})"), closed);
    // No file was made at this path, yet the answer is the closed channel and not a file error.
    EXPECT_EQ(refused("add_image_source", R"({"filePath":"/pictures/logo.png","teamId":"team"})"), closed);
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

namespace on_air {

// Checks the picture and not just the published state. Each step changes one thing, so a colour
// that stays wrong points at the command just before it. `middle_becomes` is given the awaited
// colour and its answer is compared with the same one.
TEST_F(StudioOnAir, SelectingASceneAndHidingANodeChangeTheDrawnProgramme) {
    const auto first = active_scene();
    fill_with("[1,0,0,1]");
    EXPECT_EQ(middle_becomes(kRed), kRed) << "the red shape in the first scene";

    // The scene change alone takes the red shape off the programme.
    const auto second = add_scene_named("Blue");
    EXPECT_EQ(ok("select_scene", json({{"id", second}}).dump()), nullptr);
    // The red shape is still in the graph at this point; it is gone from the picture only because
    // its scene is not the active one.
    EXPECT_EQ(middle_becomes(kClear), kClear) << "the empty second scene on air";
    // Keeps the node's id, which the two visibility changes below need.
    const auto blue = fill_with("[0,0,1,1]");
    EXPECT_EQ(middle_becomes(kBlue), kBlue) << "the blue shape in the second scene";

    EXPECT_EQ(ok("set_node_active", json({{"id", blue}, {"active", false}}).dump()), nullptr);
    EXPECT_EQ(middle_becomes(kClear), kClear) << "the blue shape hidden";
    EXPECT_EQ(ok("set_node_active", json({{"id", blue}, {"active", true}}).dump()), nullptr);
    EXPECT_EQ(middle_becomes(kBlue), kBlue) << "the blue shape shown again";

    // Back to the first scene: its picture again, with no other edit after.
    EXPECT_EQ(ok("select_scene", json({{"id", first}}).dump()), nullptr);
    EXPECT_EQ(middle_becomes(kRed), kRed) << "the first scene back on air";
}

// Adds a text and a picture and checks that both are drawn, then that the picture was uploaded
// once with the session's token.
TEST_F(StudioOnAir, TextAndImageSourcesAreAddedAndDrawn) {
    // Must come before the image is added, as the upload carries this token in its `Authorization`
    // header.
    ASSERT_TRUE(state->session->set_auth_token("secret-token"));
    const auto scene = active_scene();
    EXPECT_EQ(ok("add_text_source", R"({"args":{"text":"\u2588\u2588","fontSize":300,"fontColor":[1,1,0,1]}})"),
              nullptr);
    const auto text = node_of_kind(last_studio(), scene, "text");
    ASSERT_FALSE(text.is_null()) << last_studio();
    EXPECT_EQ(source_in(last_studio(), text["sourceId"])["text"], "\u2588\u2588");
    constexpr Bgra kYellow{0, 255, 255, 255};
    // Counts pixels and asks for a minimum, since the exact size and place of the blocks depend on
    // the font. The colour is in blue, green, red, alpha order, so yellow is 0, 255, 255, 255.
    EXPECT_GE(pixels_become(kYellow, 400), 400u) << "the yellow blocks drawn";

    // Hides the text so that it cannot be what the middle pixel shows when the picture is checked.
    EXPECT_EQ(ok("set_node_active", json({{"id", text["id"]}, {"active", false}}).dump()), nullptr);
    const auto green = picture("Green Logo.png", "0xff00ff00");
    const auto url = service_.image_url("green-1.png");
    const auto image_id = add_image(green, url);
    ASSERT_FALSE(image_id.empty()) << last_studio();
    const auto image = source_in(last_studio(), image_id);
    // An image source's name drops the file extension, unlike the name of a file source.
    EXPECT_EQ(image["name"], "Green Logo");
    EXPECT_EQ(image["width"], 64);
    EXPECT_EQ(image["height"], 36);
    EXPECT_FALSE(node_of_kind(last_studio(), scene, "image").is_null());
    constexpr Bgra kGreen{0, 255, 0, 255};
    EXPECT_EQ(middle_becomes(kGreen), kGreen) << "the uploaded picture drawn";
    EXPECT_TRUE(std::filesystem::exists(local_copy(url))) << "kept under the address the service gave";

    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), std::vector<std::string>{"Bearer secret-token"});
}

// Two sources share one address and a third has its own. Removing one of the pair must delete
// nothing, while removing the third deletes its address at the service and its local copy.
TEST_F(StudioOnAir, RemovingOwnImagesDeletesOnlyAddressesNoSourceStillShows) {
    ASSERT_TRUE(state->session->set_auth_token("secret-token"));
    // The same picture is used for all three sources, so what is kept or deleted is decided by
    // address and not by content.
    const auto file = picture("logo.png", "0xff0000ff");
    const auto shared_url = service_.image_url("shared.png");
    const auto single_url = service_.image_url("single.png");
    const auto first = add_image(file, shared_url);
    const auto second = add_image(file, shared_url);
    const auto single = add_image(file, single_url);
    ASSERT_FALSE(first.empty() || second.empty() || single.empty()) << last_studio();
    ASSERT_TRUE(std::filesystem::exists(local_copy(shared_url)));
    ASSERT_TRUE(std::filesystem::exists(local_copy(single_url)));

    // Image sources go with their nodes. The engine takes edits in order:
    // once the second removal's deletion has come, the first one has been
    // handled too.
    const auto node_showing = [&](const std::string& source_id) {
        const auto studio = last_studio();
        for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
            if (node["sourceId"] == source_id) return id;
        }
        // An empty id matches no node, so `remove_node` would be refused and the `ok` check below
        // would report it.
        return std::string();
    };
    EXPECT_EQ(ok("remove_node", json({{"id", node_showing(first)}}).dump()), nullptr);
    EXPECT_EQ(ok("remove_node", json({{"id", node_showing(single)}}).dump()), nullptr);
    // Compared as a whole list: a deletion of the shared address, asked for first, would show up
    // here as well.
    EXPECT_EQ(service_.deletions(1), std::vector<std::string>{single_url});
    EXPECT_FALSE(std::filesystem::exists(local_copy(single_url)));
    EXPECT_TRUE(std::filesystem::exists(local_copy(shared_url))) << "still shown by another source";
}

// Leaving a studio releases its images in the engine but must not count as removing them: the
// local copy stays and the service gets no delete request.
TEST_F(StudioOnAir, LogoutLeavesTheStudioForANewOneAndKeepsItsImages) {
    ASSERT_TRUE(state->session->set_auth_token("secret-token"));
    const auto url = service_.image_url("kept.png");
    ASSERT_FALSE(add_image(picture("kept.png", "0xff0000ff"), url).empty());
    constexpr Bgra kBlueImage{255, 0, 0, 255};
    // Waits for the picture on air first, so the logout really has a drawn image to release.
    EXPECT_EQ(middle_becomes(kBlueImage), kBlueImage);

    EXPECT_EQ(ok("logout"), nullptr);
    // The engine draws the new studio's scene: its first shape shows. Edits
    // are taken in order, so the logout's release has been handled by then.
    fill_with("[1,0,0,1]");
    EXPECT_EQ(middle_becomes(kRed), kRed);
    EXPECT_TRUE(std::filesystem::exists(local_copy(url))) << "leaving a studio deletes none of its images";
    // Looks at every request the service got, the upload included, so a delete for any address
    // would fail the test.
    for (const auto& request : service_.requests()) EXPECT_NE(request.method, "DELETE") << request.target;
}

// With nothing recorded, the status is stopped and both lists are empty arrays rather than null,
// while the audio and video settings are already filled in.
TEST_F(StudioOnAir, TheRecorderStateAnswersItsSettingsAndStatus) {
    const auto reply = ok("get_recorder_state");
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["currentState"]["status"], "stopped");
    EXPECT_EQ(reply["currentState"]["outputs"], json::array());
    EXPECT_EQ(reply["completedOutputs"], json::array());
    EXPECT_EQ(reply["currentState"]["audioSettings"]["sampleRate"], 48000);
    EXPECT_EQ(reply["currentState"]["videoSettings"]["width"], 1920);
}

}  // namespace on_air
}  // namespace
}  // namespace app::commands::studio

// The font, shape colour, virtual background and theme commands through the
// dispatcher, on a real graphics engine (headless) and the installed fonts.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/studio_edit/utils.hpp"
#include "graphics_engine/graphics_engine.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/node/builder.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"
#include "support/studio_fixture.hpp"
#include "virtual_background/nn/parameters.hpp"

namespace app::commands::studio {
namespace {

using nlohmann::json;
namespace src = shared_lib::studio::source;
using shared_lib::studio::state::StudioState;

// Puts three sources into the active scene for the tests: the text "title", the shape "box" and
// the device "cam". Each starts with the key "k0", so a command that renews the key can be told
// from one that does not. Tests send commands through answer, read the result back with source,
// and compare it with what went out through sink and studio_events.
class Appearance : public studio_test::StudioCommands {
protected:
    // The source with a node in the active scene; with `drawn`, the engines
    // take it up as they do a source a command added.
    void put(src::Source source, bool drawn = true) {
        // The source becomes visible to the scene through this node; the graph keeps nodes and
        // sources apart, so both have to be put in.
        auto node = shared_lib::studio::node::NodeBuilder::from_source(source, scene, 0x800000)
                        .with_graphics(shared_lib::studio::node::GraphicsNodeData{})
                        .build();
        // A small graph with just the new pair, used as the diff for the engines. It has to hold
        // the same node and source that go into the studio below.
        const auto added = shared_lib::studio::graph::SourceGraph::from_iter({source}, {node});
        // Upserting means a second put with the same id replaces the source, which tests use to
        // reset or swap "cam". The 0 is there because with_studio hands back what the callback
        // returns.
        with_studio([&](StudioState& s) {
            s.graph.upsert_node(node);
            s.graph.upsert_source(source);
            return 0;
        });
        // Without drawing, the source exists in the studio state but the engines are never told of
        // it.
        if (!drawn) return;
        // Waits for the engines to finish, so a command sent right after put finds the source
        // already taken up.
        auto synced = boost::asio::co_spawn(runtime->executor(),
                                            studio_edit::utils::sync_resources(
                                                *state, shared_lib::studio::state::StudioStateDiff::add(added), {}, {},
                                                {}, {}, studio_edit::utils::EditOrigin::Own),
                                            boost::asio::use_future)
                          .get();
        ASSERT_TRUE(synced) << synced.error().message();
    }
    // The source as the studio holds it now, in its JSON form.
    json source(const std::string& id) {
        // Goes through the program's own JSON writer, so the fields have the names and forms that
        // commands and peers see. An id that is not in the graph gives a null value.
        return with_studio([&](StudioState& s) {
            auto found = s.graph.source(id);
            return found ? json::parse(shared_lib::json::to_text(**found).value()) : json();
        });
    }

    void SetUp() override {
        StudioCommands::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so without
        // this check the code below would run on a fixture that was not set up.
        if (IsSkipped() || HasFailure()) return;
        // Has to come before the puts, which place their nodes in this scene.
        scene = active_scene();
        // The width and height are starting values; the font commands measure the text again and
        // replace them.
        put(src::TextSource{.id = "title",
                            .key = "k0",
                            .name = "Title",
                            .text = "Hello there",
                            .font_size = 48.0f,
                            .font_color = {1, 1, 1, 1},
                            .width = 242,
                            .height = 36});
        put(src::ShapeSource{.id = "box",
                             .key = "k0",
                             .name = "Box",
                             .color = {1, 0, 0, 1},
                             .width = 100,
                             .height = 100,
                             .shape_type = src::ShapeType::Rectangle});
        // Not drawn: the commands under test need this camera in the studio state, and no engine
        // is asked to take it up.
        put(src::DevicesSource{.id = "cam",
                               .key = "k0",
                               .name = "Camera",
                               .client_id = "someone",
                               .stream_id = "s1",
                               .video =
                                   src::VideoSourceData{
                                       .device_name = "Camera", .width = 1280, .height = 720, .framerate = 30.0}},
            false);
    }

    // Folds a reply into one value that a test can compare directly. Success gives the bare value,
    // so nullptr in an expectation means "ok with nothing to return". A refusal gives {"refused":
    // error}, and an unknown command gives the text "no reply", which matches neither.
    json answer(const std::string& command, const json& args) {
        const auto reply = invoke(command, args.dump());
        if (!reply) return "no reply";
        return (*reply)["ok"] == true ? (*reply)["value"] : json{{"refused", (*reply)["error"]}};
    }

    // Id of the scene that was active when the test began; put places its nodes there.
    std::string scene;
};

// The form of a refusal whose error is plain text, as given for arguments that cannot be read.
json refusal(const std::string& text) { return {{"refused", text}}; }

// The form of an error from the studio graph, which is an object and carries the id that was asked
// for.
json graph_error(const char* code, const char* message, const char* id) {
    return {
        {"refused",
         {{"Graph", {{"inner", {{"errorCode", code}, {"errorType", "Graph"}, {"id", id}, {"message", message}}}}}}}};
}

// The same nesting for other kinds of error. The id is JSON so that it can be null: with
// "Graphics" and "Error" it builds {"refused":{"Graphics":{"Error":{...,"id":null,...}}}}.
json error_of(const char* kind, const char* variant, const char* code, const char* type, json id,
              const std::string& message) {
    return {{"refused",
             {{kind, {{variant, {{"errorCode", code}, {"errorType", type}, {"id", id}, {"message", message}}}}}}}};
}

// One call and the whole answer expected, in the form that answer gives.
struct Case {
    const char* command;
    json args;
    json reply;
};

TEST_F(Appearance, RefusalsChangeAndPublishNothing) {
    // Only the family and the weight vary between the rows; style and stretch stay valid so that
    // they cannot cause the refusal.
    const auto font = [](const char* family, const char* weight) {
        return json{{"familyName", family}, {"weight", weight}, {"style", "normal"}, {"stretch", "normal"}};
    };
    const json border = {{"enabled", true}, {"width", 2}, {"color", {0, 0, 0}}};
    // Radius and colour are passed as JSON, which lets a row send values the theme cannot hold,
    // such as 8.5 or -1, with every other field valid.
    const auto theme = [&](json corner_radius, json primary) {
        return json{{"primaryColor", primary}, {"variant", "bubble"},           {"fontName", "Inter"},
                    {"border", border},        {"cornerRadius", corner_radius}, {"applyToMedia", false}};
    };
    // The rows stop a command at different depths: arguments that cannot be read, a source that is
    // not there, and a source of the wrong kind. Array lengths are reported differently: a shape
    // colour with 3 of its 4 parts names the length it expects, while a theme colour with 4
    // instead of 3 says there are too many.
    const Case cases[] = {
        {"set_shape_color",
         {{"id", "box"}, {"color", {0, 0, 1}}},
         refusal(
             "invalid args `color` for command `set_shape_color`: invalid length 3, expected an array of length 4")},
        {"set_shape_color",
         {{"color", {0, 0, 1, 1}}},
         refusal("invalid args `id` for command `set_shape_color`: command set_shape_color missing required key id")},
        {"set_shape_color",
         {{"id", "title"}, {"color", {0, 0, 1, 1}}},
         graph_error("InvalidType", "Source is not a shape", "title")},
        {"set_shape_color",
         {{"id", "nope"}, {"color", {0, 0, 1, 1}}},
         graph_error("NotFound", "No source found", "nope")},
        {"set_virtual_background",
         {{"sourceId", "cam"}, {"virtualBackgroundData", {{"type", "blur"}}}},
         refusal("invalid args `virtualBackgroundData` for command `set_virtual_background`: unknown variant `blur`, "
                 "expected `Blur` or `Image`")},
        {"set_virtual_background",
         {{"sourceId", "cam"}, {"virtualBackgroundData", {{"type", "Image"}}}},
         refusal("invalid args `virtualBackgroundData` for command `set_virtual_background`: missing field `path`")},
        {"set_virtual_background",
         {{"sourceId", "cam"}, {"virtualBackgroundData", true}},
         refusal("invalid args `virtualBackgroundData` for command `set_virtual_background`: invalid type: boolean "
                 "`true`, expected internally tagged enum VirtualBackgroundData")},
        {"set_virtual_background",
         {{"sourceId", "nope"}, {"virtualBackgroundData", {{"type", "Blur"}}}},
         graph_error("NotFound", "No source found", "nope")},
        {"set_text_font_query",
         {{"id", "title"}, {"fontQuery", font("Inter", "400")}},
         refusal("invalid args `fontQuery` for command `set_text_font_query`: unknown variant `400`, expected one of "
                 "`100`, `200`, `300`, `normal`, `500`, `600`, `bold`, `800`, `900`")},
        // The query is checked first: an unknown family is refused before the source is looked up.
        {"set_text_font_query",
         {{"id", "nope"}, {"fontQuery", font("No Such Family", "normal")}},
         error_of("Generic", "InvalidType", "InvalidType", "Application", "nope",
                  "The requested font query is invalid")},
        {"set_text_font_query",
         {{"id", "box"}, {"fontQuery", font("Inter", "bold")}},
         graph_error("InvalidType", "Source is not a text", "box")},
        {"set_theme",
         {{"theme", theme(8.5, {0, 0, 1})}},
         refusal("invalid args `theme` for command `set_theme`: invalid type: floating point `8.5`, expected u32")},
        {"set_theme",
         {{"theme", theme(-1, {0, 0, 1})}},
         refusal("invalid args `theme` for command `set_theme`: invalid value: integer `-1`, expected u32")},
        {"set_theme",
         {{"theme", theme(4, {0, 0, 1, 1})}},
         refusal("invalid args `theme` for command `set_theme`: invalid length 4, expected fewer elements in array")},
    };
    // Has to exist before the loop, because the log line counted at the end is written while the
    // commands run.
    shared_lib::logging::LogCapture log;
    // The whole studio as text, so that any edit shows, even a renewed key on a source no row was
    // aimed at.
    const auto studio_text = [this] {
        return with_studio([](StudioState& s) { return shared_lib::studio::state::studio_state_to_text(s); });
    };
    const auto before = studio_text();
    for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), c.reply) << c.command << " " << c.args;
    EXPECT_EQ(studio_text(), before);
    // A refusal must be silent on both ways out: no studio event and nothing sent through the
    // sink.
    EXPECT_EQ(studio_events().size(), 0u);
    EXPECT_TRUE(sink->sent().empty());
    // Exactly one row gets as far as checking a font that does not exist. The row with weight
    // "400" fails while its arguments are read, and the one for "box" names a font that is
    // accepted.
    EXPECT_EQ(log.count(R"(Invalid font query, cannot be sanitized FontQuery { family_name: "No Such Family", )"
                        R"(weight: Normal, style: Normal, stretch: Normal })"),
              1u);
}

TEST_F(Appearance, FontQueryIsSanitisedMeasuredAndStored) {
    // DejaVu Sans Mono has normal and bold faces only.
    const json asked = {
        {"familyName", "DejaVu Sans Mono"}, {"weight", "100"}, {"style", "normal"}, {"stretch", "normal"}};
    // Weight "100" is a valid request that no installed face of this family meets, so the command
    // has to settle on another weight instead of refusing.
    EXPECT_EQ(answer("set_text_font_query", {{"id", "title"}, {"fontQuery", asked}}), nullptr);
    auto text = source("title");
    const auto stored = text["fontQuery"];
    EXPECT_EQ(stored["familyName"], "DejaVu Sans Mono");
    // Either face is accepted, so the test does not fix which one a request for "100" falls back
    // to. It does require that the stored weight is one that exists.
    EXPECT_TRUE(stored["weight"] == "normal" || stored["weight"] == "bold") << stored;
    EXPECT_EQ(text["text"], "Hello there");
    EXPECT_EQ(text["fontSize"], 48.0);
    const auto mono_width = text["width"].get<unsigned>();
    // The bound is loose: 48 * 5 = 240 pixels, or just under 22 for each of the eleven characters.
    EXPECT_GT(mono_width, 48u * 5);  // eleven monospaced characters at 48 px
    EXPECT_GT(text["height"].get<unsigned>(), 24u);
    // A new key marks the source as changed, though its text and font size stayed as they were.
    EXPECT_NE(text["key"], "k0");

    const auto sent = sink->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The message is compared as text, which fixes the order of its fields. Key, weight and size
    // are taken from the stored source, so what is sent must agree with what the studio holds.
    // Doubled braces are how fmt writes a single one.
    EXPECT_EQ(sent[0], fmt::format(R"({{"type":"setTextFontQuery","id":"title","key":"{}","fontQuery":)"
                                   R"({{"familyName":"DejaVu Sans Mono","weight":"{}","style":"normal",)"
                                   R"("stretch":"normal"}},"width":{},"height":{}}})",
                                   text["key"].get<std::string>(), stored["weight"].get<std::string>(),
                                   text["width"].dump(), text["height"].dump()));
    EXPECT_EQ(studio_events().size(), 1u);

    // The same text in a proportional face is narrower.
    EXPECT_EQ(answer("set_text_font_query",
                     {{"id", "title"},
                      {"fontQuery",
                       {{"familyName", "Inter"}, {"weight", "normal"}, {"style", "normal"}, {"stretch", "normal"}}}}),
              nullptr);
    text = source("title");
    EXPECT_EQ(text["fontQuery"]["familyName"], "Inter");
    // Comparing the two widths shows that the text was measured again in the new font, without
    // tying the test to exact font metrics.
    EXPECT_LT(text["width"].get<unsigned>(), mono_width);
    EXPECT_EQ(sink->sent().size(), 2u);
}

TEST_F(Appearance, ShapeColourIsPublishedOnceItsTextureIsRebuilt) {
    EXPECT_EQ(answer("set_shape_color", {{"id", "box"}, {"color", {0, 0, 1, 1}}}), nullptr);
    auto shape = source("box");
    // The command was sent whole numbers; they are held as floats, which the message below shows
    // as 0.0 and 1.0.
    EXPECT_EQ(shape["color"], json({0.0, 0.0, 1.0, 1.0}));
    ASSERT_EQ(sink->sent().size(), 1u);
    EXPECT_EQ(sink->sent()[0],
              fmt::format(R"({{"type":"setShapeColor","id":"box","key":"{}","color":[0.0,0.0,1.0,1.0]}})",
                          shape["key"].get<std::string>()));
    EXPECT_EQ(studio_events().size(), 1u);

    // Without the engine the edit stays, unpublished.
    state->graphics_engine->stop();
    // The texture is rebuilt after the edit is stored and before anything is published. With the
    // engine stopped, the rebuild fails and the answer is that error.
    EXPECT_EQ(
        answer("set_shape_color", {{"id", "box"}, {"color", {0.5, 0.25, 0, 1}}}),
        error_of("Graphics", "Error", "Error", "Graphics", nullptr, "Failed to send graphics message, channel closed"));
    const auto kept = source("box");
    // The edit is not rolled back: colour and key are both new, although the command answered an
    // error.
    EXPECT_EQ(kept["color"], json({0.5, 0.25, 0.0, 1.0}));
    EXPECT_NE(kept["key"], shape["key"]);
    // Still the one message and the one event from the first colour, so the failed change reached
    // nobody.
    EXPECT_EQ(sink->sent().size(), 1u);
    EXPECT_EQ(studio_events().size(), 1u);
}

TEST_F(Appearance, VirtualBackgroundIsPublishedBeforeItsPictureIsRead) {
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", {{"type", "Blur"}}}}),
              nullptr);
    auto cam = source("cam");
    EXPECT_EQ(cam["virtualBackground"], json({{"type", "Blur"}}));
    EXPECT_EQ(sink->sent().back(),
              fmt::format(R"({{"type":"setVirtualBackground","key":"{}","sourceId":"cam","virtualBackgroundData":)"
                          R"({{"type":"Blur"}}}})",
                          cam["key"].get<std::string>()));
    EXPECT_EQ(studio_events().size(), 1u);

    // null and a missing key both clear it; the change then has no data.
    for (const json& args :
         {json{{"sourceId", "cam"}, {"virtualBackgroundData", nullptr}}, json{{"sourceId", "cam"}}}) {
        // Gives the camera a blur again in each round, since otherwise the second round would
        // clear a background that was already gone. It also sets the key back to "k0".
        put(src::DevicesSource{.id = "cam",
                               .key = "k0",
                               .name = "Camera",
                               .client_id = "someone",
                               .stream_id = "s1",
                               .virtual_background = src::VirtualBackgroundBlur{}},
            false);
        EXPECT_EQ(answer("set_virtual_background", args), nullptr);
        cam = source("cam");
        EXPECT_TRUE(cam["virtualBackground"].is_null()) << cam;
        // When the background is cleared, the message leaves the data field out altogether; it
        // does not send null.
        EXPECT_EQ(sink->sent().back(), fmt::format(R"({{"type":"setVirtualBackground","key":"{}","sourceId":"cam"}})",
                                                   cam["key"].get<std::string>()));
    }

    // A source of another kind only takes the key.
    const auto title = source("title");
    // Accepted, not refused: unlike the shape and font commands, this one does not answer an error
    // for a source of the wrong kind.
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "title"}, {"virtualBackgroundData", {{"type", "Blur"}}}}),
              nullptr);
    auto changed = source("title");
    EXPECT_NE(changed["key"], title["key"]);
    // With the old key put back, comparing the whole source proves that nothing but the key had
    // changed.
    changed["key"] = title["key"];
    EXPECT_EQ(changed, title);

    // An unreadable picture is answered after the setting was stored and sent.
    const auto missing = (dir.path() / "missing.png").string();
    const json image = {{"type", "Image"}, {"path", missing}};
    // Counted just before the call, so the check below does not depend on how many commands ran
    // earlier in the test.
    const auto events = studio_events().size();
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", image}}),
              error_of("Graphics", "Error", "Error", "Graphics", nullptr,
                       "Failed to read image file: No such file or directory"));
    EXPECT_EQ(source("cam")["virtualBackground"], image);
    // One more event in spite of the error: the setting is published first, and only then is the
    // picture read.
    EXPECT_EQ(studio_events().size(), events + 1);
    EXPECT_EQ(json::parse(sink->sent().back())["virtualBackgroundData"], image);

    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the command opens the file.
    std::ofstream(dir.path() / "notes.png") << "not a picture";
    const json notes = {{"type", "Image"}, {"path", (dir.path() / "notes.png").string()}};
    // This file can be read, so the failure comes one step later, at decoding. The contents
    // decide, not the .png ending.
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", notes}}),
              error_of("Graphics", "Error", "Error", "Graphics", nullptr,
                       "Failed to load image from memory: unknown image format"));

    // The inspector's own pictures are the program's, from whatever folder it runs in.
    for (const char* name : {"../public/image-bg-1.jpg", "../public/image-bg-2.jpg"}) {
        const json picture = {{"type", "Image"}, {"path", name}};
        // A null answer means that the picture was found and decoded, because a failure in either
        // step would come back as an error, as above.
        EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", picture}}), nullptr)
            << name;
        // The path is kept as it was sent and not replaced by the place where the picture was
        // found.
        EXPECT_EQ(source("cam")["virtualBackground"], picture);
    }
}

TEST_F(Appearance, ABackdropIsTakenByEitherOfItsNamesAndKeptByTheNamePeersRead) {
    // The name a command sends, and the name under which it must be stored and passed on.
    struct Named {
        const char* sent;
        const char* stored;
    };
    // Both spellings of each colour are here: "green_backdrop" turns into "GreenScreen", while
    // "GreenScreen" stays as it is.
    const Named names[] = {{"green_backdrop", "GreenScreen"},
                           {"blue_backdrop", "BlueScreen"},
                           {"GreenScreen", "GreenScreen"},
                           {"BlueScreen", "BlueScreen"}};
    // No picture there: the answer is the read error, after the setting was
    // stored and sent.
    const auto missing = (dir.path() / "missing.png").string();
    for (const auto& name : names) {
        // The sensitivity goes along to show that the other fields pass through unchanged while
        // the name is rewritten.
        const json image = {{"type", "Image"}, {"path", missing}, {"backdrop", name.sent}, {"sensitivity", 40}};
        EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", image}}),
                  error_of("Graphics", "Error", "Error", "Graphics", nullptr,
                           "Failed to read image file: No such file or directory"))
            << name.sent;
        // Equal to the request except for the backdrop, so any other difference in the stored
        // setting fails.
        json stored = image;
        stored["backdrop"] = name.stored;
        EXPECT_EQ(source("cam")["virtualBackground"], stored) << name.sent;
        // What is sent carries the rewritten name too, never the alternative spelling.
        EXPECT_EQ(json::parse(sink->sent().back())["virtualBackgroundData"], stored) << name.sent;
    }
    // Taken before the refused call: "green" is neither of the accepted spellings, so reading the
    // argument fails and the count must not move.
    const auto sent = sink->sent().size();
    EXPECT_EQ(answer("set_virtual_background",
                     {{"sourceId", "cam"},
                      {"virtualBackgroundData", {{"type", "Image"}, {"path", missing}, {"backdrop", "green"}}}}),
              refusal("invalid args `virtualBackgroundData` for command `set_virtual_background`: unknown variant "
                      "`green`, expected one of `GreenScreen`, `BlueScreen`, `green_backdrop`, `blue_backdrop`"));
    EXPECT_EQ(sink->sent().size(), sent);
}

TEST_F(Appearance, ThemeIsStoredRenewedAndAnsweredAsTheSettings) {
    // fontColor is given as text, which is no colour at all. The command must neither refuse it
    // nor keep it, since it works out the font colour itself.
    json theme = {{"primaryColor", {1, 1, 0}},  {"variant", "bubble"},
                  {"fontName", "DejaVu Serif"}, {"border", {{"enabled", true}, {"width", 3}, {"color", {0, 0, 0}}}},
                  {"cornerRadius", 12},         {"applyToMedia", true},
                  {"fontColor", "ignored"}};
    // Display names renew only when they are shown: off, the font may change
    // with a camera in the studio.
    with_studio([](StudioState& s) { return s.settings.display_names = false; });
    // Replaces the camera with a text source of the same id, which leaves the studio without a
    // camera for the first change.
    put(src::TextSource{.id = "cam", .key = "k0", .name = "no camera yet"}, false);
    const auto settings = answer("set_theme", {{"theme", theme}});
    // Stops here if the command was refused, because the checks below read fields of the settings.
    ASSERT_TRUE(settings.contains("theme")) << settings;
    json written = theme;
    written.erase("fontColor");
    written["primaryColor"] = {1.0, 1.0, 0.0};
    written["border"]["color"] = {0.0, 0.0, 0.0};
    // The font colour is derived from the primary colour, and a light one such as yellow gives
    // black text.
    written["fontColor"] = {0, 0, 0};  // black on yellow
    EXPECT_EQ(settings["theme"], written);
    // The answer is the whole settings object, not just the theme that was sent.
    EXPECT_EQ(settings["activeSceneId"], scene);
    ASSERT_EQ(sink->sent().size(), 1u);
    EXPECT_EQ(json::parse(sink->sent()[0]), json({{"type", "setTheme"}, {"theme", written}}));
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. It fixes
    // the field order and the float form, which the parsed comparison above cannot see.
    EXPECT_EQ(sink->sent()[0].rfind(
                  R"({"type":"setTheme","theme":{"fontColor":[0.0,0.0,0.0],"primaryColor":[1.0,1.0,0.0],)", 0),
              0u)
        << sink->sent()[0];
    EXPECT_EQ(studio_events().size(), 1u);

    // With a camera, a change that renews the audio avatars renews them (a
    // camera that is seen has none) and answers the settings like the others.
    put(src::DevicesSource{.id = "cam",
                           .key = "k0",
                           .name = "Camera",
                           .client_id = "someone",
                           .stream_id = "s1",
                           .video = src::VideoSourceData{.device_name = "Camera", .width = 1280, .height = 720}},
        false);
    // One theme field and its new value.
    struct Step {
        const char* field;
        json value;
    };
    // Each value differs from the theme set before, where they were true, "DejaVu Serif" and 12,
    // so no step repeats what is already stored.
    const Step steps[] = {
        {"applyToMedia", false},
        {"fontName", "Inter"},
        {"cornerRadius", 13},
    };
    for (const auto& step : steps) {
        // The theme is changed in place, so the steps add up and each call differs from the one
        // before in a single field.
        theme[step.field] = step.value;
        const auto reply = answer("set_theme", {{"theme", theme}});
        EXPECT_EQ(reply["theme"][step.field], step.value) << step.field << ": " << reply;
    }
    EXPECT_EQ(with_studio([](StudioState& s) { return s.settings.theme; }).corner_radius, 13u);
    // One message for the first theme and one for each of the three steps: 1 + 3 = 4. The events
    // add up the same way, so renewing avatars adds none of its own.
    EXPECT_EQ(sink->sent().size(), 4u);
    EXPECT_EQ(studio_events().size(), 4u);
    // "cam" has video again, so it is seen and must not have been given an avatar source.
    EXPECT_FALSE(with_studio([](StudioState& s) { return s.graph.source_opt("bg_avatar_cam") != nullptr; }));
}

// Parameters installed in the data folder that cannot be used: the program
// builds no segmentation network (the one it carries stands in only when
// none are installed).
class AppearanceWithoutNetwork : public Appearance {
protected:
    // The files are written in this hook and not in SetUp, because the state already exists when
    // the base SetUp returns, and by then the parameters would be too late.
    void before_state() override {
        const auto data = dir.path() / "data";
        // Opening an ofstream does not create missing folders, so without this no file would be
        // written.
        std::filesystem::create_directories(data);
        // Both formats get a file that is too short, so neither can serve in place of the other.
        for (const auto type : {virtual_background::TensorDataType::F32, virtual_background::TensorDataType::F16})
            std::ofstream(virtual_background::nn::parameters::parameter_blob_path(data, type), std::ios::binary)
                << "short";
    }
};

// The user who chooses blur or a picture is told why the camera stays as
// it is; the choice is stored and sent all the same, and the key of a
// backdrop, which needs no network, is answered as before.
TEST_F(AppearanceWithoutNetwork, BlurAndReplacementAnswerWhyTheyCannotRun) {
    const json blur = {{"type", "Blur"}};
    const json picture = {{"type", "Image"}, {"path", "../public/image-bg-1.jpg"}};
    // Blur and a picture without a backdrop both need the network, so both must give the same
    // reason. The picture is one that loads in the test with a network, which leaves the network
    // as the cause.
    for (const json& background : {blur, picture}) {
        const auto events = studio_events().size();
        const auto reply =
            answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", background}});
        const auto message = reply["refused"]["Graphics"]["Error"]["message"];
        // If the error has another shape, the lookup above gives null; stopping here prints the
        // whole reply instead of failing on the conversion.
        ASSERT_TRUE(message.is_string()) << reply;
        // Only the start of the message is compared, since it goes on with where the parameters
        // are, and that folder differs from run to run.
        EXPECT_EQ(
            message.get<std::string>().rfind("Failed to create BackgroundEffnetV1 model: Virtual background error: "
                                             "segmentation parameters at ",
                                             0),
            0U)
            << message;
        // The choice is stored, announced as one event and sent, even though the answer was an
        // error.
        EXPECT_EQ(source("cam")["virtualBackground"], background);
        EXPECT_EQ(studio_events().size(), events + 1);
        EXPECT_EQ(json::parse(sink->sent().back())["virtualBackgroundData"], background);
    }
    // The same picture that was refused above is accepted once a backdrop is named.
    const json keyed = {{"type", "Image"}, {"path", "../public/image-bg-1.jpg"}, {"backdrop", "GreenScreen"}};
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}, {"virtualBackgroundData", keyed}}), nullptr);
    // Clearing the background needs no network either, so the user can always go back to the plain
    // camera.
    EXPECT_EQ(answer("set_virtual_background", {{"sourceId", "cam"}}), nullptr);
}

}  // namespace
}  // namespace app::commands::studio

/*
 * Checks the JSON text of studio state changes in both directions through two helpers: text_of
 * writes a change, and reread reads a text and writes the result back, or returns the reader's
 * message behind "error: ". Each test is a table of cases with one loop over it. The two writing
 * tables send each expected text through both helpers, so one literal pins writer and reader
 * together. The other two start from received texts and compare what an accepted form is written
 * back as, or the message a refused form gives. Small builders supply a graph and a source whose
 * own JSON is spliced into the expected texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"

// The payloads of the source, media and node changes and the records they
// embed, byte for byte as peers write them, and the exact refusals a peer
// sees for each malformed payload.

// Named so that its cases and writers stay apart from those of the other
// payload and change tests wherever they are compiled together.
namespace change_payload_media_test {
namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;
using media_types::AudioMixerId;
namespace c = shared_lib::studio::state::change;

// The loops use the text twice, as what the change must be written as and as input for the reader.
// It therefore has to be in the exact written form: no spaces, keys in written order, absent
// optional members left out.
struct WriteCase {
    StateChange change;
    std::string text;
};

struct ReadCase {
    std::string input;
    std::string written;  // what the change read from `input` is written as
};

struct ErrorCase {
    std::string input;
    // Holds the reader's bare message; the loop puts "error: " in front, because reread returns
    // refusals that way.
    std::string error;
};

// Records a refusal as a test failure on the spot, with the writer's message. The check is an
// EXPECT because GoogleTest's fatal ASSERT forms need a function that returns void.
std::string text_of(const StateChange& change) {
    auto text = state_change_to_text(change);
    // The ternary keeps error() from being asked of a result that holds a text. The writer's error
    // gives its text through a call, message(), while the reader's error below has a plain member,
    // message.
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
    // A refused change gives an empty text, so the caller's comparison with a non-empty text fails
    // too and the rest of the table still runs.
    return text.value_or("");
}

// The change read from `text`, written again; or the reading error.
std::string reread(std::string_view text) {
    auto change = state_change_from_text(text);
    // The prefix keeps the outcomes apart, since a written change starts with a brace. The test of
    // refusals relies on it: a malformed text that was accepted would come back as JSON and fail
    // the comparison.
    if (!change) return "error: " + change.error().message;
    // Comparing texts spares the tests a comparison of StateChange values; a member that the
    // reader dropped or altered shows up as a difference in the bytes.
    return text_of(*change);
}

// One camera shown once: a graph with one entry per map writes the same
// bytes every time.
graph::SourceGraph one_camera() {
    // The fixture is local, so each call starts from a new graph and builds the same contents. A
    // test can keep the text of one graph and compare it with changes made from other calls.
    GraphFixture f;
    f.camera("cam", 1280, 720, "peer");
    f.place("n-cam", "cam").in("main");
    return f.graph;
}

// Stands for a whole source wherever a payload carries one: the source of updateSource, the
// newSource of switchNodeDevice and the source inside a new placeholder. Members not named here
// keep the defaults of the struct.
source::Source browser_source() {
    return source::BrowserSource{.id = "web",
                                 .key = "k",
                                 .name = "Page",
                                 .url = "https://example.com/page",
                                 .video = graph_test::video(1280, 720)};
}

// Writes a nested value by itself, so that its text can be spliced into an expected payload. The
// bytes of that value come from the same codec on both sides, so these rows fix where it stands
// and that it is embedded unchanged, not its inner form.
template <typename T>
std::string json_of(const T& v) {
    // There is no fallback here, so only values that the codec can write may be passed in.
    return json::to_text(v).value();
}

// Where a payload has a case to choose, it has several rows: an optional member set and unset, a
// list empty and filled, different kinds of crop.
TEST(ChangePayloadMedia, EachKindIsWrittenWithItsKeysInOrder) {
    // One text serves four rows, two of switchNodeDevice and two of addSubgraph, though each row
    // builds its own graph; this holds because one_camera yields equal contents on each call.
    const std::string graph = json_of(one_camera());
    const std::string web = json_of(browser_source());
    // With both optional members set, "backdrop" and "sensitivity" follow "path". GreenScreen is
    // written with its capitals, unlike names such as "paused" or "circle". In the plain image
    // below both keys vanish and no null takes their place.
    source::VirtualBackgroundImage green{"/images/bg.png", source::BackDrop::GreenScreen, 40};
    source::VirtualBackgroundImage plain{"/images/bg.png", std::nullopt, std::nullopt};
    // The braces fill members by position, so the rows also fix the declared order of each change:
    // SetVirtualBackground takes the key before the source id, SetBrowserUrl the id before the
    // key. Swapping two neighbouring strings would still compile, but "k" would then land under
    // "sourceId" and the text would differ. Number forms are pinned too: 4294967295, the largest
    // u32, is written in full, and 0.1f appears as 0.1, where a float widened to double first
    // would give 0.10000000149011612.
    const std::vector<WriteCase> cases = {
        // Family A: id, key and one value.
        {c::SetBrowserUrl{"web", "k", "https://example.com/page"},
         R"({"type":"setBrowserUrl","id":"web","key":"k","url":"https://example.com/page"})"},
        {c::SetFileLooping{"f", "k", true}, R"({"type":"setFileLooping","id":"f","key":"k","looping":true})"},
        {c::SetFilePlaybackState{"f", "k", source::PlaybackState::Paused},
         R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":"paused"})"},
        {c::SetFileRestartWhenShown{"f", "k", false},
         R"({"type":"setFileRestartWhenShown","id":"f","key":"k","restartWhenShown":false})"},
        {c::SetFileHideWhenDone{"f", "k", true},
         R"({"type":"setFileHideWhenDone","id":"f","key":"k","hideWhenDone":true})"},
        {c::SetAudioVolume{"mic", "k", 1.0}, R"({"type":"setAudioVolume","id":"mic","key":"k","volume":1.0})"},
        {c::SetAudioVolume{"mic", "k", 0.5}, R"({"type":"setAudioVolume","id":"mic","key":"k","volume":0.5})"},
        {c::SetAudioEchoCancellation{"mic", "k", true},
         R"({"type":"setAudioEchoCancellation","id":"mic","key":"k","echoCancellation":true})"},
        {c::SetAudioNoiseSuppression{"mic", "k", false},
         R"({"type":"setAudioNoiseSuppression","id":"mic","key":"k","noiseSuppression":false})"},
        {c::SetAudioAutoGainControl{"mic", "k", true},
         R"({"type":"setAudioAutoGainControl","id":"mic","key":"k","autoGainControl":true})"},
        {c::SetAudioSourceMixers{"mic", "k", {AudioMixerId::Monitor, AudioMixerId::Vod}},
         R"({"type":"setAudioSourceMixers","id":"mic","key":"k","mixers":["vod","monitor"]})"},
        {c::SetAudioSourceMixers{"mic", "k", {}},
         R"({"type":"setAudioSourceMixers","id":"mic","key":"k","mixers":[]})"},
        {c::SetScreenShowCursor{"scr", "k", true},
         R"({"type":"setScreenShowCursor","id":"scr","key":"k","showCursor":true})"},
        {c::SetScreenEnableAudio{"scr", "k", false},
         R"({"type":"setScreenEnableAudio","id":"scr","key":"k","enableAudio":false})"},
        // Family B: the muting client only when there is one.
        {c::SetAudioMute{"mic", "k", true, std::nullopt},
         R"({"type":"setAudioMute","id":"mic","key":"k","mute":true})"},
        {c::SetVideoMute{"cam", "k", false, "client-2"},
         R"({"type":"setVideoMute","id":"cam","key":"k","mute":false,"mutedByClientId":"client-2"})"},
        // Family C.
        {c::SetCameraResolution{"cam", "k", 1280, 720},
         R"({"type":"setCameraResolution","id":"cam","key":"k","width":1280,"height":720})"},
        {c::SetVideoDimensions{"cam", "k", 4294967295u, 0},
         R"({"type":"setVideoDimensions","id":"cam","key":"k","width":4294967295,"height":0})"},
        // The remaining media payloads.
        {c::SetAudioDevice{"mic", "k", "USB Mic", 48000, 2},
         R"({"type":"setAudioDevice","id":"mic","key":"k","deviceName":"USB Mic","sampleRate":48000,"channels":2})"},
        {c::SetVirtualBackground{"k", "cam", std::nullopt},
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam"})"},
        {c::SetVirtualBackground{"k", "cam", source::VirtualBackgroundBlur{}},
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam","virtualBackgroundData":{"type":"Blur"}})"},
        {c::SetVirtualBackground{"k", "cam", green},
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam","virtualBackgroundData":)"
         R"({"type":"Image","path":"/images/bg.png","backdrop":"GreenScreen","sensitivity":40}})"},
        {c::SetVirtualBackground{"k", "cam", plain},
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam","virtualBackgroundData":)"
         R"({"type":"Image","path":"/images/bg.png"}})"},
        {c::SetSourcesError{{{"cam", "k1"}, {"mic", "k2"}}, source::SourceError::DeviceRemovedError},
         R"({"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"cam","key":"k1"},)"
         R"({"type":"IdKeyPair","id":"mic","key":"k2"}],"error":"deviceRemovedError"})"},
        {c::SetSourcesError{{{"cam", "k1"}}, std::nullopt},
         R"({"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"cam","key":"k1"}]})"},
        {c::UpdateFileSourcesPlaybackState{{{"f", "k1"}}, {{"n-f", "k2"}}, source::PlaybackState::Stopped},
         R"({"type":"updateFileSourcesPlaybackState","sources":[{"type":"IdKeyPair","id":"f","key":"k1"}],)"
         R"("hiddenNodes":[{"type":"IdKeyPair","id":"n-f","key":"k2"}],"playbackState":"stopped"})"},
        {c::SwitchNodeDevice{one_camera(), std::nullopt},
         R"({"type":"switchNodeDevice","updatedSubgraph":)" + graph + "}"},
        {c::SwitchNodeDevice{one_camera(), browser_source()},
         R"({"type":"switchNodeDevice","updatedSubgraph":)" + graph + R"(,"newSource":)" + web + "}"},
        {c::UpdateSource{browser_source()}, R"({"type":"updateSource","source":)" + web + "}"},
        // Source properties.
        {c::RemoveSource{"s"}, R"({"type":"removeSource","id":"s"})"},
        {c::SetSourceName{"s", "k", "Intro \"1\""},
         R"({"type":"setSourceName","id":"s","key":"k","name":"Intro \"1\""})"},
        // Quote, backslash and control characters escaped; other bytes as they stand.
        {c::SetSourceName{"s", "k", "a\\b\b\f\n\r\t\x01\x1f\x7f\u00e9/"},
         R"({"type":"setSourceName","id":"s","key":"k","name":"a\\b\b\f\n\r\t\u0001\u001f)"
         "\x7f\u00e9/\"}"},
        {c::SetTextFontColor{"t", "k", {1.0f, 0.5f, 0.0f, 1.0f}},
         R"({"type":"setTextFontColor","id":"t","key":"k","fontColor":[1.0,0.5,0.0,1.0]})"},
        {c::SetTextFontSize{"t", "k", 48.0f, 400, 90},
         R"({"type":"setTextFontSize","id":"t","key":"k","fontSize":48.0,"width":400,"height":90})"},
        {c::SetTextText{"t", "k", "Hello\nworld", 400, 90},
         R"({"type":"setTextText","id":"t","key":"k","text":"Hello\nworld","width":400,"height":90})"},
        {c::SetShapeColor{"sh", "k", {0.0f, 0.0f, 1.0f, 0.5f}},
         R"({"type":"setShapeColor","id":"sh","key":"k","color":[0.0,0.0,1.0,0.5]})"},
        {c::SetShapeType{"sh", "k", source::ShapeType::Circle},
         R"({"type":"setShapeType","id":"sh","key":"k","shapeType":"circle"})"},
        // Node changes.
        {c::SetNodeTransform{"n", "k", 10.0f, -20.5f, 45.0f, 1.5f, 2.0f},
         R"({"type":"setNodeTransform","id":"n","key":"k","x":10.0,"y":-20.5,"rotation":45.0,"scaleX":1.5,"scaleY":2.0})"},
        {c::SetNodeSortOrder{"n", 4294967295u}, R"({"type":"setNodeSortOrder","id":"n","sortOrder":4294967295})"},
        {c::SetNodeAlpha{"n", "k", 0.5f}, R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":0.5})"},
        {c::SetNodeActive{"n", "k", false}, R"({"type":"setNodeActive","id":"n","key":"k","active":false})"},
        {c::SetNodeEffects{"n", "k", {}}, R"({"type":"setNodeEffects","id":"n","key":"k","effects":[]})"},
        {c::SetNodeEffects{"n", "k", {node::BlurEffect{8.0f, true}, node::BlurEffect{0.5f, false}}},
         R"({"type":"setNodeEffects","id":"n","key":"k","effects":[{"type":"blur","radius":8.0,"active":true},)"
         R"({"type":"blur","radius":0.5,"active":false}]})"},
        {c::SetNodeCrop{"n", "k", node::UserCrop{0.1f, 0.2f, 0.0f, 0.0f}},
         R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"userCrop","left":0.1,"right":0.2,"top":0.0,"bottom":0.0}})"},
        {c::SetNodeCrop{"n", "k", node::RectCrop{1.0f, 2.0f, 300.0f, 200.0f}},
         R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"rect","x":1.0,"y":2.0,"width":300.0,"height":200.0}})"},
        {c::SetNodeCrop{"n", "k", node::CropFit{}},
         R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"fit"}})"},
        {c::SetNodeCrop{"n", "k", node::CropFill{}},
         R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"fill"}})"},
        {c::SetNodeCrop{"n", "k", node::CropStretch{}},
         R"({"type":"setNodeCrop","id":"n","key":"k","crop":{"type":"stretch"}})"},
        {c::RebalanceNodeSortOrder{"main"}, R"({"type":"rebalanceNodeSortOrder","parentSourceId":"main"})"},
        {c::RemoveNode{"n"}, R"({"type":"removeNode","id":"n"})"},
        {c::SetNodeCornerRadius{"n", "k", std::nullopt}, R"({"type":"setNodeCornerRadius","id":"n","key":"k"})"},
        {c::SetNodeCornerRadius{"n", "k", node::CornerRadius{1.0f, 2.0f, 3.0f, 4.0f}},
         R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":)"
         R"({"topLeft":1.0,"topRight":2.0,"bottomRight":3.0,"bottomLeft":4.0}})"},
        {c::SetNodeBorder{"n", "k", std::nullopt}, R"({"type":"setNodeBorder","id":"n","key":"k"})"},
        {c::SetNodeBorder{"n", "k", node::GraphicsNodeBorder{4, {1.0f, 0.0f, 0.0f}}},
         R"({"type":"setNodeBorder","id":"n","key":"k","border":{"width":4,"color":[1.0,0.0,0.0]}})"},
        {c::SetNodeName{"n", "k", "Left"}, R"({"type":"setNodeName","id":"n","key":"k","name":"Left"})"},
        {c::AddSubgraph{one_camera(), std::nullopt}, R"({"type":"addSubgraph","subgraph":)" + graph + "}"},
        {c::AddSubgraph{one_camera(), LayoutChange{"lay", "k", source::LayoutName::SpotlightRight}},
         R"({"type":"addSubgraph","subgraph":)" + graph +
             R"(,"layout":{"id":"lay","key":"k","layoutName":"spotlightRight"}})"},
    };
    // The checks are not fatal, so one bad row does not hide the rest; the "type" in the printed
    // texts tells which row failed.
    for (const auto& [change, expected] : cases) {
        // The writer alone: key order, number form and omitted members must match to the byte.
        // Mixers given as Monitor, Vod are expected as ["vod","monitor"], so the order in the
        // initialiser does not count.
        EXPECT_EQ(text_of(change), expected);
        // The reader, then the writer: a member lost on reading would be missing from the second
        // text. As the line above checks the writer on the same row, a failure only here points at
        // the reader.
        EXPECT_EQ(reread(expected), expected);
    }
}

TEST(ChangePayloadMedia, SharedRecordsAreWrittenInTheirOwnForm) {
    // Starts from the defaults and sets members one by one. The variant is not set, yet the
    // expected text has "variant":"bubble", so that value has to come from the default.
    Theme dark;
    dark.primary_color = {0.0f, 0.0f, 0.0f};
    dark.font_name = "Inter";
    dark.border = ThemeBorder{true, 2, {0.5f, 0.25f, 1.0f}};
    dark.corner_radius = 8;
    dark.apply_to_media = true;
    // The copy is taken when dark is complete, which leaves the primary colour as the only
    // difference and lets both rows share theme_rest. A member set on dark below this line would
    // not reach light.
    Theme light = dark;
    // White makes the writer emit a black font colour, while the black of dark gives a white one,
    // so the pair pins both ends of the derivation.
    light.primary_color = {1.0f, 1.0f, 1.0f};
    // Ends in two braces, one for the theme and one for the change, so the rows add nothing behind
    // it.
    const std::string theme_rest = R"("variant":"bubble","fontName":"Inter",)"
                                   R"("border":{"enabled":true,"width":2,"color":[0.5,0.25,1.0]},)"
                                   R"("cornerRadius":8,"applyToMedia":true}})";
    // The new key k2 comes before the previous key k1: the second member is written as "nodeKey",
    // the third as "prevNodeKey". Both are strings, so a swap would compile and only the text
    // would show it.
    NewPlaceholder placeholder{"n-cam", "k2", "k1", browser_source()};
    // Lists and optional members differ when they hold nothing. An empty list is still written, as
    // "layouts":[] or "placeholders":[], while a scene id without a value leaves no key. The
    // reader keeps the same distinction: "placeholders":null is refused in the test of refusals
    // below.
    const std::vector<WriteCase> cases = {
        // The font colour is derived from the primary colour on every write.
        {c::SetTheme{dark},
         R"({"type":"setTheme","theme":{"fontColor":[1.0,1.0,1.0],"primaryColor":[0.0,0.0,0.0],)" + theme_rest},
        {c::SetTheme{light},
         R"({"type":"setTheme","theme":{"fontColor":[0.0,0.0,0.0],"primaryColor":[1.0,1.0,1.0],)" + theme_rest},
        {c::SetSceneTransition{SceneTransition::Fade},
         R"({"type":"setSceneTransition","sceneTransition":{"type":"fade"}})"},
        {c::SetLayoutSettings{}, R"({"type":"setLayoutSettings","layouts":[]})"},
        {c::SetLayoutSettings{{{source::LayoutName::PipBottom, LayoutGroup::MultiCam, true},
                               {source::LayoutName::SoloMargin, LayoutGroup::SingleCam, false}}},
         R"({"type":"setLayoutSettings","layouts":[{"name":"pipBottom","group":"multiCam","isGroupDefault":true},)"
         R"({"name":"soloMargin","group":"singleCam","isGroupDefault":false}]})"},
        {c::UnassignSource{"cam", std::nullopt, {}}, R"({"type":"unassignSource","id":"cam","placeholders":[]})"},
        {c::UnassignSource{"cam", "main", {placeholder}},
         R"({"type":"unassignSource","id":"cam","sceneId":"main","placeholders":)"
         R"([{"nodeId":"n-cam","nodeKey":"k2","prevNodeKey":"k1","source":)" +
             json_of(browser_source()) + "}]}"},
    };
    for (const auto& [change, expected] : cases) {
        EXPECT_EQ(text_of(change), expected);
        // The written font colour passes through the reader here as well; it comes back the same
        // because it is worked out anew from the primary colour.
        EXPECT_EQ(reread(expected), expected);
    }
}

// The right side of a row is in written form, so it shows what a looser input is normalised to:
// null optional members vanish, 1 becomes 1.0 for a float, and nested arrays become objects with
// keys.
TEST(ChangePayloadMedia, AcceptedFormsReadAsTheWrittenChange) {
    // The form without a muting client. Three inputs must come to it: the key left out, the key
    // holding null, and the array with null as its last element.
    const std::string mute = R"({"type":"setAudioMute","id":"s","key":"k","mute":true})";
    const std::string errors = R"({"type":"setSourcesError","sources":[{"type":"IdKeyPair","id":"a","key":"b"}]})";
    // Its row has "Looping" with a capital as an unknown key: the string under it is neither read
    // as the flag nor refused for its kind.
    const std::string looping = R"({"type":"setFileLooping","id":"f","key":"k","looping":true})";
    // Reached from the array form and from an object whose type is the number 33. That number
    // depends on how the kinds are numbered, so renumbering them breaks this row and the one with
    // 24 for setAudioVolume.
    const std::string alpha = R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":0.5})";
    const std::string no_radius = R"({"type":"setNodeCornerRadius","id":"n","key":"k"})";
    // Closes the theme but not the change, so the row adds the last brace on both sides; the text
    // of the same name in the previous test closes both.
    const std::string theme_rest = R"("variant":"bubble","fontName":"Inter",)"
                                   R"("border":{"enabled":false,"width":0,"color":[0.0,0.0,0.0]},)"
                                   R"("cornerRadius":0,"applyToMedia":false})";
    // An array has a slot for each member, so an optional one needs an explicit null there, while
    // an object may leave its key out; ["setAudioMute","s","k",true] is refused in the next test.
    // Mixers are numbered from 0 in the order vod, streaming, twitch, monitor: 2 gives twitch,
    // {"streaming":null} gives streaming, and the set then writes streaming first, whatever the
    // input order.
    const ReadCase cases[] = {
        // Optional values: missing and null are both none.
        {mute, mute},
        {R"({"type":"setAudioMute","id":"s","key":"k","mute":true,"mutedByClientId":null})", mute},
        {R"(["setAudioMute","s","k",true,null])", mute},
        {R"(["setVideoMute","s","k",true,null])", R"({"type":"setVideoMute","id":"s","key":"k","mute":true})"},
        {R"({"type":"setSourcesError","sources":[["a","b"]],"error":null})", errors},
        {R"({"type":"setVirtualBackground","key":"k","sourceId":"cam","virtualBackgroundData":null})",
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam"})"},
        {R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":null})", no_radius},
        {R"(["setNodeCornerRadius","n","k",null])", no_radius},
        // Id-key pairs: "type" is not read, whatever it holds; an array pair reads alike.
        {R"({"type":"setSourcesError","sources":[{"id":"a","key":"b"}]})", errors},
        {R"({"type":"setSourcesError","sources":[{"key":"b","type":"x","id":"a"}]})", errors},
        // Keys are matched exactly; other keys are passed over, however often.
        {R"({"extra":1,"type":"setFileLooping","id":"f","extra":[2],"key":"k","looping":true,"Looping":"x"})", looping},
        {R"({"type":"removeSource","id":"s","key":"k"})", R"({"type":"removeSource","id":"s"})"},
        // Numbers: integers read as floats; floats keep their shortest form.
        {R"({"type":"setAudioVolume","id":"s","key":"k","volume":1})",
         R"({"type":"setAudioVolume","id":"s","key":"k","volume":1.0})"},
        {R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":1})",
         R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":1.0})"},
        {R"({"type":"setTextFontSize","id":"t","key":"k","fontSize":48,"width":400,"height":90})",
         R"({"type":"setTextFontSize","id":"t","key":"k","fontSize":48.0,"width":400,"height":90})"},
        {R"({"type":"setTextFontColor","id":"t","key":"k","fontColor":[1,0,0,1]})",
         R"({"type":"setTextFontColor","id":"t","key":"k","fontColor":[1.0,0.0,0.0,1.0]})"},
        {R"({"type":"setNodeSortOrder","id":"n","sortOrder":4294967295})",
         R"({"type":"setNodeSortOrder","id":"n","sortOrder":4294967295})"},
        // Mixers form a set: repeats count once, the set's order is written.
        {R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":["monitor","vod","vod"]})",
         R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":["vod","monitor"]})"},
        {R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":[]})",
         R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":[]})"},
        // A mixer may also be named by its position inside a held document.
        {R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":[2,{"streaming":null}]})",
         R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":["streaming","twitch"]})"},
        // Name enumerations also read from a one-key object.
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":{"paused":null}})",
         R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":"paused"})"},
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":{"stopped":{}}})",
         R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":"stopped"})"},
        {R"({"type":"setShapeType","id":"sh","key":"k","shapeType":"circle"})",
         R"({"type":"setShapeType","id":"sh","key":"k","shapeType":"circle"})"},
        // Array and numeric-tag forms.
        {R"(["setNodeAlpha","n","k",0.5])", alpha},
        {R"({"type":33,"id":"n","key":"k","alpha":0.5})", alpha},
        {R"([24,"s","k",0.25])", R"({"type":"setAudioVolume","id":"s","key":"k","volume":0.25})"},
        {R"(["setVirtualBackground","k","cam",{"path":"/bg.png","type":"Image","sensitivity":null}])",
         R"({"type":"setVirtualBackground","key":"k","sourceId":"cam","virtualBackgroundData":{"type":"Image","path":"/bg.png"}})"},
        // A received font colour is passed over; the written one is derived again.
        {R"({"type":"setTheme","theme":{"fontColor":[0,0,0],"primaryColor":[0,0,0],)" + theme_rest + "}",
         R"({"type":"setTheme","theme":{"fontColor":[1.0,1.0,1.0],"primaryColor":[0.0,0.0,0.0],)" + theme_rest + "}"},
    };
    // The input is added to the message because a failed comparison prints only the two written
    // texts, and several rows share the same one.
    for (const auto& [input, written] : cases) EXPECT_EQ(reread(input), written) << input;
}

// Splices the value in as raw JSON, so a string has to bring its own quotes. The quoted "vod"
// gives "mixers":"vod", which is refused because a single name is not a sequence.
std::string mixers_with(std::string_view value) {
    return R"({"type":"setAudioSourceMixers","id":"s","key":"k","mixers":)" + std::string(value) + "}";
}

// The colour is the last member of a nested border, hence the two closing braces. The members
// before it are valid, so the colour is the only possible fault.
std::string border_color(std::string_view value) {
    return R"({"type":"setNodeBorder","id":"n","key":"k","border":{"width":4,"color":)" + std::string(value) + "}}";
}

// Here the colour stands directly in the payload and one brace closes it. Four channels are
// needed, so [1,0,0], enough for a border, is too short.
std::string font_color(std::string_view value) {
    return R"({"type":"setTextFontColor","id":"t","key":"k","fontColor":)" + std::string(value) + "}";
}

// Builds the list that follows an unknown tag: each tag in backquotes, separated by commas. Taking
// the tags from kStateChangeTags keeps the row right when a kind is added, but it also means that
// the row does not pin their spelling or order.
std::string all_tags() {
    std::string out = "`" + std::string(kStateChangeTags[0]) + "`";
    // The first tag was placed before the loop so that no separator leads the list, which needs at
    // least one kind. kStateChangeKinds must not exceed the number of tags, or the index leaves
    // the table.
    for (std::size_t i = 1; i < kStateChangeKinds; ++i) out += ", `" + std::string(kStateChangeTags[i]) + "`";
    return out;
}

TEST(ChangePayloadMedia, RefusalsNameTheFirstFault) {
    // Serves as a valid first element: ["updateSource",web,{}] must get past the source before the
    // surplus element is reported as length 2 against 1.
    const std::string web = json_of(browser_source());
    // These names are in alphabetical order, unlike the layout names below. In both lists the
    // order is part of the checked message, so a new name has to be put in its right place.
    const std::string source_kinds =
        "`banner`, `browser`, `comment`, `devices`, `file`, `group`, `image`, `layout`, `placeholder`, `scene`, "
        "`screen`, `shape`, `text`";
    const std::string layout_names =
        "`solo`, `soloMargin`, `group`, `cropped`, `cinema`, `newsLeft`, `newsRight`, `screenLeft`, `screenRight`, "
        "`spotlightLeft`, `spotlightRight`, `pipTop`, `pipBottom`";
    // The rows show an order of precedence: the tag, then the members present, then the first
    // missing one. In the first row the bad alpha stands in front, yet the unknown tag is named;
    // {"type":"setNodeAlpha","alpha":true} names the boolean although id and key are missing.
    // Lengths leave out the tag, so ["setNodeAlpha","n","k",0.5,1] counts 4 against 3. The list of
    // accepted names changes shape too: one stands alone, two are joined by "or", and three or
    // more follow "one of".
    const ErrorCase cases[] = {
        // The tag is read first, where it stands; a payload fault after it.
        {R"({"alpha":"x","type":"nope","type":"setNodeAlpha"})",
         "unknown variant `nope`, expected one of " + all_tags()},
        {R"({"alpha":"x","type":"setNodeAlpha","type":"nope"})", "duplicate field `type`"},
        {R"({"alpha":"x","id":"n"})", "missing field `type`"},
        {R"({"type":1.5,"id":"n"})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"type":true,"id":"n"})", "invalid type: boolean `true`, expected variant identifier"},
        {R"([["removeNode"],"n"])", "invalid type: sequence, expected variant identifier"},
        {R"({"type":"setNodeAlpha","alpha":"x"})", "invalid type: string \"x\", expected f32"},
        // Missing and repeated keys; the entries' own faults come first.
        {R"({"type":"setFileLooping","Id":"f","key":"k","looping":true})", "missing field `id`"},
        {R"({"type":"updateFileSourcesPlaybackState","playbackState":"playing"})", "missing field `sources`"},
        {R"({"type":"setAudioDevice","id":"m","key":"k","deviceName":"USB"})", "missing field `sampleRate`"},
        {R"({"type":"setNodeTransform","id":"n","key":"k"})", "missing field `x`"},
        {R"({"type":"setNodeAlpha","id":"n","key":"k","Alpha":0.5})", "missing field `alpha`"},
        {R"({"type":"setNodeAlpha","alpha":true})", "invalid type: boolean `true`, expected f32"},
        {R"({"type":"setBrowserUrl","id":"b","url":"x","key":"k","url":"x"})", "duplicate field `url`"},
        {R"({"type":"setNodeName","id":"n","id":"n","key":"k","name":"a"})", "duplicate field `id`"},
        {R"({"type":"setNodeCornerRadius","id":"n","key":"k","cornerRadius":null,"cornerRadius":null})",
         "duplicate field `cornerRadius`"},
        {R"({"type":"setAudioMute","id":"s","key":"k","mutedByClientId":null,"mute":true,"mutedByClientId":"c"})",
         "duplicate field `mutedByClientId`"},
        // Array forms: too short names the variant, too long the element count.
        {R"(["setAudioMute","s","k",true])",
         "invalid length 3, expected struct variant StateChange::SetAudioMute with 4 elements"},
        {R"(["setAudioMute","s","k",true,null,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["setVideoMute","s","k",true])",
         "invalid length 3, expected struct variant StateChange::SetVideoMute with 4 elements"},
        {R"(["setBrowserUrl","b","k"])",
         "invalid length 2, expected struct variant StateChange::SetBrowserUrl with 3 elements"},
        {R"(["setNodeAlpha","n","k",0.5,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["removeNode"])", "invalid length 0, expected struct variant StateChange::RemoveNode with 1 element"},
        {R"(["updateSource",)" + web + ",{}]", "invalid length 2, expected 1 element in sequence"},
        {R"(["setAudioDevice","m","k","USB",48000])",
         "invalid length 4, expected struct variant StateChange::SetAudioDevice with 5 elements"},
        // Value kinds.
        {R"({"type":"setCameraResolution","id":"c","key":"k","width":-1,"height":1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"type":"setCameraResolution","id":"c","key":"k","width":4294967296,"height":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"setCameraResolution","id":"c","key":"k","width":1.5,"height":1})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"type":"setTextText","id":"t","key":"k","text":"a","width":1920.0,"height":1})",
         "invalid type: floating point `1920.0`, expected u32"},
        {R"({"type":"setNodeSortOrder","id":"n","sortOrder":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {R"({"type":"setAudioVolume","id":"s","key":"k","volume":null})", "invalid type: null, expected f64"},
        {R"({"type":"setAudioVolume","id":"s","key":"k","volume":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"type":"setNodeAlpha","id":"n","key":"k","alpha":"0.5"})", "invalid type: string \"0.5\", expected f32"},
        {R"({"type":"setFileLooping","id":"f","key":"k","looping":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"setFileLooping","id":"f","key":"k","looping":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"setBrowserUrl","id":"b","key":["k"],"url":"x"})", "invalid type: sequence, expected a string"},
        // Name enumerations.
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":"rewinding"})",
         "unknown variant `rewinding`, expected one of `playing`, `stopped`, `paused`"},
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":1})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":{}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"setFilePlaybackState","id":"f","key":"k","playbackState":{"playing":null,"paused":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"setSourcesError","sources":[],"error":"deviceLost"})",
         "unknown variant `deviceLost`, expected `deviceRemovedError`"},
        {R"({"type":"setShapeType","id":"sh","key":"k","shapeType":"Circle"})",
         "unknown variant `Circle`, expected `rectangle` or `circle`"},
        {mixers_with(R"("vod")"), "invalid type: string \"vod\", expected a sequence"},
        {mixers_with(R"(["vod","radio"])"),
         "unknown variant `radio`, expected one of `vod`, `streaming`, `twitch`, `monitor`"},
        {mixers_with("[4]"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        // Colours: four channels for text and shapes, three for a border.
        {font_color("[1,0,0]"), "invalid length 3, expected an array of length 4"},
        {font_color("[1,0,0,1,0]"), "invalid length 5, expected 4 elements in sequence"},
        {font_color(R"("#ff0000")"), "invalid type: string \"#ff0000\", expected an array of length 4"},
        {font_color(R"([1,0,"0",1])"), "invalid type: string \"0\", expected f32"},
        {border_color("[1,0]"), "invalid length 2, expected an array of length 3"},
        {border_color("[1,0,0,0]"), "invalid length 4, expected 3 elements in sequence"},
        {border_color("null"), "invalid type: null, expected an array of length 3"},
        // Id-key pairs.
        {R"({"type":"setSourcesError","sources":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"setSourcesError","sources":[["a"]]})",
         "invalid length 1, expected struct IdKeyPair with 2 elements"},
        {R"({"type":"setSourcesError","sources":[["a","b","c"]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"setSourcesError","sources":[["a","b"],"a:b"]})",
         "invalid type: string \"a:b\", expected struct IdKeyPair"},
        {R"({"type":"setSourcesError","sources":[{"id":"a","id":"b","key":"k"}]})", "duplicate field `id`"},
        {R"({"type":"updateFileSourcesPlaybackState","sources":[],"hiddenNodes":[{"id":"n"}],"playbackState":"paused"})",
         "missing field `key`"},
        // New placeholders.
        {R"({"type":"unassignSource","id":"s","placeholders":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"unassignSource","id":"s","placeholders":[["n","k2","k1"]]})",
         "invalid length 3, expected struct NewPlaceholder with 4 elements"},
        {R"({"type":"unassignSource","id":"s","placeholders":[{"nodeId":"n","prevNodeKey":"k1"}]})",
         "missing field `nodeKey`"},
        {R"({"type":"unassignSource","id":"s","placeholders":[{"nodeId":"n","nodeId":"m"}]})",
         "duplicate field `nodeId`"},
        {R"({"type":"unassignSource","id":"s","placeholders":[7]})",
         "invalid type: integer `7`, expected struct NewPlaceholder"},
        // Layout change.
        {R"({"type":"addSubgraph","layout":"pipTop"})",
         "invalid type: string \"pipTop\", expected struct LayoutChange"},
        {R"({"type":"addSubgraph","layout":["l","k"]})",
         "invalid length 2, expected struct LayoutChange with 3 elements"},
        {R"({"type":"addSubgraph","layout":{"id":"l","key":"k","layoutName":"pipMiddle"}})",
         "unknown variant `pipMiddle`, expected one of " + layout_names},
        {R"({"type":"addSubgraph","layout":{"id":"l","key":"k"}})", "missing field `layoutName`"},
        // Node records.
        {R"({"type":"setNodeCrop","id":"n","key":"k","crop":null})",
         "invalid type: null, expected internally tagged enum Crop"},
        {R"({"type":"setNodeEffects","id":"n","key":"k","effects":null})", "invalid type: null, expected a sequence"},
        // Whole sources pass their reader's refusals on unchanged.
        {R"({"type":"updateSource","source":{"type":"hologram","id":"x"}})",
         "unknown variant `hologram`, expected one of " + source_kinds},
        {R"({"type":"switchNodeDevice","newSource":null})", "missing field `updatedSubgraph`"},
    };
    // If a text were accepted, the left side would be its JSON, so the failure shows what was
    // read. The input tells apart rows that expect the same message.
    for (const auto& [input, error] : cases) EXPECT_EQ(reread(input), "error: " + error) << input;
}

}  // namespace
}  // namespace change_payload_media_test

// The payloads of the graph, scene, studio, client, banner, text and shape
// changes, byte for byte, and the texts with which peers' payloads are refused.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/studio/node/corner_radius.hpp"
#include "shared_lib/studio/node/crop.hpp"
#include "shared_lib/studio/node/graphics_node.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/settings.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
namespace c = shared_lib::studio::state::change;

constexpr std::string_view kEmptyGraph = R"({"nodes":{},"sources":{}})";

// Gives the text of a nested value for splicing into expected payloads. Those rows check where the
// value stands and that it is embedded unchanged, while its inner bytes come from the codec on
// both sides. The theme and the ticker banner are spelled out as literals below, so for these two
// the inner bytes are fixed as well.
template <typename T>
std::string json_of(const T& v) {
    // There is no branch for a refusal, so only values that can be written belong here.
    // kPlaceholder makes this call before main, when no test is running that could report a
    // failure.
    return json::to_text(v).value();
}

// Turns both outcomes of writing into a text, so the caller needs a single comparison. A refused
// writing starts with "refused: ", a refused reading in read_back with "error: ", and a written
// change with a brace, so the output of a failed test tells which direction stopped.
std::string written(const StateChange& change) {
    auto text = state_change_to_text(change);
    // The writer's error gives its text through a call, the reader's in read_back through a plain
    // member of the same name; the two are different types.
    return text ? *text : "refused: " + text.error().message();
}

// What a received text reads as, in the form this program writes it back.
std::string read_back(std::string_view text) {
    auto change = state_change_from_text(text);
    // A text that reads well still goes through the writer, so a change that is accepted but
    // cannot be written comes out as "refused: " and not as a match. Ignored input, such as an
    // unknown key, leaves no trace in the result, which is how the tests see that it was passed
    // over.
    return change ? written(*change) : "error: " + change.error().message;
}

// A small source for the payloads that carry a whole one, such as assignSourceToNewPlaceholder,
// unassignSource and joinGuest. Its id p1 is also written by hand as the map key in
// kPlaceholderGraph, so the two have to change together.
source::Source placeholder_source() {
    return source::Source(source::PlaceholderSource{.id = "p1", .key = "pk", .name = "Guest", .link_id = "link-1"});
}

// Makes a graph with one source and no nodes. With a single entry the order of the map cannot
// affect the text, which lets the graph be compared byte for byte.
graph::SourceGraph graph_of(const source::Source& s) {
    graph::SourceGraph g;
    // Files the source under its own id, so that key and contents agree; for p1 the text becomes
    // {"nodes":{},"sources":{"p1":...}}.
    g.sources.insert_or_assign(s.id(), s);
    return g;
}

// Members not named here keep their defaults. The addClient row takes its expected text from
// json_of on an equal client, so it pins the wrapping under "client" and not the client's own
// form.
Client guest_client() { return Client{.display_name = "Ann", .id = "c1", .key = "ck", .role = Role::Guest}; }

// No font colour is set, because it is worked out on writing: the black primary colour is what
// makes kTheme start with [1.0,1.0,1.0]. The variant is not set either and is written as "bubble".
// A value changed here needs the same change in kTheme.
Theme dark_theme() {
    return Theme{.primary_color = {0.0f, 0.0f, 0.0f},
                 .font_name = "Inter",
                 .border = ThemeBorder{true, 2, {0.5f, 0.25f, 1.0f}},
                 .corner_radius = 8,
                 .apply_to_media = true};
}

// The numbers 1920, 80 and 3 all differ, so width, height and sort order cannot change places
// unnoticed. kTicker is the text of this banner, and the accepted forms of a banner are compared
// with it as well.
source::BannerSource ticker() {
    return source::BannerSource{.id = "b1",
                                .key = "bk",
                                .content = "News",
                                .width = 1920,
                                .height = 80,
                                .sort_order = 3,
                                .banner_type = source::BannerType::Ticker};
}

// Runs the codec while the globals are being set up, before main. Within one source file, globals
// like these are initialised in the order of their definitions, so this one has to stand above
// kPlaceholderGraph, which reads it. Across source files there is no such order, so the codec must
// not depend on a global elsewhere that is itself filled at run time.
const std::string kPlaceholder = json_of(placeholder_source());
// The key "p1" must match the id in placeholder_source, as graph_of files the source under that
// id. Of the two last braces, the first closes the sources and the second the graph.
const std::string kPlaceholderGraph = R"({"nodes":{},"sources":{"p1":)" + kPlaceholder + "}}";
// Holds just the theme object, so the rows wrap it in the change themselves. It is the expected
// result both of writing dark_theme and of reading a theme whose font colour was sent as black.
const std::string kTheme =
    R"({"fontColor":[1.0,1.0,1.0],"primaryColor":[0.0,0.0,0.0],"variant":"bubble","fontName":"Inter",)"
    R"("border":{"enabled":true,"width":2,"color":[0.5,0.25,1.0]},"cornerRadius":8,"applyToMedia":true})";
// Starts with "type":"banner", which is written although the reader passes over it: a banner
// without it, or with "x" in its place, comes back as this exact text. The enclosing addBanner
// change has a "type" of its own one level up.
const std::string kTicker =
    R"({"type":"banner","id":"b1","key":"bk","content":"News","width":1920,"height":80,"sortOrder":3,"bannerType":"ticker"})";

struct Written {
    // The rows fill each change by position, so the order of its members matters:
    // AssignSource{"a","b",...} sends "a" to "prevSourceId" and "b" to "nextSourceId", and
    // SetTextNodeScale takes the node id, the source id and then the key. Neighbouring strings
    // could be swapped without a compile error; their different values make the text show it.
    StateChange change;
    // The keys follow no single pattern and have to be copied exactly: setLayout calls its target
    // "sourceId" where setSourceName has "id", and the three changes that set a sort order carry
    // no "key".
    std::string text;
};

// Every kind of these payloads, with every optional member present and absent:
// the exact bytes written, and the same change read back from them.
TEST(ChangePayloadStudio, EachKindIsWrittenInItsExactBytes) {
    // The text of the query comes from json_of, so its row fixes that "fontQuery" stands between
    // "key" and "width", not how the query itself is spelled.
    const fonts::FontQuery font{"Inter", fonts::FontWeight::Bold, fonts::FontStyle::Italic, fonts::FontStretch::Normal};
    // Absent optional members are written in two ways. A missing corner radius, border, scene id,
    // layout, link id or subgraph leaves its key out, but renameClient and setClientAvatar write
    // "headline":null and "url":null. A writer that treated them all alike would fail one group or
    // the other. An empty graph is not an absent one: setActiveBanner with SourceGraph{} writes a
    // subgraph with empty nodes and sources, and with nullopt it writes no subgraph at all.
    const std::vector<Written> cases = {
        {c::SetNodeActive{"n1", "k1", false}, R"({"type":"setNodeActive","id":"n1","key":"k1","active":false})"},
        {c::SetNodeAlpha{"n1", "k1", 0.5f}, R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":0.5})"},
        {c::SetNodeLockAspectRatio{"n1", "k1", true},
         R"({"type":"setNodeLockAspectRatio","id":"n1","key":"k1","lockAspectRatio":true})"},
        {c::SetNodeCrop{"n1", "k1", node::UserCrop{0.1f, 0.2f, 0.0f, 0.0f}},
         R"({"type":"setNodeCrop","id":"n1","key":"k1","crop":{"type":"userCrop","left":0.1,"right":0.2,"top":0.0,"bottom":0.0}})"},
        {c::SetNodeCrop{"n1", "k1", node::RectCrop{1.0f, 2.0f, 30.5f, 40.0f}},
         R"({"type":"setNodeCrop","id":"n1","key":"k1","crop":{"type":"rect","x":1.0,"y":2.0,"width":30.5,"height":40.0}})"},
        {c::SetNodeCrop{"n1", "k1", node::CropStretch{}},
         R"({"type":"setNodeCrop","id":"n1","key":"k1","crop":{"type":"stretch"}})"},
        {c::SetNodeEffects{"n1", "k1", {node::BlurEffect{4.0f, true}}},
         R"({"type":"setNodeEffects","id":"n1","key":"k1","effects":[{"type":"blur","radius":4.0,"active":true}]})"},
        {c::SetNodeEffects{"n1", "k1", {}}, R"({"type":"setNodeEffects","id":"n1","key":"k1","effects":[]})"},
        {c::SetNodeName{"n1", "k1", "Cam"}, R"({"type":"setNodeName","id":"n1","key":"k1","name":"Cam"})"},
        {c::SetNodeCornerRadius{"n1", "k1", node::CornerRadius{1.0f, 2.0f, 3.0f, 4.5f}},
         R"({"type":"setNodeCornerRadius","id":"n1","key":"k1","cornerRadius":{"topLeft":1.0,"topRight":2.0,"bottomRight":3.0,"bottomLeft":4.5}})"},
        {c::SetNodeCornerRadius{"n1", "k1", std::nullopt}, R"({"type":"setNodeCornerRadius","id":"n1","key":"k1"})"},
        {c::SetNodeBorder{"n1", "k1", node::GraphicsNodeBorder{4, {1.0f, 0.0f, 0.0f}}},
         R"({"type":"setNodeBorder","id":"n1","key":"k1","border":{"width":4,"color":[1.0,0.0,0.0]}})"},
        {c::SetNodeBorder{"n1", "k1", std::nullopt}, R"({"type":"setNodeBorder","id":"n1","key":"k1"})"},
        {c::SetNodeTransform{"n1", "k1", 10.0f, -20.5f, 90.0f, 1.5f, 2.0f},
         R"({"type":"setNodeTransform","id":"n1","key":"k1","x":10.0,"y":-20.5,"rotation":90.0,"scaleX":1.5,"scaleY":2.0})"},
        {c::SetSourceName{"s1", "k1", "Screen"}, R"({"type":"setSourceName","id":"s1","key":"k1","name":"Screen"})"},
        {c::SetLayout{"l1", "k1", source::LayoutName::SpotlightRight},
         R"({"type":"setLayout","sourceId":"l1","key":"k1","layoutName":"spotlightRight"})"},
        {c::SetNodeSortOrder{"n1", 4294967295u}, R"({"type":"setNodeSortOrder","id":"n1","sortOrder":4294967295})"},
        {c::RebalanceNodeSortOrder{"scene-1"}, R"({"type":"rebalanceNodeSortOrder","parentSourceId":"scene-1"})"},
        {c::SetSceneSortOrder{"scene-1", 2}, R"({"type":"setSceneSortOrder","id":"scene-1","sortOrder":2})"},
        {c::RebalanceSceneSortOrder{}, R"({"type":"rebalanceSceneSortOrder"})"},
        {c::RemoveNode{"n1"}, R"({"type":"removeNode","id":"n1"})"},
        {c::RemoveSource{"s1"}, R"({"type":"removeSource","id":"s1"})"},
        {c::SetActiveSceneId{"scene-2"}, R"({"type":"setActiveSceneId","id":"scene-2"})"},
        {c::AddSubgraph{graph::SourceGraph{}, std::nullopt},
         R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}}})"},
        {c::AddSubgraph{graph_of(placeholder_source()), LayoutChange{"l1", "k2", source::LayoutName::NewsLeft}},
         R"({"type":"addSubgraph","subgraph":)" + kPlaceholderGraph +
             R"(,"layout":{"id":"l1","key":"k2","layoutName":"newsLeft"}})"},
        {c::SetSceneTransition{SceneTransition::Fade},
         R"({"type":"setSceneTransition","sceneTransition":{"type":"fade"}})"},
        {c::SetLayoutSettings{{LayoutSetting{source::LayoutName::Solo, LayoutGroup::SingleCam, true},
                               LayoutSetting{source::LayoutName::PipBottom, LayoutGroup::Media, false}}},
         R"({"type":"setLayoutSettings","layouts":[{"name":"solo","group":"singleCam","isGroupDefault":true},)"
         R"({"name":"pipBottom","group":"media","isGroupDefault":false}]})"},
        {c::SetLayoutSettings{{}}, R"({"type":"setLayoutSettings","layouts":[]})"},
        {c::AssignSource{"a", "b", true, "scene-1"},
         R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":true,"sceneId":"scene-1"})"},
        {c::AssignSource{"a", "b", false, std::nullopt},
         R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":false})"},
        {c::AssignSourceToNewPlaceholder{"a", placeholder_source(), "scene-1"},
         R"({"type":"assignSourceToNewPlaceholder","prevSourceId":"a","placeholder":)" + kPlaceholder +
             R"(,"sceneId":"scene-1"})"},
        {c::AssignSourceToNewPlaceholder{"a", placeholder_source(), std::nullopt},
         R"({"type":"assignSourceToNewPlaceholder","prevSourceId":"a","placeholder":)" + kPlaceholder + "}"},
        {c::UnassignSource{"a", "scene-1", {NewPlaceholder{"n1", "k2", "k1", placeholder_source()}}},
         R"({"type":"unassignSource","id":"a","sceneId":"scene-1","placeholders":[)"
         R"({"nodeId":"n1","nodeKey":"k2","prevNodeKey":"k1","source":)" +
             kPlaceholder + "}]}"},
        {c::UnassignSource{"a", std::nullopt, {}}, R"({"type":"unassignSource","id":"a","placeholders":[]})"},

        {c::AddClient{guest_client()}, R"({"type":"addClient","client":)" + json_of(guest_client()) + "}"},
        {c::RemoveClient{"c1"}, R"({"type":"removeClient","id":"c1"})"},
        {c::RenameClient{"c1", "k1", "Host", "Producer"},
         R"({"type":"renameClient","id":"c1","key":"k1","name":"Host","headline":"Producer"})"},
        {c::RenameClient{"c1", "k1", "Host", std::nullopt},
         R"({"type":"renameClient","id":"c1","key":"k1","name":"Host","headline":null})"},
        {c::SetClientAvatar{"c1", "k1", "https://example.org/a.png"},
         R"({"type":"setClientAvatar","id":"c1","key":"k1","url":"https://example.org/a.png"})"},
        {c::SetClientAvatar{"c1", "k1", std::nullopt}, R"({"type":"setClientAvatar","id":"c1","key":"k1","url":null})"},
        {c::JoinGuest{placeholder_source(), "link-1", graph_of(placeholder_source())},
         R"({"type":"joinGuest","source":)" + kPlaceholder + R"(,"linkId":"link-1","placeholders":)" +
             kPlaceholderGraph + "}"},
        {c::JoinGuest{placeholder_source(), std::nullopt, std::nullopt},
         R"({"type":"joinGuest","source":)" + kPlaceholder + "}"},
        {c::AddBanner{ticker()}, R"({"type":"addBanner","banner":)" + kTicker + "}"},
        {c::RemoveBanner{"b1"}, R"({"type":"removeBanner","id":"b1"})"},
        {c::SetBannerSortOrder{"b1", 4}, R"({"type":"setBannerSortOrder","id":"b1","sortOrder":4})"},
        {c::RebalanceBannerSortOrder{}, R"({"type":"rebalanceBannerSortOrder"})"},
        {c::SetActiveBanner{source::BannerType::Banner, "scene-1", graph::SourceGraph{}},
         R"({"type":"setActiveBanner","bannerType":"banner","sceneId":"scene-1","subgraph":{"nodes":{},"sources":{}}})"},
        {c::SetActiveBanner{source::BannerType::Ticker, "s1", std::nullopt},
         R"({"type":"setActiveBanner","bannerType":"ticker","sceneId":"s1"})"},
        {c::SetActiveComment{SetActiveCommentPayload{"cm1", graph::SourceGraph{}}},
         R"({"type":"setActiveComment","comment":{"id":"cm1","subgraph":{"nodes":{},"sources":{}}}})"},
        {c::SetActiveComment{std::nullopt}, R"({"type":"setActiveComment"})"},
        {c::SetTheme{dark_theme()}, R"({"type":"setTheme","theme":)" + kTheme + "}"},
        {c::SetDisplayNames{false}, R"({"type":"setDisplayNames","displayNames":false})"},
        {c::SetDisplayNameHeadlines{true}, R"({"type":"setDisplayNameHeadlines","displayNameHeadlines":true})"},
        {c::SetTextFontColor{"t1", "k1", {1.0f, 0.0f, 0.0f, 0.5f}},
         R"({"type":"setTextFontColor","id":"t1","key":"k1","fontColor":[1.0,0.0,0.0,0.5]})"},
        {c::SetTextFontSize{"t1", "k1", 24.0f, 400, 90},
         R"({"type":"setTextFontSize","id":"t1","key":"k1","fontSize":24.0,"width":400,"height":90})"},
        {c::SetTextText{"t1", "k1", "Hello \"all\"", 400, 90},
         R"({"type":"setTextText","id":"t1","key":"k1","text":"Hello \"all\"","width":400,"height":90})"},
        {c::SetTextFontQuery{"t1", "k1", font, 400, 90},
         R"({"type":"setTextFontQuery","id":"t1","key":"k1","fontQuery":)" + json_of(font) +
             R"(,"width":400,"height":90})"},
        {c::SetTextNodeScale{"n1", "t1", "k1", 5.0f, 6.0f, 36.0f, 600, 120},
         R"({"type":"setTextNodeScale","nodeId":"n1","sourceId":"t1","key":"k1","x":5.0,"y":6.0,"fontSize":36.0,"width":600,"height":120})"},
        {c::SetShapeColor{"sh1", "k1", {0.0f, 0.5f, 1.0f, 1.0f}},
         R"({"type":"setShapeColor","id":"sh1","key":"k1","color":[0.0,0.5,1.0,1.0]})"},
        {c::SetShapeType{"sh1", "k1", source::ShapeType::Circle},
         R"({"type":"setShapeType","id":"sh1","key":"k1","shapeType":"circle"})"},
    };
    // A bad row does not stop the loop. No extra label is needed, because each expected text
    // starts with the type of its change.
    for (const auto& [change, text] : cases) {
        // The writer by itself. A float must come out with the fewest digits that stand for the
        // same f32: the left edge of the user crop, 0.1f, is 0.1 and not 0.10000000149011612, its
        // value printed as a double.
        EXPECT_EQ(written(change), text);
        // The reader is tried on a row whose writing was just checked, so if only this line fails,
        // reading lost or changed a member. For kinds without members, such as
        // rebalanceSceneSortOrder, it shows that the tag alone is enough.
        EXPECT_EQ(read_back(text), text);
    }
}

// Received forms that this program reads, shown by what it writes back.
TEST(ChangePayloadStudio, ReceivedFormsReadAsTheChangeTheyName) {
    // Nested records may come as arrays: a border as [4,[1,0,0]], a graph as [{},{}], a layout
    // change as ["l1","k1","cinema"]. Elements stand in written key order without the record's
    // "type", so the seven of a banner run from id to bannerType. An enumeration may be an object
    // with one key that holds null or {}. Object keys may stand in any order, and unknown ones,
    // such as "ID" or the "duration" of a transition, are passed over. A missing headline comes
    // back as null, since renameClient writes an absent one that way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type": "setNodeCornerRadius", "id": "n1", "key": "k1"})",
         R"({"type":"setNodeCornerRadius","id":"n1","key":"k1"})"},
        {R"({"type":"setNodeBorder","id":"n1","key":"k1","border":null})",
         R"({"type":"setNodeBorder","id":"n1","key":"k1"})"},
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":1})",
         R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":1.0})"},
        {R"({"alpha":0.25,"foo":{"a":[1]},"key":"k1","ID":"x","type":"setNodeAlpha","id":"n1"})",
         R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":0.25})"},
        {R"(["setNodeAlpha","n1","k1",0.5])", R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":0.5})"},
        {R"({"type":"setNodeBorder","id":"n1","key":"k1","border":[4,[1,0,0]]})",
         R"({"type":"setNodeBorder","id":"n1","key":"k1","border":{"width":4,"color":[1.0,0.0,0.0]}})"},
        {R"({"type":"setLayout","sourceId":"l1","key":"k1","layoutName":{"pipTop":null}})",
         R"({"type":"setLayout","sourceId":"l1","key":"k1","layoutName":"pipTop"})"},
        {R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":false,"sceneId":null})",
         R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":false})"},
        {R"(["assignSource","a","b",true,null])",
         R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":true})"},
        {R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}}})",
         R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}}})"},
        {R"({"type":"addSubgraph","subgraph":[{},{}],"layout":["l1","k1","cinema"]})",
         R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}},"layout":{"id":"l1","key":"k1","layoutName":"cinema"}})"},
        {R"({"type":"setSceneTransition","sceneTransition":{"duration":3,"type":"move"}})",
         R"({"type":"setSceneTransition","sceneTransition":{"type":"move"}})"},
        {R"({"type":"unassignSource","id":"a","placeholders":[]})",
         R"({"type":"unassignSource","id":"a","placeholders":[]})"},
        {R"({"type":"unassignSource","placeholders":[["n1","k2","k1",)" + kPlaceholder + R"(]],"id":"a"})",
         R"({"type":"unassignSource","id":"a","placeholders":[{"nodeId":"n1","nodeKey":"k2","prevNodeKey":"k1","source":)" +
             kPlaceholder + "}]}"},
        {R"({"type": "renameClient", "id": "c1", "key": "k1", "name": "Host"})",
         R"({"type":"renameClient","id":"c1","key":"k1","name":"Host","headline":null})"},
        {R"({"type":"renameClient","id":"c1","key":"k1","name":"Host","headline":null})",
         R"({"type":"renameClient","id":"c1","key":"k1","name":"Host","headline":null})"},
        {R"({"type": "setClientAvatar", "id": "c1", "key": "k1"})",
         R"({"type":"setClientAvatar","id":"c1","key":"k1","url":null})"},
        {R"({"type":"removeClient","id":"c1","key":"k1"})", R"({"type":"removeClient","id":"c1"})"},
        {R"({"type": "setActiveComment"})", R"({"type":"setActiveComment"})"},
        {R"(["setActiveComment",null])", R"({"type":"setActiveComment"})"},
        {R"({"type":"setActiveComment","comment":["cm1",{"nodes":{},"sources":{}}]})",
         R"({"type":"setActiveComment","comment":{"id":"cm1","subgraph":{"nodes":{},"sources":{}}}})"},
        {R"({"type": "setActiveBanner", "bannerType": "ticker", "sceneId": "s1"})",
         R"({"type":"setActiveBanner","bannerType":"ticker","sceneId":"s1"})"},
        {R"({"type":"setActiveBanner","bannerType":{"banner":null},"sceneId":"s1","subgraph":null})",
         R"({"type":"setActiveBanner","bannerType":"banner","sceneId":"s1"})"},
        {R"({"type":"setActiveBanner","bannerType":{"ticker":{}},"sceneId":"s1"})",
         R"({"type":"setActiveBanner","bannerType":"ticker","sceneId":"s1"})"},
        {R"({"type":"joinGuest","source":)" + kPlaceholder + "}",
         R"({"type":"joinGuest","source":)" + kPlaceholder + "}"},
        {R"({"type":"joinGuest","source":)" + kPlaceholder + R"(,"linkId":null,"placeholders":null})",
         R"({"type":"joinGuest","source":)" + kPlaceholder + "}"},
        {R"({"type":"setTextNodeScale","nodeId":"n1","sourceId":"t1","key":"k1","x":0,"y":0,"fontSize":24,"width":1,"height":2})",
         R"({"type":"setTextNodeScale","nodeId":"n1","sourceId":"t1","key":"k1","x":0.0,"y":0.0,"fontSize":24.0,"width":1,"height":2})"},
        {R"({"type":"setTextFontColor","id":"t1","key":"k1","fontColor":[1,0,0,1]})",
         R"({"type":"setTextFontColor","id":"t1","key":"k1","fontColor":[1.0,0.0,0.0,1.0]})"},
        {R"({"type":"setShapeType","id":"sh1","key":"k1","shapeType":{"rectangle":null}})",
         R"({"type":"setShapeType","id":"sh1","key":"k1","shapeType":"rectangle"})"},
        {R"({"type": "rebalanceBannerSortOrder"})", R"({"type":"rebalanceBannerSortOrder"})"},
        {R"({"type":"setBannerSortOrder","id":"b1","sortOrder":4294967295})",
         R"({"type":"setBannerSortOrder","id":"b1","sortOrder":4294967295})"},
        // The banner's own "type" is no field of the banner: missing or wrong, it is skipped.
        {R"({"type":"addBanner","banner":{"id":"b1","key":"bk","content":"News","width":1920,"height":80,"sortOrder":3,"bannerType":"ticker"}})",
         R"({"type":"addBanner","banner":)" + kTicker + "}"},
        {R"({"type":"addBanner","banner":{"type":"x","id":"b1","key":"bk","content":"News","width":1920,"height":80,"sortOrder":3,"bannerType":"ticker"}})",
         R"({"type":"addBanner","banner":)" + kTicker + "}"},
        {R"({"type":"addBanner","banner":["b1","bk","News",1920,80,3,"ticker"]})",
         R"({"type":"addBanner","banner":)" + kTicker + "}"},
        // The font colour is derived from the primary colour, never read.
        {R"({"type":"setTheme","theme":{"fontColor":[0.0,0.0,0.0],"primaryColor":[0,0,0],"variant":"bubble","fontName":"Inter",)"
         R"("border":{"enabled":true,"width":2,"color":[0.5,0.25,1]},"cornerRadius":8,"applyToMedia":true}})",
         R"({"type":"setTheme","theme":)" + kTheme + "}"},
    };
    // The label shows the received form, which the two compared texts do not contain; several rows
    // come back as the same text and could not be told apart without it.
    for (const auto& [input, expected] : cases) EXPECT_EQ(read_back(input), expected) << input;
}

// The array form of a payload is short by one element per missing field; the
// length text names the kind and its number of fields.
TEST(ChangePayloadStudio, AShortArrayNamesTheKindAndItsFieldCount) {
    // The count includes optional fields: joinGuest needs 3 elements, though as an object it can
    // do with its source alone. For the same reason ["setActiveComment"] is refused while
    // {"type":"setActiveComment"} reads as no comment. setNodeTransform has 7: id, key, x, y,
    // rotation, scaleX and scaleY. rebalanceSceneSortOrder and rebalanceBannerSortOrder have no
    // fields, so no array of theirs can be too short and they have no row. The views point at
    // string literals, which live as long as the program.
    const std::vector<std::pair<std::string_view, std::string_view>> counts = {
        {"setNodeActive", "SetNodeActive with 3 elements"},
        {"setNodeAlpha", "SetNodeAlpha with 3 elements"},
        {"setNodeLockAspectRatio", "SetNodeLockAspectRatio with 3 elements"},
        {"setNodeCrop", "SetNodeCrop with 3 elements"},
        {"setNodeEffects", "SetNodeEffects with 3 elements"},
        {"setNodeName", "SetNodeName with 3 elements"},
        {"setNodeCornerRadius", "SetNodeCornerRadius with 3 elements"},
        {"setNodeBorder", "SetNodeBorder with 3 elements"},
        {"setSourceName", "SetSourceName with 3 elements"},
        {"setLayout", "SetLayout with 3 elements"},
        {"unassignSource", "UnassignSource with 3 elements"},
        {"assignSourceToNewPlaceholder", "AssignSourceToNewPlaceholder with 3 elements"},
        {"setNodeTransform", "SetNodeTransform with 7 elements"},
        {"assignSource", "AssignSource with 4 elements"},
        {"setNodeSortOrder", "SetNodeSortOrder with 2 elements"},
        {"setSceneSortOrder", "SetSceneSortOrder with 2 elements"},
        {"addSubgraph", "AddSubgraph with 2 elements"},
        {"rebalanceNodeSortOrder", "RebalanceNodeSortOrder with 1 element"},
        {"removeNode", "RemoveNode with 1 element"},
        {"removeSource", "RemoveSource with 1 element"},
        {"setActiveSceneId", "SetActiveSceneId with 1 element"},
        {"setSceneTransition", "SetSceneTransition with 1 element"},
        {"setLayoutSettings", "SetLayoutSettings with 1 element"},
        {"setTextNodeScale", "SetTextNodeScale with 8 elements"},
        {"setTextFontSize", "SetTextFontSize with 5 elements"},
        {"setTextText", "SetTextText with 5 elements"},
        {"setTextFontQuery", "SetTextFontQuery with 5 elements"},
        {"renameClient", "RenameClient with 4 elements"},
        {"setClientAvatar", "SetClientAvatar with 3 elements"},
        {"setActiveBanner", "SetActiveBanner with 3 elements"},
        {"joinGuest", "JoinGuest with 3 elements"},
        {"setTextFontColor", "SetTextFontColor with 3 elements"},
        {"setShapeColor", "SetShapeColor with 3 elements"},
        {"setShapeType", "SetShapeType with 3 elements"},
        {"setBannerSortOrder", "SetBannerSortOrder with 2 elements"},
        {"addBanner", "AddBanner with 1 element"},
        {"addClient", "AddClient with 1 element"},
        {"removeBanner", "RemoveBanner with 1 element"},
        {"removeClient", "RemoveClient with 1 element"},
        {"setActiveComment", "SetActiveComment with 1 element"},
        {"setTheme", "SetTheme with 1 element"},
        {"setDisplayNames", "SetDisplayNames with 1 element"},
        {"setDisplayNameHeadlines", "SetDisplayNameHeadlines with 1 element"},
    };
    // Sends the tag alone, as in ["removeNode"]; the tag is not counted, so the length is 0 in
    // each row. The message names the variant with a capital first letter and says "element" for a
    // count of one, which is why the rows spell out both parts. read_back gets a view of a
    // temporary string, which lives until the whole expression ends and so outlasts the call.
    for (const auto& [tag, length_text] : counts)
        EXPECT_EQ(read_back("[\"" + std::string(tag) + "\"]"),
                  "error: invalid length 0, expected struct variant StateChange::" + std::string(length_text));
}

// The first fault met is the one reported: member values in input order, then
// the first missing field in written order; nested readers' texts unchanged.
TEST(ChangePayloadStudio, RefusedPayloadsNameTheirFirstFault) {
    // Valid as far as "y" and left open behind a comma: a row adds the font size, the width, the
    // height and the last brace. The faulty width is then the first fault the reader meets.
    const std::string scale = R"({"type":"setTextNodeScale","nodeId":"n1","sourceId":"t1","key":"k1","x":0,"y":0,)";
    // The colour stands directly in the payload, so a row ends with one brace after its value.
    // Shapes need four channels: [1,0,0] is length 3 against 4, and a fifth number is reported as
    // one element too many.
    const std::string shape = R"({"type":"setShapeColor","id":"sh1","key":"k1","color":)";
    // The colour is nested in the border, so a row ends with two braces. Three channels are right
    // here: the [1,0,0] that is refused for a shape reads well in a border, and [1,0,0,0] is one
    // too many.
    const std::string border = R"({"type":"setNodeBorder","id":"n1","key":"k1","border":{"width":4,"color":)";
    // The scene id comes before the banner type, so the enumeration is the last value and the only
    // one that can be at fault. {"ticker":1} has a known name and is refused for what it holds,
    // since null or {} is accepted there and a number is not.
    const std::string banner = R"({"type":"setActiveBanner","sceneId":"s1","bannerType":)";
    // The opening words tell the sort of fault. "invalid value" means the right kind with contents
    // that do not fit, such as -1 or 4294967296 for a u32. "invalid type" means the wrong kind, so
    // 2.0 is refused for a u32 although it is a whole number. 1e40 lies above the largest finite
    // f32, about 3.4e38, and the message prints it without an exponent. The fault of an element
    // comes before that of the length: ["setTheme",null,null] is one element too long, yet the
    // null is what gets named.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Numbers.
        {R"({"type":"setNodeSortOrder","id":"n1","sortOrder":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"setNodeSortOrder","id":"n1","sortOrder":2.5})",
         "invalid type: floating point `2.5`, expected u32"},
        {R"({"type":"setSceneSortOrder","id":"s1","sortOrder":2.0})",
         "invalid type: floating point `2.0`, expected u32"},
        {R"({"type":"setBannerSortOrder","id":"b1","sortOrder":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"setBannerSortOrder","id":"b1","sortOrder":1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":true})", "invalid type: boolean `true`, expected f32"},
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":null})", "invalid type: null, expected f32"},
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":"0.5"})", "invalid type: string \"0.5\", expected f32"},
        // A number beyond the f32 range would be an infinity that no peer could be sent again.
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","alpha":1e40})",
         "invalid value: floating point `10000000000000000000000000000000000000000.0`, expected f32"},
        {scale + R"("fontSize":24,"width":1.5,"height":2})", "invalid type: floating point `1.5`, expected u32"},
        {scale + R"("fontSize":24,"width":-5,"height":2})", "invalid value: integer `-5`, expected u32"},
        // Strings and booleans.
        {R"({"type":"renameClient","id":"c1","key":"k1","name":null})", "invalid type: null, expected a string"},
        {R"({"type":"setDisplayNames","displayNames":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b","swap":1})",
         "invalid type: integer `1`, expected a boolean"},
        // Members missing or repeated.
        {R"({"type":"setNodeTransform","id":"n1","key":"k1","x":1,"y":2,"scaleX":1,"scaleY":1})",
         "missing field `rotation`"},
        {R"({"type":"setNodeTransform","id":"n1","key":"k1","rotation":0,"scaleX":1,"scaleY":1})", "missing field `x`"},
        {R"({"type":"setNodeAlpha","id":"n1","key":"k1","key":"k2","alpha":1})", "duplicate field `key`"},
        {R"({"type":"setNodeCornerRadius","id":"n1","key":"k1","cornerRadius":null,"cornerRadius":null})",
         "duplicate field `cornerRadius`"},
        {R"({"type":"setNodeAlpha","ID":"n1","key":"k1","alpha":1})", "missing field `id`"},
        {R"({"type":"unassignSource","id":"a"})", "missing field `placeholders`"},
        {R"({"type":"assignSource","prevSourceId":"a","nextSourceId":"b"})", "missing field `swap`"},
        {R"({"type":"assignSource","swap":true})", "missing field `prevSourceId`"},
        {R"({"type":"setActiveBanner","bannerType":"banner","bannerId":"b1"})", "missing field `sceneId`"},
        {R"({"type":"setTextNodeScale","nodeId":"n1","key":"k1","x":0,"y":0,"fontSize":24,"width":1,"height":2})",
         "missing field `sourceId`"},
        {R"({"type":"setTextNodeScale","width":true})", "invalid type: boolean `true`, expected u32"},
        // Array forms.
        {R"(["setNodeAlpha","n1","k1"])",
         "invalid length 2, expected struct variant StateChange::SetNodeAlpha with 3 elements"},
        {R"(["setNodeAlpha","n1","k1",0.5,1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["setTheme",null,null])", "invalid type: null, expected struct Theme"},
        {R"(["removeClient","c1","k1"])", "invalid length 2, expected 1 element in sequence"},
        // Colours.
        {border + "[1,0]}}", "invalid length 2, expected an array of length 3"},
        {border + "[1,0,0,0]}}", "invalid length 4, expected 3 elements in sequence"},
        {border + "\"red\"}}", "invalid type: string \"red\", expected an array of length 3"},
        {border + "[1,0,\"0\"]}}", "invalid type: string \"0\", expected f32"},
        {shape + "[1,0,0]}", "invalid length 3, expected an array of length 4"},
        {shape + "[1,0,0,1,0]}", "invalid length 5, expected 4 elements in sequence"},
        {shape + "\"#ff0000\"}", "invalid type: string \"#ff0000\", expected an array of length 4"},
        // Enumerations.
        {R"({"type":"setShapeType","id":"sh1","key":"k1","shapeType":"triangle"})",
         "unknown variant `triangle`, expected `rectangle` or `circle`"},
        {R"({"type":"setShapeType","id":"sh1","key":"k1","shapeType":"Circle"})",
         "unknown variant `Circle`, expected `rectangle` or `circle`"},
        {banner + R"("Ticker"})", "unknown variant `Ticker`, expected `banner` or `ticker`"},
        {banner + R"({"ticker":1}})", "invalid type: integer `1`, expected unit"},
        {banner + R"({"banner":null,"ticker":null}})", "invalid value: map, expected map with a single key"},
        {banner + R"({}})", "invalid value: map, expected map with a single key"},
        {banner + "5}", "invalid type: integer `5`, expected string or map"},
        {R"({"type":"setLayout","sourceId":"l1","key":"k1","layoutName":"pip"})",
         "unknown variant `pip`, expected one of `solo`, `soloMargin`, `group`, `cropped`, `cinema`, `newsLeft`, "
         "`newsRight`, `screenLeft`, `screenRight`, `spotlightLeft`, `spotlightRight`, `pipTop`, `pipBottom`"},
        // Nested records and lists.
        {R"({"type":"setActiveComment","comment":"cm1"})",
         "invalid type: string \"cm1\", expected struct SetActiveCommentPayload"},
        {R"({"type":"setActiveComment","comment":{"id":"cm1"}})", "missing field `subgraph`"},
        {R"({"type":"unassignSource","id":"a","placeholders":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"unassignSource","id":"a","placeholders":[["n1","k2","k1"]]})",
         "invalid length 3, expected struct NewPlaceholder with 4 elements"},
        {R"({"type":"unassignSource","id":"a","placeholders":["n1"]})",
         "invalid type: string \"n1\", expected struct NewPlaceholder"},
        {R"({"type":"unassignSource","id":"a","placeholders":[{"nodeId":"n1","nodeKey":"k2","source":)" + kPlaceholder +
             "}]}",
         "missing field `prevNodeKey`"},
        {R"({"type":"joinGuest","source":)" + kPlaceholder + R"(,"placeholders":[]})",
         "invalid length 0, expected struct SourceGraph with 2 elements"},
        {R"({"type":"addBanner","banner":{"type":"banner","id":"b1","key":"bk","content":"","width":1,"height":1,"sortOrder":0}})",
         "missing field `bannerType`"},
        {R"({"type":"addSubgraph","subgraph":{"nodes":{},"sources":{}},"layout":"solo"})",
         "invalid type: string \"solo\", expected struct LayoutChange"},
        {R"({"type":"setSceneTransition","sceneTransition":{"type":"wipe"}})",
         "unknown variant `wipe`, expected one of `cut`, `fade`, `move`"},
        {R"({"type":"setLayoutSettings","layouts":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"setLayoutSettings","layouts":[{"name":"solo","group":"single","isGroupDefault":true}]})",
         "unknown variant `single`, expected one of `singleCam`, `multiCam`, `media`"},
        {R"({"type":"setNodeEffects","id":"n1","key":"k1","effects":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"setNodeCrop","id":"n1","key":"k1","crop":{"type":"userCrop","left":0,"top":0,"bottom":0}})",
         "missing field `right`"},
        {R"({"type":"setTheme","theme":{"primaryColor":[0,0,0],"variant":"flat"}})",
         "unknown variant `flat`, expected `bubble`"},
    };
    // The rows hold the reader's message alone, and the prefix added here is the one read_back
    // puts before it. A payload that was accepted would come back starting with a brace, or with
    // "refused: " if the writer then declined it, and would fail the comparison either way.
    for (const auto& [input, error] : cases) EXPECT_EQ(read_back(input), "error: " + error) << input;
}

}  // namespace

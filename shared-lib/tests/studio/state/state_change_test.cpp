/*
 * Checks that a state change has the same effect on every copy of a studio, and that a refused
 * change has none. Most tests take studio() or with_my_media(), apply changes to a copy as the
 * participant kLocal and compare the copies with same_studio. Tables of named rows feed the loops:
 * local edits paired with the change that describes them, changes holding non-finite numbers, and
 * changes that must be refused. The tests on this participant's media follow one rule, that media
 * under its client id opens only what it chose itself, through apply_change, check_sender and
 * keep_held_media.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/json/document.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/state/media_owner.hpp"
#include "shared_lib/studio/state/state_change.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state_diff.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;
namespace c = shared_lib::studio::state::change;

// The participant whose copy the tests stand for. It must equal the client id of "mycam" and of
// the media added by with_my_media, because ownership is judged by comparing the two.
constexpr std::string_view kLocal = "me";

// A studio with one source of every kind the changes edit:
//   main (dynamic scene) > lay (solo layout) > cam, file, screen
//   main > txt, shp, web, g (group) > img; my camera "mycam" in main;
//   a second scene "other"; a banner "ban" on screen; clients me, peer, guest.
StudioState studio() {
    GraphFixture f;
    f.scene("main", 1920, 1080, 10);
    // as gives a pointer that is null for another kind of source; it is used unchecked here
    // because "main" was made as a scene on the line before.
    f.graph.sources.at("main").as<source::SceneSource>()->dynamic = true;
    f.scene("other", 1920, 1080, 20);
    f.layout("lay", source::LayoutName::Solo);
    f.camera("cam", 1280, 720, "peer");
    f.camera("mycam", 1280, 720, "me");
    f.camera("guestcam", 1280, 720, "guest");
    f.file("file");
    f.screen("screen", 1920, 1080, "peer");
    f.text("txt");
    f.shape("shp");
    f.group("g");
    f.image("img");
    f.banner("ban", source::BannerType::Banner);
    // The browser source is assembled by hand and put into the graph directly, under the same id
    // as in its record, so that nodes can refer to it by "web".
    source::BrowserSource web;
    web.id = "web";
    web.client_id = "peer";
    web.url = "https://example.org/";
    web.video = graph_test::video(1280, 720);
    f.graph.sources.insert_or_assign("web", source::Source(web));
    // The layout's node goes in first with an order of its own; the three sources below are placed
    // in the layout, not in the scene.
    f.place("n-lay", "lay").in("main").order(100);
    f.place("n-cam", "cam").in("lay");
    f.place("n-file", "file").in("lay");
    f.place("n-screen", "screen").in("lay");
    f.place("n-txt", "txt").in("main");
    f.place("n-shp", "shp").in("main");
    f.place("n-web", "web").in("main");
    f.place("n-g", "g").in("main");
    f.place("n-img", "img").in("g");
    f.place("n-mycam", "mycam").in("main");
    f.place("n-guestcam", "guestcam").in("other");
    f.place("n-ban", "ban").in("main");
    // An empty placeholder for the AssignSource row to fill. Its node is scaled and moved, so the
    // assignment is tried on a node whose transform isn't the default.
    f.placeholder("ph");
    f.place("n-ph", "ph").in("main").scale(0.5f, 0.5f).at(100, 0);

    StudioState s;
    // The graph is copied whole once every source and node is in it; the fixture's own graph plays
    // no part from here on.
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    // The same id as the banner source in the graph. The studio keeps the banner's record beside
    // the graph, and the edits for AddBanner and RemoveBanner below have to touch both.
    source::BannerSource b;
    b.id = "ban";
    b.key = "key-ban";
    b.content = "Hello";
    s.upsert_banner(b);
    // These ids match the client ids of the cameras above, which makes their owners connected
    // clients. Refusals that depend on a connected owner rest on this.
    s.upsert_client(Client{std::nullopt, "Me", std::nullopt, "me", "k-me", Role::Owner, std::nullopt});
    s.upsert_client(Client{std::nullopt, "Peer", std::nullopt, "peer", "k-peer", Role::Owner, std::nullopt});
    s.upsert_client(Client{std::nullopt, "Guest", std::nullopt, "guest", "k-guest", Role::Guest, std::nullopt});
    return s;
}

// ---- the record ---------------------------------------------------------------------

TEST(StateChangeRecord, NamesAndTagsFollowTheTable) {
    // The index of a kind is also accepted as its tag in JSON, so moving an entry changes what a
    // numeric tag means. The sampled positions catch an insertion or a swap that shifts them.
    EXPECT_EQ(kStateChangeKinds, 67u);
    EXPECT_EQ(kStateChangeNames[0], "AddBanner");
    EXPECT_EQ(kStateChangeTags[0], "addBanner");
    EXPECT_EQ(kStateChangeNames[8], "RebalanceSceneSortOrder");
    EXPECT_EQ(kStateChangeNames[10], "RebalanceBannerSortOrder");
    EXPECT_EQ(kStateChangeNames[45], "SetTextNodeScale");
    EXPECT_EQ(kStateChangeNames[66], "SetScreenEnableAudio");
    EXPECT_EQ(kStateChangeTags[66], "setScreenEnableAudio");
    // A set drops repeats, so 67 entries mean that no name occurs twice. The convergence test
    // counts its coverage by name and depends on that.
    std::set<std::string_view> names(kStateChangeNames.begin(), kStateChangeNames.end());
    EXPECT_EQ(names.size(), 67u);
    // Ties the order of the variant's alternatives to the table: the type at index 31 must be the
    // one that entry 31 names.
    EXPECT_EQ(StateChange(c::SetLayout{}).index(), 31u);
}

TEST(StateChangeRecord, DebugText) {
    struct Case {
        StateChange change;
        std::string text;
    };
    // The debug text uses the struct's own field names, such as sort_order, where JSON has
    // sortOrder. An optional shows as None or Some(...), a set in braces, a list in brackets, and
    // a kind without fields as its bare name. Quotes inside a string are escaped.
    const Case cases[] = {
        {c::RebalanceSceneSortOrder{}, "RebalanceSceneSortOrder"},
        {c::RebalanceBannerSortOrder{}, "RebalanceBannerSortOrder"},
        {c::SetNodeAlpha{"n", "k", 0.5f}, R"(SetNodeAlpha { id: "n", key: "k", alpha: 0.5 })"},
        {c::SetNodeSortOrder{"n", 7}, R"(SetNodeSortOrder { id: "n", sort_order: 7 })"},
        {c::RenameClient{"c", "k", "Ann \"A\"", std::nullopt},
         R"(RenameClient { id: "c", key: "k", name: "Ann \"A\"", headline: None })"},
        {c::SetAudioMute{"s", "k", true, "me"},
         R"(SetAudioMute { id: "s", key: "k", mute: true, muted_by_client_id: Some("me") })"},
        {c::SetAudioSourceMixers{"s", "k", {media_types::AudioMixerId::Vod, media_types::AudioMixerId::Monitor}},
         R"(SetAudioSourceMixers { id: "s", key: "k", mixers: {Vod, Monitor} })"},
        {c::SetFilePlaybackState{"f", "k", source::PlaybackState::Playing},
         R"(SetFilePlaybackState { id: "f", key: "k", playback_state: Playing })"},
        {c::SetVirtualBackground{"k", "s", std::nullopt},
         R"(SetVirtualBackground { key: "k", source_id: "s", virtual_background_data: None })"},
        {c::SetAudioVolume{"s", "k", 1.0}, R"(SetAudioVolume { id: "s", key: "k", volume: 1.0 })"},
        {c::SetLayout{"l", "k", source::LayoutName::Solo},
         R"(SetLayout { source_id: "l", key: "k", layout_name: Solo })"},
        {c::UpdateFileSourcesPlaybackState{{{"f", "k"}}, {}, source::PlaybackState::Paused},
         R"(UpdateFileSourcesPlaybackState { sources: [IdKeyPair { id: "f", key: "k" }], hidden_nodes: [], playback_state: Paused })"},
        {c::SetSceneTransition{SceneTransition::Fade}, "SetSceneTransition { scene_transition: Fade }"},
    };
    for (const auto& k : cases) EXPECT_EQ(k.change.debug_form().compact(), k.text);
}

TEST(StateChangeRecord, CopiesAreDeep) {
    GraphFixture f;
    f.text("t");
    StateChange a = c::AddSubgraph{f.graph, LayoutChange{"l", "k", source::LayoutName::Group}};
    StateChange b = a;
    // Emptying the copy's subgraph must leave the original with its one source, which would fail
    // if both shared the same graph.
    std::get<c::AddSubgraph>(b.value).subgraph.sources.clear();
    EXPECT_EQ(std::get<c::AddSubgraph>(a.value).subgraph.sources.size(), 1u);
}

// ---- convergence -----------------------------------------------------------------------

// A local edit: changes the studio through its operations and builds the
// change that describes the edit.
using Edit = std::function<AppResult<StateChange>(StudioState&)>;

// One row per kind of change. The name must be the kind's own name, because the test compares it
// with change.name().
struct ConvergenceCase {
    std::string name;
    // Edits the studio it is given, then returns the change. Both halves must use the same ids,
    // keys and values, or the copies end up different.
    Edit edit;
};

// A complete replacement for the studio's text source: the id must stay "txt" for the update to
// find it, while the key and the other fields set here are new. The non-finite rows spoil a copy
// of it.
source::Source updated_text() {
    source::TextSource t;
    t.id = "txt";
    t.key = "k-new";
    t.name = "Renamed";
    t.text = "hello";
    t.font_size = 30.0f;
    t.width = 500;
    t.height = 80;
    return t;
}

// The node names "lay" as its parent, which isn't part of this graph. It exists in studio(), so
// the subgraph makes sense only once it is inserted there.
GraphFixture subgraph_with_file() {
    GraphFixture sub;
    sub.file("file2");
    sub.place("n-file2", "file2").in("lay");
    return sub;
}

std::vector<ConvergenceCase> convergence_cases() {
    using source::BannerType;
    using source::LayoutName;
    using source::PlaybackState;
    // Each edit runs the local operation and then describes it. Keys such as "k2" are passed to
    // both halves, so a copy that applied the change without its key would differ. The
    // expectations around the operations show that the local half did take place.
    return {
        {"AddBanner",
         [](StudioState& s) {
             source::BannerSource b;
             b.id = "ban";
             b.key = "k2";
             b.content = "New";
             s.upsert_banner(b);
             // The banner's record and its source in the graph are separate, so the local edit
             // updates both; the one AddBanner change has to do the same on a receiving copy.
             s.graph.update_source_opt(source::Source(b));
             return StateChange::build(c::AddBanner{b});
         }},
        {"AddClient",
         [](StudioState& s) {
             Client cl{"https://a/b.png", "New", "Head", "new", "k", Role::Guest, "u"};
             s.upsert_client(cl);
             return StateChange::build(c::AddClient{cl});
         }},
        {"RenameClient",
         [](StudioState& s) {
             EXPECT_TRUE(s.rename_client("peer", "k2", "P2", "H"));
             return StateChange::build(c::RenameClient{"peer", "k2", "P2", "H"});
         }},
        {"SetClientAvatar",
         [](StudioState& s) {
             EXPECT_TRUE(s.set_client_avatar("peer", "k2", "https://x/y.png"));
             return StateChange::build(c::SetClientAvatar{"peer", "k2", "https://x/y.png"});
         }},
        {"AddSubgraph",
         [](StudioState& s) {
             auto sub = subgraph_with_file();
             // Inserting a subgraph may call for a layout change, and the one returned here
             // travels with the subgraph. The transitions play no part in this row.
             auto [layout, transitions] = s.insert_subgraph(sub.graph);
             return StateChange::build(c::AddSubgraph{sub.graph, layout});
         }},
        {"SetNodeSortOrder",
         [](StudioState& s) {
             s.graph.node_mut("n-txt").value()->sort_order = 42;
             return StateChange::build(c::SetNodeSortOrder{"n-txt", 42});
         }},
        {"RebalanceNodeSortOrder",
         [](StudioState& s) {
             // Only the scene's id is sent, not the new order values. Each copy works them out for
             // itself, so the same studio must always be rebalanced to the same numbers.
             s.graph.rebalance_node_sort_order("main");
             return StateChange::build(c::RebalanceNodeSortOrder{"main"});
         }},
        {"SetSceneSortOrder",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_scene_sort_order("other", 5));
             return StateChange::build(c::SetSceneSortOrder{"other", 5});
         }},
        {"RebalanceSceneSortOrder",
         [](StudioState& s) {
             s.graph.rebalance_scene_sort_order();
             return StateChange::build(c::RebalanceSceneSortOrder{});
         }},
        {"SetBannerSortOrder",
         [](StudioState& s) {
             EXPECT_TRUE(s.set_banner_sort_order("ban", 9));
             return StateChange::build(c::SetBannerSortOrder{"ban", 9});
         }},
        {"RebalanceBannerSortOrder",
         [](StudioState& s) {
             s.rebalance_banner_sort_order();
             return StateChange::build(c::RebalanceBannerSortOrder{});
         }},
        {"RemoveBanner",
         [](StudioState& s) {
             // The source is removed only if there was a banner record, so removing an unknown
             // banner changes nothing, as SkippedTargetsSucceedWithoutEffect expects of the
             // change.
             if (s.remove_banner("ban")) s.remove_source_subgraph("ban");
             return StateChange::build(c::RemoveBanner{"ban"});
         }},
        {"RemoveClient",
         [](StudioState& s) {
             s.remove_client("guest");
             return StateChange::build(c::RemoveClient{"guest"});
         }},
        {"RemoveNode",
         [](StudioState& s) {
             // The group's node holds "n-img", so this removal has to deal with a node that has
             // something beneath it.
             s.remove_node_subgraph("n-g");
             return StateChange::build(c::RemoveNode{"n-g"});
         }},
        {"RemoveSource",
         [](StudioState& s) {
             EXPECT_TRUE(s.remove_source("other", kLocal));
             return StateChange::build(c::RemoveSource{"other"});
         }},
        {"SetActiveSceneId",
         [](StudioState& s) {
             EXPECT_TRUE(s.select_scene("other"));
             return StateChange::build(c::SetActiveSceneId{"other"});
         }},
        {"SetBrowserUrl",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_browser_url("web", "k2", "https://example.org/2"));
             return StateChange::build(c::SetBrowserUrl{"web", "k2", "https://example.org/2"});
         }},
        {"SetFileLooping",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_file_looping("file", "k2", true));
             return StateChange::build(c::SetFileLooping{"file", "k2", true});
         }},
        {"SetFilePlaybackState",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_file_playback_state("file", "k2", PlaybackState::Paused));
             return StateChange::build(c::SetFilePlaybackState{"file", "k2", PlaybackState::Paused});
         }},
        {"SetFileRestartWhenShown",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_file_restart_when_shown("file", "k2", true));
             return StateChange::build(c::SetFileRestartWhenShown{"file", "k2", true});
         }},
        {"SetFileHideWhenDone",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_file_hide_when_done("file", "k2", true));
             return StateChange::build(c::SetFileHideWhenDone{"file", "k2", true});
         }},
        {"UpdateFileSourcesPlaybackState",
         [](StudioState& s) {
             // Every entry has a key of its own, for sources and nodes alike, so a key given to
             // the wrong entry makes the studios differ. "img" is an image rather than a file, and
             // the operation still accepts it in this list.
             std::vector<IdKeyPair> sources{{"file", "k2"}, {"img", "k3"}};
             std::vector<IdKeyPair> nodes{{"n-file", "k4"}};
             EXPECT_TRUE(s.update_file_sources_playback_state(sources, PlaybackState::Stopped, nodes));
             return StateChange::build(c::UpdateFileSourcesPlaybackState{sources, nodes, PlaybackState::Stopped});
         }},
        {"SetAudioMute",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_mute("cam", "k2", true, "me"));
             return StateChange::build(c::SetAudioMute{"cam", "k2", true, "me"});
         }},
        {"SetVideoMute",
         [](StudioState& s) {
             // The row above names who muted the source and this one leaves it open, so the
             // optional field is sent once with a value and once without.
             EXPECT_TRUE(s.graph.set_video_mute("cam", "k2", true, std::nullopt));
             return StateChange::build(c::SetVideoMute{"cam", "k2", true, std::nullopt});
         }},
        {"SetAudioVolume",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_volume("cam", "k2", 0.25));
             return StateChange::build(c::SetAudioVolume{"cam", "k2", 0.25});
         }},
        {"SetAudioEchoCancellation",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_echo_cancellation("cam", "k2", true));
             return StateChange::build(c::SetAudioEchoCancellation{"cam", "k2", true});
         }},
        {"SetAudioNoiseSuppression",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_noise_suppression("cam", "k2", true));
             return StateChange::build(c::SetAudioNoiseSuppression{"cam", "k2", true});
         }},
        {"SetAudioAutoGainControl",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_auto_gain_control("cam", "k2", true));
             return StateChange::build(c::SetAudioAutoGainControl{"cam", "k2", true});
         }},
        {"SetAudioSourceMixers",
         [](StudioState& s) {
             MixerSet m{media_types::AudioMixerId::Twitch};
             EXPECT_TRUE(s.graph.set_audio_source_mixer("cam", "k2", m));
             return StateChange::build(c::SetAudioSourceMixers{"cam", "k2", m});
         }},
        {"SetCameraResolution",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_camera_resolution("cam", "k2", 640, 480));
             return StateChange::build(c::SetCameraResolution{"cam", "k2", 640, 480});
         }},
        {"SetVideoDimensions",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_video_source_size("cam", "k2", 640, 360));
             return StateChange::build(c::SetVideoDimensions{"cam", "k2", 640, 360});
         }},
        {"SetLayout",
         [](StudioState& s) {
             EXPECT_TRUE(s.set_layout("lay", "k2", LayoutName::Group));
             return StateChange::build(c::SetLayout{"lay", "k2", LayoutName::Group});
         }},
        {"SetNodeActive",
         [](StudioState& s) {
             EXPECT_TRUE(s.set_node_active("n-img", "k2", false));
             return StateChange::build(c::SetNodeActive{"n-img", "k2", false});
         }},
        {"SetNodeAlpha",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_node_alpha("n-img", "k2", 0.5f));
             return StateChange::build(c::SetNodeAlpha{"n-img", "k2", 0.5f});
         }},
        {"SetNodeLockAspectRatio",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_node_lock_aspect_ratio("n-img", "k2", false));
             return StateChange::build(c::SetNodeLockAspectRatio{"n-img", "k2", false});
         }},
        {"SetNodeCornerRadius",
         [](StudioState& s) {
             node::CornerRadius r{1, 2, 3, 4};
             EXPECT_TRUE(s.graph.set_node_corner_radius("n-img", "k2", r));
             return StateChange::build(c::SetNodeCornerRadius{"n-img", "k2", r});
         }},
        {"SetNodeBorder",
         [](StudioState& s) {
             node::GraphicsNodeBorder b{3, {1, 0, 0}};
             EXPECT_TRUE(s.graph.set_node_border("n-img", "k2", b));
             return StateChange::build(c::SetNodeBorder{"n-img", "k2", b});
         }},
        {"SetNodeCrop",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_node_crop("n-img", "k2", node::CropFit{}));
             return StateChange::build(c::SetNodeCrop{"n-img", "k2", node::CropFit{}});
         }},
        {"SetNodeEffects",
         [](StudioState& s) {
             Effects e{node::BlurEffect{4.0f, true}};
             EXPECT_TRUE(s.graph.set_node_effects("n-img", "k2", e));
             return StateChange::build(c::SetNodeEffects{"n-img", "k2", e});
         }},
        {"SetNodeName",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_node_name("n-img", "k2", "Pic"));
             return StateChange::build(c::SetNodeName{"n-img", "k2", "Pic"});
         }},
        {"SetSourceName",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_source_name("img", "k2", "Pic"));
             return StateChange::build(c::SetSourceName{"img", "k2", "Pic"});
         }},
        {"SetNodeTransform",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_node_transform("n-img", "k2", 10, 20, 2, 3, 45));
             // The operation and the change order their numbers differently: the call takes x, y,
             // the two scales and then the rotation, the change takes x, y, the rotation and then
             // the scales. With 10, 20, 2, 3, 45 no two values are alike, so a mix-up shows.
             return StateChange::build(c::SetNodeTransform{"n-img", "k2", 10, 20, 45, 2, 3});
         }},
        {"SetSourcesError",
         [](StudioState& s) {
             std::vector<IdKeyPair> p{{"cam", "k2"}, {"img", "k3"}};
             // The operation takes the error first and the pairs second; the change holds them the
             // other way round.
             s.set_sources_error(source::SourceError{}, p);
             return StateChange::build(c::SetSourcesError{p, source::SourceError{}});
         }},
        {"SetSceneTransition",
         [](StudioState& s) {
             s.settings.scene_transition = SceneTransition::Cut;
             return StateChange::build(c::SetSceneTransition{SceneTransition::Cut});
         }},
        {"SetLayoutSettings",
         [](StudioState& s) {
             s.settings.layouts.clear();
             // The outer braces make the change and the inner ones its empty list of layouts. This
             // also covers a list that is sent with nothing in it.
             return StateChange::build(c::SetLayoutSettings{{}});
         }},
        {"SetTextNodeScale",
         [](StudioState& s) {
             // One change stands for two local operations, the text's size and the node's
             // position, and both use the same key. Sending them together keeps a copy from
             // showing the new size at the old place.
             EXPECT_TRUE(s.graph.set_text_font_size("txt", "k2", 40, 600, 100));
             EXPECT_TRUE(s.graph.set_node_position("n-txt", "k2", 5, 6));
             return StateChange::build(c::SetTextNodeScale{"n-txt", "txt", "k2", 5, 6, 40, 600, 100});
         }},
        {"SetTextFontColor",
         [](StudioState& s) {
             Rgba col{1, 0.5f, 0, 1};
             EXPECT_TRUE(s.graph.set_text_font_color("txt", "k2", col));
             return StateChange::build(c::SetTextFontColor{"txt", "k2", col});
         }},
        {"SetTextFontSize",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_text_font_size("txt", "k2", 12, 300, 50));
             return StateChange::build(c::SetTextFontSize{"txt", "k2", 12, 300, 50});
         }},
        {"SetTextText",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_text_text("txt", "k2", "Hi", 300, 50));
             return StateChange::build(c::SetTextText{"txt", "k2", "Hi", 300, 50});
         }},
        {"SetTextFontQuery",
         [](StudioState& s) {
             fonts::FontQuery q;
             q.family_name = "DejaVu Sans";
             EXPECT_TRUE(s.graph.set_text_font_query("txt", "k2", q, 300, 50));
             return StateChange::build(c::SetTextFontQuery{"txt", "k2", q, 300, 50});
         }},
        {"SetShapeColor",
         [](StudioState& s) {
             Rgba col{0, 1, 0, 1};
             EXPECT_TRUE(s.graph.set_shape_color("shp", "k2", col));
             return StateChange::build(c::SetShapeColor{"shp", "k2", col});
         }},
        {"SetShapeType",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_shape_type("shp", "k2", source::ShapeType::Circle));
             return StateChange::build(c::SetShapeType{"shp", "k2", source::ShapeType::Circle});
         }},
        {"SetActiveBanner",
         [](StudioState& s) {
             GraphFixture b;
             b.banner("ban2", BannerType::Banner);
             b.place("n-ban2", "ban2").in("main");
             // The same graph goes to the local operation and into the change, so both sides bring
             // in the banner under the same ids.
             s.set_active_banner(BannerType::Banner, "main", b.graph);
             return StateChange::build(c::SetActiveBanner{BannerType::Banner, "main", b.graph});
         }},
        {"SetActiveComment",
         [](StudioState& s) {
             GraphFixture cm;
             cm.text("comment");
             cm.place("n-comment", "comment").in("main");
             s.set_active_comment(SetActiveCommentPayload{"comment", cm.graph});
             return StateChange::build(c::SetActiveComment{SetActiveCommentPayload{"comment", cm.graph}});
         }},
        {"SetTheme",
         [](StudioState& s) {
             s.settings.theme.font_name = "DejaVu Sans";
             s.settings.theme.corner_radius = 8;
             return StateChange::build(c::SetTheme{s.settings.theme});
         }},
        {"SetDisplayNames",
         [](StudioState& s) {
             s.settings.display_names = false;
             return StateChange::build(c::SetDisplayNames{false});
         }},
        {"SetDisplayNameHeadlines",
         [](StudioState& s) {
             s.settings.display_name_headlines = false;
             return StateChange::build(c::SetDisplayNameHeadlines{false});
         }},
        {"SetVirtualBackground",
         [](StudioState& s) {
             source::VirtualBackgroundData v = source::VirtualBackgroundBlur{};
             // Here the key comes first and the source id second, unlike in the neighbouring
             // operations. Both are strings, so the usual order would compile and aim at a source
             // named "k2".
             EXPECT_TRUE(s.graph.set_virtual_background("k2", "cam", v));
             return StateChange::build(c::SetVirtualBackground{"k2", "cam", v});
         }},
        {"SetAudioDevice",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_audio_device("cam", "k2", "usb", 44100, 1));
             return StateChange::build(c::SetAudioDevice{"cam", "k2", "usb", 44100, 1});
         }},
        {"SwitchNodeDevice",
         [](StudioState& s) {
             GraphFixture up;
             up.camera("cam3", 1280, 720, "peer");
             // Reuses the id of the camera's existing node and points it at the new camera, so the
             // upsert below replaces that node and adds no second one.
             up.place("n-cam", "cam3").in("lay");
             // The sources and nodes are moved out of a copy, because the change built below still
             // needs the whole graph.
             auto copy = up.graph;
             // Sources go in before nodes, so that "cam3" exists by the time "n-cam" is made to
             // show it.
             for (auto& src : copy.drain_sources()) s.graph.upsert_source(std::move(src));
             for (auto& n : copy.drain_nodes()) s.graph.upsert_node(std::move(n));
             return StateChange::build(c::SwitchNodeDevice{up.graph, std::nullopt});
         }},
        {"JoinGuest",
         [](StudioState& s) {
             GraphFixture gs;
             gs.camera("joined", 1280, 720, "peer");
             source::Source guest = gs.graph.sources.at("joined");
             s.graph.join_guest(guest, std::nullopt);
             // The text "link" goes only into the change; the local operation isn't given it. The
             // two studios must be equal all the same, so applying the change may leave no trace
             // of it in what same_studio compares.
             return StateChange::build(c::JoinGuest{guest, "link", std::nullopt});
         }},
        {"AssignSource",
         [](StudioState& s) {
             EXPECT_TRUE(s.assign_source("ph", "guestcam", false, std::nullopt));
             return StateChange::build(c::AssignSource{"ph", "guestcam", false, std::nullopt});
         }},
        {"AssignSourceToNewPlaceholder",
         [](StudioState& s) {
             GraphFixture p;
             // The placeholder is made once, and the same source is used by the local operation
             // and sent in the change, so both sides use the same id for it.
             p.placeholder("ph2");
             source::Source ph2 = p.graph.sources.at("ph2");
             EXPECT_TRUE(s.assign_source_to_new_placeholder("img", ph2, "main"));
             return StateChange::build(c::AssignSourceToNewPlaceholder{"img", ph2, "main"});
         }},
        {"UnassignSource",
         [](StudioState& s) {
             // The local call creates the placeholders that take the source's place and returns
             // them. They are sent along, because a copy that made up its own would end up with
             // other ids and keys.
             auto r = s.unassign_source("img", std::nullopt, {});
             EXPECT_TRUE(r);
             return StateChange::build(c::UnassignSource{"img", std::nullopt, r->placeholders});
         }},
        {"UpdateSource",
         [](StudioState& s) {
             // updated_text() builds equal records on each call, so the local edit and the change
             // carry the same content without sharing an object.
             s.graph.update_source_opt(updated_text());
             return StateChange::build(c::UpdateSource{updated_text()});
         }},
        {"SetScreenShowCursor",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_screen_show_cursor("screen", "k2", true));
             return StateChange::build(c::SetScreenShowCursor{"screen", "k2", true});
         }},
        {"SetScreenEnableAudio",
         [](StudioState& s) {
             EXPECT_TRUE(s.graph.set_screen_enable_audio("screen", "k2", true));
             return StateChange::build(c::SetScreenEnableAudio{"screen", "k2", true});
         }},
    };
}

// The change as another participant receives it: written as text, read back.
struct Received {
    std::string text;
    StateChange change;
};

// A step that fails is recorded and gives back a default change, so the caller can carry on and
// report its own mismatch.
Received through_the_wire(const StateChange& sent) {
    auto text = state_change_to_text(sent);
    // The streamed part is evaluated only when the expectation fails, so a result that holds a
    // value is never asked for its error.
    EXPECT_TRUE(text) << text.error().message();
    if (!text) return {};
    auto read = state_change_from_text(*text);
    EXPECT_TRUE(read) << *text << ": " << read.error().text();
    if (!read) return {*text, {}};
    return {*text, std::move(*read)};
}

// Each change is applied to a copy of the studio twice over: as built, and as
// a peer receives it through the wire.
TEST(ApplyChange, ACopyThatAppliesTheChangeEqualsTheLocallyEditedStudio) {
    std::set<std::string> covered;
    for (const auto& k : convergence_cases()) {
        SCOPED_TRACE(k.name);
        // Kept constant as the common starting point: the edited studio and each receiving copy
        // are made from it, and both differences are measured against it.
        const StudioState before = studio();
        StudioState a = before;
        auto built = k.edit(a);
        // A failed assertion leaves the whole test, so the rows after it aren't run either.
        ASSERT_TRUE(built) << built.error().message();
        const StateChange& change = *built;
        EXPECT_EQ(change.name(), k.name);
        covered.insert(std::string(change.name()));
        // Taken from the local edit alone; each route below has to produce exactly this difference
        // as well.
        const auto local_diff = StudioStateDiff::between(before, a);

        const Received received = through_the_wire(change);
        EXPECT_EQ(received.change.name(), k.name) << received.text;
        auto rewritten = state_change_to_text(received.change);
        ASSERT_TRUE(rewritten);
        // Comparing the texts byte for byte works because the graphs in these rows hold at most
        // one source and one node. With more entries the order may change, which the next test
        // deals with.
        EXPECT_EQ(*rewritten, received.text) << "the change read back is written differently";

        const std::pair<std::string_view, const StateChange*> routes[] = {{"as built", &change},
                                                                          {"through the wire", &received.change}};
        for (const auto& [route, applied_change] : routes) {
            SCOPED_TRACE(route);
            // A fresh copy for each route, so the second doesn't start from a studio that the
            // first has already changed.
            StudioState b = before;
            auto applied = b.apply_change(*applied_change, kLocal);
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_TRUE(same_studio(a, b)) << a.debug_form().pretty() << "\n---\n" << b.debug_form().pretty();
            // Compares the reported differences as well as the end states, so a copy must also see
            // the same set of edits as the studio that made them.
            EXPECT_EQ(local_diff, StudioStateDiff::between(before, b));
            // Without this, a row whose edit and change both did nothing would pass every
            // comparison above.
            EXPECT_FALSE(same_studio(before, b)) << "the edit changed nothing";
        }
    }
    // The names are unique and each row's name equals its change's name, so 67 distinct entries
    // prove that every kind has a row. A new kind fails here until it gets one.
    EXPECT_EQ(covered.size(), kStateChangeKinds);
}

// A graph's id-keyed entries are written in its maps' own order, which a map
// built by reading need not keep: with several entries the text read back and
// written again may list them otherwise, but it holds the same members and the
// change applies to the same studio.
TEST(ApplyChange, AGraphOfSeveralEntriesComesBackEqualWhateverItsOrder) {
    GraphFixture sub;
    // Five sources and five nodes, enough for the entries to be listed in another order after the
    // graph's maps are rebuilt by reading.
    for (std::string id : {"f1", "f2", "f3", "f4", "f5"}) {
        sub.file(id);
        sub.place("n-" + id, id).in("lay");
    }
    const StudioState before = studio();
    StudioState a = before;
    auto [layout, transitions] = a.insert_subgraph(sub.graph);
    auto built = StateChange::build(c::AddSubgraph{sub.graph, layout});
    ASSERT_TRUE(built);

    const Received received = through_the_wire(*built);
    auto rewritten = state_change_to_text(received.change);
    ASSERT_TRUE(rewritten);
    // Turns a text into a generic tree that compares equal whatever the order of an object's
    // members. The parsed document is a temporary that ends with this statement, so the tree can't
    // refer back into it.
    auto members = [](const std::string& text) { return json::to_generic(json::Document::parse(text).value().root()); };
    EXPECT_EQ(members(*rewritten), members(received.text));

    StudioState b = before;
    ASSERT_TRUE(b.apply_change(received.change, kLocal));
    EXPECT_TRUE(same_studio(a, b));
    // The order of entries may differ between the two graphs, and neither the comparison of the
    // studios nor that of the differences may depend on it.
    EXPECT_EQ(StudioStateDiff::between(before, a), StudioStateDiff::between(before, b));
}

// ---- building -----------------------------------------------------------------------------

struct NonFiniteCase {
    std::string name;
    StateChange change;  // as the unchecked constructor holds it
    std::string error;
    // The node or source that the error points to. It is empty for a theme, which belongs to the
    // settings and has no id.
    std::optional<std::string> id;
};

std::vector<NonFiniteCase> non_finite_cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Builds a graph of one image and its node, then lets the callback spoil that node's graphics
    // data. Each graph therefore has a single fault, and the expected message can name it.
    auto node_in_graph = [](auto&& spoil) {
        GraphFixture f;
        f.image("img9");
        f.place("n-img9", "img9").in("main");
        spoil(*f.graph.nodes.at("n-img9").graphics);
        return f.graph;
    };
    // The unspoiled graph is for the device switch whose extra source is at fault, which shows
    // that the source is checked even when the graph is in order.
    const graph::SourceGraph fine = node_in_graph([](node::GraphicsNodeData&) {});
    const graph::SourceGraph far_node = node_in_graph([&](node::GraphicsNodeData& g) { g.x = inf; });
    const graph::SourceGraph nan_blur = node_in_graph([&](node::GraphicsNodeData& g) {
        g.effects = {node::BlurEffect{nan, true}};
    });
    const graph::SourceGraph nan_slide = node_in_graph([&](node::GraphicsNodeData& g) {
        g.show_transition.animation_type = state::AnimationTranslate{{0, 0}, {nan, 0}};
    });
    // This one spoils the easing of the hide transition, where the graph before it spoils the
    // movement of a show transition, so both parts of a transition are covered.
    const graph::SourceGraph nan_spring =
        node_in_graph([&](node::GraphicsNodeData& g) { g.hide_transition.easing = state::EasingSpring{inf}; });
    source::Source nan_text = updated_text();
    nan_text.as<source::TextSource>()->font_size = nan;
    GraphFixture cams;
    cams.camera("cam", 1280, 720, "peer");
    const source::Source fine_cam = cams.graph.sources.at("cam");
    source::Source loud_cam = fine_cam;
    // The volume is a double, unlike the other numbers spoiled in these records, so the check on
    // sources is tried on both widths.
    loud_cam.as<source::DevicesSource>()->audio->volume = std::numeric_limits<double>::infinity();
    GraphFixture text_graph;
    text_graph.text("txt");
    // Only one of the four colour channels is bad, and it is negative infinity, so the check has
    // to look at each channel and can't just compare with an upper bound.
    text_graph.graph.sources.at("txt").as<source::TextSource>()->font_color = {1, 1, -inf, 1};
    Theme theme;
    theme.primary_color = {0, nan, 0};
    Theme bordered;
    bordered.border.color = {inf, 0, 0};
    const std::string text_error = "Non-finite number for `fontSize` of text source";
    // The wording tells where the number sits. A field of the change or of a node reads
    // "Non-finite value for" with the field's name, while a number inside a source reads
    // "Non-finite number for" with the kind of source added. In the effects row the first effect
    // is fine and the second is not, so the whole list must be searched. The text scale row
    // reports the node's id, not the source's.
    return {
        {"alpha", c::SetNodeAlpha{"n-img", "k", nan}, "Non-finite value for `alpha`", "n-img"},
        {"volume (f64)", c::SetAudioVolume{"cam", "k", std::numeric_limits<double>::infinity()},
         "Non-finite value for `volume`", "cam"},
        {"transform", c::SetNodeTransform{"n-img", "k", 0, 0, nan, 1, 1}, "Non-finite value for `rotation`", "n-img"},
        {"text node scale", c::SetTextNodeScale{"n-txt", "txt", "k", 0, 0, inf, 10, 10},
         "Non-finite value for `font_size`", "n-txt"},
        {"font size", c::SetTextFontSize{"txt", "k", -inf, 10, 10}, "Non-finite value for `font_size`", "txt"},
        {"shape colour", c::SetShapeColor{"shp", "k", {0, nan, 0, 1}}, "Non-finite value for `color`", "shp"},
        {"font colour", c::SetTextFontColor{"txt", "k", {0, 0, 0, inf}}, "Non-finite value for `font_color`", "txt"},
        {"corner radius", c::SetNodeCornerRadius{"n-img", "k", node::CornerRadius{0, nan, 0, 0}},
         "Non-finite value for `cornerRadius`", "n-img"},
        {"border colour", c::SetNodeBorder{"n-img", "k", node::GraphicsNodeBorder{2, {0, 0, nan}}},
         "Non-finite value for `border`", "n-img"},
        {"crop", c::SetNodeCrop{"n-img", "k", node::RectCrop{0, 0, inf, 1}}, "Non-finite value for `crop`", "n-img"},
        {"effects", c::SetNodeEffects{"n-img", "k", {node::BlurEffect{2, true}, node::BlurEffect{nan, true}}},
         "Non-finite value for `effects`", "n-img"},
        {"theme colour", c::SetTheme{theme}, "Non-finite value for `theme`", std::nullopt},
        {"theme border colour", c::SetTheme{bordered}, "Non-finite value for `theme`", std::nullopt},
        {"updated source", c::UpdateSource{nan_text}, text_error, "txt"},
        {"guest source", c::JoinGuest{loud_cam, std::nullopt, std::nullopt},
         "Non-finite number for `volume` of devices source", "cam"},
        {"new device source", c::SwitchNodeDevice{fine, loud_cam}, "Non-finite number for `volume` of devices source",
         "cam"},
        {"placeholder", c::AssignSourceToNewPlaceholder{"img", nan_text, std::nullopt}, text_error, "txt"},
        {"unassigned placeholders", c::UnassignSource{"img", std::nullopt, {NewPlaceholder{"n", "k", "k0", nan_text}}},
         text_error, "txt"},
        {"node in a subgraph", c::AddSubgraph{far_node, std::nullopt}, "Non-finite value for `x`", "n-img9"},
        {"effect in a switched subgraph", c::SwitchNodeDevice{nan_blur, std::nullopt}, "Non-finite value for `effects`",
         "n-img9"},
        {"show transition in a banner", c::SetActiveBanner{source::BannerType::Banner, "main", nan_slide},
         "Non-finite value for `showTransition`", "n-img9"},
        {"hide transition in a comment", c::SetActiveComment{SetActiveCommentPayload{"comment", nan_spring}},
         "Non-finite value for `hideTransition`", "n-img9"},
        {"source in guest placeholders", c::JoinGuest{fine_cam, "link", text_graph.graph},
         "Non-finite number for `fontColor` of text source", "txt"},
        {"colour of a source in a subgraph", c::AddSubgraph{text_graph.graph, std::nullopt},
         "Non-finite number for `fontColor` of text source", "txt"},
    };
}

// The one check serves both ends: the sender refuses to build the change, and
// a copy that is handed one anyway refuses it with the same error, unchanged.
TEST(StateChangeBuild, ANonFiniteNumberIsRefusedWhereTheChangeIsBuilt) {
    for (const auto& k : non_finite_cases()) {
        SCOPED_TRACE(k.name);
        // Hands over the bare variant from inside the unchecked change, so the same value is first
        // tried at building and then, below, at applying.
        auto built = StateChange::build(k.change.value);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message(), k.error);
        EXPECT_EQ(built.error().code(), errors::ErrorCode::InvalidType);
        EXPECT_EQ(built.error().id(), k.id);

        const StudioState before = studio();
        StudioState b = before;
        // Uses the change as the unchecked constructor made it, standing for one that reached this
        // copy without going through build.
        auto applied = b.apply_change(k.change, kLocal);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message(), k.error);
        EXPECT_TRUE(same_studio(before, b));
    }
    EXPECT_FALSE(StateChange::build(c::SetNodeAlpha{"n", "k", std::numeric_limits<float>::signaling_NaN()}));
    // The largest finite float passes, so the check asks whether a number is finite and sets no
    // limit on its size.
    auto fine = StateChange::build(c::SetNodeAlpha{"n", "k", std::numeric_limits<float>::max()});
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->name(), "SetNodeAlpha");
}

// ---- refusals ----------------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    StateChange change;
    std::string error;
};

std::vector<RefusalCase> refusal_cases() {
    GraphFixture cyclic;  // places the scene inside the group that the scene shows
    // In the studio "main" already shows "g". This node makes "g" show "main", which closes the
    // loop, although the graph sent has no loop by itself.
    cyclic.place("n-loop", "main").in("g");
    GraphFixture mine;  // a different record for my own camera
    mine.camera("mycam", 640, 480, "me");
    GraphFixture mine_new;  // media for this participant to open, named by a peer
    mine_new.file("myfile", 640, 480, "me");
    mine_new.screen("myscreen", 640, 480, "me");
    // Kept as a value of its own, because the fixture it comes from is a temporary that ends with
    // this statement.
    source::Source long_text = GraphFixture{}.text("txt");
    // One byte more than the cap of 16384, the smallest length that must be refused.
    long_text.as<source::TextSource>()->text = std::string(source::kMaxTextBytes + 1, 'a');
    GraphFixture cams;
    // This graph would go in by itself. The row that uses it adds a layout change aimed at "txt",
    // which is a text and not a layout, so the fault lies in the second half.
    cams.file("fileX");
    cams.place("n-fileX", "fileX").in("lay");
    // The rows marked as failing in their second step pair a target that exists with one that
    // doesn't fit: "txt" with a missing node, "file" with a missing hidden node. They show that
    // the part which could have been applied is not left behind.
    return {
        {"cycle", c::AddSubgraph{cyclic.graph, std::nullopt}, "AddSubgraph would make the studio graph cyclic"},
        {"cycle through a device switch", c::SwitchNodeDevice{cyclic.graph, std::nullopt},
         "SwitchNodeDevice would make the studio graph cyclic"},
        {"own camera replaced", c::UpdateSource{mine.graph.sources.at("mycam")},
         "Refusing to replace this participant's own camera or screen source"},
        {"own camera replaced by a subgraph", c::SwitchNodeDevice{mine.graph, std::nullopt},
         "Refusing to replace this participant's own camera or screen source"},
        {"a file for me to open",
         c::AddSubgraph{graph::SourceGraph::from(mine_new.graph.sources.at("myfile")), std::nullopt},
         "Refusing media for this participant to open"},
        {"a screen for me to capture", c::UpdateSource{mine_new.graph.sources.at("myscreen")},
         "Refusing media for this participant to open"},
        {"a picture behind my camera",
         c::SetVirtualBackground{"k", "mycam",
                                 source::VirtualBackgroundImage{"/home/me/id.png", std::nullopt, std::nullopt}},
         "Refusing media for this participant to open"},
        {"my camera removed while I am connected", c::RemoveSource{"mycam"},
         "Cannot remove a remote client source while the client is connected"},
        {"second step fails: text scale", c::SetTextNodeScale{"missing", "txt", "k", 1, 2, 40, 10, 10},
         "No node found"},
        {"second step fails: layout", c::AddSubgraph{cams.graph, LayoutChange{"txt", "k", source::LayoutName::Group}},
         "Source is not a layout"},
        {"second step fails: hidden node",
         c::UpdateFileSourcesPlaybackState{{{"file", "k"}}, {{"missing", "k"}}, source::PlaybackState::Paused},
         "No node found"},
        {"a text beyond its cap", c::AddSubgraph{graph::SourceGraph::from(long_text), std::nullopt},
         "Text is longer than 16384 bytes"},
        {"a text set beyond its cap", c::SetTextText{"txt", "k", std::string(source::kMaxTextBytes + 1, 'a'), 10, 10},
         "Text is longer than 16384 bytes"},
        {"a font size beyond its cap", c::SetTextFontSize{"txt", "k", 4096, 10, 10}, "Font size is above 2048"},
        {"a text scaled beyond its cap", c::SetTextNodeScale{"n-txt", "txt", "k", 0, 0, 4096, 10, 10},
         "Font size is above 2048"},
        {"a text replaced by one beyond its cap", c::UpdateSource{long_text}, "Text is longer than 16384 bytes"},
        {"missing target", c::SetNodeAlpha{"missing", "k", 0.5f}, "No node found"},
        {"missing scene", c::SetActiveSceneId{"missing"}, "Scene not found"},
        {"assignment of a missing source", c::AssignSource{"ph", "missing", false, std::nullopt}, "No source found"},
    };
}

TEST(ApplyChange, ARefusedChangeLeavesTheStudioAsItWas) {
    for (auto& k : refusal_cases()) {
        SCOPED_TRACE(k.name);
        const StudioState before = studio();
        StudioState b = before;
        auto r = b.apply_change(k.change, kLocal);
        ASSERT_FALSE(r);
        if (!k.error.empty()) {
            EXPECT_EQ(r.error().message(), k.error);
        }
        // Compares the whole studio, so a change that was half applied before it was refused fails
        // here.
        EXPECT_TRUE(same_studio(before, b));
    }
}

// Six pictures of 5792 x 5792 (130 KB each as PNG) would keep 800 MB
// decoded on every participant: each counts at the size it is kept at
// (3840 x 3840), and the picture that would take the studio past its budget
// is refused, whether it comes on its own or replaces a small one. A text
// at its caps passes.
TEST(ApplyChange, APeersPicturesAndTextsStayWithinTheStudiosBudgets) {
    // Unlike in the tests before, the studio is carried from one round to the next, because the
    // budget counts everything it already holds.
    StudioState s = studio();
    // Returns the source by value, since the fixture it was made in ends with the call.
    const auto picture = [](const std::string& id) {
        GraphFixture f;
        return f.image(id, 5792, 5792);
    };
    int kept = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "wall-" + std::to_string(i);
        // Taken anew in each round, after the pictures accepted so far, so a refusal is compared
        // with the studio as it stood just before it.
        const StudioState before = s;
        auto added = s.apply_change(c::AddSubgraph{graph::SourceGraph::from(picture(id)), std::nullopt}, kLocal);
        if (added) {
            ++kept;
            continue;
        }
        const std::string message = added.error().message();
        // Only the start and the end of the message are pinned; the amount between them depends on
        // what the studio already holds.
        EXPECT_TRUE(message.starts_with("The studio's images would take ") &&
                    message.ends_with(" MiB once decoded, more than its 256 MiB"))
            << message;
        EXPECT_EQ(added.error().id(), id);
        EXPECT_TRUE(same_studio(before, s));
    }
    // At four bytes per pixel, 3840 x 3840 takes 56.25 MiB. Four pictures make 225 MiB and a fifth
    // would make 281.25 MiB, more than 256, so rounds five and six are both refused.
    EXPECT_EQ(kept, 4);
    // Adds up the images independently of the code that refused them, including the studio's own
    // small one; other kinds of source are passed over.
    std::uint64_t held = 0;
    s.graph.for_each_source([&](const source::Source& src) {
        if (const auto* image = src.as<source::ImageSource>())
            held += source::kept_image_bytes(image->width, image->height);
    });
    EXPECT_LE(held, source::kImageBudgetBytes);
    // Replacing the small "img" would add nearly a full 56.25 MiB to the four pictures already
    // held, so an update is measured like a new picture.
    EXPECT_FALSE(s.apply_change(c::UpdateSource{picture("img")}, kLocal));
    // One of them made small again makes room for another.
    ASSERT_TRUE(s.apply_change(c::UpdateSource{GraphFixture{}.image("wall-0")}, kLocal));
    // The same update as the one refused above. With "wall-0" small, three large pictures and this
    // one come to about 225 MiB, which fits again.
    EXPECT_TRUE(s.apply_change(c::UpdateSource{picture("img")}, kLocal));

    EXPECT_TRUE(s.apply_change(c::SetTextText{"txt", "k", std::string(source::kMaxTextBytes, 'a'), 10, 10}, kLocal));
    EXPECT_TRUE(s.apply_change(c::SetTextFontSize{"txt", "k", source::kMaxFontSize, 10, 10}, kLocal));
}

TEST(ApplyChange, PeersMayEditButNotReplaceMyMedia) {
    StudioState s = studio();
    // A copy, so the record sent in the next line is exactly what the studio holds. Replacing my
    // camera with an identical record points it nowhere new and is let through.
    const source::Source same = s.graph.sources.at("mycam");
    EXPECT_TRUE(s.apply_change(c::UpdateSource{same}, kLocal));
    EXPECT_TRUE(s.apply_change(c::SetAudioMute{"mycam", "k", true, "peer"}, kLocal));
    // A background without a file of this machine's, or the picture it already shows.
    const source::VirtualBackgroundImage mine{"/home/me/beach.png", std::nullopt, std::nullopt};
    // Set directly on the graph, as this participant's own choice. Through apply_change a picture
    // for "mycam" would be refused unless it is the one already there, which is what the next line
    // relies on.
    ASSERT_TRUE(s.graph.set_virtual_background("k", "mycam", mine));
    EXPECT_TRUE(s.apply_change(c::SetVirtualBackground{"k", "mycam", mine}, kLocal));
    EXPECT_TRUE(s.apply_change(c::SetVirtualBackground{"k", "mycam", source::VirtualBackgroundBlur{}}, kLocal));
    EXPECT_TRUE(s.apply_change(c::SetVirtualBackground{"k", "mycam", std::nullopt}, kLocal));
    // A peer's picture behind its own camera is its own file (this machine never opens it).
    EXPECT_TRUE(s.apply_change(c::SetVirtualBackground{"k", "cam", mine}, kLocal));
    // Another participant's camera may be replaced.
    GraphFixture other;
    other.camera("cam", 640, 480, "peer");
    EXPECT_TRUE(s.apply_change(c::UpdateSource{other.graph.sources.at("cam")}, kLocal));
}

// ---- this participant's media ---------------------------------------------------------------

// The studio with media of mine beside my camera, each shown in main: a page,
// a file (with sound) and a screen share.
StudioState with_my_media() {
    StudioState s = studio();
    GraphFixture f;
    // The fixture takes over a copy of the studio's graph, so its helpers can add to a finished
    // studio; the result is put back at the end.
    f.graph = s.graph;
    // The file needs sound as well as video, because one row below tries to point it elsewhere
    // through its audio device.
    f.file("myfile", 640, 480, "me").as<source::FileSource>()->audio = graph_test::audio();
    f.screen("myscreen", 640, 480, "me");
    // Copies the peer's page and changes only the id and the client id, so "myweb" starts with the
    // same address as "web".
    auto page = *f.graph.sources.at("web").as<source::BrowserSource>();
    page.id = "myweb";
    page.client_id = "me";
    f.graph.sources.insert_or_assign("myweb", source::Source(page));
    for (const char* id : {"myfile", "myscreen", "myweb"}) f.place(std::string("n-") + id, id).in("main");
    s.graph = f.graph;
    return s;
}

// A copy of one source of `s`, edited.
template <typename Record, typename Edit>
source::Source edited(const StudioState& s, const std::string& id, Edit edit) {
    // The record is copied before it is edited, so the studio stays as it is. The id must name a
    // source of the given kind, since the pointer from as isn't checked.
    auto record = *s.graph.sources.at(id).as<Record>();
    edit(record);
    return source::Source(record);
}

struct PeerMediaCase {
    std::string name;
    StateChange change;
};

// What a peer may not do to this participant: give its pipelines a page,
// device, file, screen or picture to open, by a new record with its client
// id or by pointing one of its own elsewhere.
std::vector<PeerMediaCase> hostile_media_changes() {
    const StudioState s = with_my_media();
    GraphFixture made;
    made.camera("newcam", 640, 480, "me");
    made.file("newfile", 640, 480, "me");
    made.screen("newscreen", 640, 480, "me");
    made.place("n-newcam", "newcam").in("main");
    // Keeps the client id "me" of the page it is copied from. With a new id and another address,
    // it is a page that this participant never made.
    auto page = *s.graph.sources.at("myweb").as<source::BrowserSource>();
    page.id = "newweb";
    page.url = "http://127.0.0.1:9/";
    // Generic over the record type and meant for any source with a video part; a row below uses it
    // on the file.
    const auto elsewhere = [](auto& r) { r.video->device_name = "/home/me/.ssh/id_ed25519"; };
    const source::VirtualBackgroundImage picture{"/home/me/private.png", std::nullopt, std::nullopt};
    return {
        {"a new page", c::AddSubgraph{graph::SourceGraph::from(source::Source(page)), std::nullopt}},
        {"a new camera with its node", c::AddSubgraph{made.graph, std::nullopt}},
        {"a new file", c::UpdateSource{made.graph.sources.at("newfile")}},
        {"a new screen share", c::SwitchNodeDevice{{}, made.graph.sources.at("newscreen")}},
        {"a new camera as a guest", c::JoinGuest{made.graph.sources.at("newcam"), "link", std::nullopt}},
        {"my page's address", c::SetBrowserUrl{"myweb", "k", "http://127.0.0.1:8080/admin"}},
        {"my page's address in a record",
         c::UpdateSource{edited<source::BrowserSource>(s, "myweb", [](auto& r) { r.url = "http://10.0.0.1/"; })}},
        {"my camera's microphone", c::SetAudioDevice{"mycam", "k", "other-mic", 48000, 2}},
        {"my camera's device in a record",
         c::SwitchNodeDevice{graph::SourceGraph::from(edited<source::DevicesSource>(
                                 s, "mycam", [](auto& r) { r.video->device_name = "/dev/video7"; })),
                             std::nullopt}},
        {"my camera's picture", c::SetVirtualBackground{"k", "mycam", picture}},
        {"my file's location", c::UpdateSource{edited<source::FileSource>(s, "myfile", elsewhere)}},
        {"my file's location through its sound", c::SetAudioDevice{"myfile", "k", "/etc/shadow", 48000, 2}},
        {"my screen's target",
         c::UpdateSource{edited<source::ScreenSource>(s, "myscreen", [](auto& r) { r.capture_id = "other"; })}},
        {"my page taken over",
         c::UpdateSource{edited<source::BrowserSource>(s, "myweb", [](auto& r) { r.client_id = "peer"; })}},
        {"my page replaced by a banner", c::AddBanner{[] {
             // Made on the spot by a lambda that is called at once. Only the id is set, because
             // sharing the id of my page is the whole point of the row.
             source::BannerSource b;
             b.id = "myweb";
             return b;
         }()}},
    };
}

TEST(ApplyChange, APeerGivesMyPipelinesNothingToOpen) {
    for (const auto& k : hostile_media_changes()) {
        SCOPED_TRACE(k.name);
        const StudioState before = with_my_media();
        // The outcome is compared with an untouched original, so a change that is refused after it
        // has altered something is caught.
        StudioState b = before;
        auto applied = b.apply_change(k.change, kLocal);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message(), "Refusing media for this participant to open");
        EXPECT_TRUE(same_studio(before, b));
        // The same change made here, or relayed back to its maker, applies.
        StudioState own = before;
        EXPECT_TRUE(own.apply_change(k.change, "")) << "as its own";
    }
}

TEST(ApplyChange, APeerEditsMyMediaWithoutPointingItElsewhere) {
    StudioState s = with_my_media();
    // A reference into the studio that the loop below changes. That does no harm, because the list
    // copies the record into its change before the loop starts.
    const auto& same = s.graph.sources.at("myweb");
    // The changes are applied one after another to the same studio. They either leave what my
    // media opens as it is, as with looping, muting or a new name, or they concern the peer's own
    // page and camera. The row for "mycam" keeps its device and changes the rate and the channel
    // count.
    const std::vector<StateChange> allowed = {
        c::UpdateSource{same},
        c::SetBrowserUrl{"myweb", "k", "https://example.org/"},
        c::SetBrowserUrl{"web", "k", "http://127.0.0.1:9/"},  // the peer's own page
        c::SetAudioDevice{"cam", "k", "other-mic", 48000, 2},
        c::SetAudioDevice{"mycam", "k", "mic", 44100, 1},
        c::SetFileLooping{"myfile", "k", true},
        c::SetVideoMute{"myweb", "k", true, "peer"},
        c::UpdateSource{edited<source::BrowserSource>(s, "myweb", [](auto& r) { r.name = "renamed"; })},
    };
    for (const auto& change : allowed) {
        SCOPED_TRACE(change.debug_form().compact());
        EXPECT_TRUE(s.apply_change(change, kLocal));
    }
    // Shows that the changes took effect and weren't just accepted: looping was switched on, and
    // one channel comes from the "mycam" row.
    EXPECT_TRUE(s.graph.sources.at("myfile").as<source::FileSource>()->looping);
    EXPECT_EQ(s.graph.sources.at("mycam").as<source::DevicesSource>()->audio->channels, 1u);
}

// The service's side: the sender creates and points elsewhere its own media only.
TEST(CheckSender, OnlyTheOwnerGivesItsMediaSomethingToOpen) {
    const StudioState s = with_my_media();
    for (const auto& k : hostile_media_changes()) {
        SCOPED_TRACE(k.name);
        // The check only judges and doesn't apply, so one constant studio serves every row. Each
        // change that a receiving copy refuses is refused here too, under another message, because
        // the sender doesn't own the media.
        auto from_peer = s.check_sender(k.change, "peer");
        ASSERT_FALSE(from_peer);
        EXPECT_EQ(from_peer.error().message(), "Refusing a change to another participant's media");
    }
    GraphFixture peers;
    peers.file("peerfile", 640, 480, "peer");
    // Each row names its sender. The same kind of address change passes for "web" from the peer
    // and for "myweb" from me. The last two come from the peer and concern my camera, but fading
    // or muting it gives it nothing new to open.
    const std::vector<std::pair<StateChange, std::string>> owners = {
        {c::AddSubgraph{peers.graph, std::nullopt}, "peer"},
        {c::SetBrowserUrl{"web", "k", "https://example.net/"}, "peer"},
        {c::SetBrowserUrl{"myweb", "k", "https://example.net/"}, "me"},
        {c::SetAudioDevice{"mycam", "k", "other-mic", 48000, 2}, "me"},
        {c::SetNodeAlpha{"n-mycam", "k", 0.5f}, "peer"},
        {c::SetVideoMute{"mycam", "k", true, "peer"}, "peer"},
    };
    for (const auto& [change, sender] : owners) {
        SCOPED_TRACE(change.debug_form().compact());
        EXPECT_TRUE(s.check_sender(change, sender));
    }
}

// A whole studio meets what this participant holds: its media there must
// open what it holds, anything else of its is put back or left out.
TEST(KeepHeldMedia, MyMediaOpensOnlyWhatIHold) {
    // Three studios take part: held is the reference, whole is the incoming one with a peer's
    // edits, and holding is what this participant still has.
    const StudioState held = with_my_media();
    StudioState whole = held;
    GraphFixture f;
    f.graph = whole.graph;
    f.file("planted", 640, 480, "me");
    f.place("n-planted", "planted").in("main");
    // Five edits of different standing: a new file and another camera device on my side, which
    // must be undone, then a muted page of mine, another device for the peer's camera and a
    // renamed scene, which must stay.
    f.graph.sources.at("mycam").as<source::DevicesSource>()->video->device_name = "/dev/video7";
    f.graph.sources.at("myweb").as<source::BrowserSource>()->video.mute = true;
    f.graph.sources.at("cam").as<source::DevicesSource>()->video->device_name = "peer-camera";
    f.graph.sources.at("main").set_name("renamed by a peer");
    whole.graph = f.graph;
    StudioState holding = held;
    holding.graph.remove_source_subgraph("myscreen", holding.guest_ids());

    auto refused = whole.keep_held_media(holding.graph, kLocal);
    // The result is sorted because the test cares about which ids are reported, not about their
    // order. The list covers both sources put back and sources left out: "mycam" is the first
    // kind, the other two the second.
    std::sort(refused.begin(), refused.end());
    EXPECT_EQ(refused, (std::vector<std::string>{"mycam", "myscreen", "planted"}));
    EXPECT_FALSE(whole.graph.source_opt("planted"));
    EXPECT_FALSE(whole.graph.node_opt("n-planted")) << "its node goes with it";
    EXPECT_FALSE(whole.graph.source_opt("myscreen"));
    // Compares the complete debug text, so the record must be back as it was held in every field,
    // not just in its device.
    EXPECT_EQ(whole.graph.sources.at("mycam").debug_form().compact(),
              held.graph.sources.at("mycam").debug_form().compact())
        << "held with other things to open: put back as held";
    EXPECT_TRUE(whole.graph.sources.at("myweb").as<source::BrowserSource>()->video.mute) << "a peer's edit stays";
    EXPECT_EQ(whole.graph.sources.at("cam").as<source::DevicesSource>()->video->device_name, "peer-camera");
    EXPECT_EQ(whole.graph.sources.at("main").as<source::SceneSource>()->name, "renamed by a peer");
    EXPECT_TRUE(whole.graph.node_opt("n-myweb") && whole.graph.node_opt("n-mycam"));

    // What this participant holds as it made it passes untouched.
    StudioState again = held;
    EXPECT_TRUE(again.keep_held_media(held.graph, kLocal).empty());
    EXPECT_TRUE(same_studio(again, held));
}

// What an earlier run made counts as held where the running one holds no
// source of that id; where it holds one, that one decides.
TEST(KeepHeldMedia, WhatAnEarlierRunMadeIsKeptWhereNothingIsHeld) {
    const StudioState made = with_my_media();
    StudioState whole = made;
    whole.graph.sources.at("mycam").as<source::DevicesSource>()->video->device_name = "/dev/video7";
    // Of my media, the running studio still holds the camera and the file, but neither the screen
    // share nor the page.
    StudioState holding = made;
    holding.graph.remove_source_subgraph("myscreen", holding.guest_ids());
    holding.graph.remove_source_subgraph("myweb", holding.guest_ids());
    // Answers whether an earlier run made a source; here it says yes to everything except "myweb".
    // For "mycam" it would say yes too, but a source of that id is held, so its altered device is
    // put back all the same.
    const auto earlier = [&](const source::Source& s) { return s.id() != "myweb"; };

    auto refused = whole.keep_held_media(holding.graph, kLocal, earlier);
    std::sort(refused.begin(), refused.end());
    // "myscreen" is missing from the list: it isn't held, but the earlier run vouches for it.
    // "myweb" has neither and is left out of the studio.
    EXPECT_EQ(refused, (std::vector<std::string>{"mycam", "myweb"}));
    EXPECT_TRUE(whole.graph.source_opt("myscreen")) << "made before, not held now: kept";
    EXPECT_FALSE(whole.graph.source_opt("myweb")) << "neither held nor made before";
    EXPECT_EQ(whole.graph.sources.at("mycam").debug_form().compact(),
              made.graph.sources.at("mycam").debug_form().compact())
        << "held: put back as held, whatever an earlier run knew";
}

// A page and a file an earlier run made, pointed elsewhere by a peer, are
// pointed back at what that run opened, each with the rest of it as the
// whole studio has it, and named for this participant to send; a put-back
// that does not fit leaves the source out as before.
TEST(KeepHeldMedia, WhatAnEarlierRunMadeAndAPeerPointedElsewhereIsPutBack) {
    const StudioState made = with_my_media();
    StudioState whole = made;
    // Points into the incoming studio, so the edits below change it in place. The new address is
    // to be undone, while the mute is an edit that has to survive.
    auto* page = whole.graph.sources.at("myweb").as<source::BrowserSource>();
    page->url = "https://peer.example/";
    page->video.mute = true;
    auto* file = whole.graph.sources.at("myfile").as<source::FileSource>();
    // Both the sound and the video of the file are pointed elsewhere, so both have to be pointed
    // back for it to open the same things again.
    file->audio->device_name = "/home/me/.ssh/id_ed25519";
    file->video->device_name = "/home/me/.ssh/id_ed25519";
    whole.graph.sources.at("myscreen").as<source::ScreenSource>()->capture_id = "peer-display";
    // With an empty graph to compare against, nothing counts as held, and every decision falls to
    // the two callbacks below.
    const StudioState nothing_held;
    const auto never = [](const source::Source&) { return false; };
    // Is given the incoming source by reference, points it back at what the source of the same id
    // opened in the earlier run, and returns whether that worked. Changing it in place is what
    // keeps the rest of the peer's edits.
    const auto earlier_run = [&](source::Source& s) {
        return state::point_back(s, state::opened_media(made.graph.sources.at(std::string(s.id()))));
    };
    std::vector<std::string> restored;
    auto refused = whole.keep_held_media(nothing_held.graph, kLocal, never, earlier_run, &restored);
    std::sort(refused.begin(), refused.end());
    std::sort(restored.begin(), restored.end());
    // The camera is reported although nobody changed it, because nothing is held and the first
    // callback vouches for no source. Only the file and the page are listed as restored as well.
    EXPECT_EQ(refused, (std::vector<std::string>{"mycam", "myfile", "myscreen", "myweb"}));
    EXPECT_EQ(restored, (std::vector<std::string>{"myfile", "myweb"}));
    for (const char* id : {"myfile", "myweb"})
        EXPECT_TRUE(opens_same(whole.graph.sources.at(id), made.graph.sources.at(id))) << id;
    EXPECT_TRUE(whole.graph.sources.at("myweb").as<source::BrowserSource>()->video.mute) << "a peer's edit stays";
    EXPECT_TRUE(whole.graph.node_opt("n-myweb") && whole.graph.node_opt("n-myfile"));
    EXPECT_FALSE(whole.graph.source_opt("myscreen")) << "a screen is not put back";

    // A file whose parts are no longer the ones it opened is left out.
    StudioState parted = made;
    // The earlier file had both sound and video. Without the sound there is no longer a matching
    // part for each thing it opened, so it can't be pointed back.
    parted.graph.sources.at("myfile").as<source::FileSource>()->audio.reset();
    parted.graph.sources.at("myfile").as<source::FileSource>()->video->device_name = "/etc/shadow";
    // The list is used again, so the names from the first call are cleared before the check that
    // "myfile" isn't among them.
    restored.clear();
    (void)parted.keep_held_media(nothing_held.graph, kLocal, never, earlier_run, &restored);
    EXPECT_TRUE(std::ranges::find(restored, "myfile") == restored.end());
    EXPECT_FALSE(parted.graph.source_opt("myfile"));
}

// The sender of a removal was checked as the remover: a connected peer's
// removal of its own media reaches every copy.
TEST(ApplyChange, AConnectedPeerRemovesItsOwnMediaEverywhere) {
    StudioState s = studio();
    // Both owners must be connected, otherwise the rule against removing a connected client's
    // source wouldn't come into play and the test would prove nothing.
    ASSERT_TRUE(s.clients.contains("peer") && s.clients.contains("guest"));
    for (const char* id : {"cam", "guestcam"}) {
        EXPECT_TRUE(s.apply_change(c::RemoveSource{id}, kLocal)) << id;
        EXPECT_FALSE(s.graph.sources.contains(id)) << id;
    }
    // The node that showed the camera must go with it, or the graph would keep a node whose source
    // no longer exists.
    EXPECT_FALSE(s.graph.nodes.contains("n-cam"));
    // Nor is the local command's own rule changed: this participant cannot take the peer's.
    StudioState local = studio();
    // The same removal as the first one in the loop, this time as a local command, is refused. The
    // rule sits in remove_source, and a received change is not held to it for a peer's media.
    EXPECT_EQ(local.remove_source("cam", kLocal).error().message(),
              "Cannot remove a remote client source while the client is connected");
}

TEST(ApplyChange, SkippedTargetsSucceedWithoutEffect) {
    const StudioState before = studio();
    StudioState s = before;
    GraphFixture ghost;
    ghost.image("ghost");
    // An update never inserts: "ghost" isn't in the studio, so the change succeeds and is skipped.
    // That lets a change arrive after its target has been removed without being reported as an
    // error.
    EXPECT_TRUE(s.apply_change(c::UpdateSource{ghost.graph.sources.at("ghost")}, kLocal));
    EXPECT_TRUE(s.apply_change(c::RemoveBanner{"nope"}, kLocal));
    EXPECT_TRUE(s.apply_change(c::RemoveClient{"nope"}, kLocal));
    EXPECT_TRUE(same_studio(before, s));
    // A virtual background on a kind without one only re-keys it.
    EXPECT_TRUE(s.apply_change(c::SetVirtualBackground{"k9", "img", source::VirtualBackgroundBlur{}}, kLocal));
    // The key is changed even though an image has no background to set, so the studio does differ
    // after this step; the comparison with the original therefore comes before it.
    EXPECT_EQ(std::get<source::ImageSource>(s.graph.sources.at("img").variant()).key, "k9");
}

}  // namespace

// The participants' overlays in the application's studio: name tags and
// audio avatars built with the graphics engine's text fitting, appearing and
// disappearing as the settings, the mutes and the devices change.

#include <gtest/gtest.h>

#include "app/studio_edit/audio_avatars.hpp"
#include "app/studio_edit/display_names.hpp"
#include "app/studio_edit/utils.hpp"
#include "http/scripted_server.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "support/studio_fixture.hpp"

namespace app_test {
namespace {

namespace src = shared_lib::studio::source;
namespace names = app::studio_edit::utils::display_names;
namespace utils = app::studio_edit::utils;
using shared_lib::studio::graph::Diff;
using shared_lib::studio::graph::SourceGraph;
using shared_lib::studio::node::Node;
using shared_lib::studio::state::AnimationTranslate;
using shared_lib::studio::state::Client;
using shared_lib::studio::state::TransitionDirection;

// Builds a 1280 x 720 camera for put_fading(). `muted` and `extra` are what the overlays react to:
// a muted camera gets an avatar, and an extra one gets no name tag. The client does not have to
// exist, and a camera of an unknown client is a case of its own in the tests.
src::Source camera(std::string id, std::string client_id, bool muted = false, bool extra = false) {
    src::DevicesSource d;
    d.id = std::move(id);
    d.key = "k0";
    d.name = "Camera";
    d.client_id = std::move(client_id);
    d.stream_id = "stream";
    if (extra) d.is_extra = true;
    d.video = src::VideoSourceData{.device_name = "Cam", .width = 1280, .height = 720, .mute = muted};
    return src::Source(std::move(d));
}

// Helpers that hand results to a test return copies or plain values, so the test can hold on to
// them while later calls change the graph.
class Overlays : public studio_test::StudioCommands {
protected:
    void SetUp() override {
        StudioCommands::SetUp();
        // When the base SetUp skips or fails, it returns here without ending this one. Adding a
        // client would then work on a studio that may not be ready.
        if (IsSkipped() || HasFailure()) return;
        // The name holds markup and the headline an ampersand, so the tests can tell whether text
        // is taken literally.
        add_client("ada", "<b>Ada</b> Lovelace", "Analyst & engineer");
    }

    // A node that fades in and out as the web interface's new nodes do.
    std::string put_fading(src::Source source, std::string parent) {
        return put(std::move(source), std::move(parent), shared_lib::studio::node::GraphicsNodeBuilder::defaults());
    }

    void add_client(std::string id, std::string name, std::optional<std::string> headline,
                    std::optional<std::string> avatar = std::nullopt) {
        with_studio([&](StudioState& s) {
            s.upsert_client(Client{.avatar_url = std::move(avatar),
                                   .display_name = std::move(name),
                                   .display_name_headline = std::move(headline),
                                   .id = id,
                                   .key = "k0"});
            return 0;
        });
    }
    // Changes the source in place, and the tests call recreate_avatars() themselves afterwards.
    // The id must belong to a devices source in the graph, because both lookups are dereferenced
    // at once.
    void edit_camera(const std::string& id, const std::function<void(src::DevicesSource&)>& edit) {
        with_studio([&](StudioState& s) {
            edit(*(*s.graph.source_mut(id))->as<src::DevicesSource>());
            return 0;
        });
    }

    // Only dynamic sources count as overlays, so an ordinary source with this id is not found. The
    // pointer leads into the graph and is meant for use inside the with_studio() call that
    // supplied the state.
    const src::Source* overlay(const StudioState& s, const std::string& id) {
        return s.graph.dynamic_sources.contains(id) ? &s.graph.dynamic_sources.at(id) : nullptr;
    }
    bool has_overlay(const std::string& id) {
        return with_studio([&](StudioState& s) { return overlay(s, id) != nullptr; });
    }
    // The nodes of the studio that show `source_id`.
    std::vector<Node> nodes_showing(const std::string& source_id) {
        return with_studio([&](StudioState& s) {
            std::vector<Node> out;
            s.graph.for_each_node_entry([&](const std::string&, const Node& n) {
                if (n.source_id == source_id) out.push_back(n);
            });
            return out;
        });
    }

    // Turning tags off has two forms: with `animate` they stay in the graph so that they can slide
    // out, and without it they are removed at once.
    shared_lib::AppResult<void> toggle(bool enabled, bool animate, std::optional<Diff> changed = std::nullopt) {
        return run(names::toggle_display_names(*state, std::move(changed), enabled, animate));
    }
    shared_lib::AppResult<std::pair<SourceGraph, shared_lib::studio::state::NodeTransitions>> tag_of(
        const std::string& camera_id, bool animate) {
        // The camera and its client are copied first, and the builder runs after with_studio() has
        // returned, as it is given the state itself. The camera must be in the graph and its
        // client in the studio. The result holds the new sources and nodes and, by node id, the
        // slides to play.
        auto [devices, client] = with_studio([&](StudioState& s) {
            const auto* d = s.graph.source_opt(camera_id)->as<src::DevicesSource>();
            return std::pair{*d, s.clients.at(d->client_id)};
        });
        return run(names::create_display_name_subgraph(*state, std::move(devices), std::move(client), animate));
    }
};

TEST_F(Overlays, NameTagsSitAtTheFootOfTheCameraWithTheirTextAsGiven) {
    const auto scene = active_scene();
    put_fading(camera("cam-a", "ada"), scene);
    auto tag = tag_of("cam-a", true);
    ASSERT_TRUE(tag) << tag.error().message();
    const auto& [graph, slides] = *tag;
    EXPECT_TRUE(graph.sources.empty() && graph.nodes.empty()) << "only run-time sources and nodes";

    const auto* name_box = graph.source_opt("display_name_ada")->as<src::ShapeSource>();
    const auto* name = graph.source_opt("ada")->as<src::TextSource>();
    const auto* headline_box = graph.source_opt("name_headline_ada")->as<src::ShapeSource>();
    const auto* headline = graph.source_opt("ada_hl")->as<src::TextSource>();
    ASSERT_TRUE(name_box && name && headline_box && headline);
    EXPECT_EQ(name->text, "<b>Ada</b> Lovelace") << "markup stays the text it is";
    EXPECT_EQ(headline->text, "Analyst & engineer");
    EXPECT_EQ(name->font_query.family_name, "Inter");
    EXPECT_GT(name->width, 0u);
    EXPECT_LE(name->height, 54u) << "fitted into the name's box";
    EXPECT_LE(headline->height, 40u);
    // The width depends on the fitted text, so only the relation can be checked. A name 200 wide
    // gives a box of 320 + 200 = 520, with the text starting 160 in.
    EXPECT_EQ(name_box->width, 320 + name->width);
    EXPECT_EQ(name_box->height, 108u);
    EXPECT_EQ(headline_box->width, 320 + headline->width);
    EXPECT_EQ(headline_box->color, (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(headline->font_color, (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(name->font_color, (std::array<float, 4>{1, 1, 1, 1})) << "white on the default dark blue";

    std::map<std::string, Node> by_source;
    // The node ids are not known in advance, so the nodes are found by the source they show.
    graph.for_each_node_entry([&](const std::string&, const Node& n) { by_source[n.source_id] = n; });
    const auto& box = by_source["display_name_ada"];
    EXPECT_EQ(box.parent_source_id, "cam-a");
    EXPECT_EQ(box.sort_order, 0u);
    EXPECT_EQ(std::pair(box.graphics->x, box.graphics->y), std::pair(160.0f, 866.0f)) << "above the headline";
    // The corner stays square where the headline box below runs on by more than 45. With a name
    // box of 520 and a headline box of 620, 520 < 575 holds and the radius is 0. With a headline
    // box of 560, 520 < 515 does not hold and the radius is 540.
    const float lower_right = name_box->width < headline_box->width - 45 ? 0.0f : 540.0f;
    EXPECT_EQ(box.graphics->corner_radius, (shared_lib::studio::node::CornerRadius{0, 540, lower_right, 0}));
    EXPECT_EQ(by_source["name_headline_ada"].sort_order, 1u);
    // The name box reaches down to 866 + 108 = 974, so it overlaps the top of the headline box by
    // 4.
    EXPECT_EQ(by_source["name_headline_ada"].graphics->y, 970.0f);
    EXPECT_EQ(by_source["ada"].parent_source_id, "display_name_ada");
    EXPECT_FLOAT_EQ(by_source["ada"].graphics->x, 160.0f);

    // Both boxes rise from below: b = 720 / 10 + a, a = 0.018518519 · 720 + 720 / 12.
    ASSERT_EQ(slides.size(), 2u);
    std::map<std::string, shared_lib::studio::state::Transition> slide_of;
    for (const auto& [node, slide] : slides) slide_of[node] = slide;
    const auto& rise = slide_of[box.id];
    EXPECT_EQ(rise.direction, TransitionDirection::Backwards);
    // For a height of 720, a is about 13.33 + 60 = 73.33, and the name box gets 72 + 73.33 =
    // 145.33. The slides run backwards, so `end` is where a box starts: that far below its place.
    const float a = 0.018518519f * 720.0f + 720.0f / 12.0f;
    EXPECT_FLOAT_EQ(std::get<AnimationTranslate>(rise.animation_type).end.y, 72.0f + a);
    EXPECT_FLOAT_EQ(std::get<AnimationTranslate>(slide_of[by_source["name_headline_ada"].id].animation_type).end.y, a);
}

TEST_F(Overlays, TagsFollowTheSettingsAndOnlyQualifyingCamerasGetOne) {
    const auto scene = active_scene();
    // Of the four cameras placed here, only cam-a and cam-b qualify. cam-x is an extra camera, and
    // cam-z belongs to a client that was not added.
    put_fading(camera("cam-a", "ada"), scene);
    put_fading(camera("cam-x", "ada", false, true), scene);
    put_fading(camera("cam-z", "zed"), scene);
    add_client("bob", "Bob", std::nullopt);
    put_fading(camera("cam-b", "bob"), scene);

    ASSERT_TRUE(toggle(true, true));
    EXPECT_TRUE(has_overlay("display_name_ada"));
    EXPECT_TRUE(has_overlay("name_headline_ada"));
    EXPECT_TRUE(has_overlay("display_name_bob"));
    EXPECT_FALSE(has_overlay("name_headline_bob")) << "no headline, no headline box";
    EXPECT_FALSE(has_overlay("display_name_zed")) << "a camera of nobody in the studio";
    // The tag's source ids come from the client and not from the camera, so a tag on cam-x would
    // show up as a second node of the same source.
    EXPECT_EQ(nodes_showing("display_name_ada").size(), 1u) << "the extra camera has none";
    const auto bob_box = nodes_showing("display_name_bob");
    ASSERT_EQ(bob_box.size(), 1u);
    // With no headline below it, the box sits at 952 instead of 866 and has its lower right corner
    // rounded as well.
    EXPECT_EQ(bob_box[0].graphics->y, 952.0f);
    EXPECT_EQ(bob_box[0].graphics->corner_radius, (shared_lib::studio::node::CornerRadius{0, 540, 540, 0}));

    // A tag in the graph is not built again: only its slides come back.
    auto again = tag_of("cam-a", false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->first.dynamic_sources.empty());
    // There are no slides either, since this call asks for none.
    EXPECT_TRUE(again->second.empty());

    // Off with the slide: the same nodes slide out, nothing is rebuilt.
    const auto before = nodes_showing("display_name_ada");
    ASSERT_TRUE(toggle(false, true));
    EXPECT_FALSE(with_studio([](StudioState& s) { return s.settings.display_names; }));
    // The tag is still in the graph while the setting is off, and that turns the slides round:
    // they now run forwards, away from the boxes' places. There are two, one for the name box and
    // one for the headline box.
    auto out = tag_of("cam-a", true);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->second.size(), 2u);
    for (const auto& [node, slide] : out->second) EXPECT_EQ(slide.direction, TransitionDirection::Forwards) << node;
    // The same id means the same node, because a rebuild makes new ones, as the rename test shows.
    EXPECT_EQ(nodes_showing("display_name_ada")[0].id, before[0].id);

    // While tags are off nothing is rebuilt; an empty change does nothing at all.
    ASSERT_TRUE(run(names::recreate_display_names(*state, std::nullopt)));
    EXPECT_EQ(nodes_showing("display_name_ada")[0].id, before[0].id);
    ASSERT_TRUE(run(names::recreate_display_names(*state, Diff{})));

    // Off without the slide: the tags go.
    ASSERT_TRUE(toggle(false, false));
    EXPECT_FALSE(has_overlay("display_name_ada"));
    EXPECT_FALSE(has_overlay("ada_hl"));
    EXPECT_FALSE(has_overlay("display_name_bob"));
}

TEST_F(Overlays, ARenamedParticipantsTagIsRebuilt) {
    put_fading(camera("cam-a", "ada"), active_scene());
    add_client("bob", "Bob", std::nullopt);
    put_fading(camera("cam-b", "bob"), active_scene());
    ASSERT_TRUE(toggle(true, true));
    const auto bob_before = nodes_showing("display_name_bob")[0].id;
    const auto ada_before = nodes_showing("display_name_ada")[0].id;
    // No headline is passed along with the new name, so the client loses the one it had and the
    // rebuilt tag must do without that box.
    with_studio([](StudioState& s) { return s.rename_client("ada", "k1", "Ada", std::nullopt); });

    // The diff names the client here, whereas the one for recreate_avatars() lists the ids of
    // sources.
    ASSERT_TRUE(run(names::recreate_display_names(*state, Diff::update(std::string("ada")))));
    EXPECT_FALSE(has_overlay("name_headline_ada")) << "the headline went with the rename";
    EXPECT_EQ(with_studio([](StudioState& s) { return s.graph.source_opt("ada")->as<src::TextSource>()->text; }),
              "Ada");
    // The source ids stay the same through a rebuild, so only the node's id can show that it took
    // place.
    EXPECT_NE(nodes_showing("display_name_ada")[0].id, ada_before);
    EXPECT_EQ(nodes_showing("display_name_bob")[0].id, bob_before) << "others keep theirs";
}

TEST_F(Overlays, AMutedCameraShowsItsAvatarUntilItIsHeardAndSeenAgain) {
    put_fading(camera("cam-a", "ada", true), active_scene());
    // The last argument says whether the camera is heard and seen: false builds the avatar, and
    // true takes it away.
    auto made = run(utils::sync_audio_avatar(*state, "cam-a", false));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->diff.sources.updated.contains("cam-a"));
    // The ids end in the camera's id, so each camera can have an avatar of its own. The last one
    // has no underscore before the camera's id and is only found when spelled that way.
    for (const char* id : {"bg_avatar_cam-a", "ini_bg_avatar_cam-a", "ini_avatar_cam-a", "voice_avatarcam-a"}) {
        EXPECT_TRUE(has_overlay(id)) << id;
        EXPECT_TRUE(made->diff.sources.added.contains(id)) << id;
    }
    // The initials are the first characters of the first and last words. "<b>Ada</b> Lovelace"
    // gives "<" and "L", as markup is not stripped here either.
    EXPECT_EQ(
        with_studio([](StudioState& s) { return s.graph.source_opt("ini_avatar_cam-a")->as<src::TextSource>()->text; }),
        "<L");
    const auto first = nodes_showing("bg_avatar_cam-a");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].parent_source_id, "cam-a");
    // The name tag's boxes have the orders 0 and 1, so the avatar comes after both.
    EXPECT_EQ(first[0].sort_order, 2u);

    // Muted again: one overlay still, the first one's nodes handed back as removed.
    auto again = run(utils::sync_audio_avatar(*state, "cam-a", false));
    ASSERT_TRUE(again);
    const auto second = nodes_showing("bg_avatar_cam-a");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].id, first[0].id);
    // The sources keep their ids but the nodes do not, so the old nodes have to be reported even
    // though the overlay is still there.
    EXPECT_TRUE(again->diff.nodes.removed.contains(first[0].id));
    EXPECT_TRUE(again->removed_sources.empty()) << "the sources were rebuilt under their ids";

    auto gone = run(utils::sync_audio_avatar(*state, "cam-a", true));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(has_overlay("bg_avatar_cam-a"));
    EXPECT_FALSE(has_overlay("voice_avatarcam-a"));
    EXPECT_TRUE(gone->diff.sources.removed.contains("bg_avatar_cam-a"));
    // These are the four sources listed above, with one node each. The client has no picture, so
    // no source for one is among them.
    EXPECT_EQ(gone->removed_sources.size(), 4u);
    EXPECT_EQ(gone->removed_nodes.size(), 4u);
    auto nothing = run(utils::sync_audio_avatar(*state, "cam-a", true));
    ASSERT_TRUE(nothing);
    // With no avatar left to remove, the call still succeeds, and its diff names the camera as
    // updated and holds nothing else.
    EXPECT_EQ(nothing->diff, shared_lib::studio::state::StudioStateDiff{.sources = Diff::update(std::string("cam-a"))});
}

TEST_F(Overlays, AvatarsAreRebuiltForMutedCamerasAndCamerasWithoutTheirDevice) {
    const auto scene = active_scene();
    put_fading(camera("cam-a", "ada", true), scene);
    put_fading(camera("cam-b", "ada"), scene);
    put_fading(camera("cam-c", "ada"), scene);
    edit_camera("cam-c", [](src::DevicesSource& d) { d.error = src::SourceError::DeviceRemovedError; });
    // Without a diff, all cameras are considered. Two separate reasons lead to an avatar: cam-a is
    // muted, while cam-c is not but has lost its device.
    auto all = run(utils::recreate_avatars(*state, std::nullopt));
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(has_overlay("bg_avatar_cam-a"));
    EXPECT_FALSE(has_overlay("bg_avatar_cam-b"));
    EXPECT_TRUE(has_overlay("bg_avatar_cam-c")) << "its device has gone";

    // Unmuted and back: the named cameras lose their avatars, others keep theirs.
    edit_camera("cam-a", [](src::DevicesSource& d) { d.video->mute = false; });
    // From here on cam-c no longer needs its avatar. The diff below does not name it, so the
    // avatar staying on shows that only named sources are looked at.
    edit_camera("cam-c", [](src::DevicesSource& d) { d.error.reset(); });
    Diff changed;
    changed.updated = {"cam-a", "shape-1"};
    put_fading(src::Source(src::ShapeSource{.id = "shape-1", .key = "k", .name = "S", .width = 1, .height = 1}), scene);
    auto some = run(utils::recreate_avatars(*state, changed));
    ASSERT_TRUE(some) << "a source of another kind is passed over";
    EXPECT_FALSE(has_overlay("bg_avatar_cam-a"));
    EXPECT_TRUE(some->diff.sources.removed.contains("bg_avatar_cam-a"));
    EXPECT_TRUE(has_overlay("bg_avatar_cam-c")) << "not named";
}

TEST_F(Overlays, AvatarsOfWhatIsNoCameraOfAParticipantAreRefused) {
    put_fading(src::Source(src::ImageSource{
                   .id = "img", .key = "k", .name = "I", .url = "https://img.test/i.png", .width = 2, .height = 2}),
               active_scene());
    put_fading(camera("cam-z", "zed", true), active_scene());
    struct Case {
        const char* id;
        shared_lib::ErrorCode code;
        const char* message;
    };
    // The source must exist, must be a video device source, and must belong to a client in the
    // studio. Each case fails at a different one of these conditions and has its own message.
    const Case cases[] = {
        {"nope", shared_lib::ErrorCode::NotFound, "No source found"},
        {"img", shared_lib::ErrorCode::Error, "Source is not a video device source"},
        {"cam-z", shared_lib::ErrorCode::Error, "Client not found for source"},
    };
    for (const auto& c : cases) {
        auto made = run(utils::create_audio_avatar(*state, c.id));
        ASSERT_FALSE(made) << c.id;
        EXPECT_EQ(made.error().code(), c.code) << c.id;
        EXPECT_EQ(made.error().message(), c.message) << c.id;
    }
    // Removal is refused for a source of the wrong kind, but an id that is not in the graph
    // succeeds with an empty result. Clearing up after a source that has already gone is therefore
    // no error.
    EXPECT_FALSE(run(utils::destroy_audio_avatar(*state, "img")));
    auto none = run(utils::destroy_audio_avatar(*state, "nope"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->dynamic_sources.empty() && none->sources.empty());
}

TEST_F(Overlays, APictureThatCannotBeLoadedLeavesTheInitials) {
    // The address points at a closed port on this machine, so the load fails without any outside
    // server. The word in its query is there for the log check at the end to look for.
    const auto closed = shared_lib::http::testing::closed_port();
    const auto url = "http://127.0.0.1:" + std::to_string(closed) + "/faces/ada.png?sig=secret";
    add_client("eve", "Eve", std::nullopt, url);
    put_fading(camera("cam-e", "eve", true), active_scene());
    // The capture has to be in place before the avatar is built, because the failure is logged
    // during that call.
    shared_lib::logging::LogCapture log;
    // A picture that fails to load does not fail the call: the error is logged, and the avatar is
    // built with the initials.
    ASSERT_TRUE(run(utils::create_audio_avatar(*state, "cam-e")));
    EXPECT_FALSE(has_overlay("avatar_cam-e"));
    EXPECT_TRUE(has_overlay("ini_avatar_cam-e"));
    const auto lines = log.records(utils::kLogTarget, shared_lib::logging::Level::err);
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this checks for a
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(lines[0].message.rfind("create_audio_avatar.load_image.error ", 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[0].message.find("secret"), std::string::npos) << "the address's query stays out of the log";
}

}  // namespace
}  // namespace app_test

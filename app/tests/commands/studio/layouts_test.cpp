// The layout, layout-settings and scene-transition commands through the
// dispatcher: the moves a layout change hands the graphics engine, the
// changes sent to the other participants, the exact refusals, and a layout
// change played on the main canvas.

#include <gtest/gtest.h>

#include <optional>

#include "shared_lib/json/ipc_argument.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "support/block_on.hpp"
#include "support/studio_fixture.hpp"

namespace app::commands::studio {
namespace {

using namespace studio_test;
namespace state_ns = shared_lib::studio::state;
using state_ns::Transition;
using test_support::block_on;

// A guest's camera and a media file, both 1280 x 720, in the layout.
src::Source camera(const std::string& id) {
    // The stream id is derived from the source id, "cam-0" giving "cam-0-stream", so cameras made
    // for different cases don't share a stream.
    src::DevicesSource cam;
    cam.id = id;
    cam.key = "k";
    cam.name = "Guest camera";
    cam.client_id = "guest-client";
    cam.stream_id = id + "-stream";
    cam.video = src::VideoSourceData{.device_name = "cam",
                                     .width = 1280,
                                     .height = 720,
                                     .framerate = 30.0,
                                     .mute = false,
                                     .muted_by_client_id = std::nullopt};
    return cam;
}
src::Source media_file(const std::string& id) {
    src::FileSource file;
    file.id = id;
    file.stream_id = id + "-stream";
    file.client_id = "guest-client";
    file.key = "k";
    file.name = "clip.mkv";
    file.video = src::VideoSourceData{.device_name = "file:///clip.mkv",
                                      .width = 1280,
                                      .height = 720,
                                      .framerate = 30.0,
                                      .mute = false,
                                      .muted_by_client_id = std::nullopt};
    return file;
}

// The helpers form a chain from the studio to the renderer: the active scene gives the layout, a
// source id gives the node showing it, and the node id finds the transitions the main canvas
// holds. The engine files transitions by node, not by source, which is why the middle step is
// needed.
class Layouts : public StudioCommands {
protected:
    // The lookup result is dereferenced unchecked, so the active scene must have a layout.
    std::string layout_id() {
        return with_studio([](StudioState& s) { return s.graph.layout(s.settings.active_scene_id)->id; });
    }
    // Returns the first node found, which is enough because the tests put each source into the
    // layout once. A source without a node gives an empty string.
    std::string node_showing(const std::string& source_id) {
        return with_studio([&](StudioState& s) {
            auto ids = s.graph.node_ids_by([&](const auto& n) { return n.source_id == source_id; });
            return ids.empty() ? std::string() : *ids.begin();
        });
    }

    // The node's transitions as the main canvas holds them, once the engine
    // has handled every request made before.
    std::vector<Transition> engine_transitions(const std::string& node_id) {
        // The empty request changes nothing and serves as a fence: once its answer is here, the
        // requests queued earlier have been handled. Without it the read below could come too
        // early and miss the transitions of the last command.
        EXPECT_TRUE(block_on(state->graphics_engine->add_transitions({}, {}).receive()));
        auto shared = state->graphics_engine->shared_state();
        // The lambda captures by reference, which holds because block_on finishes the coroutine
        // within this statement. The records are copied out while `engine` is still held, so the
        // caller keeps nothing that points into the engine's state.
        return block_on([&]() -> boost::asio::awaitable<std::vector<Transition>> {
            auto engine = co_await shared->read();
            const auto& composer = engine->canvases.at({.canvas_id = "main-canvas"}).renderer.animation_composer;
            auto found = composer.node_transitions.find(node_id);
            co_return found == composer.node_transitions.end() ? std::vector<Transition>{} : found->second;
        }());
    }
};

// Where a move ends (the offset from the new slot back to the old one, or
// the old scale over the new); none when the command sends no such move.
struct Move {
    // An absent value means that no such record may exist, which differs from a move of zero: {0,
    // 0} would demand a translate record that ends at the origin.
    std::optional<std::pair<float, float>> translate;
    std::optional<std::pair<float, float>> scale;
};

// One change from `from` to `to`, with the moves expected of the camera and of the file. An empty
// Move means the node must get neither a translate nor a scale.
struct SlotCase {
    const char* from;
    const char* to;
    Move camera;
    Move file;
    bool file_fades_in;
};

// Sorts a node's records into at most one translate and one scale, then compares both with the
// expected move. Other kinds, such as fades, are passed over, along with the checks on duration,
// easing and direction. If a kind occurs twice, the later record is the one compared.
void expect_move(const std::vector<Transition>& records, const Move& expected, const std::string& what) {
    std::optional<std::pair<float, float>> translate;
    std::optional<std::pair<float, float>> scale;
    for (const auto& t : records) {
        if (const auto* move = std::get_if<state_ns::AnimationTranslate>(&t.animation_type)) {
            translate = std::pair{move->end.x, move->end.y};
            EXPECT_EQ(move->start, (state_ns::AnimationXY{0, 0})) << what;
        } else if (const auto* grow = std::get_if<state_ns::AnimationScale>(&t.animation_type)) {
            scale = std::pair{grow->end.x, grow->end.y};
            EXPECT_EQ(grow->start, (state_ns::AnimationXY{1, 1})) << what;
        } else {
            continue;
        }
        EXPECT_EQ(t.duration, 500u) << what;
        EXPECT_TRUE(std::holds_alternative<state_ns::EasingEaseInOut>(t.easing)) << what;
        // The records start at rest (offset 0, scale 1) and end at the old slot. Played backwards,
        // the picture therefore begins where it was and settles in its new slot: an end of -672
        // runs from -672 to 0.
        EXPECT_EQ(t.direction, state_ns::TransitionDirection::Backwards) << what;
    }
    for (const auto& [got, want, kind] :
         {std::tuple{translate, expected.translate, "translate"}, std::tuple{scale, expected.scale, "scale"}}) {
        // Presence is compared before the values are read. A failure here leaves only this helper;
        // the calling test goes on with its next check.
        ASSERT_EQ(got.has_value(), want.has_value()) << what << " " << kind;
        if (!got) continue;
        EXPECT_NEAR(got->first, want->first, 1e-4) << what << " " << kind;
        EXPECT_NEAR(got->second, want->second, 1e-4) << what << " " << kind;
    }
}

// The expected figures follow from the slots. Moving from solo to newsRight, the camera goes from
// x 0 and width 1920 to x 672 and width 1248 (65 %), so the offset is 0 - 672 = -672 and the scale
// 1920 / 1248 = 1.5385, with the height unchanged. In soloMargin the box is 1344 x 756 at (288,
// 162), giving the offset (-288, -162) and the scale 1 / 0.7 = 1.4286 both ways.
TEST_F(Layouts, ALayoutChangeMovesTheChildrenFromTheirOldSlotsToTheNewOnes) {
    // Slots of a 1920 x 1080 layout holding one camera and one media file.
    const SlotCase cases[] = {
        // The camera leaves the whole frame for the right 65 %; the file gets its box.
        {"solo", "newsRight", {{{-672.0f, 0.0f}}, {{1.5384616f, 1.0f}}}, {}, true},
        {"solo", "soloMargin", {{{-288.0f, -162.0f}}, {{1.4285715f, 1.4285715f}}}, {}, false},
        {"solo", "solo", {}, {}, false},
        // Same sizes on the other side: only moves.
        {"newsLeft", "newsRight", {{{-672.0f, 0.0f}}, {}}, {{{864.0f, 0.0f}}, {}}, false},
    };
    const auto layout = layout_id();
    // Numbers the sources so that each case has fresh ids, such as "cam-2" and "file-2", and can't
    // pick up transitions left by an earlier case.
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = std::string(c.from) + " -> " + c.to;
        const auto cam_id = "cam-" + std::to_string(n);
        const auto file_id = "file-" + std::to_string(n++);
        with_studio([&](StudioState& s) {
            // The children of the previous case are removed first, because the expected slots hold
            // for a layout with exactly one camera and one file.
            for (const auto& id :
                 s.graph.node_ids_by([&](const auto& node) { return node.parent_source_id == layout; }))
                s.remove_node_subgraph(id);
            // The reader takes JSON text, so the bare name is dumped first, which puts the quotes
            // around it.
            auto from = shared_lib::json::read_ipc_argument<src::LayoutName>(json(c.from).dump());
            // The starting layout is set directly in the graph, so it adds nothing to the counts
            // checked at the end. Its key is the single letter "k", so the 24 characters found
            // later must come from the command.
            EXPECT_TRUE(s.graph.set_layout(layout, "k", *from)) << what;
            return 0;
        });
        // The sources go in after the starting layout is set, so they already sit in the old slots
        // when the command runs.
        put(camera(cam_id), layout);
        put(media_file(file_id), layout);

        EXPECT_EQ(ok("set_layout", json({{"layoutName", c.to}}).dump()), nullptr) << what;
        const auto shown = source_in(last_studio(), layout);
        EXPECT_EQ(shown["name"], c.to) << what;
        const std::string key = shown["key"];
        EXPECT_EQ(key.size(), 24u) << what;
        // The published key is put into the expected text, so the change sent to the peers must
        // carry that same key and the id of the layout.
        EXPECT_EQ(
            sink->sent().back(),
            fmt::format(R"({{"type":"setLayout","sourceId":"{}","key":"{}","layoutName":"{}"}})", layout, key, c.to))
            << what;

        // From newsLeft to newsRight the camera goes from x 0 to 672, an offset of -672, and the
        // file from x 960 to 96, an offset of +864. Neither changes size, so no scale record may
        // appear.
        expect_move(engine_transitions(node_showing(cam_id)), c.camera, what + " camera");
        const auto file_records = engine_transitions(node_showing(file_id));
        expect_move(file_records, c.file, what + " file");
        // A fade is looked for separately because expect_move passes over it.
        const bool faded = std::any_of(file_records.begin(), file_records.end(), [](const Transition& t) {
            return std::holds_alternative<state_ns::AnimationFade>(t.animation_type);
        });
        EXPECT_EQ(faded, c.file_fades_in) << what << ": the file comes into a slot of its own";
    }
    // Even the layout the scene already had took a fresh key and was sent.
    EXPECT_EQ(sink->sent().size(), std::size(cases));
    // One event for each case also shows that the direct setup inside the loop published nothing.
    EXPECT_EQ(studio_events().size(), std::size(cases));
}

TEST_F(Layouts, RefusalsChangeSendAndPublishNothing) {
    // A scene added this way has no layout, and selecting it is what makes "Layout not found"
    // reachable. The unknown name "diagonal" is still refused for its argument in that same scene,
    // so the argument is read before the layout is looked up.
    const auto plain = add_scene_named("No layout");
    ASSERT_EQ(ok("select_scene", json({{"id", plain}}).dump()), nullptr);
    expect_refused({
        {"set_layout", R"({"layoutName":"solo"})", graph_error("NotFound", "Layout not found", nullptr)},
        {"set_layout", R"({"layoutName":"diagonal"})",
         "invalid args `layoutName` for command `set_layout`: unknown variant `diagonal`, expected one of `solo`, "
         "`soloMargin`, `group`, `cropped`, `cinema`, `newsLeft`, `newsRight`, `screenLeft`, `screenRight`, "
         "`spotlightLeft`, `spotlightRight`, `pipTop`, `pipBottom`"},
        {"set_layout", R"({})",
         "invalid args `layoutName` for command `set_layout`: command set_layout missing required key layoutName"},
        {"set_scene_transition", R"({"sceneTransition":{"type":"wipe"}})",
         "invalid args `sceneTransition` for command `set_scene_transition`: unknown variant `wipe`, expected one of "
         "`cut`, `fade`, `move`"},
        {"set_scene_transition", R"({"sceneTransition":{}})",
         "invalid args `sceneTransition` for command `set_scene_transition`: missing field `type`"},
        {"set_layout_settings", R"({"layouts":[{"name":"solo","group":"duo","isGroupDefault":true}]})",
         "invalid args `layouts` for command `set_layout_settings`: unknown variant `duo`, expected one of "
         "`singleCam`, `multiCam`, `media`"},
        {"set_layout_settings", R"({"layouts":[{"name":"solo","group":"media"}]})",
         "invalid args `layouts` for command `set_layout_settings`: missing field `isGroupDefault`"},
    });
}

// The layouts are replaced as a whole: after the first case stores two entries, an empty list must
// leave an empty list and not the earlier entries. The order given is kept as well, with pipTop
// ahead of solo.
TEST_F(Layouts, SettingsAndTheSceneTransitionAreReplacedSentAndPublished) {
    // `setting` names the member of the published settings to read back, and `shown` is the full
    // value expected there.
    struct Case {
        const char* command;
        const char* args;
        const char* setting;
        json shown;
        const char* change;
    };
    const Case cases[] = {
        {"set_layout_settings",
         R"({"layouts":[{"name":"pipTop","group":"media","isGroupDefault":false},)"
         R"({"name":"solo","group":"singleCam","isGroupDefault":true}]})",
         "layouts",
         json::array({{{"name", "pipTop"}, {"group", "media"}, {"isGroupDefault", false}},
                      {{"name", "solo"}, {"group", "singleCam"}, {"isGroupDefault", true}}}),
         R"({"type":"setLayoutSettings","layouts":[{"name":"pipTop","group":"media","isGroupDefault":false},)"
         R"({"name":"solo","group":"singleCam","isGroupDefault":true}]})"},
        {"set_layout_settings", R"({"layouts":[]})", "layouts", json::array(),
         R"({"type":"setLayoutSettings","layouts":[]})"},
        {"set_scene_transition",
         R"({"sceneTransition":{"type":"fade"}})",
         "sceneTransition",
         {{"type", "fade"}},
         R"({"type":"setSceneTransition","sceneTransition":{"type":"fade"}})"},
        {"set_scene_transition",
         R"({"sceneTransition":{"type":"cut"}})",
         "sceneTransition",
         {{"type", "cut"}},
         R"({"type":"setSceneTransition","sceneTransition":{"type":"cut"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(c.command, c.args), nullptr) << c.args;
        EXPECT_EQ(last_studio()["settings"][c.setting], c.shown) << c.args;
        EXPECT_EQ(sink->sent().back(), c.change);
    }
    EXPECT_EQ(studio_events().size(), std::size(cases));
}

// A cut isn't the absence of a transition: the engine still gets a record for the new scene, with
// a duration of 1 where a fade has 500.
TEST_F(Layouts, TheSceneTransitionDecidesHowLongTheScenesFade) {
    const auto first = active_scene();
    const auto second = add_scene_named("Second");
    for (const auto& [type, duration] : {std::pair{"fade", 500u}, std::pair{"cut", 1u}}) {
        ASSERT_EQ(ok("set_scene_transition", json({{"sceneTransition", {{"type", type}}}}).dump()), nullptr);
        // Picks whichever scene isn't active, so that each round really changes scene: the fade
        // round goes from the first to the second, the cut round back to the first.
        const auto target = active_scene() == first ? second : first;
        ASSERT_EQ(ok("select_scene", json({{"id", target}}).dump()), nullptr);
        EXPECT_TRUE(block_on(state->graphics_engine->add_transitions({}, {}).receive()));
        auto shared = state->graphics_engine->shared_state();
        // Scene transitions are filed under the id of the scene coming in. The record is copied
        // into an optional, which stays empty if the engine holds none for that scene.
        const auto fade = block_on([&]() -> boost::asio::awaitable<std::optional<Transition>> {
            auto engine = co_await shared->read();
            const auto& scenes =
                engine->canvases.at({.canvas_id = "main-canvas"}).renderer.animation_composer.scene_transitions;
            auto found = scenes.find(target);
            co_return found == scenes.end() ? std::nullopt : std::optional(found->second);
        }());
        ASSERT_TRUE(fade) << type;
        EXPECT_EQ(fade->duration, duration) << type;
        EXPECT_EQ(fade->direction, state_ns::TransitionDirection::Backwards) << type << ": the new scene fades in";
    }
}

// A layout change played on the main canvas: a green media file glides from
// the whole frame into the left box of "newsRight".
class LayoutsOnAir : public StudioOnAir {
protected:
    // The right end of the green run on the middle row of a frame (0 without green).
    static int green_right_edge(const Frame& frame) {
        // The edge is one past the last green pixel, so green up to the final column gives exactly
        // the frame width. The wide colour limits leave room for what encoding and scaling do to
        // pure green.
        int edge = 0;
        const std::uint32_t y = kHeight / 2;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const auto at = frame.at(x, y);
            if (at[0] < 60 && at[1] > 190 && at[2] < 60) edge = static_cast<int>(x) + 1;
        }
        return edge;
    }

    // The edges of the frames presented from now on, until one meets `done`
    // (or 20 s pass).
    std::vector<int> edges_until(std::function<bool(int)> done) {
        std::vector<int> edges;
        // The lock guards both the frame count and the frame itself. It is given up only during
        // the wait, so the picture measured below can't be replaced halfway through the scan.
        std::unique_lock lock(frame_mutex_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The count is noted before the redraw is asked for, so the frame it brings can't be
        // missed.
        auto seen = frames_;
        redraw();
        while (std::chrono::steady_clock::now() < until) {
            framed_.wait_until(lock, until, [&] { return frames_ > seen; });
            // An unchanged count means the wait ran out. The list may then be empty or end with an
            // edge that doesn't meet `done`, so callers have to check the last entry themselves.
            if (frames_ == seen) break;
            // Jumps to the latest count. If several frames came in since the last look, only the
            // newest is measured, so the list may skip steps of a movement.
            seen = frames_;
            edges.push_back(green_right_edge(frame_));
            if (done(edges.back())) break;
        }
        return edges;
    }
};

TEST_F(LayoutsOnAir, ALayoutChangeIsAnimatedOnTheMainCanvas) {
    const auto layout = with_studio([](StudioState& s) { return s.graph.layout(s.settings.active_scene_id)->id; });
    // A guest's camera with no picture of its own takes the camera slot, so
    // that the file's slot differs from layout to layout.
    put(camera("guest-cam"), layout);
    // 600 pictures at 10 a second last 60 s, longer than the two waits of up to 20 s together, so
    // the file doesn't run out during the test. Its 320 x 180 picture has the 16:9 shape of the
    // other sources.
    const auto green = encode(dir / "green.mkv",
                              "videotestsrc num-buffers=600 pattern=solid-color foreground-color=0xff00ff00 ! "
                              "video/x-raw,format=I420,width=320,height=180,framerate=10/1 ! "
                              "x264enc speed-preset=ultrafast ! h264parse ! matroskamux");
    ASSERT_EQ(ok("add_file_source", json({{"filePath", green.string()}, {"isRemote", false}}).dump()), nullptr);
    ASSERT_EQ(ok("set_layout", R"({"layoutName":"cinema"})"), nullptr);
    // The change may only start once the file is seen across the full width. Before its first
    // picture arrives the edge reads 0, which would spoil the check that the edge only moves left.
    const auto full = edges_until([](int edge) { return edge == static_cast<int>(kWidth); });
    ASSERT_FALSE(full.empty());
    ASSERT_EQ(full.back(), static_cast<int>(kWidth)) << "the file over the whole frame";

    // newsRight's media box: x from 5 % to 50 % of the width.
    constexpr int kNewEdge = kWidth / 2;
    ASSERT_EQ(ok("set_layout", R"({"layoutName":"newsRight"})"), nullptr);
    // Stops at the first frame within 2 pixels of the new edge, so the list holds the whole glide
    // and little after it.
    const auto edges = edges_until([](int edge) { return std::abs(edge - kNewEdge) <= 2; });
    ASSERT_FALSE(edges.empty());
    EXPECT_NEAR(edges.back(), kNewEdge, 2) << "the file in its new box";
    // Read back on the way: once in the first half of the distance, once in
    // the second, never going back.
    const int halfway = (kWidth + kNewEdge) / 2;
    // The edge travels from the full width to half of it, so halfway lies at three quarters. The
    // margins of 4 pixels leave out frames still at the start or already at the end, which would
    // otherwise pass for movement.
    const bool early =
        std::any_of(edges.begin(), edges.end(), [&](int e) { return e > halfway && e < static_cast<int>(kWidth) - 4; });
    const bool late = std::any_of(edges.begin(), edges.end(), [&](int e) { return e <= halfway && e > kNewEdge + 4; });
    EXPECT_TRUE(early && late) << ::testing::PrintToString(edges);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        // One pixel of growth is allowed for rounding between frames; anything more counts as
        // moving back.
        EXPECT_LE(edges[i], edges[i - 1] + 1) << "frame " << i << " of " << ::testing::PrintToString(edges);
    }
}

}  // namespace
}  // namespace app::commands::studio

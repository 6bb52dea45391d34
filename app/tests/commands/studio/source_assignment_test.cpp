// The assignment commands through the dispatcher: which nodes are
// re-pointed and how they are rescaled, which sources are pruned, the
// change the peers receive, and the refusals that leave everything as it was.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/studio_fixture.hpp"

namespace app_test {
namespace {

using studio_test::graph_error;

using nlohmann::json;
namespace src = shared_lib::studio::source;
using shared_lib::studio::node::GraphicsNodeData;

GraphicsNodeData at(float x, float y, float scale_x, float scale_y) {
    GraphicsNodeData g;
    g.x = x;
    g.y = y;
    g.scale_x = scale_x;
    g.scale_y = scale_y;
    return g;
}

// Key, name and link id are derived from the id. The assigned flag decides whether an assignment
// may prune the placeholder once no node shows it: with false it goes, with true it stays.
src::PlaceholderSource placeholder(const std::string& id, bool assigned = false) {
    return {.id = id,
            .key = "k-" + id,
            .name = id,
            .headline = std::nullopt,
            .link_id = "link-" + id,
            .assigned = assigned};
}

class SourceAssignment : public studio_test::StudioCommands {
protected:
    // Builds a camera owned by this session's own client and, unless told otherwise, marked as
    // extra. The tests expect such a camera to go when no node shows it, while a guest's camera
    // with is_extra false stays.
    src::DevicesSource camera(const std::string& id, std::uint32_t width, std::uint32_t height,
                              std::optional<bool> is_extra = true) {
        src::DevicesSource c;
        c.id = id;
        c.key = "k-" + id;
        c.name = id;
        c.client_id = state->session->client_ids().client_id;
        c.stream_id = "stream-" + id;
        c.is_extra = is_extra;
        // The width and height are what the rescaling works from, so a test picks them for its
        // arithmetic, or 0 to provoke a refusal.
        c.video = src::VideoSourceData{.device_name = id,
                                       .width = width,
                                       .height = height,
                                       .framerate = 30.0,
                                       .mute = false,
                                       .muted_by_client_id = std::nullopt};
        return c;
    }

    // Nothing published, nothing sent, and the studio as it was.
    void expect_untouched(const std::string& before) {
        EXPECT_TRUE(studio_events().empty());
        EXPECT_TRUE(sent_changes().empty());
        EXPECT_EQ(studio_text(), before);
    }
    std::string studio_text() {
        return with_studio([](StudioState& s) { return s.debug_form().compact(); });
    }
};

struct Rescale {
    const char* what;
    GraphicsNodeData before;
    // Compared with == against the JSON numbers, which works because values such as 1.125 (9/8)
    // and 0.5625 (9/16) are exact in binary.
    double scale_x;
    double scale_y;
    double x;
};

// The placeholder counts as 1920x1080 and the camera is 640x480, so the size ratio differs by axis
// (3 and 2.25). With equal scales the displayed height is kept: 0.5 * 1080 = 540, and 540 / 480 =
// 1.125 on both axes, which narrows the picture and shifts x.
TEST_F(SourceAssignment, AssignedNodesKeepTheirDisplayedHeight) {
    // With unequal scales each axis is fitted alone: 0.5 * 1920 / 640 = 1.5 and 0.25 * 1080 / 480
    // = 0.5625. The displayed width stays 960, so x stays 100.
    const Rescale cases[] = {
        // 960 wide shown before, 720 after: x gains half of the 240.
        {"uniform", at(100, 40, 0.5f, 0.5f), 1.125, 1.125, 220.0},
        {"non-uniform", at(100, 40, 0.5f, 0.25f), 1.5, 0.5625, 100.0},
    };
    for (const auto& c : cases) {
        // Looked up anew in each pass, because the end of the loop replaces the whole studio.
        const auto scene = active_scene();
        put(camera("cam", 640, 480));
        const auto node = put(placeholder("slot"), scene, c.before);
        EXPECT_EQ(ok("assign_source", {{"prevSourceId", "slot"}, {"nextSourceId", "cam"}, {"swap", false}}), nullptr);
        const auto studio = last_studio();
        const auto shown = node_in(studio, node);
        EXPECT_EQ(shown["sourceId"], "cam") << c.what;
        EXPECT_EQ(shown["graphics"]["scaleX"], c.scale_x) << c.what;
        EXPECT_EQ(shown["graphics"]["scaleY"], c.scale_y) << c.what;
        EXPECT_EQ(shown["graphics"]["x"], c.x) << c.what;
        EXPECT_EQ(shown["graphics"]["y"], 40.0) << c.what;
        // No node shows the unassigned placeholder any more: it goes.
        EXPECT_TRUE(source_in(studio, "slot").is_null()) << c.what;
        ASSERT_EQ(sent_changes().size(), 1u) << c.what;
        auto sent = sent_changes()[0];
        // No scene: null, or left out.
        EXPECT_EQ(sent.value("sceneId", json()), nullptr);
        // Erasing works whether or not the key is present, so both forms of "no scene" compare
        // equal below.
        sent.erase("sceneId");
        EXPECT_EQ(sent,
                  json({{"type", "assignSource"}, {"prevSourceId", "slot"}, {"nextSourceId", "cam"}, {"swap", false}}));
        // Fresh for the next case.
        with_studio([](StudioState& s) { return s = StudioState::with_default_scene(), 0; });
        // The fixture and the state must hold the same new sink; starting empty, it lets the next
        // case expect exactly one change again.
        sink = std::make_shared<RecordingSink>();
        state->multiplayer_sink = sink;
    }
}

// With swap the nodes of both sources are re-pointed: those of "a" show "b" and the reverse. Each
// placeholder is therefore still shown by a node, so neither is pruned although both are
// unassigned.
TEST_F(SourceAssignment, SwapExchangesTwoPlaceholdersAndKeepsBoth) {
    const auto scene = active_scene();
    const auto a_node = put(placeholder("a"), scene);
    const auto b_node = put(placeholder("b"), scene);
    EXPECT_EQ(ok("assign_source", {{"prevSourceId", "a"}, {"nextSourceId", "b"}, {"swap", true}, {"sceneId", scene}}),
              nullptr);
    const auto studio = last_studio();
    EXPECT_EQ(node_in(studio, a_node)["sourceId"], "b");
    EXPECT_EQ(node_in(studio, b_node)["sourceId"], "a");
    EXPECT_FALSE(source_in(studio, "a").is_null());
    EXPECT_FALSE(source_in(studio, "b").is_null());
    EXPECT_EQ(sent_changes().back()["sceneId"], scene);
    EXPECT_EQ(sent_changes().back()["swap"], true);
}

TEST_F(SourceAssignment, ASceneLimitsTheNodesAndLayoutsKeepTheirs) {
    const auto scene = active_scene();
    const auto other = put_scene("other-scene");
    put(camera("cam", 1920, 1080));
    const auto here = put(placeholder("slot"), scene);
    const auto there = put(placeholder("slot"), other);
    // show adds a node for a source already in the studio; its parent here is a layout, whose
    // nodes the assignment passes over.
    const auto in_layout = show("slot", active_layout());

    EXPECT_EQ(
        ok("assign_source", {{"prevSourceId", "slot"}, {"nextSourceId", "cam"}, {"swap", false}, {"sceneId", scene}}),
        nullptr);
    auto studio = last_studio();
    EXPECT_EQ(node_in(studio, here)["sourceId"], "cam");
    EXPECT_EQ(node_in(studio, there)["sourceId"], "slot");
    EXPECT_EQ(node_in(studio, in_layout)["sourceId"], "slot");
    // Two nodes outside the chosen scene still show the placeholder, so it must not be pruned.
    EXPECT_FALSE(source_in(studio, "slot").is_null());

    // Everywhere: only the layout's own node still shows it, so it stays.
    EXPECT_EQ(
        ok("assign_source", {{"prevSourceId", "slot"}, {"nextSourceId", "cam"}, {"swap", false}, {"sceneId", nullptr}}),
        nullptr);
    // An explicit null sceneId is accepted and means the same as leaving it out.
    studio = last_studio();
    EXPECT_EQ(node_in(studio, there)["sourceId"], "cam");
    EXPECT_EQ(node_in(studio, in_layout)["sourceId"], "slot");
    EXPECT_FALSE(source_in(studio, "slot").is_null());
}

// Pruning looks at both ends of an assignment, even when no node was re-pointed. What goes is an
// unassigned placeholder or an extra camera that no node shows; an assigned placeholder stays.
TEST_F(SourceAssignment, PruningFollowsWhatOnlyARequestMayRemove) {
    const auto scene = active_scene();
    put(camera("cam", 1280, 720));
    put(placeholder("kept", true));
    put(placeholder("shown"), scene);
    // Neither is shown: the unassigned next source goes, the assigned previous one stays.
    put(placeholder("loose"));
    EXPECT_EQ(ok("assign_source", {{"prevSourceId", "kept"}, {"nextSourceId", "loose"}, {"swap", false}}), nullptr);
    auto studio = last_studio();
    EXPECT_FALSE(source_in(studio, "kept").is_null());
    EXPECT_TRUE(source_in(studio, "loose").is_null());
    // An extra camera no node shows goes too.
    EXPECT_EQ(ok("assign_source", {{"prevSourceId", "kept"}, {"nextSourceId", "cam"}, {"swap", false}}), nullptr);
    EXPECT_TRUE(source_in(last_studio(), "cam").is_null());
}

TEST_F(SourceAssignment, RefusalsChangeNothing) {
    const auto scene = active_scene();
    const auto nested = put_scene("nested");
    put(placeholder("slot"), scene);
    put(placeholder("deep"), nested);
    // Nests the scenes as scene, nested, "deep", so that putting scene into "deep" would close a
    // loop two levels down.
    show(nested, scene);
    // Fitting a source means dividing by its size, which a width of 0 does not allow; it is
    // refused as the next source and, with swap, as the previous one.
    put(camera("flat", 0, 480));
    const auto before = studio_text();
    // In the first case both ids are missing and the answer names the previous one, so that lookup
    // is the one reported.
    const struct {
        const char* command;
        json args;
        json error;
    } cases[] = {
        {"assign_source",
         {{"prevSourceId", "nope"}, {"nextSourceId", "also-nope"}, {"swap", false}},
         graph_error("NotFound", "No source found", "nope")},
        {"assign_source",
         {{"prevSourceId", "slot"}, {"nextSourceId", "nope"}, {"swap", false}},
         graph_error("NotFound", "No source found", "nope")},
        // A scene into a slot it shows, and into a slot of a scene it shows.
        {"assign_source",
         {{"prevSourceId", "slot"}, {"nextSourceId", scene}, {"swap", false}},
         graph_error("Error", "Cycle detected")},
        {"assign_source",
         {{"prevSourceId", "deep"}, {"nextSourceId", scene}, {"swap", false}},
         graph_error("Error", "Cycle detected")},
        {"assign_source",
         {{"prevSourceId", "slot"}, {"nextSourceId", "flat"}, {"swap", false}},
         graph_error("InvalidType", "Cannot place a source of zero width or height", "flat")},
        {"assign_source",
         {{"prevSourceId", "flat"}, {"nextSourceId", "slot"}, {"swap", true}},
         graph_error("InvalidType", "Cannot place a source of zero width or height", "flat")},
        {"assign_source_to_new_placeholder",
         {{"prevSourceId", "nope"}, {"name", "N"}, {"linkId", "L"}},
         graph_error("NotFound", "No source found", "nope")},
        {"unassign_source", {{"id", "nope"}}, graph_error("NotFound", "No source found", "nope")},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << c.args;
    // Here the answers are plain strings. The source "x" does not exist, yet the argument is what
    // gets reported, so arguments are checked before sources.
    const struct {
        const char* command;
        json args;
        const char* text;
    } malformed[] = {
        {"assign_source",
         {{"prevSourceId", "slot"}, {"nextSourceId", "x"}},
         "invalid args `swap` for command `assign_source`: command assign_source missing required key swap"},
        {"assign_source",
         {{"prevSourceId", "slot"}, {"nextSourceId", "x"}, {"swap", false}, {"sceneId", 3}},
         "invalid args `sceneId` for command `assign_source`: invalid type: integer `3`, expected a string"},
        {"assign_source_to_new_placeholder",
         {{"prevSourceId", "slot"}, {"name", "N"}, {"linkId", nullptr}},
         "invalid args `linkId` for command `assign_source_to_new_placeholder`: invalid type: unit value, expected "
         "a string"},
        {"unassign_source",
         {{"sceneId", "s"}},
         "invalid args `id` for command `unassign_source`: command unassign_source missing required key id"},
    };
    for (const auto& c : malformed) EXPECT_EQ(refused(c.command, c.args), c.text) << c.command;
    expect_untouched(before);
}

// Each node that showed the camera gets a placeholder of its own, in both scenes as no sceneId is
// given. The change tells peers, per node, the key before, the new key and the full placeholder,
// enough to end up with the same ids.
TEST_F(SourceAssignment, UnassignLeavesAPlaceholderInEveryNode) {
    const auto scene = active_scene();
    const auto other = put_scene("other-scene");
    const auto first = put(camera("cam", 640, 480), scene, at(100, 0, 0.5f, 0.5f));
    const auto second = show("cam", scene, at(0, 0, 1.0f, 1.0f));
    const auto third = show("cam", other);
    // The order first, second, third is the index used further down to match records to nodes.
    const auto keys_before = with_studio([&](StudioState& s) {
        return std::vector<std::string>{s.graph.node(first).value()->key, s.graph.node(second).value()->key,
                                        s.graph.node(third).value()->key};
    });
    EXPECT_EQ(ok("unassign_source", {{"id", "cam"}}), nullptr);
    const auto studio = last_studio();
    const auto sent = sent_changes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "unassignSource");
    EXPECT_EQ(sent[0]["id"], "cam");
    EXPECT_EQ(sent[0].value("sceneId", json()), nullptr);
    ASSERT_EQ(sent[0]["placeholders"].size(), 3u);
    std::set<std::string> placeholder_ids;
    // Records are matched by their nodeId, so their order in the change does not matter.
    for (const auto& record : sent[0]["placeholders"]) {
        const std::string node_id = record["nodeId"];
        const auto node = node_in(studio, node_id);
        EXPECT_EQ(node["key"], record["nodeKey"]);
        EXPECT_EQ(node["sourceId"], record["source"]["id"]);
        EXPECT_EQ(source_in(studio, record["source"]["id"]), record["source"]);
        EXPECT_EQ(record["source"]["name"], "Placeholder");
        EXPECT_EQ(record["source"]["assigned"], false);
        const auto index = node_id == first ? 0 : node_id == second ? 1 : 2;
        EXPECT_EQ(record["prevNodeKey"], keys_before[index]);
        EXPECT_NE(record["nodeKey"], keys_before[index]);
        placeholder_ids.insert(record["source"]["id"].get<std::string>());
    }
    EXPECT_EQ(placeholder_ids.size(), 3u);
    // From 640x480 to 1920x1080, keeping the displayed height: 0.5 * 480 / 1080.
    EXPECT_NEAR(node_in(studio, first)["graphics"]["scaleY"].get<double>(), 0.2222222, 1e-6);
    // The extra camera no node shows any more is pruned.
    EXPECT_TRUE(source_in(studio, "cam").is_null());
}

// The guest's camera is left without a node, as the extra camera was in the test above, but it is
// not marked as extra and belongs to another client, and it stays in the studio.
TEST_F(SourceAssignment, AGuestsCameraStaysWhenUnassigned) {
    with_studio([](StudioState& s) {
        shared_lib::studio::state::Client guest;
        guest.id = "guest-client";
        guest.key = "k";
        guest.display_name = "Guest";
        guest.role = shared_lib::studio::state::Role::Guest;
        s.upsert_client(guest);
        return 0;
    });
    auto guest_camera = camera("guest-cam", 1280, 720, false);
    guest_camera.client_id = "guest-client";
    put(guest_camera, active_scene());
    EXPECT_EQ(ok("unassign_source", {{"id", "guest-cam"}, {"sceneId", active_scene()}}), nullptr);
    EXPECT_FALSE(source_in(last_studio(), "guest-cam").is_null());
}

// The placeholder made by this command is created with assigned set, so when "cam2" later takes
// its only node it stays in the studio.
TEST_F(SourceAssignment, ANewPlaceholderIsAssignedAndOutlivesTheNextAssignment) {
    const auto scene = active_scene();
    const auto node = put(camera("cam", 1280, 720), scene, at(0, 0, 0.5f, 0.5f));
    put(camera("cam2", 1280, 720));
    EXPECT_EQ(ok("assign_source_to_new_placeholder",
                 {{"prevSourceId", "cam"}, {"name", "Guest"}, {"headline", "Host"}, {"linkId", "L1"}}),
              nullptr);
    auto studio = last_studio();
    const std::string slot = node_in(studio, node)["sourceId"];
    const auto made = source_in(studio, slot);
    EXPECT_EQ(made["type"], "placeholder");
    EXPECT_EQ(made["name"], "Guest");
    EXPECT_EQ(made["headline"], "Host");
    EXPECT_EQ(made["linkId"], "L1");
    EXPECT_EQ(made["assigned"], true);
    EXPECT_TRUE(source_in(studio, "cam").is_null());
    // 0.5 * 720 / 1080 = 0.3333: the displayed height of 360 is kept on the taller placeholder.
    EXPECT_NEAR(node_in(studio, node)["graphics"]["scaleY"].get<double>(), 0.5 * 720 / 1080, 1e-6);
    const auto sent = sent_changes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "assignSourceToNewPlaceholder");
    EXPECT_EQ(sent[0]["prevSourceId"], "cam");
    // Peers get the whole placeholder as published, id included, so they do not have to invent
    // one.
    EXPECT_EQ(sent[0]["placeholder"], made);
    EXPECT_EQ(sent[0].value("sceneId", json()), nullptr);

    EXPECT_EQ(ok("assign_source", {{"prevSourceId", slot}, {"nextSourceId", "cam2"}, {"swap", false}}), nullptr);
    studio = last_studio();
    EXPECT_EQ(node_in(studio, node)["sourceId"], "cam2");
    EXPECT_FALSE(source_in(studio, slot).is_null());
}

}  // namespace
}  // namespace app_test

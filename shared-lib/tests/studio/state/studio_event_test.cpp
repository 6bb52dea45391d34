/*
 * Checks the studio event from three sides: which source nodes the active scene yields, how the
 * event is written as text and as a value tree, and what happens when it is emitted. The tests
 * start from a fresh scene_studio() and edit it where they need a special case. Emission goes
 * through CapturingBus, whose recorded payload is then searched as text or parsed. The expected
 * rectangles follow from the positions and scales set in that helper.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/studio/state/studio_event.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;

// Keeps its own copies of the event name and payload, since the name arrives as a view that need
// not outlive the call. A refused event is not recorded.
class CapturingBus : public EventBus {
public:
    std::vector<std::pair<std::string, std::string>> events;
    bool refuse = false;
    AppResult<void> emit(std::string_view event, std::string payload) override {
        if (refuse)
            return std::unexpected(errors::application::create_generic_error(errors::ErrorCode::Error, "closed"));
        events.emplace_back(std::string(event), std::move(payload));
        return {};
    }
};

// main > n-img (1920x1080, identity); main > n-g (group at 100,50) > n-small (half scale);
// main > n-nested (scene "inner") > n-txt; an overlay node on main.
StudioState scene_studio() {
    GraphFixture f;
    f.scene("main");
    f.scene("inner");
    f.group("g");
    f.image("img", 1920, 1080);
    f.image("small", 1920, 1080);
    f.text("txt");
    // Order values fall from 30 to 5, and the expected walk lists the children of main in that
    // falling order, with n-small right after its group.
    f.place("n-img", "img").in("main").order(30);
    f.place("n-g", "g").in("main").at(100, 50).order(20);
    f.place("n-small", "small").in("g").scale(0.5f, 0.5f);
    f.place("n-nested", "inner").in("main").order(10);
    f.place("n-txt", "txt").in("inner");
    f.place("n-overlay", "img").in("main").order(5).dynamic();
    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    return s;
}

// The result refers into nodes, so the vector must outlive it. An unknown id throws, which fails
// the test instead of returning a dangling reference.
const graph::SourceNode& by_id(const std::vector<graph::SourceNode>& nodes, std::string_view id) {
    for (const auto& n : nodes)
        if (n.node.id == id) return n;
    throw std::runtime_error("node not listed");
}

TEST(StudioEvent, ActiveSourceNodesWalkTheActiveSceneWithoutEnteringNestedScenes) {
    const auto nodes = active_source_nodes(scene_studio());
    std::vector<std::string> ids;
    for (const auto& n : nodes) ids.push_back(n.node.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"n-img", "n-g", "n-small", "n-nested", "n-overlay"}));

    const auto& full = *by_id(nodes, "n-img").rect;
    EXPECT_EQ(full.top_left, (utils::math::Vector2{0, 0}));
    EXPECT_EQ(full.bottom_right, (utils::math::Vector2{1920, 1080}));
    EXPECT_FLOAT_EQ(full.width, 1920);
    // Half of 1920x1080 is 960x540; added to the group's corner (100, 50) it puts the right edge
    // at 1060 and the bottom at 590.
    const auto& small = *by_id(nodes, "n-small").rect;
    EXPECT_EQ(small.top_left, (utils::math::Vector2{100, 50}));
    EXPECT_EQ(small.top_right, (utils::math::Vector2{1060, 50}));
    EXPECT_EQ(small.bottom_left, (utils::math::Vector2{100, 590}));
    EXPECT_FLOAT_EQ(small.width, 960);
    EXPECT_FLOAT_EQ(small.height, 540);
}

TEST(StudioEvent, TextFormKeepsKeyOrderAndLeavesOverlaysOutOfTheGraph) {
    auto s = scene_studio();
    s.graph.node_mut("n-img").value()->graphics.reset();
    CapturingBus bus;
    emit_studio_state(bus, s);
    ASSERT_EQ(bus.events.size(), 1u);
    EXPECT_EQ(bus.events[0].first, "studio_event");
    const std::string& text = bus.events[0].second;
    // rfind from position 0 can only match at the start, so this is a prefix test that also pins
    // the order of the members.
    EXPECT_EQ(text.rfind(R"({"type":"studioState","studio":{"banners":{},"clients":{},"graph":{"nodes":{)", 0), 0u)
        << text;
    EXPECT_NE(text.find(R"("settings":{"activeSceneId":"main")"), std::string::npos);
    EXPECT_NE(text.find(R"("rect":{"topLeft":{"x":100.0,"y":50.0},"topRight":{"x":1060.0,"y":50.0},)"),
              std::string::npos);

    const auto tree = nlohmann::json::parse(text);
    EXPECT_FALSE(tree["studio"]["graph"]["nodes"].contains("n-overlay"));
    const auto& listed = tree["activeSourceNodes"];
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_FALSE(listed[0].contains("rect"));  // no graphics data
    EXPECT_EQ(listed[4]["node"]["id"], "n-overlay");
}

TEST(StudioEvent, ValueFormSortsKeysAndWidensFloats) {
    auto s = scene_studio();
    const auto value = to_json_value(StudioEvent{s, active_source_nodes(s)});
    EXPECT_EQ(value.begin().key(), "activeSourceNodes");
    // 0.1f widened to double is about 0.10000000149, so a comparison with the literal 0.1 would
    // fail.
    EXPECT_EQ(value["studio"]["settings"]["theme"]["primaryColor"][0].get<double>(), static_cast<double>(0.1f));
}

TEST(StudioEvent, ActiveSceneThatIsMissingOrNotAScene) {
    auto s = scene_studio();
    s.settings.active_scene_id = "g";
    auto r = active_scene(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Active scene source is not a scene");
    EXPECT_EQ(active_source_nodes(s).size(), 1u);  // the walk still lists the group's children

    // With no such source the walk yields an empty list, and the event still goes out once.
    s.settings.active_scene_id = "gone";
    EXPECT_EQ(active_scene(s).error().message(), "No source found");
    CapturingBus bus;
    emit_studio_state(bus, s);
    ASSERT_EQ(bus.events.size(), 1u);
    EXPECT_NE(bus.events[0].second.find(R"("activeSourceNodes":[])"), std::string::npos);

    logging::LogCapture capture;
    bus.refuse = true;
    emit_studio_state(bus, s);
    EXPECT_EQ(capture.count("Failed to emit studio event"), 1u);
}

}  // namespace

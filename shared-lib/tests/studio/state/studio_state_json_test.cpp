/*
 * Writes studios as JSON text and as a value tree, reads text back and checks what survives the
 * trip. default_studio() gives a studio with one scene and busy_studio() one with many optional
 * members set; persisted() removes the run-time maps, which are not part of the text, so that a
 * studio read back can be compared with its source. The order of members is checked on the raw
 * text or through json::Document, because nlohmann::json sorts keys when it parses. The table of
 * faults pins the exact message for each bad text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state_json.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;

StudioState default_studio() {
    // A fixed key makes the ids the same on each run, so a failing text can be reproduced.
    auto ids = IdSource::from_key({});
    return StudioState::with_default_scene(ids);
}

// Two scenes, a camera in a group, a text, a banner, a ticker, an owner and a
// guest with every optional member, a comment on air, a dark theme, and an
// overlay node that only lives at run time.
StudioState busy_studio() {
    GraphFixture f;
    f.scene("main");
    f.scene("side");
    f.group("g");
    f.camera("cam", 1280, 720, "guest-1");
    f.text("txt");
    f.image("avatar");
    f.place("n-g", "g").in("main").at(100, 50).order(20);
    // The two scale factors differ, so swapping x and y would show; they and the angle are exact
    // in binary and come back unchanged from text.
    f.place("n-cam", "cam").in("g").scale(0.5f, 0.25f).rotate(12.5f);
    f.place("n-txt", "txt").in("side").without_graphics();
    f.place("n-avatar", "avatar").in("main").dynamic();

    StudioState s;
    s.graph = f.graph;
    s.settings = StudioSettings::make("main");
    s.settings.active_comment_id = "comment-1";
    s.settings.display_names = false;
    s.settings.theme.primary_color = {0.5f, 0.5f, 0.5f};
    // 0.1f has no exact binary form, unlike the 0.5 above; the value tree test uses this channel
    // to check widening.
    s.settings.theme.border = ThemeBorder{true, 4, {1.0f, 0.0f, 0.1f}};
    s.settings.scene_transition = SceneTransition::Fade;
    // The quotes inside the content make the round trip cover escaping.
    s.upsert_banner(source::BannerSource{"b1", "kb1", "Breaking \"news\"", 1920, 200, 7, source::BannerType::Banner});
    s.upsert_banner(source::BannerSource{"b2", "kb2", "ticker text", 1920, 80, 3, source::BannerType::Ticker});
    s.upsert_client(Client{std::nullopt, "Ann", std::nullopt, "owner", "k-owner", Role::Owner, std::nullopt});
    s.upsert_client(Client{"https://example.test/a.png", "Bo", "Host", "guest-1", "k-guest", Role::Guest, "user-9"});
    return s;
}

// What a studio read from JSON can hold: no run-time maps.
StudioState persisted(StudioState s) {
    // The parameter is a copy, so the caller's studio keeps its run-time maps.
    s.graph.dynamic_nodes.clear();
    s.graph.dynamic_sources.clear();
    return s;
}

std::vector<std::string> keys_in_order(json::Value object) {
    std::vector<std::string> keys;
    // children() yields the members in the order of the text, which a parse into nlohmann::json
    // would lose. The keys are copied, so the result does not depend on the document.
    for (json::Value member : object.children()) keys.emplace_back(member.key());
    return keys;
}

TEST(StudioStateJson, DefaultStudioWritesEmptyMapsFirstAndNoActiveComment) {
    const auto s = default_studio();
    const std::string text = studio_state_to_text(s);
    EXPECT_EQ(text.rfind(R"({"banners":{},"clients":{},"graph":{"nodes":{)", 0), 0u) << text;
    EXPECT_NE(text.find(R"(,"settings":{"activeSceneId":")" + s.settings.active_scene_id + "\""), std::string::npos);
    // An unset comment is left out altogether, not written as null.
    EXPECT_EQ(text.find("activeCommentId"), std::string::npos);

    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(keys_in_order(doc->root()), (std::vector<std::string>{"banners", "clients", "graph", "settings"}));
}

TEST(StudioStateJson, WhatIsWrittenReadsBackWithoutTheRunTimeMaps) {
    const auto original = busy_studio();
    // Makes sure there is a run-time node to leave out; otherwise the absence of n-avatar below
    // would prove nothing.
    ASSERT_EQ(original.graph.dynamic_nodes.size(), 1u);
    const std::string text = studio_state_to_text(original);
    // The computed font colour is written but never read back.
    EXPECT_NE(text.find(R"("theme":{"fontColor":[0.0,0.0,0.0],)"), std::string::npos) << text;
    EXPECT_EQ(text.find("n-avatar"), std::string::npos);

    auto read = studio_state_from_text(text);
    ASSERT_TRUE(read) << read.error().text();
    // The original still has its overlay node, which the text lacks, so the comparison is made
    // with a stripped copy.
    const auto expected = persisted(original);
    EXPECT_TRUE(same_studio(*read, expected)) << read->debug_form().pretty() << "\n" << expected.debug_form().pretty();
    // Map entries come in no fixed order.
    EXPECT_EQ(nlohmann::json::parse(studio_state_to_text(*read)), nlohmann::json::parse(text));
}

TEST(StudioStateJson, ArrayFormReadsLikeTheObjectForm) {
    const auto s = persisted(busy_studio());
    const std::string banners = json::to_text(s.banners).value();
    const std::string clients = json::to_text(s.clients).value();
    const std::string graph = json::to_text(s.graph).value();
    const std::string settings = json::to_text(s.settings).value();
    // An array is read by position, in the same order as the object's members: banners, clients,
    // graph, settings.
    auto read = studio_state_from_text("[" + banners + "," + clients + "," + graph + "," + settings + "]");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_TRUE(same_studio(*read, s)) << read->debug_form().pretty();
}

struct StateReadCase {
    std::string text;
    std::string expected;  // "ok" or the reader's message
};

TEST(StudioStateJson, ReadingFaultsAndTolerances) {
    const auto s = default_studio();
    const std::string graph = json::to_text(s.graph).value();
    const std::string settings = json::to_text(s.settings).value();
    // Has no braces, so that a case can put a member before it or after it.
    const std::string body = R"("banners":{},"clients":{},"graph":)" + graph + R"(,"settings":)" + settings;
    // A valid client, so that in the case using it the reader gets past clients and the fault it
    // reports is that of graph.
    const std::string client = R"({"displayName":"A","id":"c","key":"k","role":"guest"})";
    // Unknown members such as version are skipped, and when banners and clients are both missing,
    // banners is named. A repeated field at this level is an error. The array form needs exactly
    // four elements: too few are reported as an invalid length for StudioState, while a fifth is
    // reported as surplus with a different message.
    const std::vector<StateReadCase> cases = {
        {"{" + body + "}", "ok"},
        {R"({"version":3,)" + body + "}", "ok"},
        {R"({"banners":{},"clients":{},"graph":)" + graph + "}", "missing field `settings`"},
        {"{}", "missing field `banners`"},
        {R"({"settings":)" + settings + R"(,"graph":)" + graph + "}", "missing field `banners`"},
        // A fault inside an entry comes before a missing key.
        {R"({"clients":{"c":{"displayName":1}}})", "invalid type: integer `1`, expected a string"},
        {"{" + body + R"(,"banners":{}})", "duplicate field `banners`"},
        {R"({"banners":[],"clients":{},"graph":)" + graph + R"(,"settings":)" + settings + "}",
         "invalid type: sequence, expected a map"},
        {R"({"banners":{},"clients":"c","graph":)" + graph + R"(,"settings":)" + settings + "}",
         R"(invalid type: string "c", expected a map)"},
        {R"({"banners":{},"clients":{"c":)" + client + R"(},"graph":[],"settings":)" + settings + "}",
         "invalid length 0, expected struct SourceGraph with 2 elements"},
        {R"({"banners":{},"clients":{},"graph":)" + graph + R"(,"settings":{}})", "missing field `activeSceneId`"},
        {"[{},{}," + graph + "]", "invalid length 3, expected struct StudioState with 4 elements"},
        {"[]", "invalid length 0, expected struct StudioState with 4 elements"},
        {"[{},{}," + graph + "," + settings + "]", "ok"},
        {"[{},{}," + graph + "," + settings + ",{}]", "invalid length 5, expected 4 elements in sequence"},
        {"5", "invalid type: integer `5`, expected struct StudioState"},
        {"null", "invalid type: null, expected struct StudioState"},
        {R"("studio")", R"(invalid type: string "studio", expected struct StudioState)"},
    };
    for (const auto& c : cases) {
        auto read = studio_state_from_text(c.text);
        // Both outcomes are turned into a string, so one comparison covers success and the exact
        // message.
        EXPECT_EQ(read ? std::string("ok") : read.error().text(), c.expected) << c.text;
    }
}

TEST(StudioStateJson, LaterEntryOfARepeatedKeyReplacesTheEarlier) {
    const auto s = default_studio();
    // Inside a map the later entry wins as a whole, while a repeated field of the studio itself is
    // an error. The second b has no type member, so that member may be absent when a banner is
    // read.
    const std::string text = R"({"banners":{"b":{"type":"banner","id":"b","key":"k1","content":"first","width":1,)"
                             R"("height":1,"sortOrder":1,"bannerType":"banner"},)"
                             R"("b":{"id":"b","key":"k2","content":"second","width":2,"height":2,"sortOrder":2,)"
                             R"("bannerType":"ticker"}},)"
                             R"("clients":{"c1":{"displayName":"First","id":"c1","key":"k","role":"owner"},)"
                             R"("c1":{"displayName":"Second","id":"c1","key":"k","role":"guest"}},)"
                             R"("graph":)" +
                             json::to_text(s.graph).value() + R"(,"settings":)" + json::to_text(s.settings).value() +
                             "}";
    auto read = studio_state_from_text(text);
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->clients.size(), 1u);
    EXPECT_EQ(read->clients.at("c1").display_name, "Second");
    EXPECT_EQ(read->clients.at("c1").role, Role::Guest);
    ASSERT_EQ(read->banners.size(), 1u);
    EXPECT_EQ(read->banners.at("b").content, "second");
    EXPECT_EQ(read->banners.at("b").banner_type, source::BannerType::Ticker);
}

TEST(StudioStateJson, ValueTreeSortsKeysAndWidensFloats) {
    const auto s = busy_studio();
    const auto value = studio_state_to_value(s);
    std::vector<std::string> theme_keys;
    for (const auto& [key, v] : value["settings"]["theme"].items()) theme_keys.push_back(key);
    EXPECT_EQ(theme_keys, (std::vector<std::string>{"applyToMedia", "border", "cornerRadius", "fontColor", "fontName",
                                                    "primaryColor", "variant"}));
    // The channel is stored as a double with the float's exact value, about 0.10000000149 and not
    // 0.1.
    EXPECT_EQ(value["settings"]["theme"]["border"]["color"][2].get<double>(), static_cast<double>(0.1f));
    EXPECT_EQ(value["banners"]["b1"]["type"], "banner");
    EXPECT_FALSE(value["graph"]["nodes"].contains("n-avatar"));
}

TEST(StudioStateJson, EventCarriesTheStudioFormInBothShapes) {
    auto s = busy_studio();
    const StudioEvent event{s, active_source_nodes(s)};
    const std::string text = to_json_text(event);
    // Builds the expected prefix from studio_state_to_text, so the event has to embed the same
    // text unchanged.
    EXPECT_EQ(
        text.rfind(R"({"type":"studioState","studio":)" + studio_state_to_text(s) + R"(,"activeSourceNodes":[)", 0), 0u)
        << text;
    EXPECT_EQ(to_json_value(event)["studio"], studio_state_to_value(s));
}

TEST(StudioStateJson, NonFiniteNumbersAreWrittenAsNull) {
    auto s = busy_studio();
    // Only x is NaN, yet in the event both coordinates of the corner, the width and the height
    // come out as null; the rotation stays 0.0.
    s.graph.node_mut("n-g").value()->graphics->x = std::numeric_limits<float>::quiet_NaN();
    // Infinity is written the same way as NaN, since JSON has no number for either.
    s.settings.theme.primary_color[0] = std::numeric_limits<float>::infinity();
    const std::string studio = studio_state_to_text(s);
    EXPECT_NE(studio.find(R"("primaryColor":[null,0.5,0.5])"), std::string::npos) << studio;
    EXPECT_NE(studio.find(R"("x":null)"), std::string::npos);

    const std::string event = to_json_text(StudioEvent{s, active_source_nodes(s)});
    EXPECT_NE(event.find(R"("rect":{"topLeft":{"x":null,"y":null},)"), std::string::npos) << event;
    EXPECT_NE(event.find(R"("width":null,"height":null,"rotation":0.0})"), std::string::npos);
    EXPECT_TRUE(studio_state_to_value(s)["settings"]["theme"]["primaryColor"][0].is_null());
}

}  // namespace

// Banners, tickers and the active comment through the dispatcher: the list
// of banners, putting them on air in scenes, and the comment that takes the
// banners' place.

#include <gtest/gtest.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/comment.hpp"
#include "shared_lib/studio/source/shape.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"
#include "support/studio_fixture.hpp"

namespace app_test {
namespace {

using studio_test::graph_error;

using nlohmann::json;
namespace src = shared_lib::studio::source;

// Exercises the banner, ticker and active-comment commands end to end. Each test issues commands
// with ok or refused, then compares the reply, the last published studio event and the messages
// left in the sink. The helpers turn a banner's content or a scene's name back into the id the
// studio gave it, because add_banner and add_scene answer null; later commands are then addressed
// with those ids. Events and sent messages pile up over a test, so checks either look at the last
// one or count from a size noted beforehand.
class BannerCommands : public studio_test::StudioCommands {
protected:
    // Adds a banner; its id.
    std::string add(const std::string& content, const json& type) {
        EXPECT_EQ(ok("add_banner", {{"content", content}, {"bannerType", type}}), nullptr);
        // The event is held in a local because items() only refers to the object it walks, which
        // therefore has to live as long as the loop.
        const auto studio = last_studio();
        // The first match in key order wins, so a test has to give its banners different contents
        // to get the right id back.
        for (const auto& [id, banner] : studio["banners"].items()) {
            if (banner["content"] == content) return id;
        }
        ADD_FAILURE() << "no banner " << content << " in " << last_studio().dump().substr(0, 400);
        return {};
    }
    // Finds the scene by name among all graph sources, not just scenes, so the name must be unique
    // in the whole graph. An empty id means that nothing matched.
    std::string add_scene(const std::string& name) {
        EXPECT_EQ(ok("add_scene", {{"name", name}, {"dynamic", false}}), nullptr);
        const auto studio = last_studio();
        for (const auto& [id, source] : studio["graph"]["sources"].items()) {
            if (source["name"] == name) return id;
        }
        return {};
    }
    // The nodes of the last studio event placed in `parent` that show a banner source.
    std::vector<json> banner_nodes(const std::string& parent) {
        const auto studio = last_studio();
        std::vector<json> out;
        for (const auto& [id, node] : studio["graph"]["nodes"].items()) {
            const auto& sources = studio["graph"]["sources"];
            const std::string shown = node["sourceId"];
            // The contains check has to come before the lookup: studio is const, and indexing a
            // const json object with a missing key is undefined behaviour.
            if (node["parentSourceId"] == parent && sources.contains(shown) && sources[shown]["type"] == "banner")
                out.push_back(node);
        }
        return out;
    }
    // The type is passed separately from the banner's own bannerType, so a caller can let the two
    // disagree, as the ticker slot test does.
    json put_on_air(const std::string& id, const char* type, const std::string& scene) {
        return ok("set_active_banner", {{"bannerId", id}, {"bannerType", type}, {"sceneId", scene}});
    }

    // The id and commentId differ on purpose ("c-1" against "yt-c-1"), so a check on
    // activeCommentId shows which of the two is used. The optional badges and specialEventDetails
    // are left out.
    static json comment_args(const std::string& id, const std::string& text) {
        return {{"id", id},
                {"author", {{"id", "a1"}, {"name", "Viewer"}, {"picture", "https://img.test/v.png"}}},
                {"commentId", "yt-" + id},
                {"commentType", "text"},
                {"fragments", json::array({{{"type", "text"}, {"text", text}}})},
                {"platform", "youtube"}};
    }
};

TEST_F(BannerCommands, BannersAreAddedAboveEachOtherAndSent) {
    const auto first = add("Breaking", "banner");
    const auto second = add("Scrolling", {{"ticker", nullptr}});
    const auto banners = last_studio()["banners"];
    // The id and key are generated, so they are taken from the result; the rest is spelled out.
    // The first sortOrder is 0x100000 + 2 = 1048578, and the next banner lands 0x100000 higher, at
    // 2097154.
    const json written{{"id", first},    {"key", banners[first]["key"]}, {"content", "Breaking"},  {"width", 1920},
                       {"height", 1080}, {"sortOrder", 1048578},         {"bannerType", "banner"}, {"type", "banner"}};
    for (const auto& [key, value] : written.items()) EXPECT_EQ(banners[first][key], value) << key;
    EXPECT_EQ(banners[second]["sortOrder"], 2097154);
    EXPECT_EQ(banners[second]["bannerType"], "ticker") << "the single-key map form names the type too";
    EXPECT_NE(banners[first]["key"], banners[second]["key"]);
    const auto sent = sent_changes();
    // An ASSERT, since the lines below index into the vector and must not run if a message is
    // missing.
    ASSERT_EQ(sent.size(), 2u);
    // Comparing the whole object means the sent banner has exactly these eight fields, whereas the
    // loop above would let extra ones through in the published state.
    EXPECT_EQ(sent[0], json({{"type", "addBanner"}, {"banner", written}}));
    EXPECT_EQ(sent[1]["banner"]["id"], second);
}

TEST_F(BannerCommands, MalformedBannerArgumentsAreRefusedBeforeAnythingHappens) {
    // One case for each way the arguments can be wrong: an unknown variant (names are
    // case-sensitive), an empty map, a map whose value is not null, a type that is neither string
    // nor map, and a missing key.
    const std::pair<json, const char*> cases[] = {
        {{{"content", "x"}, {"bannerType", "Banner"}},
         "invalid args `bannerType` for command `add_banner`: unknown variant `Banner`, expected `banner` or `ticker`"},
        {{{"content", "x"}, {"bannerType", json::object()}},
         "invalid args `bannerType` for command `add_banner`: invalid value: map, expected map with a single key"},
        {{{"content", "x"}, {"bannerType", {{"ticker", 1}}}},
         "invalid args `bannerType` for command `add_banner`: invalid type: integer `1`, expected unit"},
        {{{"content", "x"}, {"bannerType", 5}},
         "invalid args `bannerType` for command `add_banner`: invalid type: integer `5`, expected string or map"},
        {{{"bannerType", "banner"}},
         "invalid args `content` for command `add_banner`: command add_banner missing required key content"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(refused("add_banner", args), text) << args;
    // Only the missing sceneId is at fault here. A null bannerId is a valid value that takes the
    // banner off the air.
    EXPECT_EQ(refused("set_active_banner", {{"bannerId", nullptr}, {"bannerType", "banner"}}),
              "invalid args `sceneId` for command `set_active_banner`: command set_active_banner missing required key "
              "sceneId");
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

TEST_F(BannerCommands, RemovingAndRespacingAlwaysPublishAndSend) {
    EXPECT_EQ(ok("rebalance_banner_sort_order"), json::object()) << "no banners: an empty map";
    EXPECT_EQ(ok("remove_banner", {{"id", "nope"}}), nullptr);
    EXPECT_EQ(studio_events().size(), 2u) << "also for an unknown id";
    // The raw strings are compared, not parsed json, so the order of the fields is pinned as well:
    // type comes first, then id.
    EXPECT_EQ(sink->sent(), (std::vector<std::string>{R"({"type":"rebalanceBannerSortOrder"})",
                                                      R"({"type":"removeBanner","id":"nope"})"}));

    const auto low = add("Low", "banner");
    const auto high = add("High", "banner");
    const auto respaced = ok("rebalance_banner_sort_order");
    // The command's reply is the same map of banners that was published, so a caller can use
    // either.
    EXPECT_EQ(respaced, last_studio()["banners"]);
    EXPECT_GT(respaced[high]["sortOrder"], respaced[low]["sortOrder"]) << "the order is kept";
    // The topmost banner ends up one 0x100000 step beneath the largest 32-bit value: 4294967295 -
    // 1048576 = 4293918719.
    EXPECT_EQ(respaced[high]["sortOrder"], 0xFFFFFFFFu - 0x100000u);

    EXPECT_EQ(ok("remove_banner", {{"id", low}}), nullptr);
    EXPECT_FALSE(last_studio()["banners"].contains(low));
    EXPECT_EQ(sent_changes().back(), json({{"type", "removeBanner"}, {"id", low}}));
}

TEST_F(BannerCommands, OneBannerAndOneTickerPerSceneAreOnAir) {
    const auto scene = active_scene();
    const auto other = add_scene("Second");
    const auto news = add("News", "banner");
    const auto flash = add("Flash", "banner");
    const auto crawl = add("Crawl", "ticker");
    // Adding the banners has already sent messages, so the checks below index from this count
    // instead of from zero.
    const auto before = sink->sent().size();

    EXPECT_EQ(put_on_air(news, "banner", scene), nullptr);
    EXPECT_EQ(put_on_air(crawl, "ticker", scene), nullptr);
    auto shown = banner_nodes(scene);
    ASSERT_EQ(shown.size(), 2u);
    // Node ids are generated and say nothing about the order in which nodes were placed, so the
    // nodes are looked up by the banner they show.
    std::map<std::string, json> by_source;
    for (const auto& node : shown) by_source[node["sourceId"]] = node;
    const auto& banner = by_source[news];
    EXPECT_EQ(banner["sortOrder"], 1);
    EXPECT_EQ(banner["name"], "Banner");
    EXPECT_EQ(banner["active"], true);
    EXPECT_EQ(banner["graphics"]["crop"], json({{"type", "stretch"}})) << banner;
    EXPECT_EQ(banner["graphics"]["showTransition"], json({{"animationType", {{"type", "fade"}}},
                                                          {"duration", 1},
                                                          {"easing", {{"type", "linear"}}},
                                                          {"direction", "backwards"}}));
    EXPECT_EQ(banner["graphics"]["hideTransition"]["direction"], "forwards");
    // A node's sortOrder depends on the kind of banner, 1 for a banner and 0 for a ticker. It is
    // unrelated to the large sortOrder values that order the banner list.
    EXPECT_EQ(by_source[crawl]["sortOrder"], 0);

    auto sent = sent_changes();
    ASSERT_EQ(sent.size(), before + 2);
    const auto& first = sent[before];
    EXPECT_EQ(first["type"], "setActiveBanner");
    EXPECT_EQ(first["bannerType"], "banner");
    EXPECT_EQ(first["sceneId"], scene);
    // The message carries only the node just placed, identical to the published one, so the
    // generated id is the same on both sides.
    EXPECT_EQ(first["subgraph"]["nodes"], json({{banner["id"].get<std::string>(), banner}}));
    EXPECT_EQ(first["subgraph"]["sources"][news]["content"], "News") << "a banner new to the graph travels with it";

    // The same banner in the second scene: its source is placed already, only the node travels.
    EXPECT_EQ(put_on_air(news, "banner", other), nullptr);
    EXPECT_EQ(sent_changes().back()["subgraph"]["sources"], json::object());
    ASSERT_EQ(banner_nodes(other).size(), 1u);

    // Another banner replaces the first scene's, the second scene keeps its own.
    EXPECT_EQ(put_on_air(flash, "banner", scene), nullptr);
    shown = banner_nodes(scene);
    ASSERT_EQ(shown.size(), 2u);
    std::set<std::string> sources;
    for (const auto& node : shown) sources.insert(node["sourceId"]);
    EXPECT_EQ(sources, (std::set<std::string>{flash, crawl}));
    EXPECT_EQ(banner_nodes(other).size(), 1u);

    // The banner on air again: a new node takes the old one's place.
    const auto old_node = banner_nodes(other).front()["id"];
    EXPECT_EQ(put_on_air(news, "banner", other), nullptr);
    ASSERT_EQ(banner_nodes(other).size(), 1u);
    EXPECT_NE(banner_nodes(other).front()["id"], old_node);

    // Off the air: only the named scene's ticker goes.
    EXPECT_EQ(ok("set_active_banner", {{"bannerId", nullptr}, {"bannerType", "ticker"}, {"sceneId", scene}}), nullptr);
    EXPECT_EQ(banner_nodes(scene).size(), 1u);
    EXPECT_EQ(banner_nodes(other).size(), 1u);
    // Full equality also shows that taking a banner off the air sends neither a bannerId nor a
    // subgraph.
    EXPECT_EQ(sent_changes().back(), json({{"type", "setActiveBanner"}, {"bannerType", "ticker"}, {"sceneId", scene}}));
    // Nothing left of that type: still sent and published.
    const auto events = studio_events().size();
    // Here bannerId is left out altogether, which works the same as the explicit null above.
    EXPECT_EQ(ok("set_active_banner", {{"bannerType", "ticker"}, {"sceneId", scene}}), nullptr);
    EXPECT_EQ(studio_events().size(), events + 1);
    EXPECT_EQ(sent_changes().back()["type"], "setActiveBanner");
}

// The command's bannerType picks which node of the scene is replaced, while the record's own
// bannerType decides how the new node is built. So news, a banner put in the ticker slot, removes
// the crawl node but gets sortOrder 1, not a ticker's 0.
TEST_F(BannerCommands, ATickerSlotTakesABannerRecordAsABannerNode) {
    const auto scene = active_scene();
    const auto crawl = add("Crawl", "ticker");
    const auto news = add("News", "banner");
    EXPECT_EQ(put_on_air(crawl, "ticker", scene), nullptr);
    EXPECT_EQ(put_on_air(news, "ticker", scene), nullptr);
    const auto shown = banner_nodes(scene);
    ASSERT_EQ(shown.size(), 1u) << "the scene's ticker was replaced";
    EXPECT_EQ(shown.front()["sourceId"], news);
    EXPECT_EQ(shown.front()["sortOrder"], 1) << "built as a banner node";
}

TEST_F(BannerCommands, AnUnknownBannerChangesNothing) {
    EXPECT_EQ(
        refused("set_active_banner", {{"bannerId", "nope"}, {"bannerType", "banner"}, {"sceneId", active_scene()}}),
        graph_error("NotFound", "Banner not found", "nope"));
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

TEST_F(BannerCommands, ABannerCannotBeShownInsideItself) {
    const auto news = add("News", "banner");
    // Placing it in a scene first makes the banner a source in the graph, so that its id can then
    // be named as the parent as well.
    EXPECT_EQ(put_on_air(news, "banner", active_scene()), nullptr);
    EXPECT_EQ(refused("set_active_banner", {{"bannerId", news}, {"bannerType", "banner"}, {"sceneId", news}}),
              graph_error("Error", "Cycle detected", nullptr));
}

TEST_F(BannerCommands, ACommentTakesTheBannersPlaceHereOnly) {
    const auto scene = active_scene();
    const auto news = add("News", "banner");
    const auto crawl = add("Crawl", "ticker");
    EXPECT_EQ(put_on_air(news, "banner", scene), nullptr);
    EXPECT_EQ(put_on_air(crawl, "ticker", scene), nullptr);
    const auto before = sink->sent().size();

    auto args = comment_args("c-1", "<img src=x onerror=alert(1)>");
    EXPECT_EQ(ok("set_active_comment", {{"args", args}}), nullptr);
    auto studio = last_studio();
    EXPECT_EQ(studio["settings"]["activeCommentId"], "c-1");
    // This refers into studio, so it must not be used once studio is assigned again for the second
    // comment.
    const auto& comment = studio["graph"]["sources"]["c-1"];
    EXPECT_EQ(comment["type"], "comment");
    EXPECT_EQ(std::pair(comment["width"], comment["height"]), std::pair(json(1920), json(1080)));
    EXPECT_EQ(comment["fragments"][0]["text"], "<img src=x onerror=alert(1)>") << "kept as the text it is";
    // Optional fields that were not given are left out of the source, not written as null.
    EXPECT_FALSE(comment.contains("badges"));
    EXPECT_FALSE(comment.contains("specialEventDetails"));
    // The banner's node stays in the scene and only its active flag goes false: news must be
    // inactive and crawl active.
    for (const auto& node : banner_nodes(scene)) {
        EXPECT_EQ(node["active"], node["sourceId"] == crawl) << "the banner steps aside, the ticker stays";
    }
    const auto sent = sent_changes();
    ASSERT_EQ(sent.size(), before + 1) << "the banner's hiding is not sent";
    EXPECT_EQ(sent.back()["type"], "setActiveComment");
    EXPECT_EQ(sent.back()["comment"]["id"], "c-1");
    // No nodes travel with the comment. Its source is the only entry in the subgraph, keyed by the
    // id from the arguments.
    EXPECT_EQ(sent.back()["comment"]["subgraph"], json({{"nodes", json::object()}, {"sources", {{"c-1", comment}}}}));

    // A second comment replaces the first.
    EXPECT_EQ(ok("set_active_comment", {{"args", comment_args("c-2", "next")}}), nullptr);
    studio = last_studio();
    EXPECT_EQ(studio["settings"]["activeCommentId"], "c-2");
    int comments = 0;
    for (const auto& [id, source] : studio["graph"]["sources"].items()) comments += source["type"] == "comment";
    EXPECT_EQ(comments, 1);

    // A banner on air takes the comment off; a ticker would not.
    EXPECT_EQ(put_on_air(crawl, "ticker", scene), nullptr);
    EXPECT_EQ(last_studio()["settings"]["activeCommentId"], "c-2");
    EXPECT_EQ(put_on_air(news, "banner", scene), nullptr);
    studio = last_studio();
    // The key has to be gone, not present with a null value.
    EXPECT_FALSE(studio["settings"].contains("activeCommentId")) << studio["settings"];
    EXPECT_FALSE(studio["graph"]["sources"].contains("c-2"));
}

TEST_F(BannerCommands, ClearingTheCommentAlwaysPublishesAndSends) {
    // A null args and no args at all both mean clearing. With no comment on air, each still gives
    // one event and one message that holds nothing but its type.
    EXPECT_EQ(ok("set_active_comment", {{"args", nullptr}}), nullptr);
    EXPECT_EQ(ok("set_active_comment"), nullptr);
    EXPECT_EQ(studio_events().size(), 2u);
    EXPECT_EQ(sink->sent(), (std::vector<std::string>(2, R"({"type":"setActiveComment"})")));

    EXPECT_EQ(ok("set_active_comment", {{"args", comment_args("c-1", "hi")}}), nullptr);
    EXPECT_EQ(ok("set_active_comment", {{"args", nullptr}}), nullptr);
    const auto studio = last_studio();
    EXPECT_FALSE(studio["settings"].contains("activeCommentId"));
    EXPECT_FALSE(studio["graph"]["sources"].contains("c-1"));
}

// The outgoing and incoming comments share one id here. If the old one were removed by id after
// the new one was added, the new one would vanish, so the test checks that the source is still
// there with the new text.
TEST_F(BannerCommands, TheSameCommentShownAgainStaysOnAir) {
    EXPECT_EQ(ok("set_active_comment", {{"args", comment_args("c-1", "hi")}}), nullptr);
    EXPECT_EQ(ok("set_active_comment", {{"args", comment_args("c-1", "hi again")}}), nullptr);
    const auto studio = last_studio();
    EXPECT_EQ(studio["settings"]["activeCommentId"], "c-1");
    EXPECT_EQ(studio["graph"]["sources"]["c-1"]["fragments"][0]["text"], "hi again");
}

TEST_F(BannerCommands, AnActiveIdNamingAnotherKindIsReplaced) {
    src::ShapeSource shape{.id = "shape-1", .key = "k", .name = "S", .color = {1, 1, 1, 1}, .width = 2, .height = 2};
    put(src::Source(shape));
    // The setting is written straight into the state, since set_active_comment sets it only to the
    // id of a comment it has just added.
    with_studio([](StudioState& s) {
        s.settings.active_comment_id = "shape-1";
        return 0;
    });
    // Has to exist before the command runs, so that the message logged on the way is captured.
    shared_lib::logging::LogCapture log;
    EXPECT_EQ(ok("set_active_comment", {{"args", comment_args("c-1", "hi")}}), nullptr);
    EXPECT_TRUE(log.contains("Source is not a comment"));
    const auto studio = last_studio();
    EXPECT_EQ(studio["settings"]["activeCommentId"], "c-1");
    EXPECT_TRUE(studio["graph"]["sources"].contains("shape-1")) << "nothing but comments is removed";
}

TEST_F(BannerCommands, MalformedCommentsAreRefused) {
    auto without_platform = comment_args("c-1", "hi");
    without_platform.erase("platform");
    EXPECT_EQ(refused("set_active_comment", {{"args", without_platform}}),
              "invalid args `args` for command `set_active_comment`: missing field `platform`");
    auto bad_fragment = comment_args("c-1", "hi");
    bad_fragment["fragments"] = json::array({{{"type", "script"}}});
    const auto refusal = refused("set_active_comment", {{"args", bad_fragment}});
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows the variant name is not compared. The literal opens with a quote because dump()
    // writes the string as quoted json.
    EXPECT_EQ(
        refusal.dump().rfind(R"("invalid args `args` for command `set_active_comment`: unknown variant `script`)", 0),
        0u)
        << refusal;
    EXPECT_TRUE(studio_events().empty());
    EXPECT_TRUE(sink->sent().empty());
}

// What the lower-thirds page is handed follows the scene on air.
TEST_F(BannerCommands, ABannerAndATickerFollowTheirScenesOnAir) {
    const auto first = active_scene();
    const auto second = add_scene("Second");
    const auto news = add("News", "banner");
    const auto crawl = add("\u05d7\u05d3\u05e9\u05d5\u05ea <b>", "ticker");
    using Shown = std::pair<std::optional<std::string>, std::optional<std::string>>;
    // Copies the contents out as strings inside the callback, so that nothing compared later
    // refers to studio state. An empty optional means that the slot shows nothing.
    const auto shown = [&] {
        return with_studio([](StudioState& s) {
            const auto props = s.lower_third_props();
            return Shown{props.banner ? std::optional(props.banner->content) : std::nullopt,
                         props.ticker ? std::optional(props.ticker->content) : std::nullopt};
        });
    };

    EXPECT_EQ(put_on_air(news, "banner", first), nullptr);
    EXPECT_EQ(shown(), Shown("News", std::nullopt));
    EXPECT_EQ(ok("select_scene", {{"id", second}}), nullptr);
    EXPECT_EQ(shown(), Shown(std::nullopt, std::nullopt)) << "the second scene shows nothing yet";
    EXPECT_EQ(put_on_air(crawl, "ticker", second), nullptr);
    EXPECT_EQ(shown(), Shown(std::nullopt, "\u05d7\u05d3\u05e9\u05d5\u05ea <b>"));
    // The direction is worked out from the content, as no command passes one. The left-to-right
    // "<b>" at the end does not change the result.
    EXPECT_EQ(with_studio([](StudioState& s) { return s.lower_third_props().ticker->direction; }),
              shared_lib::studio::state::TickerDirection::Right)
        << "a right-to-left text scrolls the other way";

    EXPECT_EQ(ok("select_scene", {{"id", first}}), nullptr);
    // Switching scenes did not touch the first scene's node, so news is back without being put on
    // air again.
    EXPECT_EQ(shown(), Shown("News", std::nullopt));
    EXPECT_EQ(ok("set_active_banner", {{"bannerId", nullptr}, {"bannerType", "banner"}, {"sceneId", first}}), nullptr);
    EXPECT_EQ(shown(), Shown(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace app_test

/*
 * Checks how a studio state is turned into the props of the lower-third page: the active comment,
 * the banner and the ticker, with their colours, font and ticker direction. A small builder
 * collects sources in a graph fixture, and its build step yields a state that a test may still
 * adjust before asking it for the props. The results are then checked field by field, or as one
 * exact JSON string, which fixes key names and key order together. Rejected comment ids are
 * checked through captured log records as well as through the absent comment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../graph/graph_fixture.hpp"
#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/lower_third_props.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio;
using namespace shared_lib::studio::state;
using graph_test::GraphFixture;
using source::BannerType;

// Fills in no badges, picture, example flag or event details, so a page built from it shows which
// keys disappear. The key is derived from c.id because the parameter has already been moved from
// by then; "c1" gives "key-c1".
source::CommentSource bare_comment(std::string id) {
    source::CommentSource c;
    c.id = std::move(id);
    c.key = "key-" + c.id;
    c.author = source::CommentAuthor{"author-1", "Ada", std::nullopt};
    c.comment_id = "m1";
    c.comment_type = source::CommentType::Text;
    c.fragments = {source::CommentText{"Hello"}};
    c.platform = source::DestinationPlatform::Youtube;
    c.width = 600;
    c.height = 120;
    return c;
}

// Builds on the bare comment and appends the emote after its "Hello" text, so the expected
// fragment order is text, then emote. Optionals still left at nullopt, such as the last event
// detail, have no key in the expected JSON.
source::CommentSource full_comment(std::string id) {
    auto c = bare_comment(std::move(id));
    c.author.picture = "https://img.example/ada.png";
    c.badges = std::vector<source::CommentBadge>{{"https://img.example/mod.png", "Moderator", source::BadgeSide::Left}};
    c.comment_type = source::CommentType::SuperChat;
    c.fragments.push_back(source::CommentEmote{"https://img.example/wave.png", ":wave:", std::nullopt});
    c.is_example_comment = true;
    c.special_event_details = source::CommentSpecialEventDetails{"#1e88e5", "#1565c0", "$5.00", std::nullopt};
    return c;
}

// "main" on air; a banner and a ticker placed in it when their content is given.
struct LowerThirdStudio {
    // Left reachable so that a test can add sources the builder has no method for, as the
    // dangling-id test does with its text source.
    GraphFixture f;

    // The scene has to exist before banner() or ticker() places a node in it, and build() names
    // the same scene in the settings.
    LowerThirdStudio() { f.scene("main"); }
    // Returns the builder by reference, so calls can be chained even on a temporary, which lives
    // until the end of the full expression.
    LowerThirdStudio& banner(std::string content) {
        f.banner("ban", BannerType::Banner).as<source::BannerSource>()->content = std::move(content);
        f.place("n-ban", "ban").in("main").order(20);
        return *this;
    }
    LowerThirdStudio& ticker(std::string content) {
        f.banner("tick", BannerType::Ticker).as<source::BannerSource>()->content = std::move(content);
        f.place("n-tick", "tick").in("main").order(10);
        return *this;
    }
    // Only stores the source and places no node: a comment reaches the page through the active id
    // handed to build(), not through the scene. The id is copied out first because c is moved from
    // in the same call that needs the id as its key. A second comment with the same id replaces
    // the first.
    LowerThirdStudio& comment(source::CommentSource c) {
        std::string id = c.id;
        f.graph.sources.insert_or_assign(std::move(id), source::Source(std::move(c)));
        return *this;
    }
    // Returns the state by value, so it outlives a temporary builder. The active id is taken as
    // given, without checking that it names a comment, which lets tests pass ids that are wrong.
    StudioState build(std::optional<std::string> active_comment_id = std::nullopt) const {
        StudioState s;
        s.graph = f.graph;
        s.settings = StudioSettings::make("main");
        s.settings.active_comment_id = std::move(active_comment_id);
        return s;
    }
};

std::string page_json(const LowerThirdProps& props) { return json::to_text(props).value(); }

// The props are read after the temporary builder and state are gone, so they must not refer back
// into either.
TEST(LowerThirdProps, NothingActiveGivesAnEmptyObject) {
    const auto props = LowerThirdStudio().build().lower_third_props();
    EXPECT_FALSE(props.comment);
    EXPECT_FALSE(props.banner);
    EXPECT_FALSE(props.ticker);
    EXPECT_EQ(page_json(props), "{}");
}

// Each channel is scaled by 255 and rounded: 0.1 gives 25.5 and so 26, 0.3 gives 76.5 and so 77.
// The font colour flips between grey 127, which gets white text, and grey 128, which gets black.
TEST(LowerThirdProps, ThemeColourStrings) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        Color primary;
        const char* primary_string;
        const char* font_string;
    };
    const std::vector<Case> cases = {
        {"default theme", {0.1f, 0.1f, 0.3f}, "rgb(26, 26, 77)", "rgb(255, 255, 255)"},
        {"white", {1.0f, 1.0f, 1.0f}, "rgb(255, 255, 255)", "rgb(0, 0, 0)"},
        {"grey 0.5 rounds up onto the threshold", {0.5f, 0.5f, 0.5f}, "rgb(128, 128, 128)", "rgb(0, 0, 0)"},
        {"grey just below the threshold", {0.498f, 0.498f, 0.498f}, "rgb(127, 127, 127)", "rgb(255, 255, 255)"},
        // Red counts as 383: 383x2126 + 80x7152 is past the threshold, 255x2126 + 80x7152 is not.
        {"channel 1.5 clamped in the string, not in the contrast",
         {1.5f, 80.0f / 255.0f, 0.0f},
         "rgb(255, 80, 0)",
         "rgb(0, 0, 0)"},
        {"negative and NaN channels", {-0.4f, nan, 0.0f}, "rgb(0, 0, 0)", "rgb(255, 255, 255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = LowerThirdStudio().banner("News").build();
        // Set after build(), so the props have to take the colour from the settings when they are
        // asked for.
        s.settings.theme.primary_color = c.primary;
        const auto props = s.lower_third_props();
        ASSERT_TRUE(props.banner);
        EXPECT_EQ(props.banner->primary_color, c.primary_string);
        EXPECT_EQ(props.banner->font_color, c.font_string);
        // Calls the formatter directly too, tying the banner's string to the same result.
        EXPECT_EQ(rgb_string(c.primary), c.primary_string);
    }
}

// One character from a right-to-left range is enough to turn the ticker, wherever it stands in the
// text. The cases take the edges of those ranges and their outside neighbours, so a bound that is
// off by one fails under its own name. The last two hold broken UTF-8: a lone lead byte must not
// hide the Hebrew letter after it, nor count as Hebrew itself.
TEST(LowerThirdProps, TickerDirectionFollowsRightToLeftScripts) {
    struct Case {
        const char* name;
        std::string content;
        TickerDirection direction;
    };
    const auto L = TickerDirection::Left;
    const auto R = TickerDirection::Right;
    const std::vector<Case> cases = {
        {"empty", "", L},
        {"latin letters and digits", "Breaking news 2024", L},
        {"one hebrew letter among latin", "Score: 3 \u05D0 2", R},
        {"arabic word at the end", "Live from \u0627\u0644\u0642\u0627\u0647\u0631\u0629", R},
        {"U+058F before hebrew", "\u058F", L},
        {"U+0590 first hebrew", "\u0590", R},
        {"U+05FF last hebrew", "\u05FF", R},
        {"U+0600 first arabic", "\u0600", R},
        {"U+06FF last arabic", "\u06FF", R},
        {"U+0700 first syriac", "\u0700", R},
        {"U+074F last syriac", "\u074F", R},
        {"U+0750 first arabic supplement", "\u0750", R},
        {"U+077F last arabic supplement", "\u077F", R},
        {"U+0780 first thaana", "\u0780", R},
        {"U+07FF last nko", "\u07FF", R},
        {"U+0800 after nko", "\u0800", L},
        {"U+089F before arabic extended-a", "\u089F", L},
        {"U+08A0 first arabic extended-a", "\u08A0", R},
        {"U+08FF last arabic extended-a", "\u08FF", R},
        {"U+0900 after arabic extended-a", "\u0900", L},
        {"U+FB4F before presentation forms-a", "\uFB4F", L},
        {"U+FB50 first presentation forms-a", "\uFB50", R},
        {"U+FDFF last presentation forms-a", "\uFDFF", R},
        {"U+FE00 after presentation forms-a", "\uFE00", L},
        {"U+FE6F before presentation forms-b", "\uFE6F", L},
        {"U+FE70 first presentation forms-b", "\uFE70", R},
        {"U+FEFF last presentation forms-b", "\uFEFF", R},
        {"U+FF00 after presentation forms-b", "\uFF00", L},
        {"emoji outside the BMP", "\U0001F600", L},
        {"a stray lead byte then hebrew", "\xD7 \u05D0", R},
        {"truncated hebrew sequence", "abc\xD7", L},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ticker_direction(c.content), c.direction);
    }

    // Runs the same rule through a whole state. Banner and ticker share one source type, so this
    // also checks that a ticker does not fill the banner slot.
    const auto props = LowerThirdStudio().ticker("\u05D7\u05D3\u05E9\u05D5\u05EA").build().lower_third_props();
    ASSERT_TRUE(props.ticker);
    EXPECT_EQ(props.ticker->direction, TickerDirection::Right);
    EXPECT_FALSE(props.banner);
}

// The banner precedes the ticker here although it is placed with order 20 against 10, so key order
// does not follow placement order. The font is changed after build() and has to appear in all
// three parts.
TEST(LowerThirdProps, PageObjectCarriesEveryPartUnderItsKeys) {
    auto s = LowerThirdStudio().banner("Welcome").ticker("Next up: Q&A").comment(full_comment("c1")).build("c1");
    s.settings.theme.font_name = "Noto Sans";
    EXPECT_EQ(page_json(s.lower_third_props()),
              R"j({"comment":{"authorName":"Ada","authorPicture":"https://img.example/ada.png",)j"
              R"j("badges":[{"url":"https://img.example/mod.png","alt":"Moderator","side":"left"}],)j"
              R"j("commentType":"superChat","fontColor":"rgb(255, 255, 255)","fontName":"Noto Sans",)j"
              R"j("fragments":[{"type":"text","text":"Hello"},)j"
              R"j({"type":"emote","url":"https://img.example/wave.png","alt":":wave:"}],)j"
              R"j("isExampleComment":true,"platform":"youtube","primaryColor":"rgb(26, 26, 77)",)j"
              R"j("specialEventDetails":{"backgroundColor":"#1e88e5","backgroundColorSecondary":"#1565c0",)j"
              R"j("extraText":"$5.00"}},)j"
              R"j("banner":{"content":"Welcome","primaryColor":"rgb(26, 26, 77)","fontColor":"rgb(255, 255, 255)",)j"
              R"j("fontName":"Noto Sans"},)j"
              R"j("ticker":{"content":"Next up: Q&A","primaryColor":"rgb(26, 26, 77)",)j"
              R"j("fontColor":"rgb(255, 255, 255)","fontName":"Noto Sans","direction":"left"}})j");
}

// Unset values are omitted rather than written as null or as an empty list. "Inter" is the font of
// settings whose theme was left untouched.
TEST(LowerThirdProps, CommentWithoutOptionalsLeavesTheirKeysOut) {
    const auto props = LowerThirdStudio().comment(bare_comment("c1")).build("c1").lower_third_props();
    ASSERT_TRUE(props.comment);
    EXPECT_EQ(page_json(props),
              R"j({"comment":{"authorName":"Ada","commentType":"text","fontColor":"rgb(255, 255, 255)",)j"
              R"j("fontName":"Inter","fragments":[{"type":"text","text":"Hello"}],"platform":"youtube",)j"
              R"j("primaryColor":"rgb(26, 26, 77)"}})j");
}

// A bad id costs only the comment: the banner is still delivered, and the failure is logged
// exactly once. Looking the comment up twice while building the props would log twice and fail the
// count.
TEST(LowerThirdProps, ActiveCommentIdThatIsWrongOrDangling) {
    struct Case {
        const char* name;
        std::string active_comment_id;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"names a text source", "txt", "Source is not a comment"},
        {"names no source", "gone", "No source found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LowerThirdStudio studio;
        studio.f.text("txt");
        const auto s = studio.banner("Still shown").build(c.active_comment_id);

        // Declared outside the block because it is checked after the capture has ended.
        std::size_t lines = 0;
        {
            logging::LogCapture capture;
            const auto props = s.lower_third_props();
            EXPECT_FALSE(props.comment);
            EXPECT_TRUE(props.banner);
            // Written by the error's constructor; nothing else is logged for it.
            for (const auto& r : capture.records(errors::application::kLogTarget, logging::Level::err))
                if (r.message.find(c.logged) != std::string::npos) ++lines;
        }
        EXPECT_EQ(lines, 1u);
        // Asked after the capture has closed, so this second lookup cannot add to the count above.
        EXPECT_EQ(s.active_comment(), nullptr);
    }
}

// Compares addresses, not contents, so returning a copy of the comment would fail. The pointer is
// valid only as long as the graph it points into, which is why the state is kept in a named
// variable.
TEST(LowerThirdProps, ActiveCommentIsAViewIntoTheGraph) {
    const auto s = LowerThirdStudio().comment(full_comment("c1")).build("c1");
    const auto* comment = s.active_comment();
    ASSERT_NE(comment, nullptr);
    EXPECT_EQ(comment, s.graph.source("c1").value()->as<source::CommentSource>());
    // Having a comment in the graph is not enough: without an active id the result is null.
    EXPECT_EQ(LowerThirdStudio().comment(full_comment("c1")).build().active_comment(), nullptr);
}

}  // namespace

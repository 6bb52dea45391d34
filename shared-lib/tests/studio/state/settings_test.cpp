/*
 * Pins the JSON text, the error messages and the accepted input forms of clients and studio
 * settings, along with the font colour that a theme computes from its primary colour. Most tests
 * are tables whose rows pair an input with the exact text or message expected. Rows made with same
 * expect one outcome from both ways of reading, while a three-part HeldCase gives the held
 * content's outcome first and the command argument's second. A successful outcome is spelled "ok "
 * followed by the value written out again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json_outcome.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/client.hpp"
#include "shared_lib/studio/state/settings.hpp"

namespace {

using namespace shared_lib;
using namespace shared_lib::studio::state;

template <typename T>
std::string text_of(const T& v) {
    // The result is unwrapped without a check, so this helper is only for values that are expected
    // to be writable.
    return json::to_text(v).value();
}

// Gives the message of a read that must fail. A read that succeeds is recorded as a failure and
// yields an empty string, so the caller goes on to its own comparison instead of asking a good
// result for its error.
template <typename T>
std::string read_error(std::string_view text, json::Mode mode = json::Mode::Buffered) {
    auto r = json::from_text<T>(text, json::ReadContext{mode});
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string{} : r.error().message;
}

struct FontColorCase {
    Color primary;
    Color expected;
};

// Channels are scaled to 0..255, rounded, and weighted by 2126, 7152 and 722, which add up to
// 10000: 26, 26, 77 gives 55276 + 185952 + 55594 = 296822. Grey 128 gives 1280000 and already gets
// black, while grey 127 gives 1270000 and still gets white.
TEST(ThemeFontColor, ContrastsWithPrimaryColourAtTheLumaThreshold) {
    constexpr Color kWhite{1.0f, 1.0f, 1.0f};
    constexpr Color kBlack{0.0f, 0.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In the infinity row 2147483647 * 2126 wraps in 32 bits to -2126, which is below the
    // threshold, so an infinitely bright red still gets white text.
    const FontColorCase cases[] = {
        {{0.1f, 0.1f, 0.3f}, kWhite},        // 26, 26, 77: S = 296822
        {{0.5f, 0.5f, 0.5f}, kBlack},        // 127.5 rounds up to 128: S = 1280000 exactly
        {{0.498f, 0.498f, 0.498f}, kWhite},  // 127 each: S = 1270000
        {{1.0f, 1.0f, 1.0f}, kBlack},       {{0.0f, 0.0f, 0.0f}, kWhite},
        {{nan, nan, nan}, kWhite},    // NaN channels count as 0
        {{inf, 0.0f, 0.0f}, kWhite},  // saturates to i32::MAX, the weighted sum wraps negative
        {{-1.0f, 1.0f, 1.0f}, kBlack},
    };
    for (const auto& c : cases) {
        Theme t;
        t.primary_color = c.primary;
        EXPECT_EQ(t.font_color(), c.expected) << c.primary[0] << "," << c.primary[1] << "," << c.primary[2];
    }
}

TEST(ClientJson, OptionalMembersAreLeftOutAndReadAsAbsent) {
    // The fields are filled by position: avatar, name, headline, id, key, role, user id. Several
    // neighbours are strings, so a swapped pair compiles and shows up only in the expected text.
    Client c{std::nullopt, "Ann", std::nullopt, "c1", "k1", Role::Guest, std::nullopt};
    EXPECT_EQ(text_of(c), R"({"displayName":"Ann","id":"c1","key":"k1","role":"guest"})");
    Client full{"https://a/p.png", "Ann", "Host", "c1", "k1", Role::Owner, "u1"};
    EXPECT_EQ(
        text_of(full),
        R"({"avatarUrl":"https://a/p.png","displayName":"Ann","displayNameHeadline":"Host","id":"c1","key":"k1","role":"owner","userId":"u1"})");
    EXPECT_EQ(json::from_text<Client>(text_of(full)).value(), full);
    // avatarUrl is an explicit null and userId is missing altogether; both have to read as an
    // empty optional.
    auto nulls = json::from_text<Client>(R"({"avatarUrl":null,"displayName":"A","id":"i","key":"k","role":"owner"})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->avatar_url);
    EXPECT_FALSE(nulls->user_id);
}

struct ReadCase {
    std::string text;
    std::string error;  // empty: reads
};

// A role is either a plain string or a map with a single key that names the variant and holds null
// or an empty map. Names match by exact case, so "Guest" is refused, and an empty map names no
// variant at all.
TEST(ClientJson, RoleForms) {
    const ReadCase cases[] = {
        {R"({"guest":null})", ""},
        {R"({"guest":{}})", ""},
        {R"("Guest")", "unknown variant `Guest`, expected `owner` or `guest`"},
        {R"({})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"displayName":"A","id":"i","key":"k","role":)" + c.text + "}";
        auto r = json::from_text<Client>(text, json::ReadContext{json::Mode::Buffered});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << text << ": " << r.error().message;
            EXPECT_EQ(r->role, Role::Guest);
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(read_error<Client>(R"({"displayName":"A","id":"i","key":"k"})"), "missing field `role`");
}

TEST(SettingsJson, DefaultSettingsWrittenInDeclarationOrder) {
    // No active comment is set, so the text has six members although the settings have seven
    // fields. The theme's fontColor is white because 0.1, 0.1, 0.3 is the dark colour of the first
    // table above.
    const auto s = StudioSettings::make("scene-1");
    const std::string expected =
        R"({"activeSceneId":"scene-1","displayNames":true,"displayNameHeadlines":true,)"
        R"("theme":{"fontColor":[1.0,1.0,1.0],"primaryColor":[0.1,0.1,0.3],"variant":"bubble","fontName":"Inter",)"
        R"("border":{"enabled":false,"width":0,"color":[0.1,0.1,0.3]},"cornerRadius":0,"applyToMedia":false},)"
        R"("layouts":[{"name":"solo","group":"singleCam","isGroupDefault":true},)"
        R"({"name":"soloMargin","group":"singleCam","isGroupDefault":false},)"
        R"({"name":"group","group":"multiCam","isGroupDefault":true},)"
        R"({"name":"cropped","group":"multiCam","isGroupDefault":false},)"
        R"({"name":"screenLeft","group":"media","isGroupDefault":true},)"
        R"({"name":"cinema","group":"media","isGroupDefault":false}],)"
        R"("sceneTransition":{"type":"move"}})";
    EXPECT_EQ(text_of(s), expected);
    // The computed font colour is output only.
    EXPECT_EQ(json::from_text<StudioSettings>(expected).value(), s);
}

TEST(SettingsJson, ArrayFormReadsLikeTheObjectForm) {
    auto s = StudioSettings::make("a");
    s.active_comment_id = "c";
    const std::string theme = text_of(s.theme);
    // Elements stand in declaration order: comment id, scene id, the two display flags, theme,
    // layouts, transition. The theme inside stays an object, so the two forms can be mixed at
    // different depths.
    const std::string arr = R"(["c","a",true,true,)" + theme + R"(,[],{"type":"cut"}])";
    auto r = json::from_text<StudioSettings>(arr, json::ReadContext{json::Mode::Buffered});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->active_comment_id, "c");
    EXPECT_TRUE(r->layouts.empty());
    EXPECT_EQ(r->scene_transition, SceneTransition::Cut);
    EXPECT_EQ(read_error<StudioSettings>(R"(["c","a",true,true,)" + theme + ",[]]"),
              "invalid length 6, expected struct StudioSettings with 7 elements");
}

// Held content (a studio snapshot, a state change) and the argument of an
// IPC command (set_theme, set_layout_settings, set_scene_transition) side by
// side.
using json_test::HeldCase;
using json_test::same;

TEST(SettingsJson, ThemeForms) {
    Theme red;
    red.primary_color = {1.0f, 0.0f, 0.0f};
    red.font_name = "Inter";
    red.border = ThemeBorder{true, 2, {0.0f, 0.0f, 0.0f}};
    red.corner_radius = 3;
    red.apply_to_media = true;
    // The expected text carries a computed fontColor: pure red sums to 255 * 2126 = 542130, below
    // the threshold, hence white whatever fontColor the input claims.
    const std::string ok = "ok " + text_of(red);
    // The variant is pasted in as raw JSON, so callers pass its quotes themselves or a whole map;
    // rest must supply the remaining members without a trailing comma.
    auto theme = [](std::string_view variant, std::string_view rest) {
        return R"({"primaryColor":[1,0,0],"variant":)" + std::string(variant) +
               R"(,"fontName":"Inter","border":{"enabled":true,"width":2,"color":[0,0,0]},)" + std::string(rest) + "}";
    };
    // The outcomes part where order or repetition matters. Held content is read in text order and
    // stops at the first bad value, so cornerRadius -1 fails even if 3 follows; the argument keeps
    // the last of a repeated member and sees only 3. Surplus array elements are refused by both,
    // in different words.
    const std::vector<HeldCase> cases = {
        same(theme(R"("bubble")", R"("cornerRadius":3,"applyToMedia":true)"), ok),
        same(R"({"applyToMedia":true,"cornerRadius":3,"border":{"color":[0,0,0],"width":2,"enabled":true},)"
             R"("fontName":"Inter","variant":"bubble","primaryColor":[1,0,0]})",
             ok),
        // The computed font colour is written, never read.
        same(text_of(red), ok),
        same(theme(R"("bubble")", R"("cornerRadius":3,"applyToMedia":true,"fontColor":"ignored")"), ok),
        same(theme(R"("bubble")", R"("cornerRadius":3)"), "missing field `applyToMedia`"),
        same(theme(R"("bubble")", R"("cornerRadius":4.0,"applyToMedia":true)"),
             "invalid type: floating point `4.0`, expected u32"),
        same(theme(R"("bubble")", R"("cornerRadius":-1,"applyToMedia":true)"),
             "invalid value: integer `-1`, expected u32"),
        {theme(R"("bubble")", R"("cornerRadius":-1,"applyToMedia":true,"cornerRadius":3)"),
         "invalid value: integer `-1`, expected u32", ok},
        same(theme(R"({"bubble":null})", R"("cornerRadius":3,"applyToMedia":true)"), ok),
        {theme(R"({"bubble":{}})", R"("cornerRadius":3,"applyToMedia":true)"), ok, "invalid type: map, expected unit"},
        same(theme(R"("Bubble")", R"("cornerRadius":3,"applyToMedia":true)"),
             "unknown variant `Bubble`, expected `bubble`"),
        // The argument's members are examined in key order.
        {R"({"variant":"flat","border":5})", "unknown variant `flat`, expected `bubble`",
         "invalid type: integer `5`, expected struct ThemeBorder"},
        same(R"({"primaryColor":[1,0],"variant":"bubble"})", "invalid length 2, expected an array of length 3"),
        {R"({"primaryColor":[1,0,0,0],"variant":"bubble"})", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected fewer elements in array"},
        same(R"({"primaryColor":"#ff0000"})", "invalid type: string \"#ff0000\", expected an array of length 3"),
        same(R"([[1,0,0],"bubble","Inter",[true,2,[0,0,0]],3,true])", ok),
        same(R"([[1,0,0],"bubble","Inter",[true,2,[0,0,0]],3])",
             "invalid length 5, expected struct Theme with 6 elements"),
        {R"([[1,0,0],"bubble","Inter",[true,2,[0,0,0]],3,true,null])",
         "invalid length 7, expected 6 elements in sequence", "invalid length 7, expected fewer elements in array"},
        {R"([[1,0,0],"bubble","Inter",[true,2,[0,0,0],1],3,true])", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected fewer elements in array"},
    };
    json_test::expect_held_outcomes<Theme>(cases);
}

TEST(SettingsJson, LayoutSettingsForms) {
    const std::string two = R"(ok [{"name":"solo","group":"singleCam","isGroupDefault":true},)"
                            R"({"name":"cinema","group":"media","isGroupDefault":false}])";
    // Shared by two rows with opposite readers: the argument arrives here because the later name
    // replaces "solo", the held content because it takes {} as the variant's payload.
    const std::string cinema = R"(ok [{"name":"cinema","group":"singleCam","isGroupDefault":true}])";
    // In the row with isGroupDefault 1 and group "wide" both values are bad. Held content reports
    // the first in the text, the argument the first by key, and "group" sorts before
    // "isGroupDefault".
    const std::vector<HeldCase> cases = {
        same(R"([{"name":"solo","group":"singleCam","isGroupDefault":true},)"
             R"({"isGroupDefault":false,"group":"media","name":"cinema"}])",
             two),
        same(R"([["solo","singleCam",true],[{"cinema":null},{"media":null},false]])", two),
        same("[]", "ok []"),
        same("{}", "invalid type: map, expected a sequence"),
        {R"([{"name":"solo","group":"singleCam","isGroupDefault":true,"name":"cinema"}])", "duplicate field `name`",
         cinema},
        {R"([{"name":{"cinema":{}},"group":"singleCam","isGroupDefault":true}])", cinema,
         "invalid type: map, expected unit"},
        {R"([{"isGroupDefault":1,"group":"wide"}])", "invalid type: integer `1`, expected a boolean",
         "unknown variant `wide`, expected one of `singleCam`, `multiCam`, `media`"},
        same(R"([{"name":"solo","isGroupDefault":true}])", "missing field `group`"),
        {R"([["solo","singleCam",true,null]])", "invalid length 4, expected 3 elements in sequence",
         "invalid length 4, expected fewer elements in array"},
    };
    json_test::expect_held_outcomes<std::vector<LayoutSetting>>(cases);
}

TEST(SettingsJson, SceneTransitionForms) {
    // The tag may be a name or an index, with 0 cut, 1 fade and 2 move, so 3 is out of range.
    // Whatever follows the tag is ignored, in the object as in the array form.
    const std::vector<HeldCase> cases = {
        same(R"({"type":"fade","duration":3})", R"(ok {"type":"fade"})"),
        same(R"({"type":2})", R"(ok {"type":"move"})"),
        same(R"(["cut",1,2])", R"(ok {"type":"cut"})"),
        same(R"({"type":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"),
        same(R"({})", "missing field `type`"),
        same(R"({"type":"wipe"})", "unknown variant `wipe`, expected one of `cut`, `fade`, `move`"),
        same(R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"),
        same(R"("move")", "invalid type: string \"move\", expected internally tagged enum SceneTransition"),
        {R"({"type":"wipe","type":"cut"})", "unknown variant `wipe`, expected one of `cut`, `fade`, `move`",
         R"(ok {"type":"cut"})"},
        {R"({"type":"cut","type":"move"})", "duplicate field `type`", R"(ok {"type":"move"})"},
    };
    json_test::expect_held_outcomes<SceneTransition>(cases);
}

}  // namespace

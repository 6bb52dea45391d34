#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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
    return json::to_text(v).value();
}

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

TEST(ThemeFontColor, ContrastsWithPrimaryColourAtTheLumaThreshold) {
    constexpr Color kWhite{1.0f, 1.0f, 1.0f};
    constexpr Color kBlack{0.0f, 0.0f, 0.0f};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const FontColorCase cases[] = {
        {{0.1f, 0.1f, 0.3f}, kWhite},        // 26, 26, 77: S = 296822
        {{0.5f, 0.5f, 0.5f}, kBlack},        // 127.5 rounds up to 128: S = 1280000 exactly
        {{0.498f, 0.498f, 0.498f}, kWhite},  // 127 each: S = 1270000
        {{1.0f, 1.0f, 1.0f}, kBlack},
        {{0.0f, 0.0f, 0.0f}, kWhite},
        {{nan, nan, nan}, kWhite},           // NaN channels count as 0
        {{inf, 0.0f, 0.0f}, kWhite},         // saturates to i32::MAX, the weighted sum wraps negative
        {{-1.0f, 1.0f, 1.0f}, kBlack},
    };
    for (const auto& c : cases) {
        Theme t;
        t.primary_color = c.primary;
        EXPECT_EQ(t.font_color(), c.expected) << c.primary[0] << "," << c.primary[1] << "," << c.primary[2];
    }
}

TEST(ClientJson, OptionalMembersAreLeftOutAndReadAsAbsent) {
    Client c{std::nullopt, "Ann", std::nullopt, "c1", "k1", Role::Guest, std::nullopt};
    EXPECT_EQ(text_of(c), R"({"displayName":"Ann","id":"c1","key":"k1","role":"guest"})");
    Client full{"https://a/p.png", "Ann", "Host", "c1", "k1", Role::Owner, "u1"};
    EXPECT_EQ(text_of(full),
              R"({"avatarUrl":"https://a/p.png","displayName":"Ann","displayNameHeadline":"Host","id":"c1","key":"k1","role":"owner","userId":"u1"})");
    EXPECT_EQ(json::from_text<Client>(text_of(full)).value(), full);
    auto nulls = json::from_text<Client>(R"({"avatarUrl":null,"displayName":"A","id":"i","key":"k","role":"owner"})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->avatar_url);
    EXPECT_FALSE(nulls->user_id);
}

struct ReadCase {
    std::string text;
    std::string error;  // empty: reads
};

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
    const std::string arr = R"(["c","a",true,true,)" + theme + R"(,[],{"type":"cut"}])";
    auto r = json::from_text<StudioSettings>(arr, json::ReadContext{json::Mode::Buffered});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->active_comment_id, "c");
    EXPECT_TRUE(r->layouts.empty());
    EXPECT_EQ(r->scene_transition, SceneTransition::Cut);
    EXPECT_EQ(read_error<StudioSettings>(R"(["c","a",true,true,)" + theme + ",[]]"),
              "invalid length 6, expected struct StudioSettings with 7 elements");
}

TEST(SettingsJson, ThemeValueErrors) {
    const std::string base = R"("primaryColor":[1,0,0],"variant":"bubble","fontName":"Inter",)"
                             R"("border":{"enabled":true,"width":2,"color":[0,0,0]},)";
    const ReadCase cases[] = {
        {"{" + base + R"("cornerRadius":3,"applyToMedia":true,"fontColor":"ignored"})", ""},
        {"{" + base + R"("cornerRadius":3})", "missing field `applyToMedia`"},
        {"{" + base + R"("cornerRadius":4.0,"applyToMedia":true})",
         "invalid type: floating point `4.0`, expected u32"},
        {"{" + base + R"("cornerRadius":-1,"applyToMedia":true})", "invalid value: integer `-1`, expected u32"},
        {R"({"primaryColor":[1,0],"variant":"bubble"})", "invalid length 2, expected an array of length 3"},
        {R"({"primaryColor":[1,0,0,0],"variant":"bubble"})", "invalid length 4, expected 3 elements in sequence"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Theme>(c.text, json::ReadContext{json::Mode::Buffered});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(r->primary_color, (Color{1.0f, 0.0f, 0.0f}));
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

TEST(SettingsJson, SceneTransitionForms) {
    struct Case {
        std::string text;
        std::optional<SceneTransition> value;
        std::string error;
    };
    const Case cases[] = {
        {R"({"type":"fade","duration":3})", SceneTransition::Fade, ""},
        {R"({"type":2})", SceneTransition::Move, ""},
        {R"(["cut",1,2])", SceneTransition::Cut, ""},
        {R"({"type":3})", std::nullopt, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({})", std::nullopt, "missing field `type`"},
        {R"({"type":"wipe"})", std::nullopt, "unknown variant `wipe`, expected one of `cut`, `fade`, `move`"},
        {R"({"type":true})", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
        {R"("move")", std::nullopt, "invalid type: string \"move\", expected internally tagged enum SceneTransition"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<SceneTransition>(c.text, json::ReadContext{json::Mode::Buffered});
        if (c.value) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

}  // namespace

/*
 * Checks the font system against the DejaVu and Inter folders, and the family table against faces
 * written by hand. The fixture tests share one FontSystem, built after fontconfig has been pointed
 * at the private configuration, and read families, faces and fallbacks from it. The FamilyTable
 * tests need no font system: they pass literal faces and weights to free functions and compare the
 * results.
 */
#include <gtest/gtest.h>

#include "support/private_fonts.hpp"
#include "text_renderer/fonts.hpp"

namespace {

using namespace text_renderer;

class FontSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Has to come before the constructor below, or the font system would list the machine's
        // own fonts.
        text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR);
        fonts_ = new FontSystem();
    }
    static void TearDownTestSuite() { delete fonts_; }
    static FontSystem* fonts_;
};
FontSystem* FontSystemTest::fonts_ = nullptr;

TEST_F(FontSystemTest, ListsOnlyThePrivateFamiliesWithTheirFaces) {
    const auto& families = fonts_->families();
    for (const auto& [key, family] : families)
        EXPECT_TRUE(key.starts_with("DejaVu") || key.starts_with("Inter")) << key;
    // ASSERT rather than EXPECT, because at() below throws when the key is absent.
    ASSERT_TRUE(families.contains("Inter"));
    ASSERT_TRUE(families.contains("DejaVu Sans"));
    const auto& inter = families.at("Inter");
    EXPECT_EQ(inter.localized_names(), (std::map<std::string, std::string>{{"en", "Inter"}}));
    EXPECT_EQ(inter.weights.size(), 9u);
    EXPECT_EQ(inter.styles, (std::set<FontStyle>{FontStyle::Normal, FontStyle::Italic}));
    const auto& dejavu = families.at("DejaVu Sans");
    EXPECT_EQ(dejavu.styles, (std::set<FontStyle>{FontStyle::Normal, FontStyle::Oblique}));
    EXPECT_TRUE(dejavu.weights.contains(FontWeight::Bold));
    EXPECT_EQ(dejavu.stretches, (std::set<FontStretch>{FontStretch::SemiCondensed, FontStretch::Normal}));
    EXPECT_FALSE(families.contains("Inter Black")) << "weights are faces of their family";
}

TEST_F(FontSystemTest, SelectsTheClosestFaceOfTheFamilyAndFallsBackForMissingCharacters) {
    const auto bold_italic = fonts_->select_face("Inter", 700, FontStyle::Italic, FontStretch::Normal);
    ASSERT_TRUE(bold_italic);
    // select_face gives an optional index into faces(), so the file it chose is read off the path
    // there.
    EXPECT_TRUE(fonts_->faces()[*bold_italic].path.ends_with("/Inter-BoldItalic.otf"));
    const auto regular = fonts_->select_face("Inter", 400, FontStyle::Normal, FontStretch::Normal);
    ASSERT_TRUE(regular);
    EXPECT_TRUE(fonts_->faces()[*regular].path.ends_with("/Inter-Regular.otf"));
    // Inter has no Hebrew; DejaVu does.
    EXPECT_FALSE(fonts_->has_char(*regular, U'ש'));
    const auto hebrew = fonts_->fallback_face(U'ש', FontStyle::Normal);
    ASSERT_TRUE(hebrew);
    EXPECT_TRUE(fonts_->faces()[*hebrew].path.find("DejaVu") != std::string::npos);
    EXPECT_FALSE(fonts_->fallback_face(U'中', FontStyle::Normal)) << "no CJK font is installed here";
}

TEST(FamilyTable, BuildsLocalizedNamesAndAttributeSetsFromFaces) {
    auto face = [](std::vector<std::pair<std::string, std::string>> names, int weight = 400,
                   FontStyle style = FontStyle::Normal) {
        return FaceInfo{.path = "x", .family_names = std::move(names), .weight = weight, .style = style};
    };
    const std::vector<FaceInfo> faces{
        face({{"Gothic", "en"}, {"ゴシック", "ja"}, {"Gotik", "de-de"}, {"Gotisch", "de-at"}, {"Goth", "und"}}),
        face({{"Gothic", "en"}, {"Ignored", "fr"}}, 700, FontStyle::Italic),
        face({{"Gothic", "en"}}, 350),
        face({{"Nameless", "xx"}, {"Nomen", "la"}}),
        face({{".Hidden", "en"}, {"..Hidden", ""}}),
        face({}),
    };
    const auto table = build_family_table(faces);
    // Of the six faces, three share Gothic and one is .Hidden; the face named only in xx and la
    // and the one with no names add no family.
    ASSERT_EQ(table.size(), 2u);
    const auto& gothic = table.at("Gothic");
    // de-de and de-at both shorten to de, where the later Gotisch stays; und is filed under
    // unknown. The fr name of the second Gothic face is not taken up.
    EXPECT_EQ(gothic.localized_names(),
              (std::map<std::string, std::string>{
                  {"en", "Gothic"}, {"ja", "ゴシック"}, {"de", "Gotisch"}, {"unknown", "Goth"}}));
    // 350 counts as Normal, so three faces leave two weights.
    EXPECT_EQ(gothic.weights, (std::set<FontWeight>{FontWeight::Normal, FontWeight::Bold}));
    EXPECT_EQ(gothic.styles, (std::set<FontStyle>{FontStyle::Normal, FontStyle::Italic}));
    const auto& hidden = table.at(".Hidden");
    EXPECT_EQ(hidden.id(), ".Hidden");
    // Leading dots are dropped from the localized names, two as well as one, while the id keeps
    // its dot.
    EXPECT_EQ(hidden.localized_names(), (std::map<std::string, std::string>{{"en", "Hidden"}, {"unknown", "Hidden"}}));
}

TEST(FamilyTable, MapsFaceWeightsToTheFamilyWeights) {
    // 950 gives Normal, not the nearby Black: a weight between the named ones is not rounded.
    const std::vector<std::pair<int, FontWeight>> cases{
        {100, FontWeight::Thin},     {300, FontWeight::Light}, {350, FontWeight::Normal}, {400, FontWeight::Normal},
        {600, FontWeight::SemiBold}, {700, FontWeight::Bold},  {900, FontWeight::Black},  {950, FontWeight::Normal}};
    for (const auto& [weight, expected] : cases) EXPECT_EQ(family_weight(weight), expected) << weight;
}

}  // namespace

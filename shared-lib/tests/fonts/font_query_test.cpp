/*
 * Checks font queries and families: default values, choosing a display name by locale, ordering
 * families by name, and the JSON form. Names are given as locale and text pairs, and both get_name
 * and compare work from them. The expected texts are exact, so a change in field order or in the
 * spelling of a value fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"

namespace {

using namespace shared_lib::fonts;

TEST(FontQuery, DefaultAndDebugForm) {
    EXPECT_EQ(FontQuery{}.debug_form().compact(),
              "FontQuery { family_name: \"Inter\", weight: Normal, style: Normal, stretch: Normal }");
}

TEST(FontFamily, NamesByLocaleWithFallbacks) {
    // An exact locale match wins, then "en", whatever its position in the list, then a name that
    // exists. Matching is case-sensitive, so "DE" misses "de" and falls back to "Font".
    FontFamily de_en("x", {{"de", "Schrift"}, {"en", "Font"}});
    EXPECT_EQ(de_en.get_name("fr"), "Font");
    EXPECT_EQ(de_en.get_name("de"), "Schrift");
    EXPECT_EQ(de_en.get_name("DE"), "Font");
    FontFamily ja("y", {{"ja", "フォント"}});
    EXPECT_EQ(ja.get_name("en"), "フォント");
}

TEST(FontFamily, SortsByteWise) {
    std::vector<FontFamily> families{FontFamily("1", {{"en", "arial"}}), FontFamily("2", {{"en", "Zapfino"}}),
                                     FontFamily("3", {{"en", "Avenir"}}), FontFamily("4", {{"en", "Ä"}})};
    std::stable_sort(families.begin(), families.end(),
                     [](const auto& a, const auto& b) { return FontFamily::compare(a, b, "en") < 0; });
    std::vector<std::string> names;
    for (auto& f : families) names.push_back(f.get_name("en"));
    // Capitals sort before small letters in byte order: A is 0x41, Z is 0x5a and a is 0x61. "Ä"
    // begins with 0xc3 in UTF-8 and comes last, which holds only if bytes compare as unsigned.
    EXPECT_EQ(names, (std::vector<std::string>{"Avenir", "Zapfino", "arial", "Ä"}));
}

TEST(FontFamily, JsonForm) {
    FontFamily family("Noto Sans", {{"en", "Noto Sans"}, {"ja", "ノト \"サンズ\""}});
    EXPECT_EQ(shared_lib::json::to_text(family).value(),
              R"({"id":"Noto Sans","localizedNames":[["en","Noto Sans"],["ja","ノト \"サンズ\""]],)"
              R"("weights":[],"styles":[],"stretches":[]})");
    // Bold, Thin, Normal go in and "100", "normal", "bold" come out, so the lists are written in
    // ascending order and not in the order given.
    family.weights = {FontWeight::Bold, FontWeight::Thin, FontWeight::Normal};
    family.styles = {FontStyle::Italic};
    family.stretches = {FontStretch::UltraExpanded, FontStretch::Normal};
    EXPECT_EQ(shared_lib::json::to_text(family).value(),
              R"({"id":"Noto Sans","localizedNames":[["en","Noto Sans"],["ja","ノト \"サンズ\""]],)"
              R"("weights":["100","normal","bold"],"styles":["italic"],"stretches":["normal","ultra-expanded"]})");
}

}  // namespace

/*
 * Checks how a language's name becomes a locale code: the first word decides, whatever its case,
 * and a name without a match gives nullopt plus a debug record.
 */
#include <gtest/gtest.h>

#include "shared_lib/locale/language_to_locale.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

using shared_lib::locale::language_to_locale;

TEST(LanguageToLocale, TableOfNames) {
    struct Case {
        const char* language;
        std::optional<std::string> code;
    };
    // Text after the first word is ignored, so both Norwegian entries give nb, and leading spaces
    // do not matter. The word has to match as a whole: Zulu is found but isiZulu is not, and
    // Chinese_PRC is not cut at its underscore.
    const Case cases[] = {
        {"English", "en"},
        {"ENGLISH", "en"},
        {"Croatian (Latin)", "hr"},
        {"Norwegian (Nynorsk)", "nb"},
        {"Norwegian (Bokmal)", "nb"},
        {"Chinese", "zh"},
        {"MANDARIN", "zh"},
        {"Hakka", "hak"},
        {"  french", "fr"},
        {"Chinese_PRC", std::nullopt},
        {"Sinhala", std::nullopt},
        {"Afrikaans", std::nullopt},
        {"Welsh", std::nullopt},
        {"isiZulu", std::nullopt},
        {"Ελληνικά", std::nullopt},
        {"TÜRKISH", std::nullopt},
        {"Zulu", "zu"},
    };
    for (const auto& c : cases) EXPECT_EQ(language_to_locale(c.language), c.code) << c.language;
}

TEST(LanguageToLocale, MissingWordsAreLoggedAtDebug) {
    shared_lib::logging::LogCapture capture;
    EXPECT_EQ(language_to_locale(""), std::nullopt);
    EXPECT_EQ(language_to_locale(" (-) "), std::nullopt);
    EXPECT_EQ(language_to_locale("Klingon"), std::nullopt);
    auto records = capture.records("shared_lib::locale", shared_lib::logging::Level::debug);
    // Stops the test here if a record is missing, because the lines below index into the list.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "No first word found for language ''");
    EXPECT_EQ(records[1].message, "No first word found for language ' (-) '");
    EXPECT_EQ(records[2].message, "No locale found for language 'Klingon'");
}

}  // namespace

/*
 * Turns the name of a language, as a person might write it, into a short locale code. Only the
 * first word counts: it is cut out of the text, lowercased and looked up in a fixed table. Text
 * without a word and a word that is not in the table both give nullopt and a debug record.
 */
#include "shared_lib/locale/language_to_locale.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "shared_lib/logging/log.hpp"

namespace shared_lib::locale {

namespace {

constexpr std::string_view kTarget = "shared_lib::locale";

// Keys must be lowercase, because the lookup compares them with a lowercased word. Several names
// may share a code, as "chinese" and "mandarin" do. The array size has to follow the number of
// rows: a smaller one does not compile, a larger one leaves empty rows at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 58> kTable{{
    {"arabic", "ar"},     {"belarusian", "be"}, {"bengali", "bn"},  {"bihari", "bh"},     {"burmese", "my"},
    {"catalan", "ca"},    {"chinese", "zh"},    {"croatian", "hr"}, {"czech", "cs"},      {"danish", "da"},
    {"dutch", "nl"},      {"english", "en"},    {"finnish", "fi"},  {"french", "fr"},     {"german", "de"},
    {"greek", "el"},      {"gujarati", "gu"},   {"hakka", "hak"},   {"hebrew", "he"},     {"hindi", "hi"},
    {"hungarian", "hu"},  {"indonesian", "id"}, {"italian", "it"},  {"japanese", "ja"},   {"javanese", "jv"},
    {"kannada", "kn"},    {"khmer", "km"},      {"korean", "ko"},   {"kurdish", "ku"},    {"malay", "ms"},
    {"malayalam", "ml"},  {"mandarin", "zh"},   {"marathi", "mr"},  {"nepali", "ne"},     {"norwegian", "nb"},
    {"pashto", "ps"},     {"persian", "fa"},    {"polish", "pl"},   {"portuguese", "pt"}, {"punjabi", "pa"},
    {"romanian", "ro"},   {"russian", "ru"},    {"serbian", "sr"},  {"sinhalese", "si"},  {"slovak", "sk"},
    {"somali", "so"},     {"spanish", "es"},    {"swahili", "sw"},  {"swedish", "sv"},    {"tamil", "ta"},
    {"telugu", "te"},     {"thai", "th"},       {"turkish", "tr"},  {"ukrainian", "uk"},  {"urdu", "ur"},
    {"vietnamese", "vi"}, {"xhosa", "xh"},      {"zulu", "zu"},
}};

// Unicode word characters: letters, letter numbers, marks, decimal digits,
// connector punctuation (the underscore among them) and the join controls.
bool is_word_char(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_CONNECT_PUNCTUATION: return true;
        // The two join controls are format characters to GLib, so without this test they would
        // split a word in two.
        default: return c == 0x200C || c == 0x200D;
    }
}

// The first run of word characters, or empty. Invalid UTF-8 ends the search
// at the first bad byte.
std::string_view first_word(std::string_view text) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    const char* start = nullptr;
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // GLib returns -1 for an invalid sequence and -2 for one that is cut short.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) break;
        const char* next = g_utf8_next_char(p);
        if (is_word_char(c)) {
            if (!start) start = p;
        } else if (start) {
            return {start, static_cast<size_t>(p - start)};
        }
        p = next;
    }
    // The word ran up to the end of the text or to a bad byte; p stands right behind it in both
    // cases.
    if (start) return {start, static_cast<size_t>(p - start)};
    return {};
}

}  // namespace

std::optional<std::string> language_to_locale(std::string_view language) {
    auto word = first_word(language);
    if (word.empty()) {
        logging::debug(kTarget, "No first word found for language '{}'", language);
        return std::nullopt;
    }
    // The length is passed because the view need not end in a NUL. GLib allocates the result,
    // hence the copy and the g_free.
    gchar* lowered = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
    std::string key(lowered);
    g_free(lowered);
    auto it = std::find_if(kTable.begin(), kTable.end(), [&](const auto& row) { return row.first == key; });
    if (it != kTable.end()) return std::string(it->second);
    logging::debug(kTarget, "No locale found for language '{}'", language);
    return std::nullopt;
}

}  // namespace shared_lib::locale

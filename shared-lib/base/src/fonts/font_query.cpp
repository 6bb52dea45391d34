/*
 * Prints font queries as debug text, and picks and compares font family names for a given locale.
 */
#include "shared_lib/fonts/font_query.hpp"

#include <cassert>

namespace shared_lib::fonts {

using debug::DebugForm;

DebugForm FontQuery::debug_form() const {
    auto f = DebugForm::record("FontQuery");
    f.field("family_name", DebugForm::str(family_name));
    // The enumerator's value is the index, so each name table must keep the order of its enum.
    f.field("weight", DebugForm::atom(std::string(kFontWeightDebugNames[static_cast<size_t>(weight)])));
    f.field("style", DebugForm::atom(std::string(kFontStyleDebugNames[static_cast<size_t>(style)])));
    f.field("stretch", DebugForm::atom(std::string(kFontStretchDebugNames[static_cast<size_t>(stretch)])));
    return f;
}

FontFamily::FontFamily(std::string id, std::map<std::string, std::string> localized_names)
    : id_(std::move(id)), localized_names_(std::move(localized_names)) {
    assert(!localized_names_.empty());
}

// Tries the exact locale, then en, then the first name in key order, then the id. With only de and
// fr present, asking for ja gives the de name.
std::string FontFamily::get_name(std::string_view locale) const {
    if (auto it = localized_names_.find(std::string(locale)); it != localized_names_.end()) return it->second;
    if (auto it = localized_names_.find("en"); it != localized_names_.end()) return it->second;
    return localized_names_.empty() ? id_ : localized_names_.begin()->second;
}

// Families are ordered by the name chosen for locale, so two different ones that share it compare
// equal.
std::strong_ordering FontFamily::compare(const FontFamily& a, const FontFamily& b, std::string_view locale) {
    // std::string compares chars as unsigned bytes through char_traits.
    int c = a.get_name(locale).compare(b.get_name(locale));
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace shared_lib::fonts

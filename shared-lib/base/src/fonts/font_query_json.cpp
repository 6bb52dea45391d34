// JSON forms of font queries and font families.

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"

namespace shared_lib::fonts {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The argument carries no data: it selects the overload for a type, which a return type alone
// could not do, and lets argument-dependent lookup search the namespace of that type.
const json::EnumSpec<FontStyle>& json_enum(std::type_identity<FontStyle>) {
    static const json::EnumSpec<FontStyle> spec(kFontStyleNames);
    return spec;
}
const json::EnumSpec<FontWeight>& json_enum(std::type_identity<FontWeight>) {
    static const json::EnumSpec<FontWeight> spec(kFontWeightNames);
    return spec;
}
const json::EnumSpec<FontStretch>& json_enum(std::type_identity<FontStretch>) {
    static const json::EnumSpec<FontStretch> spec(kFontStretchNames);
    return spec;
}
// Ties each JSON key to a member by pointer. Key and member names are independent: familyName
// stands for family_name.
const json::RecordSpec<FontQuery>& json_record(std::type_identity<FontQuery>) {
    static const json::RecordSpec<FontQuery> spec{"FontQuery",
                                                  {
                                                      json::field<&FontQuery::family_name>("familyName"),
                                                      json::field<&FontQuery::weight>("weight"),
                                                      json::field<&FontQuery::style>("style"),
                                                      json::field<&FontQuery::stretch>("stretch"),
                                                  }};
    return spec;
}

namespace {

// The id is read through an accessor, so the record gets this function instead of a member
// pointer.
void write_family_id(json::Writer& w, const FontFamily& f) { w.string(f.id()); }

// The web interface takes the names as [locale, name] pairs, not as an object.
void write_localized_names(json::Writer& w, const FontFamily& f) {
    // Two names give [["de","A"],["en","B"]] and no names give []. Each pair must close its own
    // array before the next begins.
    w.begin_array();
    for (const auto& [locale, name] : f.localized_names()) {
        w.begin_array();
        w.string(locale);
        w.string(name);
        w.end_array();
    }
    w.end_array();
}

}  // namespace

// id and localizedNames are produced by the two functions above, while the other three keys are
// bound straight to members.
const json::RecordSpec<FontFamily>& json_record(std::type_identity<FontFamily>) {
    static const json::RecordSpec<FontFamily> spec{"FontFamily",
                                                   {
                                                       json::write_only<&write_family_id>("id"),
                                                       json::write_only<&write_localized_names>("localizedNames"),
                                                       json::field<&FontFamily::weights>("weights"),
                                                       json::field<&FontFamily::styles>("styles"),
                                                       json::field<&FontFamily::stretches>("stretches"),
                                                   }};
    return spec;
}

}  // namespace shared_lib::fonts

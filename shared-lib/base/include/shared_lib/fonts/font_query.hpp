#pragma once

// Fonts as the rest of the program names them: a text source's query and
// the installed families the text renderer found.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/json/fwd.hpp"

namespace shared_lib::fonts {

enum class FontStyle : std::uint8_t { Normal, Italic, Oblique };
enum class FontWeight : std::uint8_t { Thin, ExtraLight, Light, Normal, Medium, SemiBold, Bold, ExtraBold, Black };
enum class FontStretch : std::uint8_t {
    UltraCondensed,
    ExtraCondensed,
    Condensed,
    SemiCondensed,
    Normal,
    SemiExpanded,
    Expanded,
    ExtraExpanded,
    UltraExpanded,
};

// CSS keywords, in value order.
inline constexpr std::array<std::string_view, 3> kFontStyleNames{"normal", "italic", "oblique"};
inline constexpr std::array<std::string_view, 9> kFontWeightNames{"100", "200",  "300", "normal", "500",
                                                                  "600", "bold", "800", "900"};
inline constexpr std::array<std::string_view, 9> kFontStretchNames{
    "ultra-condensed", "extra-condensed", "condensed",      "semi-condensed", "normal",
    "semi-expanded",   "expanded",        "extra-expanded", "ultra-expanded"};

inline constexpr std::array<std::string_view, 3> kFontStyleDebugNames{"Normal", "Italic", "Oblique"};
inline constexpr std::array<std::string_view, 9> kFontWeightDebugNames{
    "Thin", "ExtraLight", "Light", "Normal", "Medium", "SemiBold", "Bold", "ExtraBold", "Black"};
inline constexpr std::array<std::string_view, 9> kFontStretchDebugNames{
    "UltraCondensed", "ExtraCondensed", "Condensed",     "SemiCondensed", "Normal",
    "SemiExpanded",   "Expanded",       "ExtraExpanded", "UltraExpanded"};

struct FontQuery {
    std::string family_name = "Inter";
    FontWeight weight = FontWeight::Normal;
    FontStyle style = FontStyle::Normal;
    FontStretch stretch = FontStretch::Normal;

    debug::DebugForm debug_form() const;
    bool operator==(const FontQuery&) const = default;
};

// One installed family. Holds at least one localized name.
class FontFamily {
public:
    FontFamily(std::string id, std::map<std::string, std::string> localized_names);

    // The name for `locale`, else the English one, else any.
    std::string get_name(std::string_view locale) const;
    // Byte-wise order of the two families' names for `locale`.
    static std::strong_ordering compare(const FontFamily& a, const FontFamily& b, std::string_view locale);

    const std::string& id() const { return id_; }
    const std::map<std::string, std::string>& localized_names() const { return localized_names_; }
    std::set<FontWeight> weights;
    std::set<FontStyle> styles;
    std::set<FontStretch> stretches;

private:
    std::string id_;
    std::map<std::string, std::string> localized_names_;
};

// The measured size of a laid-out text, in pixels, and the font size it was
// laid out at.
struct SectionSize {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float font_size = 0.0f;

    bool operator==(const SectionSize&) const = default;
};

// JSON: the CSS keywords; a query is {familyName, weight, style, stretch}.
const json::EnumSpec<FontStyle>& json_enum(std::type_identity<FontStyle>);
const json::EnumSpec<FontWeight>& json_enum(std::type_identity<FontWeight>);
const json::EnumSpec<FontStretch>& json_enum(std::type_identity<FontStretch>);
const json::RecordSpec<FontQuery>& json_record(std::type_identity<FontQuery>);
// Written only: {"id", "localizedNames": [[locale, name], ...], "weights",
// "styles", "stretches"}.
const json::RecordSpec<FontFamily>& json_record(std::type_identity<FontFamily>);

}  // namespace shared_lib::fonts

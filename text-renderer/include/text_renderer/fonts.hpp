#pragma once

// The installed fonts: every face fontconfig lists (FONTCONFIG_FILE chooses
// another configuration), opened lazily for shaping and rasterising, and the
// table of families the user picks from, with each family's names per locale
// and the weights, styles and stretches its faces offer.
//
// Threads: created on any thread, then used by the graphics engine's loop
// alone; no lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared_lib/fonts/font_query.hpp"

namespace text_renderer {

using shared_lib::fonts::FontFamily;
using shared_lib::fonts::FontQuery;
using shared_lib::fonts::FontStretch;
using shared_lib::fonts::FontStyle;
using shared_lib::fonts::FontWeight;

inline constexpr std::string_view kFontsLogTarget = "glyphon_lite::fonts";

// One face as the font database describes it.
struct FaceInfo {
    std::string path;
    int index = 0;
    // Family names in the font's order, each with its language tag ("en",
    // "zh-tw"; empty when the font names no language it knows).
    std::vector<std::pair<std::string, std::string>> family_names;
    int weight = 400;  // 1 to 1000, 400 regular
    FontStyle style = FontStyle::Normal;
    FontStretch stretch = FontStretch::Normal;
    // Whether HarfBuzz reads the face's own tables (TrueType and OpenType
    // files); others, such as Type 1, are shaped through FreeType, with
    // their character map and advances only.
    bool opentype = true;
};

using FamilyTable = std::map<std::string, FontFamily>;

// The locale code a family name is listed under for a language tag:
// "unknown" for a name without language, nothing for a language that has no
// locale code.
std::optional<std::string> locale_for_language_tag(std::string_view tag);
// The weight a face adds to its family's set.
FontWeight family_weight(int weight);
// The families of `faces`, keyed by the first family name of their first
// face that has a usable name; faces whose names all lack a locale code are
// left out with a warning.
FamilyTable build_family_table(std::span<const FaceInfo> faces);

// An opened face (FreeType and HarfBuzz); defined inside the library.
struct LoadedFace;

class FontSystem {
public:
    // Loads the installed faces; a machine without fonts gives empty tables.
    FontSystem();
    ~FontSystem();
    FontSystem(FontSystem&&) noexcept;
    FontSystem& operator=(FontSystem&&) noexcept;

    // The system's locale as a BCP 47 tag ("en-US" when it cannot be read).
    const std::string& locale() const { return locale_; }
    const std::vector<FaceInfo>& faces() const { return faces_; }
    const FamilyTable& families() const { return families_; }

    // The face of `family` closest to the weight, style and stretch; any
    // face when the family is not installed; nothing without faces.
    std::optional<std::uint32_t> select_face(std::string_view family, int weight, FontStyle style,
                                             FontStretch stretch) const;
    // Whether face `face` maps `c` to a glyph.
    bool has_char(std::uint32_t face, char32_t c) const;
    // A face that maps `c`, in fontconfig's order of preference for the
    // character in `style`, an OpenType one before any other; nothing when
    // none does.
    std::optional<std::uint32_t> fallback_face(char32_t c, FontStyle style);
    // The face opened for shaping and rasterising; null when it cannot be
    // read.
    LoadedFace* load_face(std::uint32_t face);

private:
    // Every face, in fontconfig's order of preference for `style`.
    const std::vector<std::uint32_t>& preference_order(FontStyle style);

    struct Impl;
    std::string locale_;
    std::vector<FaceInfo> faces_;
    FamilyTable families_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace text_renderer

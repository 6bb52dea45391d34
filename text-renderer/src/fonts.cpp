/*
 * Lists the installed outline fonts through fontconfig, picks a face for a requested family or for
 * a character another face lacks, and opens faces with FreeType and HarfBuzz when first asked for.
 * The constructor does the listing once and gives each face a number, its position in faces_,
 * which also indexes the character sets, the opened faces and the failure marks; these must stay
 * the same length and order. Face selection only reads this state, while fallback choices,
 * preference orders and opened faces are remembered as they are made.
 */
#include "text_renderer/fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <hb-ft.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <tuple>
#include <unordered_map>

#include "loaded_face.hpp"
#include "shared_lib/locale/language_to_locale.hpp"
#include "shared_lib/logging/log.hpp"

namespace text_renderer {

namespace log = shared_lib::logging;

namespace {

// The English names of the languages font name tables carry, by primary
// language subtag.
constexpr std::array<std::pair<std::string_view, std::string_view>, 72> kLanguageNames{{
    {"ar", "Arabic"},     {"be", "Belarusian"}, {"bg", "Bulgarian"},  {"bh", "Bihari"},    {"bn", "Bengali"},
    {"ca", "Catalan"},    {"cs", "Czech"},      {"cy", "Welsh"},      {"da", "Danish"},    {"de", "German"},
    {"el", "Greek"},      {"en", "English"},    {"es", "Spanish"},    {"et", "Estonian"},  {"eu", "Basque"},
    {"fa", "Persian"},    {"fi", "Finnish"},    {"fr", "French"},     {"ga", "Irish"},     {"gl", "Galician"},
    {"gu", "Gujarati"},   {"hak", "Hakka"},     {"he", "Hebrew"},     {"hi", "Hindi"},     {"hr", "Croatian"},
    {"hu", "Hungarian"},  {"hy", "Armenian"},   {"id", "Indonesian"}, {"is", "Icelandic"}, {"it", "Italian"},
    {"iw", "Hebrew"},     {"ja", "Japanese"},   {"jv", "Javanese"},   {"ka", "Georgian"},  {"kk", "Kazakh"},
    {"km", "Khmer"},      {"kn", "Kannada"},    {"ko", "Korean"},     {"ku", "Kurdish"},   {"lt", "Lithuanian"},
    {"lv", "Latvian"},    {"mk", "Macedonian"}, {"ml", "Malayalam"},  {"mn", "Mongolian"}, {"mr", "Marathi"},
    {"ms", "Malay"},      {"my", "Burmese"},    {"nb", "Norwegian"},  {"ne", "Nepali"},    {"nl", "Dutch"},
    {"nn", "Norwegian"},  {"no", "Norwegian"},  {"pa", "Punjabi"},    {"pl", "Polish"},    {"ps", "Pashto"},
    {"pt", "Portuguese"}, {"ro", "Romanian"},   {"ru", "Russian"},    {"si", "Sinhalese"}, {"sk", "Slovak"},
    {"sl", "Slovenian"},  {"so", "Somali"},     {"sr", "Serbian"},    {"sv", "Swedish"},   {"sw", "Swahili"},
    {"ta", "Tamil"},      {"te", "Telugu"},     {"th", "Thai"},       {"tr", "Turkish"},   {"uk", "Ukrainian"},
    {"ur", "Urdu"},       {"vi", "Vietnamese"},
}};

// The first variable that is set and not empty decides, in the order POSIX gives them.
// "pt_BR.UTF-8" becomes "pt-BR". A value of "C" or "POSIX" ends the search instead of moving on,
// so LC_ALL=C gives en-US even when LANG names another language.
std::string system_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string tag(value);
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag.empty() || tag == "C" || tag == "POSIX") break;
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    }
    log::warn(kFontsLogTarget, "Failed to read the system locale, using en-US");
    return "en-US";
}

FontStyle style_of_slant(int slant) {
    if (slant == FC_SLANT_ITALIC) return FontStyle::Italic;
    if (slant == FC_SLANT_OBLIQUE) return FontStyle::Oblique;
    return FontStyle::Normal;
}

// Picks the nearest named width, starting from normal; a tie keeps the candidate found earlier.
// With fontconfig's 75 for condensed and 87 for semi-condensed, a width of 81 is 6 away from both
// and becomes condensed.
FontStretch stretch_of_width(int width) {
    constexpr std::array<int, 9> kWidths{FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
                                         FC_WIDTH_SEMICONDENSED,  FC_WIDTH_NORMAL,         FC_WIDTH_SEMIEXPANDED,
                                         FC_WIDTH_EXPANDED,       FC_WIDTH_EXTRAEXPANDED,  FC_WIDTH_ULTRAEXPANDED};
    std::size_t best = 4;
    for (std::size_t i = 0; i < kWidths.size(); ++i)
        if (std::abs(kWidths[i] - width) < std::abs(kWidths[best] - width)) best = i;
    // The cast needs FontStretch to number its values from 0, narrowest to widest, in the order of
    // kWidths.
    return static_cast<FontStretch>(best);
}

int slant_of_style(FontStyle style) {
    if (style == FontStyle::Italic) return FC_SLANT_ITALIC;
    if (style == FontStyle::Oblique) return FC_SLANT_OBLIQUE;
    return FC_SLANT_ROMAN;
}

// The formats whose tables HarfBuzz shapes from (FreeType's names, as
// fontconfig reports them): TrueType and OpenType, with TrueType or CFF
// outlines.
bool is_opentype_format(const char* format) {
    // A face whose format fontconfig does not report counts as OpenType, so it is not ranked
    // behind the others.
    return format == nullptr || std::string_view(format) == "TrueType" || std::string_view(format) == "CFF";
}

// Italic and oblique stand in for each other at distance 1; swapping a slanted style for an
// upright one, or the reverse, costs 2.
int style_distance(FontStyle a, FontStyle b) {
    if (a == b) return 0;
    return a != FontStyle::Normal && b != FontStyle::Normal ? 1 : 2;
}

}  // namespace

// Only the part before the first hyphen counts, so "pt-br" is looked up as "pt". A missing or
// undetermined language gives "unknown", which still keeps the name, while a language outside the
// table gives nothing and makes the caller skip the name.
std::optional<std::string> locale_for_language_tag(std::string_view tag) {
    const std::string_view primary = tag.substr(0, tag.find('-'));
    if (primary.empty() || primary == "und") return "unknown";
    for (const auto& [code, name] : kLanguageNames)
        if (code == primary) return shared_lib::locale::language_to_locale(name);
    return std::nullopt;
}

// Only exact hundreds have a name of their own; anything else, such as 350 or 950, is filed under
// Normal.
FontWeight family_weight(int weight) {
    switch (weight) {
        case 100: return FontWeight::Thin;
        case 200: return FontWeight::ExtraLight;
        case 300: return FontWeight::Light;
        case 500: return FontWeight::Medium;
        case 600: return FontWeight::SemiBold;
        case 700: return FontWeight::Bold;
        case 800: return FontWeight::ExtraBold;
        case 900: return FontWeight::Black;
        default: return FontWeight::Normal;
    }
}

// Faces are grouped by their first family name. The localized names come from the first face of
// the group that has a usable one, and later faces add only their weight, style and stretch. A
// face with no usable name is left out, but a later face with the same key can still create the
// family.
FamilyTable build_family_table(std::span<const FaceInfo> faces) {
    FamilyTable families;
    for (const auto& face : faces) {
        if (face.family_names.empty()) continue;
        const std::string& key = face.family_names.front().first;
        auto it = families.find(key);
        if (it == families.end()) {
            std::map<std::string, std::string> names;
            for (const auto& [name, language] : face.family_names) {
                auto locale = locale_for_language_tag(language);
                if (!locale) continue;
                // Leading dots are removed from the displayed name but not from the key. A name
                // made only of dots has no first other character, and the min turns that npos into
                // the length, giving an empty string instead of an exception. Of two names with
                // the same locale the later one wins.
                names.insert_or_assign(*locale, name.substr(std::min(name.find_first_not_of('.'), name.size())));
            }
            if (names.empty()) {
                log::warn(kFontsLogTarget, "No localized names found for family {:?}", key);
                continue;
            }
            it = families.emplace(key, FontFamily(key, std::move(names))).first;
        }
        it->second.weights.insert(family_weight(face.weight));
        it->second.styles.insert(face.style);
        it->second.stretches.insert(face.stretch);
    }
    return families;
}

// Owns the FreeType, HarfBuzz and fontconfig objects as raw handles, which the destructor
// releases.
struct FontSystem::Impl {
    FT_Library library = nullptr;
    // Kept for the order in which fontconfig prefers faces.
    FcConfig* config = nullptr;
    // Leads from a file path and face index, as fontconfig reports them, back to the face number.
    std::map<std::pair<std::string, int>, std::uint32_t> by_file;
    // Every face, most preferred first, per style (made when first needed).
    std::map<FontStyle, std::vector<std::uint32_t>> preference;
    // One per face number, each a reference of its own; null when fontconfig gave no character
    // set.
    std::vector<FcCharSet*> charsets;
    // Null until opened; a face that failed to open stays marked as failed.
    std::vector<std::unique_ptr<LoadedFace>> loaded;
    std::vector<bool> failed;
    // Keyed by character and style together. An empty value records that no face has the
    // character, so the search is not repeated.
    std::unordered_map<std::uint64_t, std::optional<std::uint32_t>> fallback;

    // The order matters: a HarfBuzz font made from a FreeType face refers to that face, so it goes
    // first, and closing the library would destroy the faces still open in it, so that comes last.
    ~Impl() {
        for (auto& face : loaded) {
            if (!face) continue;
            hb_font_destroy(face->hb);
            FT_Done_Face(face->ft);
        }
        for (auto* charset : charsets) FcCharSetDestroy(charset);
        if (config != nullptr) FcConfigDestroy(config);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

FontSystem::FontSystem() : impl_(std::make_unique<Impl>()) {
    locale_ = system_locale();
    log::debug(kFontsLogTarget, "Locale {}", locale_);
    // If this fails the library stays null, which load_face checks before opening anything.
    FT_Init_FreeType(&impl_->library);

    FcConfig* config = FcInitLoadConfigAndFonts();
    FcPattern* pattern = FcPatternCreate();
    // The listed patterns carry only the properties named here, so one that is read below must be
    // added here as well.
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FILE, FC_INDEX,
                                            FC_CHARSET, FC_OUTLINE, FC_FONTFORMAT, nullptr);
    FcFontSet* set = config != nullptr ? FcFontList(config, pattern, objects) : nullptr;
    std::vector<std::pair<FaceInfo, FcCharSet*>> found;
    for (int i = 0; set != nullptr && i < set->nfont; ++i) {
        FcPattern* p = set->fonts[i];
        FcChar8* file = nullptr;
        FcBool outline = FcTrue;
        FcPatternGetBool(p, FC_OUTLINE, 0, &outline);
        // Faces without a file and bitmap-only faces are skipped; a face that does not say whether
        // it has outlines is taken to have them.
        if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !outline) continue;
        FaceInfo face;
        face.path = reinterpret_cast<const char*>(file);
        FcPatternGetInteger(p, FC_INDEX, 0, &face.index);
        FcChar8* format = nullptr;
        FcPatternGetString(p, FC_FONTFORMAT, 0, &format);
        face.opentype = is_opentype_format(reinterpret_cast<const char*>(format));
        for (int n = 0;; ++n) {
            FcChar8* name = nullptr;
            if (FcPatternGetString(p, FC_FAMILY, n, &name) != FcResultMatch) break;
            FcChar8* lang = nullptr;
            FcPatternGetString(p, FC_FAMILYLANG, n, &lang);
            std::string language = lang != nullptr ? reinterpret_cast<const char*>(lang) : "";
            // fontconfig lists the typographic family first and the legacy
            // per-weight family ("Inter Black") after it in the same
            // language; the family is the first.
            if (std::any_of(face.family_names.begin(), face.family_names.end(),
                            [&](const auto& known) { return known.second == language; }))
                continue;
            face.family_names.emplace_back(reinterpret_cast<const char*>(name), std::move(language));
        }
        double weight = FC_WEIGHT_REGULAR;
        FcPatternGetDouble(p, FC_WEIGHT, 0, &weight);
        // Converts from fontconfig's own weight scale to the OpenType one, where its regular 80 is
        // 400 and its bold 200 is 700; adding 0.5 rounds to the nearest whole number.
        face.weight = static_cast<int>(FcWeightToOpenTypeDouble(weight) + 0.5);
        int slant = FC_SLANT_ROMAN;
        FcPatternGetInteger(p, FC_SLANT, 0, &slant);
        face.style = style_of_slant(slant);
        int width = FC_WIDTH_NORMAL;
        FcPatternGetInteger(p, FC_WIDTH, 0, &width);
        face.stretch = stretch_of_width(width);
        FcCharSet* charset = nullptr;
        FcPatternGetCharSet(p, FC_CHARSET, 0, &charset);
        // The copy takes a reference of its own, because the set that owns the pattern is
        // destroyed before the character set is used.
        found.emplace_back(std::move(face), charset != nullptr ? FcCharSetCopy(charset) : nullptr);
    }
    // fontconfig lists in hash order; file order keeps runs reproducible.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.path, a.first.index) < std::tie(b.first.path, b.first.index);
    });
    for (auto& [face, charset] : found) {
        // The number is the size of faces_ before the push, so this line has to precede both the
        // push and the move that empties the path.
        impl_->by_file.emplace(std::pair{face.path, face.index}, static_cast<std::uint32_t>(faces_.size()));
        faces_.push_back(std::move(face));
        impl_->charsets.push_back(charset);
    }
    if (set != nullptr) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    impl_->config = config;
    impl_->loaded.resize(faces_.size());
    impl_->failed.assign(faces_.size(), false);

    const auto started = std::chrono::steady_clock::now();
    families_ = build_family_table(faces_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::debug(kFontsLogTarget, "FontSystem: {} face fonts loaded in {}ms", faces_.size(), ms.count());
}

// Destruction and moves are defined here because they need the complete Impl. A move hands over
// the pointer alone, so opened faces keep their addresses.
FontSystem::~FontSystem() = default;
FontSystem::FontSystem(FontSystem&&) noexcept = default;
FontSystem& FontSystem::operator=(FontSystem&&) noexcept = default;

std::optional<std::uint32_t> FontSystem::select_face(std::string_view family, int weight, FontStyle style,
                                                     FontStretch stretch) const {
    // Of two faces alike but for their format (a family installed both as
    // Type 1 and as OpenType), the OpenType one: HarfBuzz shapes it fully.
    auto score = [&](const FaceInfo& f) {
        // Style outweighs stretch and stretch outweighs weight: eight stretch steps make 80,000,
        // below one style step. Doubling the sum leaves the last bit for the format, which
        // therefore only breaks ties. For a request of 400, an OpenType face of 400 scores 0, a
        // Type 1 face of 400 scores 1 and an OpenType face of 500 scores 200.
        return (style_distance(f.style, style) * 1'000'000 +
                std::abs(static_cast<int>(f.stretch) - static_cast<int>(stretch)) * 10'000 +
                std::abs(f.weight - weight)) *
                   2 +
               (f.opentype ? 0 : 1);
    };
    std::optional<std::uint32_t> best;
    bool best_in_family = false;
    for (std::uint32_t i = 0; i < faces_.size(); ++i) {
        const auto& f = faces_[i];
        const bool in_family =
            std::any_of(f.family_names.begin(), f.family_names.end(), [&](const auto& n) { return n.first == family; });
        if (best && best_in_family && !in_family) continue;
        // The first face of the family replaces any outsider whatever its score, and from then on
        // outsiders are skipped. With an unknown family the closest of all faces wins, so the
        // result is empty only when no face is installed. Equal scores keep the earlier face.
        if (!best || (in_family && !best_in_family) || score(f) < score(faces_[*best])) {
            best = i;
            best_in_family = in_family;
        }
    }
    return best;
}

bool FontSystem::has_char(std::uint32_t face, char32_t c) const {
    return face < impl_->charsets.size() && impl_->charsets[face] != nullptr &&
           FcCharSetHasChar(impl_->charsets[face], c);
}

// Holds every face number exactly once: first those fontconfig sorted, then the rest. With four
// faces and a sort that returns 2 and 0, the order is 2, 0, 1, 3. The reference stays valid when
// other styles are added, as map entries do not move.
const std::vector<std::uint32_t>& FontSystem::preference_order(FontStyle style) {
    auto& order = impl_->preference[style];
    if (!order.empty() || impl_->config == nullptr) return order;
    // Sorted once per style: of the faces that map a character, fontconfig's
    // choice for it is the first of this order, since its match ranks
    // coverage above everything else it compares.
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddInteger(pattern, FC_SLANT, slant_of_style(style));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    // Both substitutions have to precede the sort, which expects a pattern with the
    // configuration's rules and the default values filled in.
    FcConfigSubstitute(impl_->config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // Trimming is off, so fontconfig does not drop faces whose characters are already covered by
    // earlier ones.
    FcFontSet* sorted = FcFontSort(impl_->config, pattern, FcFalse, nullptr, &result);
    std::vector<bool> placed(faces_.size(), false);
    for (int i = 0; sorted != nullptr && i < sorted->nfont; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(sorted->fonts[i], FC_INDEX, 0, &index);
        const auto found = impl_->by_file.find({reinterpret_cast<const char*>(file), index});
        // Skips what the constructor did not list, and a face that the sort returns a second time.
        if (found == impl_->by_file.end() || placed[found->second]) continue;
        placed[found->second] = true;
        order.push_back(found->second);
    }
    if (sorted != nullptr) FcFontSetDestroy(sorted);
    FcPatternDestroy(pattern);
    // Faces the sort left out keep their file order after it.
    for (std::uint32_t i = 0; i < faces_.size(); ++i)
        if (!placed[i]) order.push_back(i);
    return order;
}

std::optional<std::uint32_t> FontSystem::fallback_face(char32_t c, FontStyle style) {
    // The low eight bits hold the style and the rest the character, so U+0041 becomes 0x4100 plus
    // the style's value.
    const std::uint64_t key = (std::uint64_t{c} << 8) | static_cast<std::uint64_t>(style);
    if (auto it = impl_->fallback.find(key); it != impl_->fallback.end()) return it->second;
    std::optional<std::uint32_t> chosen;
    std::optional<std::uint32_t> other_format;
    bool mapped = false;
    // Asks first whether any face has the character, which spares the costly sort for a character
    // that none can draw.
    for (std::uint32_t i = 0; i < faces_.size() && !mapped; ++i) mapped = has_char(i, c);
    if (mapped) {
        for (std::uint32_t i : preference_order(style)) {
            if (!has_char(i, c)) continue;
            if (faces_[i].opentype) {
                chosen = i;
                break;
            }
            // Remembers the most preferred face of another format, used only when no OpenType face
            // has the character.
            if (!other_format) other_format = i;
        }
    }
    if (!chosen) chosen = other_format;
    impl_->fallback.emplace(key, chosen);
    return chosen;
}

// Opens a face once and hands out the same object afterwards. The pointer belongs to the font
// system and is valid as long as that lives. A face that fails to open is not tried again, so its
// warning appears once.
LoadedFace* FontSystem::load_face(std::uint32_t face) {
    if (face >= faces_.size() || impl_->failed[face]) return nullptr;
    if (impl_->loaded[face]) return impl_->loaded[face].get();
    auto loaded = std::make_unique<LoadedFace>();
    const auto& info = faces_[face];
    if (impl_->library == nullptr || FT_New_Face(impl_->library, info.path.c_str(), info.index, &loaded->ft) != 0) {
        log::warn(kFontsLogTarget, "Cannot open font face {} #{}", info.path, info.index);
        impl_->failed[face] = true;
        return nullptr;
    }
    hb_blob_t* blob = hb_blob_create_from_file(info.path.c_str());
    hb_face_t* hb_face = hb_face_create(blob, static_cast<unsigned>(info.index));
    if (hb_face_get_glyph_count(hb_face) > 0) {
        loaded->hb = hb_font_create(hb_face);
    } else {
        // A file HarfBuzz cannot read (Type 1, for one) has no glyphs to it:
        // FreeType's view of the face gives its character map and advances.
        loaded->hb = hb_ft_font_create_referenced(loaded->ft);
        loaded->freetype_shaped = true;
    }
    // The font holds its own reference to the face, and the face to the file data, so only the
    // local references end here. On the FreeType path this frees the unused HarfBuzz face.
    hb_face_destroy(hb_face);
    hb_blob_destroy(blob);
    // Stored as fractions of the em, to be multiplied by a font size: an ascender of 1984 in 2048
    // units gives 0.96875. The check avoids dividing by zero for a face that reports no units.
    if (loaded->ft->units_per_EM > 0) {
        loaded->ascender = static_cast<float>(loaded->ft->ascender) / loaded->ft->units_per_EM;
        loaded->descender = static_cast<float>(loaded->ft->descender) / loaded->ft->units_per_EM;
    }
    impl_->loaded[face] = std::move(loaded);
    return impl_->loaded[face].get();
}

}  // namespace text_renderer

/*
 * Turns UTF-8 text into lines of positioned glyphs. Each newline-separated paragraph gets bidi
 * levels, faces and scripts, is shaped with HarfBuzz into logical order, and is then cut into
 * lines. Only after wrapping is each line put into visual order, because which glyphs swap places
 * depends on where the line ends. The layout buffer keeps the finished runs until the next
 * relayout, and a separate step maps a laid-out glyph to a whole pixel plus a subpixel bin.
 */
#include "text_renderer/layout.hpp"

#include <fribidi.h>
#include <hb-ft.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "loaded_face.hpp"
#include "shared_lib/utf8/utf8.hpp"

namespace text_renderer {

namespace {

// Advance and offsets are in pixels, already divided down from HarfBuzz's 1/64 units, and y_offset
// still points up.
struct ShapedGlyph {
    std::uint32_t face = 0;
    std::uint32_t glyph = 0;
    std::uint32_t cluster = 0;  // index of its first code point
    float advance = 0.0f;
    float x_offset = 0.0f;
    float y_offset = 0.0f;
    FriBidiLevel level = 0;
};

// A stretch of code points with one face, script and level, since a HarfBuzz buffer is shaped with
// a single font, script and direction.
struct Item {
    std::size_t start = 0;
    std::size_t length = 0;
    std::uint32_t face = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
    FriBidiLevel level = 0;
};

// Decides where lines may break. The no-break spaces U+00A0, U+2007 and U+202F are left out, so
// the words around them stay together.
bool is_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0x1680 || (c >= 0x2000 && c <= 0x200A && c != 0x2007) || c == 0x205F ||
           c == 0x3000;
}

// Characters that belong to the face of the character before them.
bool joins_previous(hb_unicode_funcs_t* ufuncs, char32_t c) {
    switch (hb_unicode_general_category(ufuncs, c)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
        // Includes the zero width joiner, which must stay in the same item as the character before
        // it for the font to form a joined glyph.
        case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
        case HB_UNICODE_GENERAL_CATEGORY_CONTROL: return true;
        default: return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
    }
}

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    // The loop has no step of its own and relies on decode_utf8 to advance i. A negative result
    // becomes U+FFFD, so bad bytes still take up a place in the text.
    for (std::size_t i = 0; i < text.size();) {
        const long c = shared_lib::utf8::decode_utf8(text, i);
        out.push_back(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
    return out;
}

struct Paragraph {
    std::vector<char32_t> cps;
    bool rtl = false;
    std::vector<ShapedGlyph> glyphs;  // logical order
};

// Picks a face, script and bidi level for each code point, groups equal neighbours into items and
// shapes the items in text order. Empty text or a missing primary face gives no glyphs, which wrap
// still turns into one empty line.
Paragraph shape_paragraph(FontSystem& fonts, std::string_view text, const Attrs& attrs, float font_size) {
    Paragraph p;
    p.cps = code_points(text);
    const std::size_t n = p.cps.size();
    if (n == 0) return p;

    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    const auto* chars = reinterpret_cast<const FriBidiChar*>(p.cps.data());
    fribidi_get_bidi_types(chars, static_cast<FriBidiStrIndex>(n), types.data());
    fribidi_get_bracket_types(chars, static_cast<FriBidiStrIndex>(n), types.data(), brackets.data());
    // A neutral base lets the first strong character decide the direction; FriBidi writes its
    // decision back into `base`.
    FriBidiParType base = FRIBIDI_PAR_ON;
    // Zero means failure, and the text is then treated as one left-to-right level.
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), static_cast<FriBidiStrIndex>(n), &base,
                                            levels.data()) == 0)
        std::fill(levels.begin(), levels.end(), FriBidiLevel{0});
    p.rtl = FRIBIDI_IS_RTL(base);

    hb_unicode_funcs_t* ufuncs = hb_unicode_funcs_get_default();
    const auto primary = fonts.select_face(attrs.family, attrs.weight, attrs.style, attrs.stretch);
    if (!primary) return p;
    std::vector<std::uint32_t> faces(n, *primary);
    std::vector<hb_script_t> scripts(n, HB_SCRIPT_COMMON);
    hb_script_t last_script = HB_SCRIPT_COMMON;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = p.cps[i];
        if (i > 0 && joins_previous(ufuncs, c)) {
            // i - 1 already has its final face, so a whole chain of marks follows its base
            // character.
            faces[i] = faces[i - 1];
        } else if (!fonts.has_char(*primary, c) && !is_space(c)) {
            // Spaces never trigger a fallback, so a space missing from the primary face does not
            // split the text over it. If no fallback exists, the primary face is kept and shapes
            // the character as its missing glyph.
            faces[i] = fonts.fallback_face(c, attrs.style).value_or(*primary);
        }
        const hb_script_t script = hb_unicode_script(ufuncs, c);
        // Punctuation, spaces and marks inherit the last real script, so in "abc, def" the comma
        // and space stay Latin and the text remains one item.
        if (script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED && script != HB_SCRIPT_UNKNOWN)
            last_script = script;
        scripts[i] = last_script;
    }
    // Leading neutral characters take the script that follows them.
    if (const auto first =
            std::find_if(scripts.begin(), scripts.end(), [](hb_script_t s) { return s != HB_SCRIPT_COMMON; });
        first != scripts.end())
        std::fill(scripts.begin(), first, *first);

    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) {
        if (items.empty() || items.back().face != faces[i] || items.back().script != scripts[i] ||
            items.back().level != levels[i])
            items.push_back({.start = i, .length = 0, .face = faces[i], .script = scripts[i], .level = levels[i]});
        ++items.back().length;
    }

    // HarfBuzz positions come out in 1/64 pixel: a 16 pixel font gets scale 1024, and an advance
    // of 640 reads back as 10 pixels.
    const int scale = static_cast<int>(std::lround(font_size * 64.0f));
    hb_buffer_t* buffer = hb_buffer_create();
    for (const auto& item : items) {
        LoadedFace* face = fonts.load_face(item.face);
        // Characters of a face that fails to load yield no glyphs; the other items are still
        // shaped.
        if (face == nullptr) continue;
        hb_buffer_clear_contents(buffer);
        // The whole paragraph is passed with the item's range, so letters at an item's edge can
        // see their neighbours for joining. It also makes cluster values index p.cps directly,
        // which wrap depends on.
        hb_buffer_add_codepoints(buffer, reinterpret_cast<const hb_codepoint_t*>(p.cps.data()), static_cast<int>(n),
                                 static_cast<unsigned>(item.start), static_cast<int>(item.length));
        hb_buffer_set_direction(buffer, (item.level & 1) != 0 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_set_script(buffer, item.script);
        hb_buffer_set_language(buffer, hb_language_get_default());
        hb_font_set_scale(face->hb, scale, scale);
        // Must follow the scale change, because a FreeType-backed font keeps its own size and
        // would otherwise measure at the previous one.
        if (face->freetype_shaped) hb_ft_hb_font_changed(face->hb);
        hb_shape(face->hb, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        // Ligatures and decompositions make the glyph count differ from item.length, so this index
        // marks where the item's glyphs start for the reversal below.
        const std::size_t first = p.glyphs.size();
        for (unsigned g = 0; g < count; ++g)
            p.glyphs.push_back({.face = item.face,
                                .glyph = infos[g].codepoint,
                                .cluster = infos[g].cluster,
                                .advance = static_cast<float>(positions[g].x_advance) / 64.0f,
                                .x_offset = static_cast<float>(positions[g].x_offset) / 64.0f,
                                .y_offset = static_cast<float>(positions[g].y_offset) / 64.0f,
                                .level = item.level});
        // HarfBuzz gives right-to-left runs in visual order.
        if ((item.level & 1) != 0) std::reverse(p.glyphs.begin() + static_cast<std::ptrdiff_t>(first), p.glyphs.end());
    }
    hb_buffer_destroy(buffer);
    return p;
}

// Line ranges [begin, end) of `p.glyphs`, and each line's width without its
// trailing spaces, wrapped greedily at spaces to `width`.
struct LineRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    float width = 0.0f;
};

std::vector<LineRange> wrap(const Paragraph& p, std::optional<float> width) {
    // A line may break before a non-space that follows a space.
    std::vector<std::uint32_t> word_of(p.cps.size(), 0);
    // Spaces belong to the word before them: "ab  cd" gets 0 0 0 0 1 1.
    for (std::size_t i = 1; i < p.cps.size(); ++i)
        word_of[i] = word_of[i - 1] + (is_space(p.cps[i - 1]) && !is_space(p.cps[i]) ? 1 : 0);

    // Starting with one empty line gives a blank paragraph its own line.
    std::vector<LineRange> lines{{}};
    float line_width = 0.0f;  // including trailing spaces
    for (std::size_t g = 0; g < p.glyphs.size();) {
        const std::uint32_t word = word_of[p.glyphs[g].cluster];
        std::size_t end = g;
        float word_width = 0.0f;
        float trailing = 0.0f;
        for (; end < p.glyphs.size() && word_of[p.glyphs[end].cluster] == word; ++end) {
            word_width += p.glyphs[end].advance;
            // Any non-space resets the sum, leaving only the spaces at the word's end.
            trailing = is_space(p.cps[p.glyphs[end].cluster]) ? trailing + p.glyphs[end].advance : 0.0f;
        }
        auto& line = lines.back();
        // Trailing spaces may hang past the edge. With width 100 and 63 used, a word of 40 plus a
        // 3 wide space moves down, since 63 + 40 is over 100, while one of 37 plus 3 stays. A word
        // wider than the limit is not split; it sits alone on its line.
        if (width && line.end > line.begin && line_width + (word_width - trailing) > *width) {
            lines.push_back({.begin = g, .end = g, .width = 0.0f});
            line_width = 0.0f;
        }
        // Fetched again because push_back may have moved the lines.
        auto& current = lines.back();
        current.end = end;
        current.width = line_width + word_width - trailing;
        line_width += word_width;
        g = end;
    }
    return lines;
}

// The glyphs of one line in visual order (reversing runs of odd levels,
// highest level first).
std::vector<ShapedGlyph> visual_order(const Paragraph& p, const LineRange& range) {
    std::vector<ShapedGlyph> glyphs(p.glyphs.begin() + static_cast<std::ptrdiff_t>(range.begin),
                                    p.glyphs.begin() + static_cast<std::ptrdiff_t>(range.end));
    FriBidiLevel highest = 0;
    FriBidiLevel lowest_odd = 255;
    for (const auto& g : glyphs) {
        highest = std::max(highest, g.level);
        if ((g.level & 1) != 0) lowest_odd = std::min(lowest_odd, g.level);
    }
    // Each pass reverses every stretch at this level or higher, so nested runs are turned more
    // than once. Glyphs A b c 1 2 with levels 0 1 1 2 2 become A b c 2 1, then A 1 2 c b, which
    // keeps the number readable.
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t i = 0; i < glyphs.size();) {
            if (glyphs[i].level < level) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < glyphs.size() && glyphs[j].level >= level) ++j;
            std::reverse(glyphs.begin() + static_cast<std::ptrdiff_t>(i),
                         glyphs.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
        }
    }
    return glyphs;
}

}  // namespace

PhysicalGlyph physical_glyph(const LayoutGlyph& glyph, float offset_x, float offset_y, float scale) {
    // Quarter-pixel bins: positions within an eighth of a pixel of a whole
    // pixel share its image.
    auto bin = [](float pos, std::int32_t& whole) -> std::uint8_t {
        // Rounding down, not toward zero, keeps fract in [0, 1) for negative positions: -0.4 gives
        // whole -1, fract 0.6 and bin 2.
        const float floor = std::floor(pos);
        const float fract = pos - floor;
        whole = static_cast<std::int32_t>(floor);
        if (fract < 0.125f) return 0;
        if (fract < 0.375f) return 1;
        if (fract < 0.625f) return 2;
        if (fract < 0.875f) return 3;
        // The last eighth belongs to the next pixel, so 10.9 becomes pixel 11 with bin 0.
        ++whole;
        return 0;
    };
    PhysicalGlyph out;
    out.key.face = glyph.face;
    out.key.glyph = glyph.glyph;
    out.key.font_size_bits = std::bit_cast<std::uint32_t>(glyph.font_size * scale);
    out.key.x_bin = bin(offset_x + glyph.x * scale, out.x);
    out.key.y_bin = bin(offset_y + glyph.y * scale, out.y);
    return out;
}

void LayoutBuffer::set_metrics(FontSystem& fonts, Metrics metrics) {
    metrics_ = metrics;
    relayout(fonts);
}

// Does not wrap the text again. A new width takes effect at the next set_text or set_metrics,
// while the height is read on each for_each_run call.
void LayoutBuffer::set_size(std::optional<float> width, std::optional<float> height) {
    width_ = width;
    height_ = height;
}

void LayoutBuffer::set_text(FontSystem& fonts, std::string_view text, const Attrs& attrs) {
    text_ = std::string(text);
    attrs_ = attrs;
    relayout(fonts);
}

// Visits lines by baseline: those above zero are skipped, and the first one below the height ends
// the walk, as does a visitor returning false.
void LayoutBuffer::for_each_run(const std::function<bool(const LayoutRun&)>& visit) const {
    for (const auto& line : lines_) {
        if (line.line_y < 0.0f) continue;
        if (height_ && line.line_y > *height_) break;
        if (!visit(line)) break;
    }
}

void LayoutBuffer::relayout(FontSystem& fonts) {
    lines_.clear();
    const float size = metrics_.font_size;
    const auto primary = fonts.select_face(attrs_.family, attrs_.weight, attrs_.style, attrs_.stretch);
    LoadedFace* primary_face = primary ? fonts.load_face(*primary) : nullptr;
    std::size_t start = 0;
    // The <= lets text ending in a newline produce a last empty line: "a\n" gives two, and empty
    // text gives one.
    while (start <= text_.size()) {
        std::size_t end = text_.find('\n', start);
        if (end == std::string::npos) end = text_.size();
        std::string_view paragraph(text_.data() + start, end - start);
        if (!paragraph.empty() && paragraph.back() == '\r') paragraph.remove_suffix(1);
        const Paragraph shaped = shape_paragraph(fonts, paragraph, attrs_, size);
        for (const auto& range : wrap(shaped, width_)) {
            LayoutRun run;
            run.line_top = static_cast<float>(lines_.size()) * metrics_.line_height;
            run.line_width = range.width;
            run.rtl = shaped.rtl;
            float ascent = primary_face != nullptr ? primary_face->ascender * size : 0.8f * size;
            float descent = primary_face != nullptr ? primary_face->descender * size : -0.2f * size;
            float pen = shaped.rtl && width_ ? *width_ - range.width : 0.0f;
            for (const auto& g : visual_order(shaped, range)) {
                // HarfBuzz offsets point up and layout y points down, hence the sign. y is
                // relative to the baseline and does not include line_y.
                run.glyphs.push_back({.face = g.face,
                                      .glyph = g.glyph,
                                      .font_size = size,
                                      .x = pen + g.x_offset,
                                      .y = -g.y_offset,
                                      .advance = g.advance});
                pen += g.advance;
                // Fallback faces can extend the line's ascent and descent, which moves the
                // baseline but not the line height.
                if (LoadedFace* face = fonts.load_face(g.face); face != nullptr && face != primary_face) {
                    ascent = std::max(ascent, face->ascender * size);
                    descent = std::min(descent, face->descender * size);
                }
            }
            // Centers the font's extent in the line. With line height 20, ascent 12.8 and descent
            // -3.2, centering is 2 and the baseline lies 14.8 below line_top. It turns negative
            // when the font is taller than the line.
            const float centering = (metrics_.line_height - (ascent - descent)) / 2.0f;
            run.line_y = run.line_top + centering + ascent;
            lines_.push_back(std::move(run));
        }
        if (end == text_.size()) break;
        start = end + 1;
    }
}

}  // namespace text_renderer

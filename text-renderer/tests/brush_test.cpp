#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "shared_lib/logging/log.hpp"
#include "support/private_fonts.hpp"
#include "text_renderer/brush.hpp"

namespace {

using namespace text_renderer;

constexpr std::uint32_t kMaxAtlas = 4096;
constexpr std::array<float, 4> kWhite{1.0f, 1.0f, 1.0f, 1.0f};

// The nominal glyph and unhinted advance of `c` in `font`, straight from
// FreeType.
struct FreeTypeGlyph {
    std::uint32_t glyph = 0;
    float advance = 0.0f;
};
FreeTypeGlyph freetype_glyph(const char* font, char32_t c, float size) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FreeTypeGlyph out;
    if (FT_Init_FreeType(&library) == 0 && FT_New_Face(library, font, 0, &face) == 0) {
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72);
        out.glyph = FT_Get_Char_Index(face, c);
        if (FT_Load_Glyph(face, out.glyph, FT_LOAD_NO_HINTING) == 0)
            out.advance = static_cast<float>(face->glyph->linearHoriAdvance) / 65536.0f;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return out;
}

// The RGBA of the atlas page's texel at (u, v).
std::array<int, 4> texel(const BuiltSectionData& data, float u, float v) {
    const std::size_t side = data.sprite_size.width;
    const auto x = static_cast<std::size_t>(u * static_cast<float>(side));
    const auto y = static_cast<std::size_t>(v * static_cast<float>(side));
    std::array<int, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = std::to_integer<int>((*data.sprite)[(y * side + x) * 4 + i]);
    return out;
}

// Calls visit(index of the quad's first vertex, u, v) at the centre of every
// texel the quads sample; returns how many of them have ink.
template <typename Visit>
int for_each_quad_texel(const BuiltSectionData& data, Visit&& visit) {
    const auto side = static_cast<float>(data.sprite_size.width);
    int inked = 0;
    for (std::size_t q = 0; q < data.vertices->size(); q += 4) {
        const auto& bl = (*data.vertices)[q];
        const auto& tr = (*data.vertices)[q + 3];
        const auto w = static_cast<int>(std::lround((tr.tex_coords[0] - bl.tex_coords[0]) * side));
        const auto h = static_cast<int>(std::lround((bl.tex_coords[1] - tr.tex_coords[1]) * side));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float u = bl.tex_coords[0] + (static_cast<float>(x) + 0.5f) / side;
                const float v = tr.tex_coords[1] + (static_cast<float>(y) + 0.5f) / side;
                if (texel(data, u, v)[3] > 0) ++inked;
                visit(q, u, v);
            }
    }
    return inked;
}

class BrushTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR); }
    void SetUp() override { brush_ = std::make_unique<Brush>(); }

    SectionBuild build(std::string key, std::string_view text, float size = 40.0f,
                       std::optional<Bounds> bounds = std::nullopt, std::array<float, 4> color = kWhite,
                       std::uint32_t max_atlas = kMaxAtlas, std::optional<FontQuery> query = std::nullopt) {
        auto built =
            brush_->inner_build_section(std::move(key), text, size, color, std::move(query), bounds, max_atlas);
        EXPECT_TRUE(built) << (built ? "" : to_string(built.error()));
        return built ? std::move(*built) : SectionBuild{};
    }
    const TextSection& section(const std::string& key) { return *brush_->sections().peek(key); }
    std::uint32_t width_of(std::string_view text, float size) {
        auto m = brush_->calculate_unbounded_text_size(std::nullopt, text, kWhite, std::nullopt, size, kMaxAtlas);
        EXPECT_TRUE(m);
        return m ? m->width : 0;
    }

    std::unique_ptr<Brush> brush_;
};

// Text layout says at debug what each measure and build took, for every
// text of every frame drawn anew: the program's default filter keeps it at
// info, warnings (a font that cannot be opened) still shown.
TEST_F(BrushTest, TheDefaultLogFilterKeepsTextLayoutAtInfo) {
    using shared_lib::logging::Level;
    shared_lib::logging::set_filter(shared_lib::logging::kDefaultFilter);
    for (const auto target : {kBrushLogTarget, kFontsLogTarget}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(shared_lib::logging::level_for(target), Level::info);
    }
    shared_lib::logging::LogCapture logs;
    EXPECT_GT(width_of("Quiet", 40.0f), 0u);
    EXPECT_TRUE(logs.records(kBrushLogTarget).empty()) << "the measure's timing reached the log";
}

TEST_F(BrushTest, ShapedWidthsFollowTheFontsAdvances) {
    const auto h = freetype_glyph(text_test::kInterRegular, U'H', 64.0f);
    const float one = static_cast<float>(width_of("H", 64.0f));
    const float four = static_cast<float>(width_of("HHHH", 64.0f));
    EXPECT_NEAR(four - one, 3.0f * h.advance, 2.0f);
    // Twice the size, twice the width.
    EXPECT_NEAR(static_cast<float>(width_of("Hamburgefonstiv", 80.0f)),
                2.0f * static_cast<float>(width_of("Hamburgefonstiv", 40.0f)), 3.0f);
}

TEST_F(BrushTest, WrapsAtSpacesToTheBoundsWidth) {
    const std::uint32_t two_words = width_of("one two", 40.0f);
    const std::uint32_t all = width_of("one two one two", 40.0f);
    const auto built = build("wrap", "one two one two", 40.0f, Bounds{static_cast<std::int32_t>(two_words) + 12, 1000});
    const auto& lines = section("wrap").buffer().lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_LE(line.line_width, static_cast<float>(two_words) + 12.0f);
    EXPECT_LT(built.data.size.width, all);
    EXPECT_GT(built.data.size.height, 40u) << "two lines are taller than one";
    // Explicit line breaks start new lines without a width.
    build("breaks", "one\ntwo\r\n\nthree");
    EXPECT_EQ(section("breaks").buffer().lines().size(), 4u);
}

TEST_F(BrushTest, ShapesHebrewAndArabicRightToLeft) {
    build("he", "שלום");
    const auto& hebrew = section("he").buffer().lines().at(0);
    EXPECT_TRUE(hebrew.rtl);
    ASSERT_EQ(hebrew.glyphs.size(), 4u);
    // Visual order: the last letter (final mem) leftmost, shin rightmost.
    EXPECT_EQ(hebrew.glyphs.front().glyph, freetype_glyph(text_test::kDejaVuSans, U'ם', 40).glyph);
    EXPECT_EQ(hebrew.glyphs.back().glyph, freetype_glyph(text_test::kDejaVuSans, U'ש', 40).glyph);
    EXPECT_LT(hebrew.glyphs.front().x, hebrew.glyphs.back().x);

    build("ar", "بيت");
    const auto& arabic = section("ar").buffer().lines().at(0);
    EXPECT_TRUE(arabic.rtl);
    ASSERT_EQ(arabic.glyphs.size(), 3u);
    // Joined forms, not the isolated letters the character map names.
    EXPECT_NE(arabic.glyphs.back().glyph, freetype_glyph(text_test::kDejaVuSans, U'ب', 40).glyph);
    EXPECT_NE(arabic.glyphs.front().glyph, freetype_glyph(text_test::kDejaVuSans, U'ت', 40).glyph);
    for (std::size_t i = 1; i < arabic.glyphs.size(); ++i) EXPECT_LT(arabic.glyphs[i - 1].x, arabic.glyphs[i].x);

    // A Hebrew word inside a left-to-right line reads right to left in place.
    build("mixed", "ab שלום");
    const auto& mixed = section("mixed").buffer().lines().at(0);
    EXPECT_FALSE(mixed.rtl);
    ASSERT_EQ(mixed.glyphs.size(), 7u);
    EXPECT_EQ(mixed.glyphs[3].glyph, freetype_glyph(text_test::kDejaVuSans, U'ם', 40).glyph);
    EXPECT_EQ(mixed.glyphs[6].glyph, freetype_glyph(text_test::kDejaVuSans, U'ש', 40).glyph);
}

TEST_F(BrushTest, CombiningMarksStayOnTheirBase) {
    build("mark", "e\u0301");
    const auto& glyphs = section("mark").buffer().lines().at(0).glyphs;
    ASSERT_FALSE(glyphs.empty());
    const auto e = freetype_glyph(text_test::kInterRegular, U'e', 40);
    // Composed or a base with its mark, it takes one advance of e.
    float advance = 0.0f;
    for (const auto& g : glyphs) advance += g.advance;
    EXPECT_NEAR(advance, e.advance, 0.5f);
}

TEST_F(BrushTest, ExportsOneQuadPerGlyphFromTheAtlasPage) {
    const auto built = build("i", "I", 100.0f);
    const auto& data = built.data;
    const std::uint32_t side = GlyphAtlas::kPageSize;
    EXPECT_EQ(data.sprite_size, (PixelSize{side, side}));
    EXPECT_EQ(data.sprite->size(), std::size_t{side} * side * 4);
    ASSERT_TRUE(data.atlas);
    EXPECT_EQ(data.sprite.get(), &data.atlas->pixels()) << "the page's own pixels, not a copy";
    ASSERT_EQ(data.vertices->size(), 4u);
    const auto& bl = (*data.vertices)[0];
    const auto& tr = (*data.vertices)[3];
    EXPECT_EQ(bl.position[0], 0.0f);
    EXPECT_EQ(tr.position[1], 0.0f);
    EXPECT_EQ(tr.position[0], static_cast<float>(data.size.width));
    EXPECT_EQ(bl.position[1], static_cast<float>(data.size.height));
    EXPECT_EQ(bl.color, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    // The middle of the glyph's atlas rectangle is ink of the section colour.
    EXPECT_EQ(texel(data, (bl.tex_coords[0] + tr.tex_coords[0]) / 2.0f, (bl.tex_coords[1] + tr.tex_coords[1]) / 2.0f),
              (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(built.info, "glyphs=1, atlas_size=1024, text_len=1");
}

TEST_F(BrushTest, StepsDepthPerGlyphVisitedSpacesIncluded) {
    const auto built = build("depth", "a b");
    ASSERT_EQ(built.data.vertices->size(), 8u);
    EXPECT_EQ((*built.data.vertices)[0].position[2], 0.0f);
    EXPECT_EQ((*built.data.vertices)[4].position[2], -2.3841858e-7f);
}

TEST_F(BrushTest, EmptyAndBlankTextsBuildNothing) {
    for (const char* text : {"", "   ", "\n\n"}) {
        const auto built = build(std::string("blank") + text, text);
        EXPECT_TRUE(built.data.vertices->empty()) << '"' << text << '"';
        EXPECT_EQ(built.data.size, (PixelSize{0, 0}));
    }
}

TEST_F(BrushTest, CachesByKeyAndRebuildsOnlyWhatChanged) {
    const auto first = build("k", "Hi", 30.0f);
    const auto builds = brush_->builds();
    const auto rasterised = brush_->glyph_cache().rasterised();
    const auto again = build("k", "Hi", 30.0f);
    EXPECT_EQ(brush_->builds(), builds) << "equal arguments are not laid out again";
    EXPECT_EQ(again.data.sprite, first.data.sprite) << "the same sprite, not a copy";
    EXPECT_EQ(again.data.vertices, first.data.vertices) << "the quads built once";
    EXPECT_EQ(again.data.revision, first.data.revision);

    // A new colour paints the glyphs again in it, beside the white ones on
    // the same page: the same coverage under each quad.
    const auto red = build("k", "Hi", 30.0f, std::nullopt, {1.0f, 0.0f, 0.0f, 0.5f});
    EXPECT_EQ(brush_->builds(), builds + 1);
    EXPECT_NE(red.data.revision, first.data.revision);
    EXPECT_EQ(brush_->glyph_cache().rasterised(), rasterised);
    EXPECT_EQ(red.data.atlas, first.data.atlas);
    EXPECT_EQ(section("k").renderer().placement_count(), 2u);
    ASSERT_EQ(red.data.vertices->size(), first.data.vertices->size());
    const int inked = for_each_quad_texel(first.data, [&](std::size_t quad, float u, float v) {
        const auto& white_quad = (*first.data.vertices)[quad];
        const auto& red_quad = (*red.data.vertices)[quad];
        const auto white = texel(first.data, u, v);
        const auto redder = texel(red.data, u - white_quad.tex_coords[0] + red_quad.tex_coords[0],
                                  v - white_quad.tex_coords[1] + red_quad.tex_coords[1]);
        EXPECT_EQ(redder[3], white[3]) << "coverage is kept";
        if (white[3] > 0) EXPECT_EQ(redder[0] * 1000 + redder[1], 255000);
    });
    EXPECT_GT(inked, 50);
    // A new text adds its glyphs to the section's; a new size empties them
    // first.
    build("k", "Ho", 30.0f, std::nullopt, {1.0f, 0.0f, 0.0f, 0.5f});
    EXPECT_EQ(section("k").renderer().placement_count(), 3u);
    build("k", "Ho", 31.0f, std::nullopt, {1.0f, 0.0f, 0.0f, 0.5f});
    EXPECT_EQ(section("k").renderer().placement_count(), 2u);
}

TEST_F(BrushTest, SectionsWithoutKeyGetIdentifiersAndTheCacheStaysBounded) {
    auto a = brush_->inner_build_section(std::nullopt, "x", 20.0f, kWhite, std::nullopt, std::nullopt, kMaxAtlas);
    auto b = brush_->inner_build_section(std::nullopt, "x", 20.0f, kWhite, std::nullopt, std::nullopt, kMaxAtlas);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data.id.size(), 24u);
    EXPECT_NE(a->data.id, b->data.id);
    EXPECT_EQ(brush_->sections().size(), 2u);

    brush_ = std::make_unique<Brush>(3);
    const auto first_a = build("a", "a");
    for (const char* key : {"b", "c", "d", "e"}) build(key, key);
    EXPECT_EQ(brush_->sections().size(), 3u);
    EXPECT_FALSE(brush_->sections().contains("a"));
    EXPECT_TRUE(brush_->sections().contains("e"));
    // Made again under its key, the section's build is told apart from the
    // dropped one's, whose quads a holder may still have.
    EXPECT_NE(build("a", "a").data.revision, first_a.data.revision);
}

TEST_F(BrushTest, RefusesBadArgumentsAndGlyphsBeyondTheBounds) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float size : {0.0f, -1.0f, std::nanf(""), inf, 20000.0f}) {
        auto built = brush_->inner_build_section("bad", "x", size, kWhite, std::nullopt, std::nullopt, kMaxAtlas);
        ASSERT_FALSE(built) << size;
        EXPECT_EQ(built.error(), PrepareError::InvalidFontSize);
    }
    auto nan_colour =
        brush_->inner_build_section("bad", "x", 20.0f, {std::nanf(""), 0, 0, 1}, std::nullopt, std::nullopt, kMaxAtlas);
    ASSERT_FALSE(nan_colour);
    EXPECT_EQ(nan_colour.error(), PrepareError::InvalidColor);

    // No space to wrap at: W starts beyond the width.
    auto beyond = brush_->inner_build_section("oob", "AW", 40.0f, kWhite, std::nullopt, Bounds{1, 100}, kMaxAtlas);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(to_string(beyond.error()), "Prepare error: glyph is out of bounds");
    EXPECT_TRUE(section("oob").needs_build()) << "a failed build leaves the section unbuilt";
}

TEST_F(BrushTest, SectionsShareOneAtlasPageAndAddTheirGlyphsToItInPlace) {
    const auto hello = build("a", "Hello", 30.0f);
    const auto pixels_before = *hello.data.sprite;
    const auto glyphs_before = hello.data.atlas->glyph_count();
    const auto painted_before = hello.data.atlas->painted().size();
    // "Help" brings one glyph the page lacks (p); the others are found.
    const auto help = build("b", "Help", 30.0f);
    EXPECT_EQ(help.data.atlas, hello.data.atlas) << "one page for both";
    EXPECT_EQ(brush_->atlas().pages_opened(), 1u);
    EXPECT_EQ(help.data.atlas->glyph_count(), glyphs_before + 1);
    ASSERT_EQ(help.data.atlas->painted().size(), painted_before + 1);
    // Painted where nothing was, and nothing else changed.
    const auto& p = help.data.atlas->painted().back();
    const std::size_t side = help.data.sprite_size.width;
    const auto& pixels_after = *help.data.sprite;
    std::size_t changed_outside = 0;
    bool changed_inside = false;
    for (std::size_t y = 0; y < side; ++y)
        for (std::size_t x = 0; x < side; ++x) {
            const std::size_t at = (y * side + x) * 4;
            const bool differs = std::memcmp(&pixels_before[at], &pixels_after[at], 4) != 0;
            const bool inside = x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
            if (differs && inside) changed_inside = true;
            if (differs && !inside) ++changed_outside;
        }
    EXPECT_TRUE(changed_inside);
    EXPECT_EQ(changed_outside, 0u);
    // The quads of "Hello" still show what they showed.
    EXPECT_EQ(section("a").get_built_data()->vertices, hello.data.vertices) << "not built again";
}

TEST_F(BrushTest, AFullPageGivesWayToAFreshOneAndEarlierTextsKeepTheirs) {
    brush_ = std::make_unique<Brush>(2);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto first = std::make_optional(build("first", "A", 400.0f));
    const std::weak_ptr<const AtlasPage> first_page = first->data.atlas;
    const auto key_a = physical_glyph(section("first").buffer().lines()[0].glyphs[0], 0, 0, 1).key;
    const auto a_at = section("first").renderer().placement(key_a);
    ASSERT_TRUE(a_at);
    const auto a_rect = first->data.atlas->painted().at(0);
    const auto a_pixels = *first->data.sprite;

    // At 400 pixels the alphabet fills more than a usual page: it goes to a
    // fresh, larger one, and texts after it go there too.
    const auto big = build("big", alphabet, 400.0f);
    EXPECT_NE(big.data.atlas, first->data.atlas);
    EXPECT_GT(big.data.sprite_size.width, GlyphAtlas::kPageSize);
    EXPECT_EQ(brush_->atlas().current(), big.data.atlas);
    // The first text's glyph is where it was, as it was (the alphabet may
    // have left some of its glyphs beside it before it moved on).
    const std::size_t first_side = first->data.sprite_size.width;
    for (std::size_t y = a_rect.y; y < a_rect.y + a_rect.height; ++y) {
        const std::size_t at = (y * first_side + a_rect.x) * 4;
        ASSERT_EQ(std::memcmp(&a_pixels[at], &(*first->data.sprite)[at], std::size_t{a_rect.width} * 4), 0);
    }
    EXPECT_EQ(section("first").renderer().placement(key_a)->x, a_at->x);
    EXPECT_EQ(section("first").renderer().atlas_size(), GlyphAtlas::kPageSize);
    for_each_quad_texel(big.data, [&](std::size_t, float u, float v) {
        // Every texel a quad samples lies on the page.
        ASSERT_LT(u, 1.0f);
        ASSERT_LT(v, 1.0f);
    });

    // A page no section draws from any more is let go.
    first.reset();
    ASSERT_FALSE(first_page.expired()) << "the section still draws from it";
    build("third", "x", 20.0f);
    build("fourth", "y", 20.0f);
    EXPECT_FALSE(brush_->sections().contains("first"));
    EXPECT_TRUE(first_page.expired());

    // Not even a page of the largest side holds the alphabet.
    auto full = brush_->inner_build_section("small", alphabet, 160.0f, kWhite, std::nullopt, std::nullopt, 256);
    ASSERT_FALSE(full);
    EXPECT_EQ(to_string(full.error()), "Prepare error: glyph texture atlas is full");
}

// The pages held stay within the atlas's budget: past it the least recently
// used page other than the one just drawn from goes, and a section on it is
// laid out anew when next asked for, with every glyph as before.
TEST_F(BrushTest, PagesPastTheBudgetGoLeastRecentlyUsedFirstAndTheirTextsAreBuiltAnew) {
    const std::array<std::string, 3> texts{"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz",
                                           "0123456789&?!@#%()[]{}<>$+"};
    // At 400 pixels each of them fills a page of its own.
    std::array<std::size_t, 3> bytes{};
    {
        Brush probe;
        std::vector<std::shared_ptr<const AtlasPage>> pages;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto built = probe.inner_build_section(std::to_string(i), texts[i], 400.0f, kWhite, std::nullopt,
                                                   std::nullopt, kMaxAtlas);
            ASSERT_TRUE(built);
            for (const auto& page : pages) ASSERT_NE(page, built->data.atlas) << texts[i] << ": a page of its own";
            pages.push_back(built->data.atlas);
            bytes[i] = built->data.atlas->pixels().size();
        }
    }
    // Room for the first two, and for the first with either of the others.
    const std::size_t budget = bytes[0] + std::max(bytes[1], bytes[2]);
    brush_ = std::make_unique<Brush>(Brush::kSectionCapacity, GlyphCache::kDefaultCapacity, budget);
    auto a = build("a", texts[0], 400.0f);
    auto b = build("b", texts[1], 400.0f);
    const int b_ink = for_each_quad_texel(b.data, [](std::size_t, float, float) {});
    ASSERT_GT(b_ink, 1000);
    const std::weak_ptr<const AtlasPage> b_page = b.data.atlas;
    b = SectionBuild{};
    a = build("a", texts[0], 400.0f);
    EXPECT_EQ(brush_->builds(), 2u) << "the first text came from the cache, and its page was used last";
    a = SectionBuild{};
    EXPECT_EQ(brush_->atlas().pages_evicted(), 0u);

    build("c", texts[2], 400.0f);
    EXPECT_EQ(brush_->atlas().pages_evicted(), 1u);
    EXPECT_TRUE(b_page.expired()) << "nothing holds the page let go";
    EXPECT_FALSE(section("a").needs_build());
    EXPECT_TRUE(section("b").needs_build());
    EXPECT_LE(brush_->atlas().held_bytes(), budget);

    const auto again = build("b", texts[1], 400.0f);
    EXPECT_EQ(brush_->builds(), 4u);
    EXPECT_EQ(for_each_quad_texel(again.data, [](std::size_t, float, float) {}), b_ink) << "every glyph as before";
    EXPECT_LE(brush_->atlas().held_bytes(), budget);
}

TEST_F(BrushTest, ResolvesFontQueriesAgainstTheInstalledFamilies) {
    struct Case {
        std::optional<FontQuery> query;
        std::optional<FontQuery> expected;
    };
    const FontQuery inter_bold_italic{"Inter", FontWeight::Bold, FontStyle::Italic, FontStretch::Normal};
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {FontQuery{.family_name = "Not Installed"}, std::nullopt},
        {FontQuery{.family_name = "inter"}, std::nullopt},
        {inter_bold_italic, inter_bold_italic},
        {FontQuery{.family_name = "DejaVu Sans", .style = FontStyle::Italic},
         FontQuery{.family_name = "DejaVu Sans", .style = FontStyle::Oblique}},
    };
    for (const auto& c : cases) EXPECT_EQ(brush_->sanitize_font_query(c.query), c.expected);
    // A weight the family lacks becomes one it has.
    const auto mono =
        brush_->sanitize_font_query(FontQuery{.family_name = "DejaVu Sans Mono", .weight = FontWeight::Thin});
    ASSERT_TRUE(mono);
    EXPECT_TRUE(brush_->font_system().families().at("DejaVu Sans Mono").weights.contains(mono->weight));
    // A family that is not installed draws in Inter.
    const auto fallback = build("nf", "Hi", 40.0f, std::nullopt, kWhite, kMaxAtlas, FontQuery{.family_name = "Nope"});
    const auto inter = build("in", "Hi", 40.0f);
    // Inter's glyphs: the very placements of the Inter text.
    ASSERT_EQ(fallback.data.vertices->size(), inter.data.vertices->size());
    for (std::size_t i = 0; i < inter.data.vertices->size(); ++i) {
        EXPECT_EQ((*fallback.data.vertices)[i].tex_coords, (*inter.data.vertices)[i].tex_coords);
        EXPECT_EQ((*fallback.data.vertices)[i].position, (*inter.data.vertices)[i].position);
    }
}

TEST_F(BrushTest, FitsTextsIntoBoxes) {
    struct Case {
        const char* text;
        std::uint32_t width;
        std::uint32_t height;
        float font_size;
    };
    const std::vector<Case> cases{
        {"", 400, 100, 1.0f},           // nothing drawn
        {"   ", 400, 100, 1.0f},        // nothing drawn
        {"Hi", 400, 0, 1.0f},           // no height
        {"Hello", 1, 100, 1.0f},        // nothing fits the width
        {".", 100000, 100000, 999.0f},  // everything fits
    };
    for (const auto& c : cases) {
        // A key keeps the layout size it was created with: one per case.
        const std::string key = std::string("fit ") + c.text + std::to_string(c.width) + "x" + std::to_string(c.height);
        auto fitted =
            brush_->calculate_adaptive_text_size(key, c.text, kWhite, std::nullopt, c.width, c.height, kMaxAtlas);
        ASSERT_TRUE(fitted) << c.text;
        EXPECT_EQ(fitted->font_size, c.font_size) << '"' << c.text << "\" in " << c.width << "x" << c.height;
        if (std::string_view(c.text).find_first_not_of(' ') == std::string_view::npos) {
            EXPECT_EQ(fitted->width + fitted->height, 0u);
        }
        EXPECT_EQ(fitted->id, key);
    }
    auto fitted = brush_->calculate_adaptive_text_size("box", "Hello world", kWhite, std::nullopt, 300, 50, kMaxAtlas);
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->height, 50u);
    EXPECT_GE(fitted->height, 35u) << "fills most of the box, at size " << fitted->font_size;
    EXPECT_LE(fitted->width, 300u);
}

TEST_F(BrushTest, FittingStopsAtTheFirstSizeThatFillsTheBoxExactly) {
    const auto at_500 = brush_->calculate_unbounded_text_size("exact", "Hi", kWhite, std::nullopt, 500.0f, kMaxAtlas);
    ASSERT_TRUE(at_500);
    const auto builds = brush_->builds();
    auto fitted =
        brush_->calculate_adaptive_text_size("other", "Hi", kWhite, std::nullopt, 100000, at_500->height, kMaxAtlas);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->font_size, 500.0f);
    EXPECT_EQ(fitted->height, at_500->height);
    EXPECT_EQ(brush_->builds(), builds + 1);
}

// Ghostscript's URW fonts come as Type 1 files on most desktops, and sort
// before the other folders; HarfBuzz reads none of their tables.
class Type1FontsTest : public BrushTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(std::filesystem::exists(text_test::kNimbusSansType1))
            << text_test::kNimbusSansType1 << " is missing: install fonts-urw-base35 (scripts/install-deps.sh)";
        text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR, {text_test::kType1Dir});
    }
    static void TearDownTestSuite() { text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR); }
    // The texels of ink a text's quads sample.
    int ink_of(const std::string& key, std::string_view text, std::optional<FontQuery> query = std::nullopt) {
        const auto built = build(key, text, 40.0f, std::nullopt, kWhite, kMaxAtlas, std::move(query));
        return for_each_quad_texel(built.data, [](std::size_t, float, float) {});
    }
};

TEST_F(Type1FontsTest, CharactersInterLacksAreDrawnFromAFaceThatShapesThem) {
    auto& fonts = brush_->font_system();
    const auto inter = fonts.select_face("Inter", 400, FontStyle::Normal, FontStretch::Normal);
    ASSERT_TRUE(inter);
    struct Case {
        const char* text;
        char32_t missing;  // a character of it that Inter lacks
    };
    for (const Case& c : {Case{"\u2588\u2588", U'\u2588'}, Case{"a \u2603 b", U'\u2603'}, Case{"\u05e9", U'\u05e9'}}) {
        SCOPED_TRACE(c.text);
        ASSERT_FALSE(fonts.has_char(*inter, c.missing));
        const auto fallback = fonts.fallback_face(c.missing, FontStyle::Normal);
        ASSERT_TRUE(fallback);
        EXPECT_TRUE(fonts.faces()[*fallback].opentype) << fonts.faces()[*fallback].path;
        const auto built = build(c.text, c.text);
        const auto& glyphs = section(c.text).buffer().lines().at(0).glyphs;
        EXPECT_FALSE(glyphs.empty());
        EXPECT_GT(for_each_quad_texel(built.data, [](std::size_t, float, float) {}), 0) << "nothing drawn";
    }
}

TEST_F(Type1FontsTest, AFamilyInstalledOnlyAsType1IsShapedThroughFreeType) {
    const FontQuery nimbus{.family_name = "Nimbus Sans"};
    ASSERT_EQ(brush_->sanitize_font_query(nimbus), nimbus);
    const auto face = brush_->font_system().select_face("Nimbus Sans", 400, FontStyle::Normal, FontStretch::Normal);
    ASSERT_TRUE(face);
    EXPECT_FALSE(brush_->font_system().faces()[*face].opentype);
    EXPECT_GT(ink_of("nimbus", "Hi", nimbus), 0);
    // Its own advances, at the size asked for.
    const auto h = freetype_glyph(text_test::kNimbusSansType1, U'H', 64.0f);
    auto one = brush_->calculate_unbounded_text_size(std::nullopt, "H", kWhite, nimbus, 64.0f, kMaxAtlas);
    auto four = brush_->calculate_unbounded_text_size(std::nullopt, "HHHH", kWhite, nimbus, 64.0f, kMaxAtlas);
    ASSERT_TRUE(one && four);
    EXPECT_NEAR(static_cast<float>(four->width) - static_cast<float>(one->width), 3.0f * h.advance, 2.0f);
}

}  // namespace

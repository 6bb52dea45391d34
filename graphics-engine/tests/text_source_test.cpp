// Text sources drawn by the render core, and the engine's text answers.
//
// The expected picture of a text node is made on the CPU from the section
// the brush built (FreeType's coverage in the sprite, placed by the glyph
// quads), so nothing here depends on a stored image.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "graphics_engine/graphics_engine_state/text_measurement.hpp"
#include "support/private_fonts.hpp"
#include "support/render_harness.hpp"

namespace {

using namespace render_test;
using graph_test::GraphFixture;
namespace tm = ge::graphics_engine_state::text_measurement;
namespace texture = ge::passes::texture;
using shared_lib::fonts::FontQuery;

class TextSources : public RenderTest {
protected:
    static void SetUpTestSuite() {
        RenderTest::SetUpTestSuite();
        text_test::use_private_fonts(QUILLMOOR_TEST_FONT_DIR);
    }
    // Reference space and output pixels coincide: each glyph texel lands on
    // one output pixel.
    void SetUp() override { start(1920, 1080); }

    static studio::source::TextSource& text_of(studio::source::Source& s) {
        return *s.as<studio::source::TextSource>();
    }
    static const studio::source::TextSource& text_of(const studio::source::Source& s) {
        return *s.as<studio::source::TextSource>();
    }

    // The section of `text` as the source's texture was made from it (the
    // brush answers from its cache).
    ge::passes::glyphon_brush::BuiltSection built_again(const studio::source::TextSource& text) {
        auto built = brush_->build_section(
            text.id, text.text, text.font_size, text.font_color, text.font_query,
            text_renderer::Bounds{static_cast<std::int32_t>(text.width), static_cast<std::int32_t>(text.height)},
            device_.limits().max_texture_dimension_2d);
        EXPECT_TRUE(built) << built.error().message();
        return built ? std::move(*built) : ge::passes::glyphon_brush::BuiltSection{};
    }

    // Adds the coverage a text node at (x0, y0) shows: the page's texels
    // under each glyph quad, where the quad puts them (within the output).
    void add_coverage(std::vector<int>& expected, const ge::passes::glyphon_brush::BuiltSection& built, int x0,
                      int y0) const {
        const auto vertices = built.vertices();
        const auto side = built.sprite_size.width;
        for (std::size_t q = 0; q < vertices.size(); q += 4) {
            const auto& bl = vertices[q];
            const auto& tr = vertices[q + 3];
            const int left = static_cast<int>(bl.position.x);
            const int top = static_cast<int>(tr.position.y);
            const int u = static_cast<int>(std::lround(bl.tex_coords.x * side));
            const int v = static_cast<int>(std::lround(tr.tex_coords.y * side));
            for (int y = 0; y < static_cast<int>(bl.position.y) - top; ++y)
                for (int x = 0; x < static_cast<int>(tr.position.x) - left; ++x) {
                    const int ox = x0 + left + x;
                    const int oy = y0 + top + y;
                    if (ox < 0 || oy < 0 || ox >= static_cast<int>(width_) || oy >= static_cast<int>(height_)) continue;
                    const std::size_t texel = ((std::size_t(v) + y) * side + u + x) * 4 + 3;
                    auto& e = expected[std::size_t(oy) * width_ + ox];
                    e = std::max(e, std::to_integer<int>((*built.sprite)[texel]));
                }
        }
    }

    // Red over transparent black: the red channel follows the coverage.
    // Source textures are sampled with anisotropic filtering, which on
    // llvmpipe spreads a texel slightly into its neighbours even at 1:1, so
    // pixels are compared where their whole neighbourhood agrees: solid ink inside
    // the glyphs (a few stroke pixels may lose some to the smear), nothing
    // away from them; and the ink as a whole must weigh and sit the same.
    void expect_coverage(const std::vector<std::byte>& out, const std::vector<int>& expected,
                         const std::string& what) const {
        auto expected_at = [&](int x, int y) { return expected[std::size_t(y) * width_ + x]; };
        auto neighbourhood = [&](int x, int y, auto&& test) {
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (!test(expected_at(x + dx, y + dy))) return false;
            return true;
        };
        double want_sum = 0, got_sum = 0, want_x = 0, got_x = 0, want_y = 0, got_y = 0;
        int solid = 0, blank = 0, wrong = 0;
        for (int y = 1; y + 1 < static_cast<int>(height_); ++y)
            for (int x = 1; x + 1 < static_cast<int>(width_); ++x) {
                const int want = expected_at(x, y);
                const auto got = pixel(out, width_, x, y);
                want_sum += want;
                got_sum += got[2];
                want_x += double(want) * x;
                got_x += double(got[2]) * x;
                want_y += double(want) * y;
                got_y += double(got[2]) * y;
                if (got[0] > 2 || got[1] > 2) ++wrong;
                if (neighbourhood(x, y, [](int e) { return e == 255; })) {
                    ++solid;
                    if (got[2] < 250 || got[3] < 250) ++wrong;
                } else if (neighbourhood(x, y, [](int e) { return e == 0; })) {
                    ++blank;
                    if (got != kClear) ++wrong;
                }
            }
        EXPECT_GT(solid, 1500) << what << ": the glyphs have solid strokes";
        EXPECT_LE(wrong, solid / 100) << what << ": of " << solid << " solid and " << blank << " blank pixels";
        EXPECT_NEAR(got_sum / want_sum, 1.0, 0.05) << what << ": the ink weighs what the coverage does";
        // Within half a pixel: the filtering smears a little to one side.
        EXPECT_NEAR(got_x / got_sum, want_x / want_sum, 0.5) << what << ": the ink sits where the quads put it";
        EXPECT_NEAR(got_y / got_sum, want_y / want_sum, 0.5) << what;
    }

    // A red text source of `font_size` in a w × h box.
    static studio::source::TextSource& red_text(GraphFixture& f, const std::string& id, std::uint32_t w,
                                                std::uint32_t h, std::string text, float font_size) {
        auto& s = text_of(f.text(id, w, h));
        s.text = std::move(text);
        s.font_size = font_size;
        s.font_color = {1.0f, 0.0f, 0.0f, 1.0f};
        return s;
    }
};

TEST_F(TextSources, ATextNodeDrawsItsGlyphCoverageInPlace) {
    GraphFixture f;
    f.scene("main");
    const auto& title = red_text(f, "title", 420, 140, "Hgjé", 120.0f);
    constexpr int kX = 300;
    constexpr int kY = 400;
    f.place("n", "title").in("main").at(kX, kY);
    main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();

    const auto built = built_again(title);
    ASSERT_EQ(built.vertices().size(), 16u);
    std::vector<int> expected(std::size_t{width_} * height_, 0);
    add_coverage(expected, built, kX, kY);
    expect_coverage(out, expected, "Hgjé");
}

// Texts share one texture per atlas page: a glyph new to the page is
// written into that texture, which stays the one every text draws from.
TEST_F(TextSources, TextsShareOneAtlasTextureThatNewGlyphsAreWrittenInto) {
    auto fixture = [](const std::string& second) {
        GraphFixture f;
        f.scene("main");
        red_text(f, "one", 900, 200, "Hello", 100.0f);
        red_text(f, "two", 900, 200, second, 100.0f);
        f.place("n1", "one").in("main").at(100, 100);
        f.place("n2", "two").in("main").at(100, 500);
        return f;
    };
    auto& canvas = main_canvas(studio_of(fixture("Hole")));
    frame();
    auto& textures = canvas.renderer.resources.textures;
    const gpu::Texture shared = textures.at("one").texture();
    EXPECT_TRUE(textures.at("two").texture() == shared) << "one texture for both texts";

    // "Help!" brings two glyphs the page lacks.
    const auto changed = fixture("Help!");
    const auto& help = text_of(*changed.graph.source_opt("two"));
    const auto pages = brush_->brush().atlas().pages_opened();
    ASSERT_TRUE(textures.at("two").update_from_text_source(help, *brush_, device_, queue(),
                                                           pipeline_->bind_group_layouts().texture));
    EXPECT_TRUE(textures.at("two").texture() == shared) << "the glyphs are written into the texture in place";
    EXPECT_TRUE(textures.at("one").texture() == shared);
    EXPECT_EQ(brush_->brush().atlas().pages_opened(), pages);
    canvas.studio = std::make_shared<const StudioState>(studio_of(changed));
    frame();
    const auto out = output_pixels();

    const auto one = built_again(text_of(*changed.graph.source_opt("one")));
    const auto two = built_again(help);
    ASSERT_EQ(one.atlas, two.atlas);
    auto on_gpu = device_.read_texture(shared);
    ASSERT_TRUE(on_gpu) << on_gpu.error().message();
    EXPECT_TRUE(*on_gpu == *two.sprite) << "the texture holds every glyph of the page";
    // Both texts as their quads place the page's glyphs: the changed one
    // laid out anew, the other as it was.
    std::vector<int> expected(std::size_t{width_} * height_, 0);
    add_coverage(expected, one, 100, 100);
    add_coverage(expected, two, 100, 500);
    expect_coverage(out, expected, "Hello and Help!");
}

// New quads over glyphs the atlas texture has already: the texture stays
// as it was, and the canvas is still drawn anew with the new text.
TEST_F(TextSources, ANewTextOfGlyphsTheAtlasHasIsDrawnAnew) {
    auto fixture = [](const std::string& text) {
        GraphFixture f;
        f.scene("main");
        red_text(f, "title", 900, 200, text, 100.0f);
        f.place("n", "title").in("main").at(100, 300);
        return f;
    };
    auto& canvas = main_canvas(studio_of(fixture("Hello")));
    frame();
    auto& resource = canvas.renderer.resources.textures.at("title");
    const auto content = resource.texture().content_version();
    // Each glyph where it was, one fewer.
    const auto changed = fixture("Hell");
    const auto& text = text_of(*changed.graph.source_opt("title"));
    ASSERT_TRUE(
        resource.update_from_text_source(text, *brush_, device_, queue(), pipeline_->bind_group_layouts().texture));
    EXPECT_EQ(resource.texture().content_version(), content) << "no glyph to write";
    frame();
    std::vector<int> expected(std::size_t{width_} * height_, 0);
    add_coverage(expected, built_again(text), 100, 300);
    expect_coverage(output_pixels(), expected, "Hell");
}

// A text whose glyphs do not fit the page the others use goes to a fresh,
// larger page with a texture of its own; every text still draws right.
TEST_F(TextSources, ATextTheAtlasPageCannotHoldGoesToAFreshPageAndAllDrawRight) {
    GraphFixture f;
    f.scene("main");
    const auto& small = red_text(f, "small", 600, 200, "Hgjé", 120.0f);
    // Fifty-two glyphs of 300 pixels fill more than a usual page.
    const auto& big =
        red_text(f, "big", 1900, 2400, "ABCDEF GHIJKL MNOPQR STUVWX YZabcd efghij klmnop qrstuv wxyz", 300.0f);
    f.place("s", "small").in("main").at(50, 20);
    f.place("b", "big").in("main").at(0, 250);
    // The small text is laid out first and opens the first page.
    brush_.emplace();
    ASSERT_TRUE(built_again(small).atlas);
    auto& canvas = main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();

    auto& textures = canvas.renderer.resources.textures;
    EXPECT_FALSE(textures.at("big").texture() == textures.at("small").texture());
    EXPECT_GT(textures.at("big").width(), text_renderer::GlyphAtlas::kPageSize);
    EXPECT_EQ(textures.at("small").width(), text_renderer::GlyphAtlas::kPageSize);
    const auto small_built = built_again(small);
    const auto big_built = built_again(big);
    EXPECT_NE(small_built.atlas, big_built.atlas);
    std::vector<int> expected(std::size_t{width_} * height_, 0);
    add_coverage(expected, small_built, 50, 20);
    add_coverage(expected, big_built, 0, 250);
    expect_coverage(out, expected, "a small and a big text");
}

// A changed text is written into the texture and buffers its source has
// and draws what a texture made afresh for it draws.
TEST_F(TextSources, AChangedTextIsLaidOutIntoTheResourceItHas) {
    struct Case {
        const char* name;
        std::string text;
        float font_size;
    };
    const std::vector<Case> cases{
        {"fewer glyphs, the same sprite size", "Wx", 60.0f},
        {"more glyphs than the buffers hold", "Hgjé Wxyz, quick brown fox", 40.0f},
        {"a larger sprite", "Hgjé WXYZ 0123456789 abcdefghijklmnop", 110.0f},
    };
    auto fixture = [](const std::string& text, float font_size) {
        GraphFixture f;
        f.scene("main");
        auto& title = text_of(f.text("title", 1800, 300));
        title.text = text;
        title.font_size = font_size;
        title.font_color = {0.9f, 0.3f, 0.1f, 1.0f};
        f.place("n", "title").in("main").at(50, 400);
        return f;
    };
    const auto& layout = pipeline_->bind_group_layouts().texture;
    for (const auto& c : cases) {
        state_.canvases.clear();
        auto& canvas = main_canvas(studio_of(fixture("Hgjé", 60.0f)));
        frame();
        auto& resource = canvas.renderer.resources.textures.at("title");
        const gpu::Texture before = resource.texture();
        const std::uint32_t side = resource.width();
        auto changed = fixture(c.text, c.font_size);
        const auto& text = text_of(*changed.graph.source_mut("title").value());
        ASSERT_TRUE(resource.update_from_text_source(text, *brush_, device_, queue(), layout)) << c.name;
        if (resource.width() == side) EXPECT_TRUE(resource.texture() == before) << c.name << ": written in place";
        canvas.studio = std::make_shared<const StudioState>(studio_of(changed));
        frame();
        const auto updated = output_pixels();

        state_.canvases.clear();
        main_canvas(studio_of(changed));
        frame();
        const auto fresh = output_pixels();
        ASSERT_EQ(updated.size(), fresh.size());
        std::size_t differing = 0;
        std::size_t lit = 0;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            if (updated[i] != fresh[i]) ++differing;
            if (i % 4 == 3 && fresh[i] != std::byte{0}) ++lit;
        }
        EXPECT_EQ(differing, 0u) << c.name;
        EXPECT_GT(lit, 100u) << c.name << ": the text is drawn";
    }
}

TEST_F(TextSources, TextBuildsFailWithTheBrushErrorOrWithoutABrush) {
    GraphFixture f;
    auto& narrow = text_of(f.text("narrow", 40, 100));
    narrow.text = "WWWW";
    narrow.font_size = 60.0f;
    narrow.font_color = {1, 1, 1, 1};
    const auto& source = *f.graph.source_opt("narrow");
    const auto& layouts = pipeline_->bind_group_layouts();
    auto no_brush = texture::TextureResource::create_from_source(source, device_, queue(), layouts.texture);
    ASSERT_FALSE(no_brush);
    EXPECT_EQ(no_brush.error().message(), "Brush should be initialized");

    ge::passes::glyphon_brush::GlyphonBrush brush;
    auto refused = texture::TextureResource::create_from_source(source, device_, queue(), layouts.texture, &brush);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "build_section error: Prepare error: glyph is out of bounds");

    narrow.text = "";
    auto empty = texture::TextureResource::create_from_source(*f.graph.source_opt("narrow"), device_, queue(),
                                                              layouts.texture, &brush);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->vertices().empty());
    EXPECT_EQ(empty->width(), text_renderer::GlyphAtlas::kPageSize);
}

TEST_F(TextSources, MeasuresAndFitsTextsForTheEngine) {
    ge::passes::glyphon_brush::GlyphonBrush brush;
    const std::array<float, 4> white{1, 1, 1, 1};
    const auto max = device_.limits().max_texture_dimension_2d;
    auto first = tm::calculate_unbounded_text_size(brush, max,
                                                   {.font_size = 40, .text_color = white, .key = "m", .text = "Hello"});
    ASSERT_TRUE(first) << first.error().message();
    const auto builds = brush.brush().builds();
    auto second = tm::calculate_unbounded_text_size(
        brush, max, {.font_size = 40, .text_color = white, .key = "m", .text = "Hello"});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(brush.brush().builds(), builds) << "the second answer comes from the cache";
    EXPECT_EQ(first->id, "m");
    EXPECT_GT(first->width, 60u);

    auto empty = tm::calculate_adaptive_text_size(
        brush, max, {.text_color = white, .box_width = 400, .box_height = 100, .key = "e", .text = ""});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (shared_lib::fonts::SectionSize{"e", 0, 0, 1.0f}));
    auto fitted = tm::calculate_adaptive_text_size(
        brush, max, {.text_color = white, .box_width = 400, .box_height = 100, .key = "f", .text = "Title"});
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->height, 100u);
    EXPECT_LE(fitted->width, 400u);
    EXPECT_GT(fitted->font_size, 50.0f);

    auto bad =
        tm::calculate_unbounded_text_size(brush, max, {.font_size = std::nanf(""), .text_color = white, .text = "x"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Prepare error: font size must be a finite number above 0");
}

TEST_F(TextSources, ListsAndResolvesTheInstalledFonts) {
    const ge::passes::glyphon_brush::GlyphonBrush brush;
    const auto families = tm::get_system_fonts(brush, "en");
    std::vector<std::string> names;
    for (const auto& family : families) names.push_back(family.get_name("en"));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    const auto inter = std::find(names.begin(), names.end(), "Inter");
    const auto display = std::find(names.begin(), names.end(), "Inter Display");
    ASSERT_NE(inter, names.end());
    ASSERT_NE(display, names.end());
    EXPECT_LT(inter, display) << "a name that is a prefix of another comes first";

    EXPECT_EQ(tm::sanitize_font_query(brush, FontQuery{.family_name = "Missing"}), std::nullopt);
    const FontQuery bold{.family_name = "Inter", .weight = shared_lib::fonts::FontWeight::Bold};
    EXPECT_EQ(tm::sanitize_font_query(brush, bold), bold);
}

}  // namespace

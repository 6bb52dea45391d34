// Text sources drawn by the render core, and the engine's text answers.
//
// The expected picture of a text node is made on the CPU from the section
// the brush built (FreeType's coverage in the sprite, placed by the glyph
// quads), so nothing here depends on a stored image.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// Two hundred texts of one face and size share one atlas page and are
// drawn with one draw, each where its quads put it; a frame in which no
// text changed writes nothing: no glyph, no quad, no placement.
TEST_F(TextSources, TwoHundredTextsShareOneAtlasPageAndOneDraw) {
    constexpr int kTexts = 200;
    GraphFixture f;
    f.scene("main");
    std::vector<std::pair<std::string, std::pair<int, int>>> placed;
    for (int i = 0; i < kTexts; ++i) {
        const std::string id = "t" + std::to_string(i);
        red_text(f, id, 190, 54, "H" + std::to_string(i * 7 % 1000), 48.0f);
        const int x = (i % 10) * 192;
        const int y = (i / 10) * 54;
        f.place("n" + std::to_string(i), id).in("main").at(float(x), float(y));
        placed.push_back({id, {x, y}});
    }
    auto& canvas = main_canvas(studio_of(f));
    auto& textures = canvas.renderer.resources.textures;
    const auto page = textures.at("t0").atlas();
    ASSERT_TRUE(page);
    for (const auto& [id, at] : placed) ASSERT_EQ(textures.at(id).atlas(), page) << id << ": one page for all";
    const auto& counters = canvas.renderer.resources.text_batches.counters();
    frame();
    EXPECT_EQ(counters.draws, 1u) << "one draw for all of them";
    EXPECT_EQ(counters.texts_written, std::uint64_t{kTexts});
    const auto out = output_pixels();
    std::vector<int> expected(std::size_t{width_} * height_, 0);
    for (const auto& [id, at] : placed)
        add_coverage(expected, built_again(text_of(*f.graph.source_opt(id))), at.first, at.second);
    expect_coverage(out, expected, "200 texts");

    const auto atlas_writes = brush_->atlas_writes();
    const auto slot_writes = counters.slot_writes;
    const auto builds = brush_->brush().builds();
    ++state_.changes;
    frame();
    EXPECT_EQ(counters.draws, 2u);
    EXPECT_EQ(counters.texts_written, std::uint64_t{kTexts}) << "no quad written again";
    EXPECT_EQ(counters.slot_writes, slot_writes) << "no placement written again";
    EXPECT_EQ(brush_->atlas_writes(), atlas_writes) << "no glyph written again";
    EXPECT_EQ(brush_->brush().builds(), builds) << "nothing laid out again";
    EXPECT_TRUE(output_pixels() == out);
}

// A text that changes is drawn with its new text in the next frame; only
// its quads are written, and only its new glyphs, while the texts beside it
// in the same draw cost nothing.
TEST_F(TextSources, AChangedTextIsDrawnAtOnceAndTheOthersCostNoUpload) {
    auto fixture = [](const std::string& middle) {
        GraphFixture f;
        f.scene("main");
        red_text(f, "one", 900, 200, "Hello", 100.0f);
        red_text(f, "two", 900, 200, middle, 100.0f);
        red_text(f, "three", 900, 200, "World", 100.0f);
        f.place("n1", "one").in("main").at(100, 50);
        f.place("n2", "two").in("main").at(100, 400);
        f.place("n3", "three").in("main").at(100, 750);
        return f;
    };
    const auto& layout = pipeline_->bind_group_layouts().texture;
    auto& canvas = main_canvas(studio_of(fixture("Hello")));
    frame();
    const auto& counters = canvas.renderer.resources.text_batches.counters();
    ASSERT_EQ(counters.texts_written, 3u);
    auto expect_drawn = [&](const GraphFixture& f, const std::string& what) {
        std::vector<int> expected(std::size_t{width_} * height_, 0);
        add_coverage(expected, built_again(text_of(*f.graph.source_opt("one"))), 100, 50);
        add_coverage(expected, built_again(text_of(*f.graph.source_opt("two"))), 100, 400);
        add_coverage(expected, built_again(text_of(*f.graph.source_opt("three"))), 100, 750);
        expect_coverage(output_pixels(), expected, what);
    };

    struct Case {
        const char* name;
        std::string text;
        // Only the changed text's quads are written while the batch keeps
        // its shape (as many quads as before); otherwise the batch is
        // written anew.
        std::uint64_t texts_written;
        bool new_glyphs;
    };
    const std::vector<Case> cases{
        {"the glyphs of the text below it", "World", 1, false},
        {"as many glyphs, one new", "Hallo", 1, true},
        {"more glyphs", "Hello there", 3, true},
    };
    for (const auto& c : cases) {
        const auto changed = fixture(c.text);
        const auto& text = text_of(*changed.graph.source_opt("two"));
        const auto written = counters.texts_written;
        const auto atlas_writes = brush_->atlas_writes();
        ASSERT_TRUE(canvas.renderer.resources.textures.at("two").update_from_text_source(text, *brush_, device_,
                                                                                         queue(), layout));
        canvas.studio = std::make_shared<const StudioState>(studio_of(changed));
        frame();
        EXPECT_EQ(counters.texts_written - written, c.texts_written) << c.name;
        EXPECT_EQ(brush_->atlas_writes() - atlas_writes, c.new_glyphs ? 1u : 0u) << c.name;
        expect_drawn(changed, c.name);
    }
}

// A run of texts is cut by anything else drawn between them: each part is
// drawn in its place in the order, so a shape between two texts covers the
// first and lies under the second. A text the node shader must crop is
// drawn by it, as before.
TEST_F(TextSources, TextsAroundOtherNodesKeepTheirPlaceInTheOrder) {
    GraphFixture f;
    f.scene("main");
    red_text(f, "under", 900, 200, "Hello", 100.0f);
    red_text(f, "over", 900, 200, "Hello", 100.0f);
    red_text(f, "fitted", 900, 200, "Hello", 100.0f);
    auto& shape = *f.shape("box", 1000, 500).as<studio::source::ShapeSource>();
    shape.color = {0.0f, 1.0f, 0.0f};
    f.place("n1", "under").in("main").at(100, 100).order(4);
    f.place("n2", "box").in("main").at(50, 50).order(3);
    f.place("n3", "over").in("main").at(100, 300).order(2);
    f.place("n4", "fitted").in("main").at(100, 700).order(1).crop(studio::node::CropFit{});
    auto& canvas = main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    const auto& counters = canvas.renderer.resources.text_batches.counters();
    EXPECT_EQ(counters.draws, 2u) << "the texts before and after the shape, the fitted one on its own";

    // Inside the shape only the text over it shows: red on green where its
    // coverage is full, green elsewhere.
    std::vector<int> over(std::size_t{width_} * height_, 0);
    add_coverage(over, built_again(text_of(*f.graph.source_opt("over"))), 100, 300);
    int red = 0, green = 0, wrong = 0;
    for (int y = 50; y < 550; ++y)
        for (int x = 50; x < 1050; ++x) {
            const auto got = pixel(out, width_, x, y);
            const int want = over[std::size_t(y) * width_ + x];
            if (want == 255) (near(got, kRed, 8) ? ++red : ++wrong);
            if (want == 0) (near(got, kGreen, 2) ? ++green : ++wrong);
        }
    EXPECT_GT(red, 1500);
    EXPECT_GT(green, 300000) << "the text under the shape does not show through";
    EXPECT_LE(wrong, red / 50);
    std::vector<int> fitted(std::size_t{width_} * height_, 0);
    add_coverage(fitted, built_again(text_of(*f.graph.source_opt("fitted"))), 100, 700);
    std::vector<std::byte> below(out.size(), std::byte{0});
    for (int y = 600; y < static_cast<int>(height_); ++y)
        std::memcpy(&below[std::size_t(y) * width_ * 4], &out[std::size_t(y) * width_ * 4], std::size_t{width_} * 4);
    expect_coverage(below, fitted, "the fitted text");
}

// An atlas filled past its budget lets its least recently used page go;
// every text shown is still drawn right, also one laid out again after its
// page went, which is drawn from the page it is on now.
TEST_F(TextSources, AnAtlasFilledPastItsBudgetEvictsAndStillDrawsEveryText) {
    // Twenty-four texts of thirteen capitals each, at twelve sizes: glyphs
    // enough for more than a page of the usual side. Drawn at half their size in
    // two columns, so that all of them fit the output.
    GraphFixture f;
    f.scene("main");
    std::vector<std::string> ids;
    float y = 0.0f;
    for (int size = 40; size <= 150; size += 10) {
        for (int column = 0; column < 2; ++column) {
            const std::string id = "t" + std::to_string(size) + "_" + std::to_string(column);
            red_text(f, id, 1900, 2 * static_cast<std::uint32_t>(size), column == 0 ? "ABCDEFGHIJKLM" : "NOPQRSTUVWXYZ",
                     float(size));
            f.place("n" + id, id).in("main").at(float(column) * 960.0f, y).scale(0.5f, 0.5f);
            ids.push_back(id);
        }
        y += float(size) * 0.5f;
    }
    auto differing = [](const std::vector<std::byte>& a, const std::vector<std::byte>& b) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::abs(std::to_integer<int>(a[i]) - std::to_integer<int>(b[i])) > 2) ++n;
        return n;
    };
    // The picture with an atlas that keeps every page.
    main_canvas(studio_of(f));
    frame();
    const auto kept = output_pixels();
    ASSERT_GE(brush_->brush().atlas().pages_opened(), 2u) << "the texts need more than a page";
    ASSERT_EQ(brush_->brush().atlas().pages_evicted(), 0u);

    // Room for one page of the usual side.
    brush_.emplace(std::size_t{text_renderer::GlyphAtlas::kPageSize} * text_renderer::GlyphAtlas::kPageSize * 4);
    state_.canvases.clear();
    auto& canvas = main_canvas(studio_of(f));
    frame();
    const auto& atlas = brush_->brush().atlas();
    const auto evicted = atlas.pages_evicted();
    EXPECT_GE(evicted, 1u);
    EXPECT_LE(atlas.held_bytes(), atlas.budget());
    EXPECT_TRUE(brush_->brush().sections().peek(ids.front())->needs_build()) << "its page went";
    EXPECT_LE(differing(output_pixels(), kept), kept.size() / 1000) << "every text as with every page kept";

    auto& first = canvas.renderer.resources.textures.at(ids.front());
    const gpu::Texture before = first.texture();
    ASSERT_TRUE(first.update_from_text_source(text_of(*f.graph.source_opt(ids.front())), *brush_, device_, queue(),
                                              pipeline_->bind_group_layouts().texture));
    EXPECT_FALSE(first.texture() == before) << "laid out on a page the atlas holds";
    EXPECT_FALSE(brush_->brush().sections().peek(ids.front())->needs_build());
    EXPECT_LE(atlas.held_bytes(), atlas.budget());
    ++state_.changes;
    frame();
    EXPECT_LE(differing(output_pixels(), kept), kept.size() / 1000) << "after the first text was laid out again";
}

// The pixels of two frames that differ by more than `tolerance` in a channel.
std::size_t pixels_apart(const std::vector<std::byte>& a, const std::vector<std::byte>& b, int tolerance) {
    if (a.size() != b.size()) return std::max(a.size(), b.size()) / 4;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c)
            if (std::abs(std::to_integer<int>(a[i + c]) - std::to_integer<int>(b[i + c])) > tolerance) {
                ++n;
                break;
            }
    return n;
}

// A run of texts drawn the same way two frames in a row is drawn from the
// next on as its layer, one quad, with the pixels its glyphs gave over the
// picture under it; a frame of it lays out, writes and uploads nothing. A
// text that changes, moves or fades is drawn so in the very next frame, glyph
// by glyph, and its run is layered again once it holds still.
TEST_F(TextSources, AnUnchangedRunIsDrawnAsItsLayerAndAChangeShowsAtOnce) {
    struct Look {
        const char* name;
        std::string middle;
        float x;
        float alpha;
    };
    const std::vector<Look> looks{
        {"as first drawn", "Hello", 100.0f, 1.0f},
        {"a new text", "Hallo there", 100.0f, 1.0f},
        {"moved", "Hallo there", 260.0f, 1.0f},
        {"faded over the box", "Hallo there", 260.0f, 0.5f},
    };
    auto fixture = [](const Look& look) {
        GraphFixture f;
        f.scene("main");
        auto& box = *f.shape("box", 1000, 500).as<studio::source::ShapeSource>();
        box.color = {0.0f, 1.0f, 0.0f};
        f.place("nb", "box").in("main").at(50, 200).order(10);
        red_text(f, "one", 900, 200, "Hello", 100.0f);
        red_text(f, "two", 900, 200, look.middle, 100.0f);
        red_text(f, "three", 900, 200, "World", 100.0f);
        f.place("n1", "one").in("main").at(100, 50).order(3);
        f.place("n2", "two").in("main").at(look.x, 400).order(2).alpha(look.alpha);
        f.place("n3", "three").in("main").at(100, 750).order(1);
        return f;
    };
    // Each look as a canvas's first frame draws it, glyph by glyph.
    std::vector<std::vector<std::byte>> drawn;
    for (const auto& look : looks) {
        state_.canvases.clear();
        main_canvas(studio_of(fixture(look)));
        frame();
        drawn.push_back(output_pixels());
    }
    state_.canvases.clear();
    auto& canvas = main_canvas(studio_of(fixture(looks[0])));
    const auto& batches = canvas.renderer.resources.text_batches;
    const auto& counters = batches.counters();
    const auto& layout = pipeline_->bind_group_layouts().texture;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        const auto& look = looks[i];
        if (i > 0) {
            const auto changed = fixture(look);
            ASSERT_TRUE(canvas.renderer.resources.textures.at("two").update_from_text_source(
                text_of(*changed.graph.source_opt("two")), *brush_, device_, queue(), layout));
            canvas.studio = std::make_shared<const StudioState>(studio_of(changed));
        }
        const auto layered = counters.layer_draws;
        ++state_.changes;
        frame();
        EXPECT_EQ(counters.layer_draws, layered) << look.name << ": drawn glyph by glyph at once";
        EXPECT_EQ(pixels_apart(output_pixels(), drawn[i], 0), 0u) << look.name;
        ++state_.changes;
        frame();
        EXPECT_EQ(counters.layer_draws, layered) << look.name << ": the layer is drawn after this frame";

        const auto written = counters.texts_written;
        const auto slots = counters.slot_writes;
        const auto atlas_writes = brush_->atlas_writes();
        const auto builds = brush_->brush().builds();
        const auto fills = counters.layer_fills;
        for (int held = 1; held <= 2; ++held) {
            ++state_.changes;
            frame();
            EXPECT_EQ(counters.layer_draws, layered + held) << look.name << ": one quad for the run";
            // Premultiplied texels, rounded once more than the glyphs' blend.
            EXPECT_EQ(pixels_apart(output_pixels(), drawn[i], 1), 0u) << look.name << " from the layer";
        }
        EXPECT_EQ(counters.layer_fills, fills) << look.name << ": the layer is drawn once";
        EXPECT_EQ(counters.texts_written, written) << look.name;
        EXPECT_EQ(counters.slot_writes, slots) << look.name;
        EXPECT_EQ(brush_->atlas_writes(), atlas_writes) << look.name;
        EXPECT_EQ(brush_->brush().builds(), builds) << look.name << ": nothing laid out";
    }
    EXPECT_LE(batches.layer_bytes(), batches.layer_budget());
}

// The layers of a canvas keep within their budget whatever the number of
// runs (each text here is one, cut from the next by a shape): the runs past
// it are drawn glyph by glyph, and every text shows as its glyphs draw it.
TEST_F(TextSources, TextLayersKeepWithinTheirBudget) {
    constexpr int kRuns = 6;
    GraphFixture f;
    f.scene("main");
    for (int i = 0; i < kRuns; ++i) {
        const std::string n = std::to_string(i);
        red_text(f, "t" + n, 900, 160, "Hello", 80.0f);
        f.place("n" + n, "t" + n).in("main").at(float(i % 2) * 960.0f, float(i / 2) * 300.0f).order(2 * i + 1);
        auto& box = *f.shape("b" + n, 40, 40).as<studio::source::ShapeSource>();
        box.color = {0.0f, 1.0f, 0.0f};
        f.place("nb" + n, "b" + n)
            .in("main")
            .at(float(i % 2) * 960.0f + 800.0f, float(i / 2) * 300.0f + 200.0f)
            .order(2 * i);
    }
    auto& canvas = main_canvas(studio_of(f));
    auto& resources = canvas.renderer.resources;
    for (int i = 0; i < 3; ++i) {
        ++state_.changes;
        frame();
    }
    const auto out = output_pixels();
    ASSERT_EQ(resources.text_batches.counters().layer_draws, std::uint64_t{kRuns}) << "every run from its layer";
    const std::size_t all = resources.text_batches.layer_bytes();
    ASSERT_GT(all, 0u);

    // Room for two of the six layers, all of one size.
    resources.text_batches = ge::passes::text_batch::TextBatches(all / kRuns * 2);
    const auto& batches = resources.text_batches;
    for (int i = 0; i < 4; ++i) {
        ++state_.changes;
        frame();
        EXPECT_LE(batches.layer_bytes(), batches.layer_budget()) << "frame " << i;
        EXPECT_EQ(pixels_apart(output_pixels(), out, 1), 0u) << "frame " << i;
    }
    EXPECT_EQ(batches.layer_bytes(), batches.layer_budget());
    EXPECT_EQ(batches.counters().layer_fills, 2u) << "two layers, drawn once each";
    EXPECT_EQ(batches.counters().layer_draws, 4u) << "two runs from their layers in each of the last two frames";
    EXPECT_EQ(batches.counters().draws, std::uint64_t{4 * kRuns});
}

// A cropped text shows only its cropped part, stretched over its node as an
// image's would be: here its right half over the whole node, which is what
// the whole text shows drawn at twice its width and half of it to the left.
TEST_F(TextSources, ACroppedTextShowsOnlyItsCroppedPart) {
    const std::string words = "HIHIHIH";
    // Measured and laid out as the engine does, without bounds: the box is
    // the ink's, lower than a line.
    brush_.emplace();
    const auto max = device_.limits().max_texture_dimension_2d;
    auto size = tm::calculate_unbounded_text_size(
        *brush_, max, {.font_size = 100.0f, .text_color = {1.0f, 0.0f, 0.0f, 1.0f}, .text = words});
    ASSERT_TRUE(size) << size.error().message();
    for (const char* id : {"cropped", "whole"})
        ASSERT_TRUE(
            brush_->build_section(id, words, 100.0f, {1.0f, 0.0f, 0.0f, 1.0f}, std::nullopt, std::nullopt, max));
    const int w = static_cast<int>(size->width);
    const int h = static_cast<int>(size->height);
    constexpr int kX = 600;
    GraphFixture f;
    f.scene("main");
    red_text(f, "cropped", size->width, size->height, words, 100.0f);
    red_text(f, "whole", size->width, size->height, words, 100.0f);
    f.place("nc", "cropped").in("main").at(kX, 100).crop(studio::node::UserCrop{.left = 0.5f});
    f.place("nw", "whole").in("main").at(float(kX - w), 500).scale(2.0f, 1.0f);
    auto& canvas = main_canvas(studio_of(f));
    frame();
    const auto out = output_pixels();
    EXPECT_EQ(canvas.renderer.resources.text_batches.counters().picture_fills, 1u) << "the cropped text's picture";

    double cropped_ink = 0, whole_ink = 0;
    int apart = 0, inked = 0, stray = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < static_cast<int>(width_); ++x) {
            const int got = pixel(out, width_, x, 100 + y)[2];
            if (x < kX || x >= kX + w) {
                if (got > 2) ++stray;
                continue;
            }
            const int want = pixel(out, width_, x, 500 + y)[2];
            cropped_ink += got;
            whole_ink += want;
            if (want > 128) ++inked;
            if (std::abs(got - want) > 64) ++apart;
        }
    EXPECT_EQ(stray, 0) << "nothing of the text outside its node";
    ASSERT_GT(inked, 2000);
    EXPECT_NEAR(cropped_ink / whole_ink, 1.0, 0.03) << "the right half's ink";
    // Stretched, the picture's texels blend with their neighbours in the
    // text, a glyph's in the atlas with the next glyph there: the edges of
    // the strokes differ a little (a crop of the first glyph alone leaves
    // more pixels apart than there is ink).
    EXPECT_LE(apart, inked / 20) << "where the whole text's right half lies";
}

// Pictures share the layers' budget: past it a text is drawn glyph by glyph
// (a fitted one as its picture would show it), and the pictures held never
// pass the budget.
TEST_F(TextSources, TextPicturesKeepWithinTheBudget) {
    constexpr int kTexts = 4;
    constexpr std::uint32_t kW = 400;
    constexpr std::uint32_t kH = 150;
    GraphFixture f;
    f.scene("main");
    for (int i = 0; i < kTexts; ++i) {
        const std::string n = std::to_string(i);
        red_text(f, "t" + n, kW, kH, "Hi " + n, 80.0f);
        f.place("n" + n, "t" + n).in("main").at(100.0f, 50.0f + 200.0f * float(i)).crop(studio::node::CropFit{});
    }
    auto& canvas = main_canvas(studio_of(f));
    auto& resources = canvas.renderer.resources;
    frame();
    const auto all = output_pixels();
    ASSERT_EQ(resources.text_batches.counters().picture_fills, std::uint64_t{kTexts});

    resources.text_batches = ge::passes::text_batch::TextBatches(std::size_t{kW} * kH * 4 * 2);
    const auto& batches = resources.text_batches;
    for (int i = 0; i < 3; ++i) {
        ++state_.changes;
        frame();
        EXPECT_LE(batches.layer_bytes(), batches.layer_budget()) << "frame " << i;
        EXPECT_EQ(pixels_apart(output_pixels(), all, 2), 0u) << "frame " << i;
    }
    EXPECT_EQ(batches.counters().picture_fills, 2u) << "two pictures, kept while their texts show";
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

// Where a text is drawn from: straight into the active scene, from the
// target of a scene nested one or two levels deep, in the scene a
// transition is leaving, or in a scene nested in that one. Each shows the
// text as the active scene shows it placed directly, pixel for pixel: its
// antialiased edges as bright (a scene's target holds colour premultiplied
// by coverage), and a crop, rounded corners or a border applied to the text
// as a whole rather than to its first glyph.
class TextPlacements : public TextSources {
protected:
    enum class Placement { Direct, OneSceneDeep, TwoScenesDeep, Outgoing, NestedInOutgoing };

    // Scene transitions run for a second; the frame drawn comes half way.
    static constexpr auto kHalfway = 500ms;
    static constexpr float kTransitionShift = 400.0f;  // reference pixels at the end

    // The fixture's "title" text at (300, 400) of whatever holds it, styled
    // by `style`; an outgoing scene half way through `transition`.
    std::vector<std::byte> draw(Placement placement, const std::function<void(graph_test::NodeSpec&)>& style,
                                std::optional<studio::state::AnimationType> transition = std::nullopt,
                                const std::string& words = "Hgjé", std::array<float, 4> colour = {1, 0, 0, 1},
                                float alpha = 1.0f, float shift = 0.0f) {
        GraphFixture f;
        f.scene("main");
        auto& text = red_text(f, "title", 420, 140, words, 120.0f);
        text.font_color = colour;
        std::string holder = "main";
        switch (placement) {
            case Placement::Direct: break;
            case Placement::TwoScenesDeep:
                f.scene("b");
                f.place("n-b", "b").in("main");
                holder = "b";
                [[fallthrough]];
            case Placement::OneSceneDeep:
                f.scene("a");
                f.place("n-a", "a").in(holder);
                holder = "a";
                break;
            case Placement::NestedInOutgoing:
                f.scene("old");
                f.scene("a");
                f.place("n-a", "a").in("old");
                holder = "a";
                break;
            case Placement::Outgoing:
                f.scene("old");
                holder = "old";
                break;
        }
        auto placed = f.place("n", "title").in(holder).at(300.0f + shift, 400.0f).alpha(alpha);
        style(placed);
        state_.canvases.clear();
        auto& canvas = main_canvas(studio_of(f));
        if (placement == Placement::Outgoing || placement == Placement::NestedInOutgoing) {
            canvas.renderer.outgoing_scene = "old";
            if (transition)
                canvas.renderer.animation_composer.add_transitions(
                    {{"old", studio::state::make_transition(*transition, 1000, studio::state::EasingLinear{},
                                                            studio::state::TransitionDirection::Forwards)}},
                    {});
        }
        frame(transition ? std::chrono::nanoseconds(kHalfway) : std::chrono::nanoseconds(16ms));
        return output_pixels();
    }

    static std::size_t inked(const std::vector<std::byte>& out) {
        std::size_t n = 0;
        for (std::size_t i = 3; i < out.size(); i += 4) n += std::to_integer<int>(out[i]) > 64 ? 1 : 0;
        return n;
    }
};

TEST_F(TextPlacements, ATextInANestedOrOutgoingSceneLooksAsPlacedDirectly) {
    namespace node = studio::node;
    struct Look {
        const char* name;
        std::function<void(graph_test::NodeSpec&)> style;
    };
    const std::vector<Look> looks{
        {"plain", [](graph_test::NodeSpec&) {}},
        {"cropped", [](graph_test::NodeSpec& n) { n.crop(node::UserCrop{.left = 0.3f}); }},
        {"rounded",
         [](graph_test::NodeSpec& n) {
             n.graphics().corner_radius = node::CornerRadius{40, 40, 40, 40};
         }},
        {"bordered",
         [](graph_test::NodeSpec& n) {
             n.graphics().border = node::GraphicsNodeBorder{6, {1, 1, 1}};
         }},
    };
    struct Where {
        const char* name;
        Placement placement;
        std::optional<studio::state::AnimationType> transition;
        // What the transition does half way, placed directly.
        float alpha = 1.0f;
        float shift = 0.0f;
    };
    const std::vector<Where> places{
        {"one scene deep", Placement::OneSceneDeep, std::nullopt},
        {"two scenes deep", Placement::TwoScenesDeep, std::nullopt},
        {"in the outgoing scene, sliding", Placement::Outgoing,
         studio::state::AnimationTranslate{{0, 0}, {kTransitionShift, 0}}, 1.0f, kTransitionShift / 2},
        {"in a scene nested in the outgoing scene, sliding", Placement::NestedInOutgoing,
         studio::state::AnimationTranslate{{0, 0}, {kTransitionShift, 0}}, 1.0f, kTransitionShift / 2},
        {"in a scene nested in the outgoing scene, fading", Placement::NestedInOutgoing, studio::state::AnimationFade{},
         0.5f},
    };
    for (const auto& look : looks)
        for (const auto& where : places) {
            const auto direct =
                draw(Placement::Direct, look.style, std::nullopt, "Hgjé", {1, 0, 0, 1}, where.alpha, where.shift);
            const auto shown = draw(where.placement, look.style, where.transition);
            const std::string what = std::string(look.name) + ", " + where.name;
            ASSERT_GT(inked(direct), 4000u) << what << ": the text placed directly";
            EXPECT_EQ(pixels_apart(shown, direct, 2), 0u) << what;
        }
}

// A text's new words or colour show in the scenes that hold it in the very
// next frame; a frame in which nothing changed draws no scene again.
TEST_F(TextPlacements, AChangedTextShowsInItsNestedScenesAtOnce) {
    struct Change {
        const char* name;
        std::string words;
        std::array<float, 4> colour;
    };
    const std::vector<Change> changes{
        {"new words", "Wxyz", {1, 0, 0, 1}},
        {"a new colour", "Hgjé", {0, 1, 0, 1}},
    };
    const auto plain = [](graph_test::NodeSpec&) {};
    const auto cropped = [](graph_test::NodeSpec& n) { n.crop(studio::node::UserCrop{.left = 0.3f}); };
    for (const auto& placement : {Placement::OneSceneDeep, Placement::TwoScenesDeep})
        for (const auto& change : changes)
            for (const bool crop : {false, true}) {
                const std::string what = std::string(change.name) +
                                         (placement == Placement::OneSceneDeep ? ", one scene deep" : ", two deep") +
                                         (crop ? ", cropped" : "");
                const auto style = crop ? std::function<void(graph_test::NodeSpec&)>(cropped) : plain;
                const auto expected = draw(Placement::Direct, style, std::nullopt, change.words, change.colour);
                draw(placement, style);
                auto& canvas = state_.canvases.begin()->second;
                const auto& pre = canvas.renderer.pre_render_resources->resources;
                const auto passes = pre.scene_passes;
                ++state_.changes;
                frame();
                EXPECT_EQ(pre.scene_passes, passes) << what << ": nothing changed yet";

                auto changed = *canvas.studio;
                auto& text = *changed.graph.sources.at("title").as<studio::source::TextSource>();
                text.text = change.words;
                text.font_color = change.colour;
                ASSERT_TRUE(canvas.renderer.resources.textures.at("title").update_from_text_source(
                    text, *brush_, device_, queue(), pipeline_->bind_group_layouts().texture));
                canvas.studio = std::make_shared<const StudioState>(std::move(changed));
                ++state_.changes;
                frame();
                EXPECT_EQ(pixels_apart(output_pixels(), expected, 2), 0u) << what;
            }
}

}  // namespace

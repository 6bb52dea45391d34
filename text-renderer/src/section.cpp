/*
 * Holds one text as arguments, shaped lines and finished quads, and redoes only what a change of
 * arguments touches. The constructor and update shape the text into buffer_; the renderer turns
 * those lines into glyph rectangles, and mark_built makes quads of them. needs_build_ ties the
 * steps together: update raises it, mark_built lowers it, and get_built_data gives an error while
 * it is up.
 */
#include "text_renderer/section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace text_renderer {

namespace {

Metrics metrics_of(float font_size) { return {.font_size = font_size, .line_height = std::ceil(font_size)}; }

bool same_query(const std::optional<FontQuery>& a, const std::optional<FontQuery>& b) { return a == b; }

// NaN and negatives fail the first test and give 0. The float 4294967295.0f is really 2^32, so
// what reaches the cast is below that and fits; a cast out of range would be undefined.
std::uint32_t to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Packs as 0xAARRGGBB: {1, 0, 0, 0.5} has alpha 127.5, rounded to 128, and gives 0x80FF0000.
std::uint32_t pack_color(const std::array<float, 4>& color) {
    auto channel = [](float c) -> std::uint32_t {
        const float v = std::round(c * 255.0f);  // halves away from zero
        return v >= 255.0f ? 255u : v > 0.0f ? static_cast<std::uint32_t>(v) : 0u;
    };
    return channel(color[3]) << 24 | channel(color[0]) << 16 | channel(color[1]) << 8 | channel(color[2]);
}

Attrs attrs_of(const std::optional<FontQuery>& query, std::uint32_t packed_color) {
    Attrs attrs;
    if (query) {
        attrs.family = query->family_name;
        // The enumerator's value counts in hundreds from 100, so 3 becomes 400.
        attrs.weight = 100 * (static_cast<int>(query->weight) + 1);
        attrs.style = query->style;
        attrs.stretch = query->stretch;
    }
    attrs.color = packed_color;
    return attrs;
}

TextSection::TextSection(std::string id, TextSectionArgs args, std::uint32_t max_atlas_size, FontSystem& fonts,
                         std::optional<Bounds> bounds)
    : id_(std::move(id)), renderer_(max_atlas_size), buffer_(metrics_of(args.font_size)), args_(std::move(args)) {
    // Set before the text, so that the shaping below already wraps to the bounds.
    if (bounds) buffer_.set_size(static_cast<float>(bounds->width), static_cast<float>(bounds->height));
    buffer_.set_text(fonts, args_.text, attrs_of(args_.font_query, pack_color(args_.color)));
}

bool TextSection::is_equal(const TextSectionArgs& args) const {
    return args.text == args_.text && args.font_size == args_.font_size && args.color == args_.color &&
           same_query(args.font_query, args_.font_query);
}

void TextSection::update(TextSectionArgs args, FontSystem& fonts) {
    if (is_equal(args)) return;
    // Both flags compare against args_, so they are taken before the move overwrites it. A size
    // change alone sets only new_font, a colour change alone only new_text, and a new query sets
    // both.
    const bool new_font = args.font_size != args_.font_size || !same_query(args.font_query, args_.font_query);
    const bool new_text =
        args.text != args_.text || args.color != args_.color || !same_query(args.font_query, args_.font_query);
    args_ = std::move(args);
    if (new_font) {
        renderer_.empty_atlas();
        // Shapes once below when the text is set again too.
        if (new_text) {
            const auto width = buffer_.width();
            const auto height = buffer_.height();
            buffer_ = LayoutBuffer(metrics_of(args_.font_size));
            buffer_.set_size(width, height);
        } else {
            buffer_.set_metrics(fonts, metrics_of(args_.font_size));
        }
    }
    if (new_text) buffer_.set_text(fonts, args_.text, attrs_of(args_.font_query, pack_color(args_.color)));
    needs_build_ = true;
}

// Needs the renderer's glyphs from a prepare that succeeded. Moves them so that the ink's top left
// corner is the origin: glyphs spanning x 12 to 22 and 25 to 40 get lefts 0 and 13, and a width of
// 28.
void TextSection::mark_built(std::uint64_t revision) {
    const auto& glyphs = renderer_.glyphs();
    float min_x = std::numeric_limits<float>::infinity();
    float min_y = std::numeric_limits<float>::infinity();
    float max_x = -std::numeric_limits<float>::infinity();
    float max_y = -std::numeric_limits<float>::infinity();
    for (const auto& g : glyphs) {
        min_x = std::min(min_x, static_cast<float>(g.x));
        min_y = std::min(min_y, static_cast<float>(g.y));
        max_x = std::max(max_x, static_cast<float>(g.x) + g.width);
        max_y = std::max(max_y, static_cast<float>(g.y) + g.height);
    }
    size_ = glyphs.empty() ? PixelSize{} : PixelSize{to_u32(max_x - min_x), to_u32(max_y - min_y)};
    const auto side = static_cast<float>(renderer_.atlas_size());
    // A new vector for each build, as data handed out earlier may still share the old one.
    auto vertices = std::make_shared<std::vector<GlyphVertex>>();
    vertices->reserve(glyphs.size() * 4);
    for (const auto& g : glyphs) {
        const float left = static_cast<float>(g.x) - min_x;
        const float top = static_cast<float>(g.y) - min_y;
        const float right = left + g.width;
        const float bottom = top + g.height;
        // Page pixels become fractions of the side: atlas_x 256 on a side of 1024 is 0.25.
        const float u_left = g.atlas_x / side;
        const float u_right = u_left + g.width / side;
        const float v_top = g.atlas_y / side;
        const float v_bottom = v_top + g.height / side;
        // Corner order is bottom left, bottom right, top left, top right, with y growing
        // downwards.
        vertices->push_back({{left, bottom, g.depth}, {u_left, v_bottom}});
        vertices->push_back({{right, bottom, g.depth}, {u_right, v_bottom}});
        vertices->push_back({{left, top, g.depth}, {u_left, v_top}});
        vertices->push_back({{right, top, g.depth}, {u_right, v_top}});
    }
    vertices_ = std::move(vertices);
    revision_ = revision;
    needs_build_ = false;
}

std::expected<BuiltSectionData, PrepareError> TextSection::get_built_data() const {
    if (needs_build_) return std::unexpected(PrepareError::SectionNotBuilt);
    const auto side = renderer_.atlas_size();
    return BuiltSectionData{.id = id_,
                            .vertices = vertices_,
                            .atlas = renderer_.page(),
                            .sprite = renderer_.shared_pixels(),
                            .size = size_,
                            .sprite_size = {side, side},
                            .revision = revision_};
}

}  // namespace text_renderer

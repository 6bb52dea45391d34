/*
 * Builds texts into quads and measures them, keeping each as a section in a bounded map so that an
 * unchanged text need not be built again. Both size calculations go through inner_build_section,
 * which checks the numbers, matches the font query to the installed fonts, finds or makes the
 * section, and prepares its glyphs only when a build is due. settle_atlas follows whether that
 * build succeeded, failed or was not needed. The adaptive calculation repeats the whole path for
 * one font size after another.
 */
#include "text_renderer/brush.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/duration.hpp"
#include "shared_lib/utils/rand.hpp"

namespace text_renderer {

namespace log = shared_lib::logging;
using shared_lib::errors::ErrorCode;
using shared_lib::errors::application::create_graphics_error;
using shared_lib::utils::duration::duration_text;

namespace {

// An empty set puts no limit on the request. Otherwise a value the family lacks becomes the lowest
// one in the set's order, which need not be the nearest.
template <typename T>
T resolve(T requested, const std::set<T>& offered) {
    if (offered.empty() || offered.contains(requested)) return requested;
    return *offered.begin();
}

// A slanted style the family lacks is served by its other slanted style.
FontStyle resolve_style(FontStyle requested, const std::set<FontStyle>& offered) {
    const FontStyle other = requested == FontStyle::Italic ? FontStyle::Oblique : FontStyle::Italic;
    if (requested != FontStyle::Normal && !offered.contains(requested) && offered.contains(other)) return other;
    return resolve(requested, offered);
}

// Takes 64 bits so that a 32-bit height can be doubled first: 3,000,000,000 becomes 6,000,000,000
// and is cut to 2,147,483,647 instead of wrapping.
std::int32_t to_i32(std::uint64_t v) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int32_t>::max()));
}

shared_lib::AppError build_error(PrepareError error) {
    return create_graphics_error(ErrorCode::Error, to_string(error));
}

}  // namespace

Brush::Brush(std::size_t section_capacity, std::size_t glyph_capacity, std::size_t atlas_budget)
    : glyph_cache_(glyph_capacity), atlas_(atlas_budget), sections_(section_capacity) {}

// The page is touched before the budget check and passed as the one to keep, so the section just
// built does not lose it here. Sections on an evicted page stay in the map and only ask for a new
// build.
void Brush::settle_atlas(const TextSection& built) {
    const auto& page = built.renderer().page();
    if (!page) return;
    atlas_.touch(*page);
    const auto evicted = atlas_.over_budget(page.get());
    if (evicted.empty()) return;
    sections_.for_each([&](const std::string&, TextSection& section) {
        const auto& on = section.renderer().page();
        if (on && std::ranges::find(evicted, on->id()) != evicted.end()) section.release_atlas();
    });
}

// An unknown family drops the whole query, style and weight included, which leaves the default
// font. For a known one the three properties are settled separately, so together they may describe
// no single installed face.
std::optional<FontQuery> Brush::sanitize_font_query(std::optional<FontQuery> query) const {
    if (!query) return std::nullopt;
    const auto& families = font_system_.families();
    auto it = families.find(query->family_name);
    if (it == families.end()) return std::nullopt;
    const auto& family = it->second;
    query->style = resolve_style(query->style, family.styles);
    query->weight = resolve(query->weight, family.weights);
    query->stretch = resolve(query->stretch, family.stretches);
    return query;
}

std::expected<SectionBuild, PrepareError> Brush::inner_build_section(
    std::optional<std::string> key, std::string_view text, float font_size, std::array<float, 4> color,
    std::optional<FontQuery> font_query, std::optional<Bounds> bounds, std::uint32_t max_atlas_size) {
    if (!std::isfinite(font_size) || !(font_size > 0.0f) || font_size > kMaxFontSize)
        return std::unexpected(PrepareError::InvalidFontSize);
    for (float c : color)
        if (!std::isfinite(c)) return std::unexpected(PrepareError::InvalidColor);

    TextSectionArgs args{.text = std::string(text),
                         .font_query = sanitize_font_query(std::move(font_query)),
                         .color = color,
                         .font_size = font_size};
    // A hit also moves the section to the front, away from the end where entries are dropped. A
    // text without a key never hits; it is stored under a random id and takes up a place like the
    // others.
    TextSection* section = key ? sections_.get(*key) : nullptr;
    if (section == nullptr) {
        std::string id = key ? std::move(*key) : shared_lib::utils::rand::random_id();
        TextSection created(id, std::move(args), max_atlas_size, font_system_, bounds);
        section = &sections_.put(std::move(id), std::move(created));
    } else if (!section->is_equal(args) || section->needs_build()) {
        // Equal arguments also come here while a build is due, as after a failed attempt or the
        // eviction of the section's page.
        section->update(std::move(args), font_system_);
    }

    if (section->needs_build()) {
        // Counted before the attempt, so a failed build uses up a number and no two builds share a
        // revision.
        ++builds_;
        const PrepareArea area{.right = bounds ? bounds->width : std::numeric_limits<std::int32_t>::max(),
                               .bottom = bounds ? bounds->height : std::numeric_limits<std::int32_t>::max()};
        if (auto prepared = section->renderer().prepare(section->buffer(), area, pack_color(section->args().color),
                                                        font_system_, glyph_cache_, atlas_);
            !prepared) {
            // Pages opened for a build that failed count against the budget too.
            settle_atlas(*section);
            return std::unexpected(prepared.error());
        }
        section->mark_built(builds_);
    }
    // Needed on a cache hit too: without the touch, a page that is drawn from but not built on
    // would age and be evicted first.
    settle_atlas(*section);

    auto data = section->get_built_data();
    if (!data) return std::unexpected(data.error());
    std::string info = fmt::format("glyphs={}, atlas_size={}, text_len={}", section->renderer().glyphs().size(),
                                   section->renderer().atlas_size(), section->args().text.size());
    return SectionBuild{std::move(*data), std::move(info)};
}

AppResult<SectionSize> Brush::calculate_unbounded_text_size(std::optional<std::string> key, std::string_view text,
                                                            std::array<float, 4> color,
                                                            std::optional<FontQuery> font_query, float font_size,
                                                            std::uint32_t max_atlas_size) {
    const auto started = std::chrono::steady_clock::now();
    auto built = inner_build_section(std::move(key), text, font_size, color, std::move(font_query), std::nullopt,
                                     max_atlas_size);
    if (!built) return std::unexpected(build_error(built.error()));
    log::debug(kBrushLogTarget, "calculate_unbounded_text_size in {}, {}",
               duration_text(std::chrono::steady_clock::now() - started), built->info);
    return SectionSize{.id = built->data.id,
                       .width = built->data.size.width,
                       .height = built->data.size.height,
                       .font_size = font_size};
}

// Bisects for the size at which the text fills the box height without passing it. `cur` is the
// font size minus one: the first candidate is 500 pixels, followed by 250 if that is too tall (499
// - 250 = 249) or 750 if too short (499 + 250 = 749).
AppResult<SectionSize> Brush::calculate_adaptive_text_size(std::optional<std::string> key, std::string_view text,
                                                           std::array<float, 4> color,
                                                           std::optional<FontQuery> font_query, std::uint32_t box_width,
                                                           std::uint32_t box_height, std::uint32_t max_atlas_size) {
    const auto started = std::chrono::steady_clock::now();
    // Twice the box height leaves room for a text that overflows the box to be laid out and
    // measured as too tall.
    const Bounds bounds{to_i32(box_width), to_i32(std::uint64_t{box_height} * 2)};
    std::uint32_t lo = 0;
    std::uint32_t hi = 999;
    std::uint32_t cur = 499;
    // The last candidate's build; none when it had a glyph out of bounds.
    std::optional<SectionBuild> last;
    std::string last_info;
    while (true) {
        auto built =
            inner_build_section(key, text, static_cast<float>(cur + 1), color, font_query, bounds, max_atlas_size);
        last.reset();
        if (!built && built.error() != PrepareError::GlyphOutOfBounds)
            return std::unexpected(build_error(built.error()));
        if (built) {
            const std::uint32_t h = built->data.size.height;
            last_info = built->info;
            last = std::move(*built);
            if (h > 0 && h < box_height) {
                const auto step = static_cast<std::uint32_t>(std::floor(static_cast<float>(hi - cur) * 0.5f));
                if (step == 0) break;
                lo = cur;
                cur = std::min(hi, cur + step);
                continue;
            }
            if (h == box_height && h > 0) break;
        }
        // Too big, or nothing drawn.
        hi = cur;
        // Rounding up lets the search step back onto `lo` and build it again, so `last` matches
        // the size returned. With lo = 10 and cur = 11 the step is 1; if 10 fits again, the upward
        // step is floor(0.5) = 0 and the loop ends. An empty text walks down to cur = 0.
        const auto step = static_cast<std::uint32_t>(std::ceil(static_cast<float>(cur - lo) * 0.5f));
        if (step == 0) break;
        cur = std::max(lo, cur - step);
    }
    log::debug(kBrushLogTarget, "calculate_adaptive_text_size {} in {}, {}", cur + 1,
               duration_text(std::chrono::steady_clock::now() - started), last_info);
    // These values stand when the last candidate had a glyph out of bounds: the id is the key, or
    // empty without one, and no measured width or height is filled in.
    SectionSize size{.id = key.value_or(""), .font_size = static_cast<float>(cur + 1)};
    if (last) {
        size.id = last->data.id;
        size.width = last->data.size.width;
        size.height = last->data.size.height;
    }
    return size;
}

}  // namespace text_renderer

/*
 * Works out what the lower third of the page shows: the active comment, and the banner and ticker
 * of the active scene. lower_third_props reads the theme and graph of StudioState, turns the theme
 * colours into CSS strings through rgb_string, and fills each part only when its source is found.
 * The records at the end give the result its JSON shape. Nothing is stored back into the state, so
 * the props have to be built again after a change.
 */
#include "shared_lib/studio/state/lower_third_props.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/studio/source/source_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "shared_lib/utf8/utf8.hpp"

namespace shared_lib::studio::state {

using errors::ErrorCode;
using errors::application::create_graph_error;

namespace {

struct CodePointRange {
    long first;
    long last;
};

// Hebrew, Arabic, Syriac, Arabic Supplement, Thaana and NKo, Arabic
// Extended-A, Arabic Presentation Forms-A and -B.
constexpr std::array<CodePointRange, 8> kRightToLeft{{
    {0x0590, 0x05FF},
    {0x0600, 0x06FF},
    {0x0700, 0x074F},
    {0x0750, 0x077F},
    {0x0780, 0x07FF},
    {0x08A0, 0x08FF},
    {0xFB50, 0xFDFF},
    {0xFE70, 0xFEFF},
}};

// Both ends of a range count. For example, U+05D0 falls in the first range, while U+0041 is in
// none.
bool is_right_to_left(long cp) {
    return std::ranges::any_of(kRightToLeft, [cp](const CodePointRange& r) { return cp >= r.first && cp <= r.last; });
}

// The four members a banner and a ticker share, in the page's key order.
template <typename Props>
std::vector<json::FieldEntry> banner_text_fields() {
    return {
        json::field<&Props::content>("content"),
        json::field<&Props::primary_color>("primaryColor"),
        json::field<&Props::font_color>("fontColor"),
        json::field<&Props::font_name>("fontName"),
    };
}

}  // namespace

// Each channel is turned into a byte value and then clamped, because color_channel_byte does not
// limit itself to 0..255. A channel of 1.5 becomes 383 and prints as 255; {0.1, 0.1, 0.3} gives
// "rgb(26, 26, 77)".
std::string rgb_string(const Color& color) {
    std::string out = "rgb(";
    for (std::size_t i = 0; i < color.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(std::clamp(color_channel_byte(color[i]), 0, 255));
    }
    out += ')';
    return out;
}

// One right-to-left code point anywhere is enough, so Latin text with a single Hebrew letter gives
// Right. Empty text gives Left.
TickerDirection ticker_direction(std::string_view content) {
    // The loop has no step of its own: decode_utf8 takes the index and has to move it past the
    // code point it read.
    for (std::size_t i = 0; i < content.size();)
        if (is_right_to_left(utf8::decode_utf8(content, i))) return TickerDirection::Right;
    return TickerDirection::Left;
}

// Null covers three cases: no active comment id, an id the graph cannot find, and a source of
// another kind. lower_third_props then leaves the comment part empty.
const source::CommentSource* StudioState::active_comment() const {
    if (!settings.active_comment_id) return nullptr;
    // A failed lookup has logged its error where it was made.
    auto found = graph.source(*settings.active_comment_id);
    if (!found) return nullptr;
    if (const auto* comment = (*found)->as<source::CommentSource>()) return comment;
    (void)create_graph_error(ErrorCode::InvalidType, "Source is not a comment", *settings.active_comment_id);
    return nullptr;
}

LowerThirdProps StudioState::lower_third_props() const {
    const Theme& theme = settings.theme;
    // The colours are worked out once, so the comment, banner and ticker carry the same pair.
    const std::string primary_color = rgb_string(theme.primary_color);
    const std::string font_color = rgb_string(theme.font_color());

    LowerThirdProps props;
    if (const auto* c = active_comment()) {
        props.comment = CommentProps{
            .author_name = c->author.name,
            .author_picture = c->author.picture,
            .badges = c->badges,
            .comment_type = c->comment_type,
            .font_color = font_color,
            .font_name = theme.font_name,
            .fragments = c->fragments,
            .is_example_comment = c->is_example_comment,
            .platform = c->platform,
            .primary_color = primary_color,
            .special_event_details = c->special_event_details,
        };
    }
    if (auto banner = graph.active_banner(settings.active_scene_id)) {
        // Relies on active_banner handing back a source of the BannerSource kind, as the result of
        // the cast is used without a test.
        const auto& b = *banner->second->as<source::BannerSource>();
        // Filled by position. The two colours are both strings, so swapping them here, or their
        // members in the struct, would still compile and exchange the primary and font colour.
        props.banner = BannerProps{b.content, primary_color, font_color, theme.font_name};
    }
    if (auto ticker = graph.active_ticker(settings.active_scene_id)) {
        // A ticker is held in the same BannerSource type as a banner; only the direction, taken
        // from its text, is extra.
        const auto& t = *ticker->second->as<source::BannerSource>();
        props.ticker = TickerProps{t.content, primary_color, font_color, theme.font_name, ticker_direction(t.content)};
    }
    return props;
}

const json::EnumSpec<TickerDirection>& json_enum(std::type_identity<TickerDirection>) {
    static const json::EnumSpec<TickerDirection> spec{
        {{TickerDirection::Left, "left"}, {TickerDirection::Right, "right"}}};
    return spec;
}

const json::RecordSpec<CommentProps>& json_record(std::type_identity<CommentProps>) {
    using R = CommentProps;
    static const json::RecordSpec<R> spec{"CommentProps",
                                          {
                                              json::field<&R::author_name>("authorName"),
                                              json::field<&R::author_picture>("authorPicture"),
                                              json::field<&R::badges>("badges"),
                                              json::field<&R::comment_type>("commentType"),
                                              json::field<&R::font_color>("fontColor"),
                                              json::field<&R::font_name>("fontName"),
                                              json::field<&R::fragments>("fragments"),
                                              json::field<&R::is_example_comment>("isExampleComment"),
                                              json::field<&R::platform>("platform"),
                                              json::field<&R::primary_color>("primaryColor"),
                                              json::field<&R::special_event_details>("specialEventDetails"),
                                          }};
    return spec;
}

const json::RecordSpec<BannerProps>& json_record(std::type_identity<BannerProps>) {
    static const json::RecordSpec<BannerProps> spec{"BannerProps", banner_text_fields<BannerProps>()};
    return spec;
}

const json::RecordSpec<TickerProps>& json_record(std::type_identity<TickerProps>) {
    // The fields are put together inside a lambda so that the static is built in one expression:
    // the four shared ones first, then direction.
    static const json::RecordSpec<TickerProps> spec{
        "TickerProps", [] {
            auto fields = banner_text_fields<TickerProps>();
            fields.push_back(json::field<&TickerProps::direction>("direction"));
            return fields;
        }()};
    return spec;
}

const json::RecordSpec<LowerThirdProps>& json_record(std::type_identity<LowerThirdProps>) {
    using R = LowerThirdProps;
    static const json::RecordSpec<R> spec{"LowerThirdProps",
                                          {
                                              json::field<&R::comment>("comment"),
                                              json::field<&R::banner>("banner"),
                                              json::field<&R::ticker>("ticker"),
                                          }};
    return spec;
}

}  // namespace shared_lib::studio::state

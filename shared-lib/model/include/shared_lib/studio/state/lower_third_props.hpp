#pragma once

// What the lower-thirds page shows: the active comment, the active scene's
// banner and ticker, each dressed in the theme's colours and font. The page
// keeps no studio state; it is handed this record as one JSON object
// (`json::to_text`), an absent part or optional member left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/source/comment.hpp"
#include "shared_lib/studio/state/settings.hpp"

namespace shared_lib::studio::state {

struct CommentProps {
    std::string author_name;
    std::optional<std::string> author_picture;
    std::optional<std::vector<source::CommentBadge>> badges;
    source::CommentType comment_type{};
    std::string font_color;  // "rgb(r, g, b)"
    std::string font_name;
    std::vector<source::CommentFragment> fragments;
    std::optional<bool> is_example_comment;
    source::DestinationPlatform platform{};
    std::string primary_color;  // "rgb(r, g, b)"
    std::optional<source::CommentSpecialEventDetails> special_event_details;
};

struct BannerProps {
    std::string content;
    std::string primary_color;
    std::string font_color;
    std::string font_name;
};

// The way the ticker's text scrolls: towards the right for right-to-left scripts.
enum class TickerDirection : std::uint8_t { Left, Right };

struct TickerProps {
    std::string content;
    std::string primary_color;
    std::string font_color;
    std::string font_name;
    TickerDirection direction = TickerDirection::Left;
};

struct LowerThirdProps {
    std::optional<CommentProps> comment;
    std::optional<BannerProps> banner;
    std::optional<TickerProps> ticker;
};

// "rgb(R, G, B)" with each channel as a byte clamped to 0..255.
std::string rgb_string(const Color& color);
// Right as soon as the text holds a Hebrew, Arabic, Syriac, Thaana or NKo
// character (including the Arabic supplements and presentation forms).
TickerDirection ticker_direction(std::string_view content);

const json::EnumSpec<TickerDirection>& json_enum(std::type_identity<TickerDirection>);
const json::RecordSpec<CommentProps>& json_record(std::type_identity<CommentProps>);
const json::RecordSpec<BannerProps>& json_record(std::type_identity<BannerProps>);
const json::RecordSpec<TickerProps>& json_record(std::type_identity<TickerProps>);
const json::RecordSpec<LowerThirdProps>& json_record(std::type_identity<LowerThirdProps>);

}  // namespace shared_lib::studio::state
